"""The exact 4-body density against PySCF's make_rdm1234s, its partial traces
down to the exact 3-body density, its symmetries, the diagonal 5- and 6-body
densities from Python, the size guards and argument checks.

PySCF's 4-body block k, transposed to (0, 2, 4, 6, 1, 3, 5, 7), is the engine's
block k (same block order: aaaa, aaab, aabb, abbb, bbbb).
"""
import numpy as np
import pytest

import velnor_core as vc

D = vc.Determinant


def shaped(blocks, n, body):
    return [np.asarray(b).reshape((n,) * (2 * body)) for b in blocks]


def random_vector(n, na, nb, seed, fraction=0.6):
    """A random vector over a random subset of all determinants with na alpha
    and nb beta electrons, one of them listed twice; returns (dets, coeffs,
    PySCF ci array holding the summed coefficients)."""
    from pyscf.fci import cistring

    sa = cistring.make_strings(range(n), na)
    sb = cistring.make_strings(range(n), nb)
    rng = np.random.default_rng(seed)
    ia, ib = np.indices((len(sa), len(sb))).reshape(2, -1)
    keep = rng.choice(ia.size, max(2, int(fraction * ia.size)), replace=False)
    keep = np.append(keep, keep[0])
    c = rng.normal(size=keep.size)
    ci = np.zeros((len(sa), len(sb)))
    np.add.at(ci, (ia[keep], ib[keep]), c)
    c /= np.linalg.norm(ci)
    ci /= np.linalg.norm(ci)
    dets = [D(int(a), int(b)) for a, b in zip(sa[ia[keep]], sb[ib[keep]])]
    return dets, c, ci


def pyscf_4rdm(ci, n, nelec):
    from pyscf import fci, lib

    old = lib.num_threads()
    lib.num_threads(1)
    try:
        return fci.direct_spin1.make_rdm1234s(ci, n, nelec)[3]
    finally:
        lib.num_threads(old)


def check_against_pyscf(n, na, nb, seed):
    dets, c, ci = random_vector(n, na, nb, seed)
    mine = shaped(vc.compute_4rdm_spin_resolved(dets, c, n), n, 4)
    ref = pyscf_4rdm(ci, n, (na, nb))
    assert len(ref) == 5
    for k, (a, b) in enumerate(zip(mine, ref)):
        np.testing.assert_allclose(a, b.transpose(0, 2, 4, 6, 1, 3, 5, 7), atol=1e-12,
                                   err_msg=f"block {k}")
    # Each block that the electron counts allow is reached.
    reached = [na >= 4, na >= 3 and nb >= 1, na >= 2 and nb >= 2, na >= 1 and nb >= 3, nb >= 4]
    assert [bool(np.abs(a).max() > 1e-3) for a in mine] == reached


@pytest.mark.parametrize("na,nb", [(2, 2), (3, 1), (1, 3), (4, 2), (3, 3), (4, 3)])
def test_4rdm_equals_pyscf(na, nb):
    check_against_pyscf(4, na, nb, seed=na * 10 + nb)


@pytest.mark.slow
@pytest.mark.parametrize("na,nb", [(3, 2), (4, 4)])
def test_4rdm_equals_pyscf_in_five_orbitals(na, nb):
    check_against_pyscf(5, na, nb, seed=7)


@pytest.mark.parametrize("n,na,nb", [(5, 4, 4), (5, 3, 4)])
def test_partial_traces_and_symmetries(n, na, nb):
    dets, c, _ = random_vector(n, na, nb, seed=n)
    aaaa, aaab, aabb, abbb, bbbb = shaped(vc.compute_4rdm_spin_resolved(dets, c, n), n, 4)
    aaa, aab, abb, bbb = shaped(vc.compute_3rdm_spin_resolved(dets, c, n), n, 3)
    last = "pqrxstux->pqrstu"
    for block, lower, factor in [(aaaa, aaa, na - 3), (aaab, aaa, nb), (aabb, aab, nb - 1),
                                 (abbb, abb, nb - 2), (bbbb, bbb, nb - 3)]:
        np.testing.assert_allclose(np.einsum(last, block), factor * lower, atol=1e-12)
    assert np.einsum("pqrspqrs", aaaa) == pytest.approx(na * (na - 1) * (na - 2) * (na - 3))
    for g in (aaaa, aaab, aabb, abbb, bbbb):
        np.testing.assert_allclose(g, g.transpose(4, 5, 6, 7, 0, 1, 2, 3), atol=1e-13)
    # Exchanging two same-spin positions on one side changes the sign.
    for g, pairs in [(aaaa, [(0, 1), (2, 3), (0, 3)]), (aaab, [(0, 1), (1, 2)]),
                     (aabb, [(0, 1), (2, 3)]), (abbb, [(1, 2), (2, 3)]), (bbbb, [(0, 2)])]:
        for x, y in pairs:
            for side in (0, 4):
                axes = list(range(8))
                axes[side + x], axes[side + y] = axes[side + y], axes[side + x]
                np.testing.assert_allclose(g, -g.transpose(axes), atol=1e-13)


def test_empty_lists_and_no_orbitals():
    assert [len(b) for b in vc.compute_4rdm_spin_resolved([], [], 2)] == [256] * 5
    assert not any(any(b) for b in vc.compute_4rdm_spin_resolved([], [], 2))
    assert vc.compute_4rdm_spin_resolved([], [], 0) == ([],) * 5
    assert [len(b) for b in vc.compute_5rdm_spin_resolved([], [], 2)] == [1024] * 6
    assert vc.compute_6rdm_spin_resolved([], [], 0) == ([],) * 7


def test_diagonal_densities_of_a_repeated_determinant():
    # Listed twice with a and b: (a + b)^2 at its canonical entries only.
    n, a, b = 3, 0.3, 0.4
    det = D(0b111, 0b011)
    five = shaped(vc.compute_5rdm_spin_resolved([det, det], [a, b], n), n, 5)
    assert five[2][0, 1, 2, 0, 1, 0, 1, 2, 0, 1] == pytest.approx((a + b) ** 2)
    assert five[2][1, 0, 2, 0, 1, 0, 1, 2, 0, 1] == 0.0
    assert [int(np.count_nonzero(x)) for x in five] == [0, 0, 1, 0, 0, 0]
    six = shaped(vc.compute_6rdm_spin_resolved([det], [1.0], n), n, 6)
    assert [int(np.count_nonzero(x)) for x in six] == [0, 0, 0, 0, 0, 0, 0]
    six = shaped(vc.compute_6rdm_spin_resolved([D(0b111, 0b111)], [0.5], n), n, 6)
    assert six[3][0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2] == 0.25
    assert [int(np.count_nonzero(x)) for x in six] == [0, 0, 0, 1, 0, 0, 0]
    # c^2 = 1e-16 is below the 1e-15 cut.
    assert not any(any(x) for x in vc.compute_5rdm_spin_resolved([det], [1e-8], n))


@pytest.mark.parametrize("func,n,text", [
    (vc.compute_4rdm_spin_resolved, 15,
     "compute_4rdm_spin_resolved: n_orb > 14 requires ~97766MB storage, aborting"),
    (vc.compute_5rdm_spin_resolved, 6,
     "compute_5rdm_spin_resolved: n_orb > 5 requires ~2767MB storage, aborting"),
    (vc.compute_6rdm_spin_resolved, 5,
     "compute_6rdm_spin_resolved: n_orb > 4 requires ~13038MB storage, aborting"),
])
def test_size_guards(func, n, text):
    with pytest.raises(RuntimeError) as err:
        func([D(0b11, 0b11)], [1.0], n)
    assert str(err.value) == text


OK = dict(dets=[D(0b011, 0b001)], coeffs=[1.0], n_orb=3)
BAD_INPUT = [
    (vc.compute_4rdm_spin_resolved, dict(OK, n_orb=-1), "n_orb"),
    (vc.compute_4rdm_spin_resolved, dict(OK, coeffs=[1.0, 2.0]), "coeffs"),
    (vc.compute_4rdm_spin_resolved, dict(OK, dets=[D(0b1001, 1)]), "dets"),
    (vc.compute_4rdm_spin_resolved, dict(OK, dets=[D(0b011, 1), D(0b111, 1)], coeffs=[1, 1]),
     "dets"),
    (vc.compute_5rdm_spin_resolved, dict(OK, n_orb=-2), "n_orb"),
    (vc.compute_5rdm_spin_resolved, dict(OK, coeffs=[]), "coeffs"),
    (vc.compute_5rdm_spin_resolved, dict(OK, dets=[D(0b011, 1), D(0b011, 3)], coeffs=[1, 1]),
     "dets"),
    (vc.compute_6rdm_spin_resolved, dict(OK, n_orb=-1), "n_orb"),
    (vc.compute_6rdm_spin_resolved, dict(OK, dets=[D(0b011, 0b1000)]), "dets"),
]


@pytest.mark.parametrize("func,kwargs,name", BAD_INPUT)
def test_bad_input_raises_value_error_naming_the_argument(func, kwargs, name):
    with pytest.raises(ValueError, match=name):
        func(**kwargs)


def test_density_functions_release_the_interpreter_lock():
    from interpreter_lock import released_in_some_call

    dets, c, _ = random_vector(6, 3, 3, seed=1)
    calls = [
        (vc.compute_4rdm_spin_resolved, (dets, c, 6)),
        (vc.compute_5rdm_spin_resolved, ([D(0b1111, 0b11)], [1.0], 4)),
        (vc.compute_6rdm_spin_resolved, ([D(0b111, 0b111)], [1.0], 3)),
    ]
    for f, args in calls:
        assert released_in_some_call(f, *args), f.__name__
