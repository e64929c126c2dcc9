"""CASSolver against PySCF's FCI solver on the same active-space integrals: the
solve, the densities, products and transforms of a vector, the spin of the
states, the convergence flag, and what it refuses."""
import numpy as np
import pytest
from pyscf import fci, mcscf

from pyscf_cases import CH2, H2O, N2, TWISTED_C2H4, active_integrals, mean_field
from velnor_pyscf import CASSolver


def pyscf_fci(nroots=1):
    solver = fci.direct_spin1.FCI()
    solver.conv_tol = 1e-12
    solver.nroots = nroots
    return solver


def assert_nested_close(mine, theirs, atol):
    if isinstance(theirs, (tuple, list)):
        assert len(mine) == len(theirs)
        for m, t in zip(mine, theirs):
            assert_nested_close(m, t, atol)
    else:
        np.testing.assert_allclose(np.asarray(mine), np.asarray(theirs), rtol=0, atol=atol)


def test_lowest_states_and_vectors_are_pyscf_fci_ones():
    # triplet CH2, 4 alpha and 2 beta electrons in 6 orbitals from ROHF orbitals
    h1, eri, ecore = active_integrals(CH2, 6, (4, 2), spin=2)
    solver = CASSolver()
    e, ci = solver.kernel(h1, eri, 6, (4, 2), ecore=ecore)
    e_ref, ci_ref = pyscf_fci().kernel(h1, eri, 6, (4, 2), ecore=ecore)
    assert solver.converged is True
    assert e == pytest.approx(e_ref, abs=1e-9)
    assert ci.shape == ci_ref.shape == (15, 15)
    assert abs(np.vdot(ci, ci_ref)) == pytest.approx(1.0, abs=1e-8)
    # nelec as one number with spin = n_alpha - n_beta, PySCF's tol and nroots
    solver.spin = 2
    es, cis = solver.kernel(h1, eri, 6, 6, ecore=ecore, nroots=4, tol=1e-11)
    es_ref = pyscf_fci(4).kernel(h1, eri, 6, (4, 2), ecore=ecore)[0]
    np.testing.assert_allclose(es, es_ref, atol=1e-8)
    assert solver.converged == [True] * 4
    assert np.allclose(np.array([c.ravel() for c in cis]) @ np.array([c.ravel() for c in cis]).T,
                       np.eye(4), atol=1e-8)
    # PySCF's own vector as ci0
    assert solver.kernel(h1, eri, 6, (4, 2), ci0=ci_ref, ecore=ecore, nroots=1)[0] == \
        pytest.approx(e_ref, abs=1e-10)


def vectors(shape, n, seed=7):
    rng = np.random.default_rng(seed)
    out = [rng.normal(size=shape) for _ in range(n)]
    return [v / np.linalg.norm(v) for v in out]


@pytest.mark.parametrize("nelec", [(3, 2), (3, 0), (1, 1), (1, 0)])
@pytest.mark.parametrize("method, n_vectors, norb", [
    ("make_rdm1s", 1, 5), ("make_rdm1", 1, 5), ("make_rdm12s", 1, 5), ("make_rdm12", 1, 5),
    ("make_rdm123s", 1, 5), ("make_rdm123", 1, 5),
    # PySCF's 4-body density takes seconds from 5 orbitals on
    ("make_rdm1234s", 1, 4), ("make_rdm1234", 1, 4),
    ("trans_rdm1s", 2, 5), ("trans_rdm1", 2, 5), ("trans_rdm12s", 2, 5), ("trans_rdm12", 2, 5),
    ("spin_square", 1, 5), ("contract_ss", 1, 5),
])
def test_densities_and_spin_of_a_vector_are_pyscf_ones(method, n_vectors, norb, nelec):
    # random vectors, without the symmetries of an eigenstate
    ref = fci.direct_spin1.FCI()
    shape = tuple(fci.cistring.num_strings(norb, n) for n in nelec)
    args = vectors(shape, n_vectors)
    mine = getattr(CASSolver(), method)(*args, norb, nelec)
    theirs = getattr(ref, method)(*args, norb, nelec)
    assert_nested_close(mine, theirs, atol=1e-12)


def test_densities_asked_again_are_the_same():
    # the last densities are kept: neither a changed result nor a vector
    # changed in place may come back
    solver, ref = CASSolver(), fci.direct_spin1.FCI()
    v = vectors((15, 15), 1)[0]
    expected = ref.make_rdm12(v, 6, (4, 2))
    first = solver.make_rdm12(v, 6, (4, 2))
    first[1][:] = 0.0
    assert_nested_close(solver.make_rdm12(v, 6, (4, 2)), expected, atol=1e-12)
    v *= 2.0
    assert_nested_close(solver.make_rdm12(v, 6, (4, 2)), [4.0 * x for x in expected],
                        atol=1e-11)
    assert_nested_close(solver.make_rdm1s(v, 6, (4, 2)), ref.make_rdm1s(v, 6, (4, 2)),
                        atol=1e-11)


def test_products_diagonal_and_orbital_rotation_are_pyscf_ones():
    h1, eri, ecore = active_integrals(CH2, 6, (4, 2), spin=2)
    solver, ref = CASSolver(), fci.direct_spin1.FCI()
    v = vectors((15, 15), 1)[0]
    nelec = (4, 2)
    h2_ref = ref.absorb_h1e(h1, eri, 6, nelec, 0.5)
    expected = ref.contract_2e(h2_ref, v, 6, nelec)
    for h2 in (solver.absorb_h1e(h1, eri, 6, nelec, 0.5), h2_ref):
        np.testing.assert_allclose(solver.contract_2e(h2, v, 6, nelec), expected, atol=1e-11)
    # a two-body operator of PySCF's newton CASSCF: no one-body part absorbed
    g = np.random.default_rng(3).normal(size=(6,) * 4)
    g = g + g.transpose(1, 0, 2, 3)
    g = g + g.transpose(0, 1, 3, 2)
    g = g + g.transpose(2, 3, 0, 1)
    np.testing.assert_allclose(solver.contract_2e(g, v, 6, nelec), ref.contract_2e(g, v, 6, nelec),
                               atol=1e-10)
    np.testing.assert_allclose(solver.make_hdiag(h1, eri, 6, nelec),
                               ref.make_hdiag(h1, eri, 6, nelec), atol=1e-11)
    u = np.linalg.qr(np.random.default_rng(1).normal(size=(6, 6)))[0]
    np.testing.assert_allclose(solver.transform_ci_for_orbital_rotation(v, 6, nelec, u),
                               ref.transform_ci_for_orbital_rotation(v, 6, nelec, u), atol=1e-12)
    ci = ref.kernel(h1, eri, 6, nelec)[1]
    for return_strs in (True, False):
        mine = solver.large_ci(ci, 6, nelec, tol=0.01, return_strs=return_strs)
        theirs = ref.large_ci(ci, 6, nelec, tol=0.01, return_strs=return_strs)
        assert len(mine) == len(theirs) > 1
        for (c, a, b), (c_ref, a_ref, b_ref) in zip(mine, theirs):
            assert c == pytest.approx(c_ref, abs=1e-12)
            assert np.array_equal(a, a_ref) and np.array_equal(b, b_ref)


@pytest.mark.parametrize("ncas", [2, 4])
def test_lowest_state_and_lowest_singlet_under_fix_spin(ncas):
    # twisted ethylene: a triplet lies lowest, a singlet just above it
    mf = mean_field(TWISTED_C2H4)

    def casci(solver=None, nroots=1, singlet=False):
        mc = mcscf.CASCI(mf, ncas, ncas)
        if solver is not None:
            mc.fcisolver = solver
        mc.fcisolver.conv_tol = 1e-12
        mc.fcisolver.nroots = nroots
        if singlet:
            mc.fix_spin_(ss=0)
        mc.kernel()
        assert mc.converged
        cis = mc.ci if nroots > 1 else [mc.ci]
        return mc.e_tot, [mc.fcisolver.spin_square(c, ncas, ncas)[0] for c in cis]

    e_ref, ss_ref = casci(nroots=5)
    e, ss = casci(CASSolver(mf.mol), nroots=5)
    np.testing.assert_allclose(e, e_ref, atol=1e-9)
    np.testing.assert_allclose(ss, ss_ref, atol=1e-6)
    assert ss[0] == pytest.approx(2.0, abs=1e-6)
    # without ci0 the lowest state, the triplet
    assert casci(CASSolver(mf.mol))[0] == pytest.approx(e_ref[0], abs=1e-9)
    # fix_spin_ holds it to the lowest singlet of PySCF's roots (from its own
    # start, PySCF's solver under fix_spin_ ends on the second singlet of
    # CAS(4,4), 147 mEh higher)
    e_singlet, ss_singlet = casci(CASSolver(mf.mol), singlet=True)
    assert e_singlet == pytest.approx(min(ei for ei, s in zip(e_ref, ss_ref) if abs(s) < 1e-6),
                                      abs=1e-9)
    assert abs(ss_singlet[0]) < 1e-8


def test_fix_spin_within_a_point_group_irrep():
    # the lowest B1 triplet of H2O with its C2v symmetry
    mf = mean_field(H2O, symmetry=True)
    results = []
    for solver in (None, CASSolver(mf.mol)):
        mc = mcscf.CASCI(mf, 6, 6)
        if solver is not None:
            mc.fcisolver = solver
        mc.fcisolver.conv_tol = 1e-12
        mc.fcisolver.wfnsym = "B1"
        mc.fix_spin_(ss=2)
        mc.kernel()
        assert mc.converged
        results.append((mc.e_tot, mc.fcisolver.spin_square(mc.ci, 6, 6)[0]))
    np.testing.assert_allclose(results[1], results[0], atol=1e-9)


def test_a_solve_that_does_not_converge_is_reported_to_casci():
    # N2, CAS(6,8): 3136 determinants, more than the start block holds
    mf = mean_field(N2)
    mc = mcscf.CASCI(mf, 8, 6)
    mc.fcisolver = CASSolver(mf.mol)
    mc.fcisolver.max_cycle = 2
    mc.kernel()
    assert mc.fcisolver.converged is False and not mc.converged
    mc.fcisolver.nroots = 2
    mc.kernel()
    assert mc.fcisolver.converged == [False, False] and not mc.converged
    mc.fcisolver.max_cycle = 100
    mc.kernel()
    assert mc.fcisolver.converged == [True, True] and mc.converged


def test_casscf_leaves_the_flag_of_its_last_ci_solve():
    # PySCF's CASSCF reports only its orbital iterations; the micro-iterations'
    # short solves must not overwrite the flag of the last full solve
    mf = mean_field(N2)
    flags = []
    for max_cycle in (2, 100):
        mc = mcscf.CASSCF(mf, 8, 6)
        mc.fcisolver = CASSolver(mf.mol)
        mc.fcisolver.max_cycle = max_cycle
        mc.max_cycle_macro = 2
        mc.kernel()
        flags.append(mc.fcisolver.converged)
    assert flags == [False, True]


def test_bad_requests_raise_value_error():
    h1, eri, ecore = active_integrals(CH2, 6, (4, 2), spin=2)
    solver = CASSolver()
    v = vectors((15, 15), 1)[0]
    with pytest.raises(ValueError, match="wfnsym"):
        solver.kernel(h1, eri, 6, (4, 2), wfnsym="A1")
    with pytest.raises(ValueError, match="nelec"):
        solver.kernel(h1, eri, 6, (7, 2))
    with pytest.raises(ValueError, match="norb"):
        solver.make_rdm1(v, 65, (4, 2))
    with pytest.raises(ValueError, match="complete space"):
        solver.make_rdm1(v[:10], 6, (4, 2))
    g = np.random.default_rng(3).normal(size=(6,) * 4)
    with pytest.raises(ValueError, match="symmetric"):
        solver.contract_2e(g + g.transpose(1, 0, 2, 3) + g.transpose(0, 1, 3, 2), v, 6, (4, 2))
