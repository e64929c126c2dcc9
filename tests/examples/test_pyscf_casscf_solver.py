"""examples/pyscf_casscf_solver.py: the solver it uses against PySCF's FCI
solver on one active space, and PySCF's CASSCF driven by CASSolver and by
SCISolver against PySCF's own CASSCF."""
import functools
import importlib.util
import pathlib

import numpy as np
import pytest

from engine_threads import engine_threads

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "pyscf_casscf_solver.py"
CH2 = "C 0 0 0; H 0 0.99 0.4; H 0 -0.99 0.4"


@functools.lru_cache(maxsize=None)
def example():
    spec = importlib.util.spec_from_file_location("pyscf_casscf_solver", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@functools.lru_cache(maxsize=None)
def hartree_fock(atom, basis, spin):
    return example().hartree_fock(atom, basis, spin)


def test_solver_gives_what_pyscf_fci_solver_gives():
    from pyscf import fci, mcscf

    # triplet CH2/6-31G, 4 alpha and 2 beta electrons in 6 orbitals: a CI array
    # of 15 x 15 strings, and spin densities that differ
    ncas, nelec = 6, (4, 2)
    cas = mcscf.CASCI(hartree_fock(CH2, "6-31g", 2), ncas, nelec)
    h1, ecore = cas.get_h1eff()
    eri = cas.get_h2eff()
    solver = example().CASSolver()
    e, ci = solver.kernel(h1, eri, ncas, nelec, ecore=ecore)
    ref = fci.direct_spin1.FCI()
    ref.conv_tol = 1e-12
    e_ref, ci_ref = ref.kernel(h1, eri, ncas, nelec, ecore=ecore)
    assert solver.converged
    assert e == pytest.approx(e_ref, abs=1e-9)
    # the same vector in PySCF's string order
    assert ci.shape == ci_ref.shape
    assert abs(np.vdot(ci, ci_ref)) == pytest.approx(1.0, abs=1e-8)
    # from PySCF's vector the solve starts converged
    assert solver.kernel(h1, eri, ncas, nelec, ci0=ci_ref, ecore=ecore)[0] == \
        pytest.approx(e_ref, abs=1e-10)

    # densities and <S^2> of a vector without the ground state's symmetries
    v = np.random.default_rng(7).normal(size=ci.shape)
    v /= np.linalg.norm(v)
    for mine, theirs in zip(solver.make_rdm1s(v, ncas, nelec), ref.make_rdm1s(v, ncas, nelec)):
        np.testing.assert_allclose(mine, theirs, atol=1e-13)
    np.testing.assert_allclose(solver.make_rdm1(v, ncas, nelec), ref.make_rdm1(v, ncas, nelec),
                               atol=1e-13)
    for mine, theirs in zip(solver.make_rdm12(v, ncas, nelec), ref.make_rdm12(v, ncas, nelec)):
        np.testing.assert_allclose(mine, theirs, atol=1e-13)
    np.testing.assert_allclose(solver.spin_square(v, ncas, nelec), ref.spin_square(v, ncas, nelec),
                               atol=1e-12)
    np.testing.assert_allclose(solver.spin_square(ci, ncas, nelec), (2.0, 3.0), atol=1e-8)


@functools.lru_cache(maxsize=None)
def pyscf_casscf(case):
    atom, basis, spin, ncas, nelecas = case
    return example().casscf(hartree_fock(atom, basis, spin), ncas, nelecas).e_tot


@pytest.mark.slow
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("solver", ["CASSolver", "SCISolver"])
@pytest.mark.parametrize("case", [
    # the example's own molecule: N2/6-31G, CAS(6,6)
    ("N 0 0 0; N 0 0 1.0977", "6-31g", 0, 6, 6),
    # an open shell from ROHF orbitals: triplet CH2/6-31G, CAS(6,6)
    (CH2, "6-31g", 2, 6, 6),
])
def test_casscf_with_the_engine_ends_at_pyscf_casscf(case, solver, threads):
    atom, basis, spin, ncas, nelecas = case
    ex = example()
    mf = hartree_fock(atom, basis, spin)
    # room for the whole active space (400 and 225 determinants)
    fcisolver = ex.CASSolver(mf.mol) if solver == "CASSolver" else \
        ex.SCISolver(mf.mol, max_n_dets=1000)
    with engine_threads(threads):
        mc = ex.casscf(mf, ncas, nelecas, fcisolver)
    assert fcisolver.converged
    assert mc.e_tot == pytest.approx(pyscf_casscf(case), abs=1e-8)
