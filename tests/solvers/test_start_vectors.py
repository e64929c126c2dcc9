"""Solves given no start vector reach the ground state. In C2 the lowest
diagonal elements belong to open-shell determinants of another symmetry than
the ground state, and a double excitation of the CISD space lies below the
reference; a solve started there ends on an excited state. The starts are
random, so every case runs twice at 1 and at 2 threads, against PySCF."""
import functools
import itertools
from types import SimpleNamespace

import numpy as np
import pytest

import velnor_core as vc
from engine_threads import engine_threads
from molecules import cisd_energy, determinant_fock, molecule

C2 = "C 0 0 0; C 0 0 1.2425"
N_CORE, N_CAS, N_CAS_ELEC = 2, 8, 8  # C2/6-31G CAS(8,8): 4,900 determinants


def singlet(solver):
    from pyscf import fci

    solver = fci.addons.fix_spin_(solver, ss=0)
    solver.conv_tol = 1e-12
    return solver


def strings(orbitals, n_elec, core=0):
    return [core | sum(1 << a for a in c) for c in itertools.combinations(orbitals, n_elec)]


@functools.lru_cache(maxsize=None)
def full_space(name):
    """Determinants of every string pair and PySCF's singlet FCI energy."""
    from pyscf import fci

    m = molecule(name)
    n = m.n_orb
    dets = [vc.Determinant(a, b)
            for a in strings(range(n), m.n_alpha) for b in strings(range(n), m.n_beta)]
    e_fci = singlet(fci.direct_spin1.FCI()).kernel(m.h1, m.eri4, n, (m.n_alpha, m.n_beta))[0]
    return dets, m.h1.tolist(), m.eri, n, e_fci


@functools.lru_cache(maxsize=None)
def c2_cas():
    """C2/6-31G CAS(8,8) list in RHF orbitals, the RHF determinant's unit
    vector, PySCF's singlet CASSCF energy (electronic) and its gradient at
    the RHF orbitals, over the pairs (i, j), i < j, of the forward gradient
    (-2 times PySCF's entry [j, i])."""
    from pyscf import ao2mo, gto, mcscf, scf

    mol = gto.M(atom=C2, basis="6-31g", verbose=0)
    mf = scf.RHF(mol).run(conv_tol=1e-12)
    n = mf.mo_coeff.shape[1]
    h1 = mf.mo_coeff.T @ mf.get_hcore() @ mf.mo_coeff
    eri = ao2mo.restore(1, ao2mo.kernel(mol, mf.mo_coeff), n).reshape(-1)
    core = (1 << N_CORE) - 1
    s = strings(range(N_CORE, N_CORE + N_CAS), N_CAS_ELEC // 2, core)
    dets = [vc.Determinant(a, b) for a in s for b in s]
    closed = (1 << (mol.nelectron // 2)) - 1
    hf = [1.0 if d.alpha == d.beta == closed else 0.0 for d in dets]
    mc = mcscf.CASSCF(mf, N_CAS, N_CAS_ELEC)
    mc.fcisolver = singlet(mc.fcisolver)
    mc.conv_tol = 1e-11
    mc.conv_tol_grad = 1e-6
    g = mc.unpack_uniq_var(mc.get_grad(mf.mo_coeff))
    gradient = np.array([-2.0 * g[j, i] for i, j in itertools.combinations(range(n), 2)])
    e_casscf = mc.kernel()[0] - mol.energy_nuc()
    return SimpleNamespace(dets=dets, hf=hf, h1=h1.tolist(), eri=eri, n=n, e_casscf=e_casscf,
                           gradient=gradient, n_elec=mol.nelectron)


@functools.lru_cache(maxsize=None)
def c2_cisd():
    """Singles and doubles of the C2/STO-3G RHF determinant and PySCF's CISD
    energy (electronic)."""
    m = molecule("c2_sto3g")
    ref = np.array([(1 << m.n_alpha) - 1], dtype=np.uint64)
    fa, fb = determinant_fock(m.h1, m.eri4, ref[0], ref[0])
    types, idx, count = vc.generate_excitations_heatbath(ref, ref, [1.0], m.n_orb, fa, fb, m.eri, -1)
    return ref, types, idx, count + 1, m.h1, m.eri, m.n_orb, cisd_energy(m)


def full_space_case(name):
    dets, h1, eri, n, e_fci = full_space(name)
    e, c = vc.diagonalize_subspace_davidson(dets, h1, eri, {}, False, 500, 1e-6, n_orb=n)
    assert e == pytest.approx(e_fci, abs=1e-8)
    assert np.linalg.norm(c) == pytest.approx(1.0, abs=1e-12)


def orbital_optimisation_case(name, start):
    p = c2_cas()
    optimise = {"bfgs": vc.orbital_bfgs_optimize, "newton": vc.orbital_approx_newton_optimize}[name]
    result = optimise(p.dets, p.hf if start == "rhf" else [], p.h1, p.eri, p.n)
    assert result[5]
    assert result[4] == pytest.approx(p.e_casscf, abs=1e-6)


def cisd_case(solver):
    ref, types, idx, n_basis, h1, eri, n, e_cisd = c2_cisd()
    if solver == "matfree":
        e, v, info = vc.matfree_davidson_gep(ref, ref, [1.0], types, idx, h1, eri, n, n_basis,
                                             max_iter=500, tol=1e-9)
    else:
        S = vc.build_S_direct(ref, ref, [1.0], types, idx, n_basis)
        H = vc.build_H_detspace(ref, ref, [1.0], types, idx, h1, eri, n, n_basis)
        e, v, info = vc.davidson_gep(H, S, max_iter=500, tol=1e-9)
    assert info["converged"]
    assert e == pytest.approx(e_cisd, abs=1e-7)


def fd_gradient_case():
    """Central differences from two forward ones at the largest components."""
    p = c2_cas()
    active = [int(t) for t in np.argsort(-np.abs(p.gradient))[:8]]
    x = [0.0] * len(p.gradient)
    forward, backward = (np.array(vc.compute_fd_gradient_parallel(
        p.dets, p.h1, p.eri, {}, x, active, p.n, p.n_elec, eps=eps, davidson_tol=1e-10))
        for eps in (1e-5, -1e-5))
    np.testing.assert_allclose(0.5 * (forward + backward)[active], p.gradient[active], atol=1e-6)


CASES = {
    "C2/STO-3G full space": lambda: full_space_case("c2_sto3g"),
    "BeH2/STO-3G full space": lambda: full_space_case("beh2_sto3g"),
    "C2 CAS(8,8) approximate Newton from the RHF determinant":
        lambda: orbital_optimisation_case("newton", "rhf"),
    "C2 CAS(8,8) approximate Newton without coefficients":
        lambda: orbital_optimisation_case("newton", "empty"),
    "C2 CAS(8,8) BFGS without coefficients": lambda: orbital_optimisation_case("bfgs", "empty"),
    "C2/STO-3G CISD matrix-free": lambda: cisd_case("matfree"),
    "C2/STO-3G CISD dense": lambda: cisd_case("dense"),
    "C2 CAS(8,8) finite-difference gradient at the RHF orbitals": fd_gradient_case,
}
SLOW = {"C2/STO-3G full space", "C2 CAS(8,8) approximate Newton from the RHF determinant",
        "C2 CAS(8,8) approximate Newton without coefficients",
        "C2 CAS(8,8) BFGS without coefficients"}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("case", [pytest.param(c, marks=[pytest.mark.slow] if c in SLOW else [])
                                  for c in CASES])
def test_solves_without_a_start_vector_reach_the_ground_state(case, threads):
    with engine_threads(threads):
        for _ in range(2):
            CASES[case]()
