"""PySCF's CASCI, CASSCF and their addons driven by CASSolver and by SCISolver
(with room for the whole active space) against the same drivers on PySCF's own
FCI solver, from the same Hartree-Fock orbitals."""
import functools

import numpy as np
import pytest
from pyscf import mcscf, mrpt

from pyscf_cases import H2O, N2, mean_field
from velnor_pyscf import CASSolver, SCISolver

NCAS, NELECAS = 4, 4


def make(solver_name, mf):
    mc = mcscf.CASSCF(mf, NCAS, NELECAS)
    mc.conv_tol = 1e-11
    mc.conv_tol_grad = 1e-6
    if solver_name == "cas":
        mc.fcisolver = CASSolver(mf.mol)
    elif solver_name == "sci":
        mc.fcisolver = SCISolver(mf.mol, max_n_dets=10000)
    # newton's gradient holds the CI residual: it reaches conv_tol_grad only
    # when the CI solves converge well below it
    mc.fcisolver.conv_tol = 1e-12
    return mc


def run_casci_roots(mc):
    # the two lowest roots (the third is one of a degenerate pair)
    ci = mcscf.CASCI(mc._scf, NCAS, NELECAS)
    ci.fcisolver = mc.fcisolver
    ci.fcisolver.nroots = 2
    ci.kernel()
    assert ci.converged
    return ci.e_tot


def run_casscf(mc):
    mc.kernel()
    assert mc.converged
    return [mc.e_tot]


def run_state_average(mc):
    mc = mcscf.state_average_(mc, [0.5, 0.5])
    mc.kernel()
    assert mc.converged
    return [mc.e_tot] + list(mc.e_states)


def run_state_specific(mc):
    mc = mcscf.state_specific_(mc, state=1)
    mc.kernel()
    assert mc.converged
    return [mc.e_tot]


def run_newton(mc):
    mc = mc.newton()
    mc.conv_tol = 1e-11
    mc.kernel()
    assert mc.converged
    return [mc.e_tot]


def run_nevpt2(mc):
    mc.kernel()
    return [mrpt.NEVPT(mc).kernel()]


def run_gradient(mc):
    mc.kernel()
    return mc.nuc_grad_method().kernel().ravel()


def run_state_average_gradient(mc):
    mc = mcscf.state_average_(mc, [0.5, 0.5])
    mc.kernel()
    return mc.nuc_grad_method().kernel(state=1).ravel()


# driver -> (run, tolerance, solvers it applies to)
DRIVERS = {
    "casci_2_roots": (run_casci_roots, 1e-9, ("cas", "sci")),
    "casscf": (run_casscf, 1e-9, ("cas", "sci")),
    "state_average": (run_state_average, 1e-7, ("cas", "sci")),
    "state_specific": (run_state_specific, 1e-9, ("cas", "sci")),
    "newton": (run_newton, 1e-9, ("cas", "sci")),
    # these follow the orbitals, converged to a gradient norm of 1e-6
    "nevpt2": (run_nevpt2, 1e-6, ("cas",)),
    "gradient": (run_gradient, 1e-5, ("cas", "sci")),
    # PySCF's state-average gradient reads complete-space CI vectors
    "state_average_gradient": (run_state_average_gradient, 1e-5, ("cas",)),
}


def n2():
    # PySCF's newton CASSCF stalls from some orientations of the pi pairs,
    # which a solve without symmetry leaves to rounding
    return mean_field(N2, adapted_orbitals=True)


@functools.lru_cache(maxsize=None)
def reference(driver):
    return np.asarray(DRIVERS[driver][0](make("pyscf", n2())))


@pytest.mark.parametrize("solver", ["cas", "sci"])
@pytest.mark.parametrize("driver", list(DRIVERS))
def test_driver_gives_what_pyscf_gives(driver, solver):
    run, tol, solvers = DRIVERS[driver]
    if solver not in solvers:
        pytest.skip(f"{driver} does not apply to {solver}")
    mine = np.asarray(run(make(solver, n2())))
    np.testing.assert_allclose(mine, reference(driver), rtol=0, atol=tol)


@pytest.mark.parametrize("solver", ["cas", "sci"])
def test_point_group_symmetry_gives_what_pyscf_gives(solver):
    # H2O with its C2v symmetry: PySCF's symmetry-adapted CASSCF sets orbsym and
    # wfnsym (A1, from the Hartree-Fock determinant); a CASCI asks for B1 roots
    mf = mean_field(H2O, symmetry=True)
    results = {}
    for name in ("pyscf", solver):
        mc = make(name, mf)
        mc.kernel()
        assert mc.converged
        ci = mcscf.CASCI(mf, NCAS, NELECAS)
        ci.fcisolver = make(name, mf).fcisolver
        ci.fcisolver.wfnsym, ci.fcisolver.nroots = "B1", 2
        ci.kernel()
        results[name] = [mc.e_tot] + list(ci.e_tot)
    np.testing.assert_allclose(results[solver], results["pyscf"], rtol=0, atol=1e-9)
