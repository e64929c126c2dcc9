"""SCISolver on active spaces it selects from: the variational states, their
densities, products and <S^2> against PySCF's on the same vector put into the
complete space, PT2, the warm start, the SCIVector, its options and refusals,
and CASSCF over a selected space."""
import functools
import pickle

import numpy as np
import pytest
from pyscf import fci, mcscf, mrpt

from engine_threads import engine_threads
from pyscf_cases import N2, active_integrals, mean_field
from velnor_core import fast_expansion as fe
from velnor_pyscf import CASSolver, SCISolver, SCIVector

# stretched N2, 6 electrons in 12 orbitals: 48,400 determinants
STRETCHED_N2 = "N 0 0 0; N 0 0 1.2"
NCAS, NELEC = 12, (3, 3)


def integrals():
    return active_integrals(STRETCHED_N2, NCAS, 6)


@functools.lru_cache(maxsize=None)
def complete_space_energies():
    h1, eri, ecore = integrals()
    # the two lowest of four roots: asked for two, PySCF's solver can return
    # the fourth state (a triplet) as the second and skip two below it
    ref = fci.direct_spin1.FCI()
    ref.conv_tol, ref.nroots = 1e-12, 4
    return ref.kernel(h1, eri, NCAS, NELEC, ecore=ecore)[0][:2]


@functools.lru_cache(maxsize=None)
def selected(max_n_dets=2000, nroots=1):
    h1, eri, ecore = integrals()
    solver = SCISolver(max_n_dets=max_n_dets, compute_pt2=True)
    solver.conv_tol = 1e-12
    e, ci = solver.kernel(h1, eri, NCAS, NELEC, ecore=ecore, nroots=nroots)
    return solver, e, ci


def in_complete_space(v):
    """The SCIVector as PySCF's CI array of the complete space."""
    sa, sb = (np.asarray(fci.cistring.make_strings(range(NCAS), n), dtype=np.uint64)
              for n in NELEC)
    out = np.zeros((len(sa), len(sb)))
    out[np.searchsorted(sa, v.space.alpha), np.searchsorted(sb, v.space.beta)] = v
    return out


def test_variational_state_of_the_selected_space():
    solver, e, ci = selected()
    h1, eri, ecore = integrals()
    e_complete = complete_space_energies()[0]
    assert solver.converged is True
    assert isinstance(ci, SCIVector) and 2000 <= len(ci) < 48400
    # above the complete space's energy, and PT2 brings it closer
    assert e_complete < e < e_complete + 5e-3
    assert solver.e_tot_pt2 == pytest.approx(e + solver.pt2)
    assert solver.pt2 < 0 and abs(solver.e_tot_pt2 - e_complete) < 0.5 * (e - e_complete)
    # the densities give the energy
    dm1, dm2 = solver.make_rdm12(ci, NCAS, NELEC)
    eri4 = eri.reshape((NCAS,) * 4) if eri.ndim == 4 else fci.direct_spin1.ao2mo.restore(
        1, eri, NCAS)
    assert ecore + np.einsum("pq,pq", h1, dm1) + 0.5 * np.einsum("pqrs,pqrs", eri4, dm2) == \
        pytest.approx(e, abs=1e-9)
    assert np.trace(dm1) == pytest.approx(6.0, abs=1e-12)


@pytest.mark.parametrize("method, n_vectors", [
    ("make_rdm1s", 1), ("make_rdm12s", 1), ("make_rdm12", 1),
    ("trans_rdm12s", 2), ("trans_rdm1", 2), ("spin_square", 1),
])
def test_densities_are_pyscf_ones_of_the_vector_in_the_complete_space(method, n_vectors):
    solver, _, ci = selected(nroots=2)
    args = ci[:n_vectors]
    mine = getattr(solver, method)(*args, NCAS, NELEC)
    theirs = getattr(fci.direct_spin1.FCI(), method)(*[in_complete_space(v) for v in args],
                                                      NCAS, NELEC)
    for m, t in zip(*(x if isinstance(x, tuple) else (x,) for x in (mine, theirs))):
        np.testing.assert_allclose(np.asarray(m, dtype=float), np.asarray(t, dtype=float),
                                   rtol=0, atol=1e-11)


def test_product_and_diagonal_are_those_of_the_selected_space():
    solver, _, ci = selected()
    h1, eri, _ = integrals()
    ref = fci.direct_spin1.FCI()
    h2 = solver.absorb_h1e(h1, eri, NCAS, NELEC, 0.5)
    hc = solver.contract_2e(h2, ci, NCAS, NELEC)
    assert isinstance(hc, SCIVector) and hc.space is ci.space
    full = ref.contract_2e(ref.absorb_h1e(h1, eri, NCAS, NELEC, 0.5), in_complete_space(ci),
                           NCAS, NELEC)
    np.testing.assert_allclose(in_complete_space(hc), full * (in_complete_space(ci) != 0),
                               atol=1e-10)
    diag = ref.make_hdiag(h1, eri, NCAS, NELEC).reshape(full.shape)
    np.testing.assert_allclose(in_complete_space(SCIVector(solver.make_hdiag(
        h1, eri, NCAS, NELEC), ci.space)), diag * (in_complete_space(ci) != 0), atol=1e-10)


def test_roots_of_the_selected_space():
    solver, e, ci = selected(nroots=2)
    assert solver.converged == [True, True]
    e_complete = complete_space_energies()
    assert np.all(e > e_complete) and np.all(e < e_complete + 5e-3)
    overlaps = np.array([[np.dot(a, b) for b in ci] for a in ci])
    np.testing.assert_allclose(overlaps, np.eye(2), atol=1e-10)
    assert np.all(np.asarray(solver.pt2) < 0)


@pytest.mark.parametrize("reselect", [False, True])
def test_warm_start_from_ci0(reselect):
    h1, eri, ecore = integrals()
    first, e0, ci0 = selected()
    solver = SCISolver(max_n_dets=2000)
    solver.conv_tol = 1e-12
    solver.reselect = reselect
    e, ci = solver.kernel(h1, eri, NCAS, NELEC, ci0=ci0, ecore=ecore)
    assert solver.converged is True
    if not reselect:
        # the space holds max_n_dets: solved again as it is
        assert ci.space is not ci0.space
        assert np.array_equal(ci.space.alpha, ci0.space.alpha)
        assert np.array_equal(ci.space.beta, ci0.space.beta)
        assert e == pytest.approx(e0, abs=1e-10)
    else:
        # selected again around the leading fifth of ci0 (400 determinants;
        # coefficients of equal size at that rank leave a margin)
        lead = np.argsort(-np.abs(ci0))[:300]
        kept = ci.space.positions_of(type(ci0.space)(NCAS, 3, 3, ci0.space.alpha[lead],
                                                      ci0.space.beta[lead]))
        assert np.all(kept >= 0)
        assert e == pytest.approx(e0, abs=1e-3)
    # a CI vector of another kind starts afresh
    assert solver.kernel(h1, eri, NCAS, NELEC, ci0=np.zeros(10), ecore=ecore)[0] == \
        pytest.approx(e0, abs=1e-10)


def test_sci_vector_keeps_its_determinant_list():
    _, _, ci = selected()
    for v in (ci.ravel(), ci * 2.0 + ci, ci.copy(), pickle.loads(pickle.dumps(ci))):
        assert isinstance(v, SCIVector)
        assert np.array_equal(v.space.alpha, ci.space.alpha)
    assert float(np.dot(ci, ci)) == pytest.approx(1.0)


def test_options_and_refusals():
    h1, eri, ecore = integrals()
    config = fe.ExpansionConfig()
    config.max_n_dets, config.verbose = 5, 1
    solver = SCISolver(max_n_dets=500, config=config)
    solver.kernel(h1, eri, NCAS, NELEC)
    # the run works on a copy of config
    assert (config.max_n_dets, config.verbose) == (5, 1)
    assert solver.copy().config is not config
    config.orbital_optimization = True
    with pytest.raises(ValueError, match="orbital_optimization"):
        solver.kernel(h1, eri, NCAS, NELEC)
    config.orbital_optimization = False
    with pytest.raises(ValueError, match="selected"):
        solver.make_rdm1(np.ones(7), NCAS, NELEC)
    with pytest.raises(ValueError, match="selected determinant list"):
        SCISolver().make_rdm1(np.ones(7), NCAS, NELEC)
    mc = mcscf.CASCI(mean_field(N2), 4, 4)
    mc.fcisolver = SCISolver()
    mc.fix_spin_(ss=0)
    with pytest.raises(NotImplementedError, match="S\\^2"):
        mc.kernel()
    mc = mcscf.CASCI(mean_field(N2), 4, 4)
    mc.fcisolver = SCISolver()
    mc.kernel()
    with pytest.raises(NotImplementedError, match="NEVPT2"):
        mrpt.NEVPT(mc).kernel()


@pytest.mark.slow
@pytest.mark.parametrize("threads", [1, 2])
def test_casscf_over_a_selected_space(threads):
    # 6 electrons in 9 orbitals: 7,056 determinants, about 1,200 selected
    mf = mean_field(STRETCHED_N2)
    results = {}
    for name in ("selected", "complete"):
        mc = mcscf.CASSCF(mf, 9, 6)
        mc.fcisolver = SCISolver(mf.mol, max_n_dets=1000, compute_pt2=True) \
            if name == "selected" else CASSolver(mf.mol)
        mc.conv_tol, mc.conv_tol_grad = 1e-9, 1e-5
        with engine_threads(threads):
            mc.kernel()
        assert mc.converged
        results[name] = mc.e_tot, mc.fcisolver
    e_sci, solver = results["selected"]
    e_cas = results["complete"][0]
    assert e_cas < e_sci < e_cas + 1e-4
    assert abs(solver.e_tot_pt2 - e_cas) < 0.5 * (e_sci - e_cas)
