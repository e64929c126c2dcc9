"""Reduced density matrices against PySCF's FCI densities, their invariants,
the RDM energy, transition densities, the 3-body cumulant and argument checks.

PySCF shares the engine's phase convention (alpha creators first, each spin
ascending), so its CI array ci[ia, ib] holds the engine's coefficients; its
densities come in its own index order and are converted here.
"""
import contextlib

import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule


@contextlib.contextmanager
def pyscf_serial():
    """PySCF's density kernels on one thread: on a shared machine its thread
    team slows them by orders of magnitude."""
    from pyscf import lib

    old = lib.num_threads()
    lib.num_threads(1)
    try:
        yield
    finally:
        lib.num_threads(old)


def det_list(alpha, beta):
    return [vc.Determinant(int(a), int(b)) for a, b in zip(alpha, beta)]


def shaped(blocks, n, body):
    return [np.asarray(b).reshape((n,) * (2 * body)) for b in blocks]


def random_subset(mol, seed, fraction=0.5):
    """A random vector over a random subset of the FCI determinants with one
    determinant listed twice; returns (dets, coeffs, PySCF ci array)."""
    _, ci, sa, sb = mol.fci()
    rng = np.random.default_rng(seed)
    ia, ib = np.indices(ci.shape).reshape(2, -1)
    keep = rng.choice(ia.size, max(2, int(fraction * ia.size)), replace=False)
    keep = np.append(keep, keep[0])  # the repeat
    c = rng.normal(size=keep.size)
    c /= np.linalg.norm(c)
    ref = np.zeros_like(ci)
    np.add.at(ref, (ia[keep], ib[keep]), c)
    return det_list(sa[ia[keep]], sb[ib[keep]]), c, ref


def fci_case(mol):
    with pyscf_serial():
        _, ci, sa, sb = mol.fci()
    alpha, beta, c = mol.fci_expansion()
    return det_list(alpha, beta), c, ci


def pyscf_reference(mol, ci, three_body):
    with pyscf_serial():
        return pyscf_densities(mol, ci, three_body)


def pyscf_densities(mol, ci, three_body):
    from pyscf import fci

    n, nelec = mol.n_orb, (mol.n_alpha, mol.n_beta)
    ref = {}
    (g1a, g1b), (g2aa, g2ab, g2bb) = fci.direct_spin1.make_rdm12s(ci, n, nelec)
    ref["1s"] = [g1a.T, g1b.T]
    ref["2s"] = [g.transpose(0, 2, 1, 3) for g in (g2aa, g2ab, g2bb)]
    ref["2"] = fci.direct_spin1.make_rdm12(ci, n, nelec)[1].transpose(0, 2, 1, 3)
    if three_body:
        dm3 = fci.direct_spin1.make_rdm123s(ci, n, nelec)[2]
        ref["3s"] = [g.transpose(0, 2, 4, 1, 3, 5) for g in dm3]
    return ref


CASES = [
    ("h2o_sto3g", "fci"),
    ("ch2_triplet_sto3g", "fci"),
    ("lih_sto3g", "fci"),
    ("lih_sto3g", "subset"),
    ("h4_chain_sto3g", "subset"),
]


@pytest.mark.parametrize("name,kind", CASES)
def test_densities_equal_pyscf(name, kind):
    mol = molecule(name)
    n = mol.n_orb
    dets, c, ci = fci_case(mol) if kind == "fci" else random_subset(mol, seed=7)
    three_body = n <= 6
    ref = pyscf_reference(mol, ci, three_body)

    g1 = shaped(vc.compute_1rdm_spin_resolved(dets, c, n), n, 1)
    for mine, theirs in zip(g1, ref["1s"]):
        np.testing.assert_allclose(mine, theirs, atol=1e-12)
    np.testing.assert_allclose(np.reshape(vc.compute_1rdm(dets, c, n), (n, n)), g1[0] + g1[1],
                               atol=1e-14)
    g2 = shaped(vc.compute_2rdm_spin_resolved(dets, c, n), n, 2)
    for mine, theirs in zip(g2, ref["2s"]):
        np.testing.assert_allclose(mine, theirs, atol=1e-12)
    np.testing.assert_allclose(np.reshape(vc.compute_2rdm(dets, c, n), (n,) * 4), ref["2"],
                               atol=1e-12)
    if three_body:
        g3 = shaped(vc.compute_3rdm_spin_resolved(dets, c, n), n, 3)
        for mine, theirs in zip(g3, ref["3s"]):
            np.testing.assert_allclose(mine, theirs, atol=1e-12)


@pytest.mark.parametrize("name", ["ch2_triplet_sto3g", "lih_sto3g"])
def test_traces_and_symmetries(name):
    """Sum rules, partial traces, Hermiticity and antisymmetry of a normalised
    random vector (independent of PySCF)."""
    mol = molecule(name)
    n, na, nb = mol.n_orb, mol.n_alpha, mol.n_beta
    dets, c, ci = random_subset(mol, seed=3, fraction=0.3)
    c = c / np.linalg.norm(ci)  # ci sums the repeated entry
    ga, gb = shaped(vc.compute_1rdm_spin_resolved(dets, c, n), n, 1)
    aa, ab, bb = shaped(vc.compute_2rdm_spin_resolved(dets, c, n), n, 2)
    assert np.trace(ga) == pytest.approx(na) and np.trace(gb) == pytest.approx(nb)
    assert np.einsum("pqpq", aa) == pytest.approx(na * (na - 1))
    assert np.einsum("pqpq", bb) == pytest.approx(nb * (nb - 1))
    assert np.einsum("pqpq", ab) == pytest.approx(na * nb)
    np.testing.assert_allclose(np.einsum("pqrq->pr", aa), (na - 1) * ga, atol=1e-12)
    np.testing.assert_allclose(np.einsum("pqrq->pr", ab), nb * ga, atol=1e-12)
    for g in (aa, ab, bb):
        np.testing.assert_allclose(g, g.transpose(2, 3, 0, 1), atol=1e-13)
    for g in (aa, bb):
        np.testing.assert_allclose(g, -g.transpose(1, 0, 2, 3), atol=1e-13)
        np.testing.assert_allclose(g, -g.transpose(0, 1, 3, 2), atol=1e-13)
    if n <= 7:
        aaa, aab, abb, bbb = shaped(vc.compute_3rdm_spin_resolved(dets, c, n), n, 3)
        assert np.einsum("pqrpqr", aaa) == pytest.approx(na * (na - 1) * (na - 2))
        assert np.einsum("pqrpqr", aab) == pytest.approx(na * (na - 1) * nb)
        assert np.einsum("pqrpqr", abb) == pytest.approx(na * nb * (nb - 1))
        assert np.einsum("pqrpqr", bbb) == pytest.approx(nb * (nb - 1) * (nb - 2))
        np.testing.assert_allclose(np.einsum("pqrstr->pqst", aab), nb * aa, atol=1e-12)
        np.testing.assert_allclose(np.einsum("pqrstr->pqst", aaa), (na - 2) * aa, atol=1e-12)
        np.testing.assert_allclose(aaa, -aaa.transpose(1, 0, 2, 3, 4, 5), atol=1e-13)
        np.testing.assert_allclose(aaa, aaa.transpose(1, 2, 0, 3, 4, 5), atol=1e-13)
        np.testing.assert_allclose(abb, abb.transpose(3, 4, 5, 0, 1, 2), atol=1e-13)


@pytest.mark.parametrize("name,cutoff", [("h2o_sto3g", 0.0), ("ch2_triplet_sto3g", 0.0),
                                         ("h4_chain_sto3g", 0.02), ("lih_sto3g", 0.01)])
def test_rdm_energy_equals_variational_energy(name, cutoff):
    mol = molecule(name)
    alpha, beta, c = mol.fci_expansion(cutoff)
    c = c / np.linalg.norm(c)
    dets, n = det_list(alpha, beta), mol.n_orb
    e_var = vc.evaluate_ci_energy(alpha, beta, c, mol.h1, mol.eri, n)
    e_rdm = vc.energy_from_rdm(vc.compute_1rdm(dets, c, n), vc.compute_2rdm(dets, c, n),
                               mol.h1, mol.eri, 0.0, n)
    assert e_rdm == pytest.approx(e_var, abs=1e-10)
    if cutoff == 0.0:
        e_tot = vc.energy_from_rdm(vc.compute_1rdm(dets, c, n), vc.compute_2rdm(dets, c, n),
                                   mol.h1, mol.eri, mol.e_core, n)
        assert e_tot == pytest.approx(mol.fci_energy, abs=1e-10)


def test_rdm_energy_of_one_body_and_empty_densities():
    h1 = np.array([[1.0, 0.5], [0.5, -2.0]])
    gamma = [0.3, 0.1, 0.2, 0.7]
    assert vc.energy_from_rdm(gamma, [0.0] * 16, h1, [0.0] * 16, 0.25, 2) == pytest.approx(
        0.3 + 0.05 + 0.1 - 1.4 + 0.25)
    assert vc.energy_from_rdm([], [], [], [], -3.5, 0) == -3.5


@pytest.fixture(scope="module")
def two_roots():
    from pyscf import fci

    mol = molecule("lih_sto3g")
    solver = fci.direct_spin1.FCI()
    solver.conv_tol = 1e-12
    solver.nroots = 2
    _, cis = solver.kernel(mol.h1, mol.eri4, mol.n_orb, (mol.n_alpha, mol.n_beta))
    _, _, sa, sb = mol.fci()
    ia, ib = np.indices(cis[0].shape).reshape(2, -1)
    dets = det_list(sa[ia], sb[ib])
    return mol, dets, [np.asarray(ci) for ci in cis], [np.asarray(ci)[ia, ib] for ci in cis]


def test_transition_densities_equal_pyscf(two_roots):
    from pyscf import fci

    mol, dets, cis, cs = two_roots
    n, nelec = mol.n_orb, (mol.n_alpha, mol.n_beta)
    # Lists in different orders on the two sides.
    order = np.random.default_rng(5).permutation(len(dets))
    dets_j = [dets[k] for k in order]
    t1 = shaped(vc.compute_transition_1rdm_spin_resolved(dets, cs[0], dets_j, cs[1][order], n),
                n, 1)
    t2 = shaped(vc.compute_transition_2rdm_spin_resolved(dets, cs[0], dets_j, cs[1][order], n),
                n, 2)
    with pyscf_serial():
        r1 = fci.direct_spin1.trans_rdm1s(cis[0], cis[1], n, nelec)
        _, (aa, ab, _, bb) = fci.direct_spin1.trans_rdm12s(cis[0], cis[1], n, nelec)
    for mine, theirs in zip(t1, r1):
        np.testing.assert_allclose(mine, theirs.T, atol=1e-12)
    for mine, theirs in zip(t2, (aa, ab, bb)):
        np.testing.assert_allclose(mine, theirs.transpose(0, 2, 1, 3), atol=1e-12)
    assert np.abs(t1[0]).max() > 1e-3  # the roots are coupled

    # Swapping the two wave functions transposes; I = J gives the ordinary densities.
    s1 = shaped(vc.compute_transition_1rdm_spin_resolved(dets_j, cs[1][order], dets, cs[0], n),
                n, 1)
    s2 = shaped(vc.compute_transition_2rdm_spin_resolved(dets_j, cs[1][order], dets, cs[0], n),
                n, 2)
    for a, b in zip(s1, t1):
        np.testing.assert_allclose(a, b.T, atol=1e-13)
    for a, b in zip(s2, t2):
        np.testing.assert_allclose(a, b.transpose(2, 3, 0, 1), atol=1e-13)
    same1 = vc.compute_transition_1rdm_spin_resolved(dets, cs[0], dets, cs[0], n)
    same2 = vc.compute_transition_2rdm_spin_resolved(dets, cs[0], dets, cs[0], n)
    for a, b in zip(same1, vc.compute_1rdm_spin_resolved(dets, cs[0], n)):
        np.testing.assert_allclose(a, b, atol=1e-13)
    for a, b in zip(same2, vc.compute_2rdm_spin_resolved(dets, cs[0], n)):
        np.testing.assert_allclose(a, b, atol=1e-13)


def test_transition_between_unconnected_or_empty_lists_is_zero():
    far_i = [vc.Determinant(0b000111, 0b000111)]
    far_j = [vc.Determinant(0b111000, 0b111000)]  # six orbitals apart
    for dets_i, dets_j in [(far_i, far_j), (far_i, []), ([], far_j)]:
        ci, cj = [1.0] * len(dets_i), [1.0] * len(dets_j)
        t1 = vc.compute_transition_1rdm_spin_resolved(dets_i, ci, dets_j, cj, 6)
        t2 = vc.compute_transition_2rdm_spin_resolved(dets_i, ci, dets_j, cj, 6)
        assert [len(b) for b in t1] == [36, 36] and [len(b) for b in t2] == [6 ** 4] * 3
        assert not any(np.any(b) for b in (*t1, *t2))


def cumulant_reference(ga, gb, gaa, gab, gbb):
    """The reconstruction formulas evaluated with NumPy."""
    def same(g, G):
        s = (np.einsum("ps,qrtu->pqrstu", g, G) - np.einsum("pt,qrsu->pqrstu", g, G)
             + np.einsum("pu,qrst->pqrstu", g, G) - np.einsum("qs,prtu->pqrstu", g, G)
             + np.einsum("qt,prsu->pqrstu", g, G) - np.einsum("qu,prst->pqrstu", g, G)
             + np.einsum("rs,pqtu->pqrstu", g, G) - np.einsum("rt,pqsu->pqrstu", g, G)
             + np.einsum("ru,pqst->pqrstu", g, G))
        n = g.shape[0]
        det = np.zeros((n,) * 6)
        for idx in np.ndindex(*(n,) * 6):
            p, q, r, s_, t, u = idx
            det[idx] = np.linalg.det(g[np.ix_([p, q, r], [s_, t, u])])
        return s - 2 * det

    aab = (np.einsum("ps,qrtu->pqrstu", ga, gab) - np.einsum("qs,prtu->pqrstu", ga, gab)
           - np.einsum("pt,qrsu->pqrstu", ga, gab) + np.einsum("qt,prsu->pqrstu", ga, gab)
           + np.einsum("ru,pqst->pqrstu", gb, gaa)
           - 2 * np.einsum("ru,ps,qt->pqrstu", gb, ga, ga)
           + 2 * np.einsum("ru,pt,qs->pqrstu", gb, ga, ga))
    abb = (np.einsum("ps,qrtu->pqrstu", ga, gbb) + np.einsum("qt,prsu->pqrstu", gb, gab)
           - np.einsum("rt,pqsu->pqrstu", gb, gab) - np.einsum("qu,prst->pqrstu", gb, gab)
           + np.einsum("ru,pqst->pqrstu", gb, gab)
           - 2 * np.einsum("ps,qt,ru->pqrstu", ga, gb, gb)
           + 2 * np.einsum("ps,qu,rt->pqrstu", ga, gb, gb))
    return [same(ga, gaa), aab, abb, same(gb, gbb)]


def test_cumulant_reconstruction_formulas_on_random_blocks():
    n = 3
    rng = np.random.default_rng(11)
    ga, gb = rng.normal(size=(2, n, n))
    gaa, gab, gbb = rng.normal(size=(3,) + (n,) * 4)
    out = vc.compute_3rdm_cumulant_spin_resolved(ga.ravel(), gb.ravel(), gaa.ravel(),
                                                 gab.ravel(), gbb.ravel(), n)
    for mine, ref in zip(shaped(out, n, 3), cumulant_reference(ga, gb, gaa, gab, gbb)):
        np.testing.assert_allclose(mine, ref, atol=1e-12)


def test_cumulant_of_one_orbital_and_of_none():
    ga, gb, gaa, gab, gbb = [0.7], [0.4], [0.3], [0.9], [-0.2]
    aaa, aab, abb, bbb = vc.compute_3rdm_cumulant_spin_resolved(ga, gb, gaa, gab, gbb, 1)
    assert aaa == pytest.approx([0.7 * 0.3]) and bbb == pytest.approx([0.4 * -0.2])
    assert aab == pytest.approx([0.4 * 0.3]) and abb == pytest.approx([0.7 * -0.2])
    assert vc.compute_3rdm_cumulant_spin_resolved([], [], [], [], [], 0) == ([], [], [], [])


@pytest.mark.parametrize("alpha,beta", [(0b1011, 0b0110), (0b10101, 0b1), (0b111, 0)])
def test_cumulant_is_exact_for_one_determinant(alpha, beta):
    n, dets, c = 5, [vc.Determinant(alpha, beta)], [1.0]
    ga, gb = vc.compute_1rdm_spin_resolved(dets, c, n)
    gaa, gab, gbb = vc.compute_2rdm_spin_resolved(dets, c, n)
    rebuilt = vc.compute_3rdm_cumulant_spin_resolved(ga, gb, gaa, gab, gbb, n)
    exact = vc.compute_3rdm_spin_resolved(dets, c, n)
    for mine, ref in zip(rebuilt, exact):
        np.testing.assert_allclose(mine, ref, atol=1e-14)
    assert np.any(exact[0]) == (bin(alpha).count("1") >= 3)


def test_one_determinant_values_and_coefficient_threshold():
    n = 4
    det = vc.Determinant(0b0111, 0b0001)
    aaa = np.reshape(vc.compute_3rdm_spin_resolved([det], [1.0], n)[0], (n,) * 6)
    assert (aaa[0, 1, 2, 0, 1, 2], aaa[1, 0, 2, 0, 1, 2], aaa[1, 2, 0, 0, 1, 2]) == (1, -1, 1)
    # An alpha move 0 <- 3 over the occupied orbitals 1 and 2, then over 1 only.
    for ket, sign in [(vc.Determinant(0b1110, 1), 1), (vc.Determinant(0b1010, 1), -1)]:
        bra = vc.Determinant(ket.alpha ^ 0b1001, 1)
        ga = np.reshape(vc.compute_1rdm_spin_resolved([bra, ket], [0.6, 0.8], n)[0], (n, n))
        assert ga[0, 3] == pytest.approx(sign * 0.48) and ga[3, 0] == pytest.approx(sign * 0.48)
    # |c_i c_j| = 1e-15 still counts, below it does not.
    for c, kept in [(1e-15, True), (0.99e-15, False)]:
        ga = vc.compute_1rdm_spin_resolved([bra, ket], [c, 1.0], n)[0]
        assert (ga[0 * n + 3] != 0.0) == kept
    assert vc.compute_1rdm([], [], 3) == [0.0] * 9
    assert vc.compute_2rdm([], [], 0) == []


D = vc.Determinant
OK = dict(dets=[D(0b011, 0b001)], coeffs=[1.0], n_orb=3)
BAD_INPUT = [
    (vc.compute_1rdm, dict(OK, coeffs=[1.0, 2.0]), "coeffs"),
    (vc.compute_2rdm, dict(OK, n_orb=-1), "n_orb"),
    (vc.compute_2rdm_spin_resolved, dict(OK, n_orb=65), "n_orb"),
    (vc.compute_3rdm_spin_resolved, dict(OK, dets=[D(0b1001, 1)]), "dets"),
    (vc.compute_1rdm_spin_resolved, dict(OK, dets=[D(0b011, 1), D(0b111, 1)], coeffs=[1, 1]),
     "dets"),
    (vc.compute_transition_1rdm_spin_resolved,
     dict(dets_I=[D(3, 1)], coeffs_I=[1.0], dets_J=[D(3, 3)], coeffs_J=[1.0], n_orb=3), "dets_J"),
    (vc.compute_transition_2rdm_spin_resolved,
     dict(dets_I=[D(3, 1)], coeffs_I=[], dets_J=[D(3, 1)], coeffs_J=[1.0], n_orb=3), "coeffs_I"),
    (vc.compute_transition_2rdm_spin_resolved,
     dict(dets_I=[D(3, 1)], coeffs_I=[1.0], dets_J=[D(3, 1)], coeffs_J=[1.0, 1.0], n_orb=3),
     "coeffs_J"),
    (vc.compute_transition_1rdm_spin_resolved,
     dict(dets_I=[D(3, 1)], coeffs_I=[1.0], dets_J=[D(9, 1)], coeffs_J=[1.0], n_orb=3), "dets_J"),
    (vc.energy_from_rdm,
     dict(gamma=[0.0] * 3, Gamma2=[0.0] * 16, h1=np.eye(2), eri=[0.0] * 16, E_nuc=0.0, n_orb=2),
     "gamma"),
    (vc.energy_from_rdm,
     dict(gamma=[0.0] * 4, Gamma2=[0.0] * 15, h1=np.eye(2), eri=[0.0] * 16, E_nuc=0.0, n_orb=2),
     "Gamma2"),
    (vc.energy_from_rdm,
     dict(gamma=[0.0] * 4, Gamma2=[0.0] * 16, h1=np.eye(3), eri=[0.0] * 16, E_nuc=0.0, n_orb=2),
     "h1"),
    (vc.energy_from_rdm,
     dict(gamma=[0.0] * 4, Gamma2=[0.0] * 16, h1=np.eye(2), eri=[0.0] * 17, E_nuc=0.0, n_orb=2),
     "eri"),
    (vc.compute_3rdm_cumulant_spin_resolved,
     dict(gamma_aa=[0.0] * 4, gamma_bb=[0.0] * 3, Gamma_aa=[0.0] * 16, Gamma_ab=[0.0] * 16,
          Gamma_bb=[0.0] * 16, n_orb=2), "gamma_bb"),
    (vc.compute_3rdm_cumulant_spin_resolved,
     dict(gamma_aa=[0.0] * 4, gamma_bb=[0.0] * 4, Gamma_aa=[0.0] * 16, Gamma_ab=[0.0] * 8,
          Gamma_bb=[0.0] * 16, n_orb=2), "Gamma_ab"),
]


@pytest.mark.parametrize("func,kwargs,name", BAD_INPUT)
def test_bad_input_raises_value_error_naming_the_argument(func, kwargs, name):
    with pytest.raises(ValueError, match=name):
        func(**kwargs)


def test_memory_estimate_refuses_blocks_that_cannot_fit():
    with pytest.raises(RuntimeError, match="compute_3rdm_spin_resolved needs an estimated"):
        vc.compute_3rdm_spin_resolved([vc.Determinant(1, 1)], [1.0], 64)
    n = 40
    one, two = [0.0] * n ** 2, [0.0] * n ** 4
    with pytest.raises(RuntimeError, match="compute_3rdm_cumulant_spin_resolved needs an"):
        vc.compute_3rdm_cumulant_spin_resolved(one, one, two, two, two, n)


def test_every_density_function_releases_the_interpreter_lock():
    from interpreter_lock import released_in_some_call

    dets, c, _ = fci_case(molecule("lih_sto3g"))
    n = 6
    one, two = [0.1] * n ** 2, [0.1] * n ** 4
    big = 24
    calls = [
        (vc.compute_1rdm, (dets, c, n)),
        (vc.compute_2rdm, (dets, c, n)),
        (vc.energy_from_rdm, ([0.1] * big ** 2, [0.1] * big ** 4, np.eye(big), [0.1] * big ** 4,
                              0.0, big)),
        (vc.compute_1rdm_spin_resolved, (dets, c, n)),
        (vc.compute_2rdm_spin_resolved, (dets, c, n)),
        (vc.compute_transition_1rdm_spin_resolved, (dets, c, dets, c, n)),
        (vc.compute_transition_2rdm_spin_resolved, (dets, c, dets, c, n)),
        (vc.compute_3rdm_spin_resolved, (dets, c, n)),
        (vc.compute_3rdm_cumulant_spin_resolved, (one, one, two, two, two, n)),
    ]
    for f, args in calls:
        assert released_in_some_call(f, *args), f.__name__
