"""4-body densities rebuilt from the 1- and 2-body or the 1-, 2- and 3-body
densities, single density elements by cumulant partitions, and the cumulant
contraction with an amplitude tensor.

The NumPy references work on spin-orbital tensors (alpha orbitals 0..n-1, beta
orbitals n..2n-1) holding only the alpha-first elements that the engine reads,
so a spin-forbidden pairing is a zero slice rather than a skipped term.
"""
import itertools

import numpy as np
import pytest

import velnor_core as vc

BLOCKS4 = ["aaaa", "aaab", "aabb", "abbb", "bbbb"]
UP, LO = "abcd", "efgh"


def parity(order):
    inversions = sum(a > b for a, b in itertools.combinations(order, 2))
    return -1 if inversions % 2 else 1


def random_blocks(n, seed, three_body=False):
    """Random 1-, 2- (and 3-) body blocks without any symmetry."""
    rng = np.random.default_rng(seed)
    ga, gb = rng.normal(size=(2, n, n))
    two = list(rng.normal(size=(3,) + (n,) * 4))
    three = list(rng.normal(size=(4,) + (n,) * 6)) if three_body else []
    return ga, gb, two, three


def flat(*arrays):
    return [np.ravel(a).tolist() for a in arrays]


class SpinOrbital:
    """1-, 2- and 3-body tensors over 2n spin orbitals, alpha-first elements only."""

    def __init__(self, ga, gb, two, three=()):
        n = ga.shape[0]
        self.n = n
        a, b = slice(0, n), slice(n, 2 * n)
        self.g = np.zeros((2 * n,) * 2)
        self.g[a, a], self.g[b, b] = ga, gb
        self.G = np.zeros((2 * n,) * 4)
        self.G[a, a, a, a], self.G[a, b, a, b], self.G[b, b, b, b] = two
        self.G3 = np.zeros((2 * n,) * 6)
        for block, spins in zip(three, ["aaa", "aab", "abb", "bbb"]):
            sl = [a if s == "a" else b for s in spins]
            self.G3[tuple(sl + sl)] = block

    def slices(self, name):
        n = self.n
        return [slice(0, n) if s == "a" else slice(n, 2 * n) for s in name]

    def cumulants(self):
        """The same tensors with Gamma replaced by lambda = Gamma - gamma^gamma."""
        n = self.n
        g = self.g
        K = self.G - np.einsum("pr,qs->pqrs", g, g) + np.einsum("ps,qr->pqrs", g, g)
        # Keep only the alpha-first mixed elements, as the blocks hold them.
        a, b = slice(0, n), slice(n, 2 * n)
        keep = np.zeros_like(K, dtype=bool)
        keep[a, a, a, a] = keep[a, b, a, b] = keep[b, b, b, b] = True
        out = SpinOrbital.__new__(SpinOrbital)
        out.n, out.g, out.G, out.G3 = n, g, np.where(keep, K, 0.0), self.G3
        return out

    def products(self, name, table):
        """sum over (upper order, lower order) of sign * G[first pair] * G[second pair]."""
        sl = self.slices(name)
        total = 0.0
        for uo, lo in table:
            first = self.G[sl[uo[0]], sl[uo[1]], sl[lo[0]], sl[lo[1]]]
            second = self.G[sl[uo[2]], sl[uo[3]], sl[lo[2]], sl[lo[3]]]
            spec = (f"{UP[uo[0]]}{UP[uo[1]]}{LO[lo[0]]}{LO[lo[1]]},"
                    f"{UP[uo[2]]}{UP[uo[3]]}{LO[lo[2]]}{LO[lo[3]]}->{UP}{LO}")
            total = total + parity(uo) * parity(lo) * np.einsum(spec, first, second)
        return total

    def determinant(self, name):
        n, sl = self.n, self.slices(name)
        m = np.empty((n,) * 8 + (4, 4))
        for a in range(4):
            for b in range(4):
                shape = [1] * 8
                shape[a] = shape[4 + b] = n
                m[..., a, b] = self.g[sl[a], sl[b]].reshape(shape)
        return np.linalg.det(m)

    def three_plus_one(self, name):
        sl = self.slices(name)
        total = 0.0
        for a, b in itertools.product(range(4), repeat=2):
            ru = [k for k in range(4) if k != a]
            rl = [k for k in range(4) if k != b]
            g3 = self.G3[tuple(sl[k] for k in ru) + tuple(sl[k] for k in rl)]
            spec = (f"{UP[a]}{LO[b]}," + "".join(UP[k] for k in ru) + "".join(LO[k] for k in rl)
                    + f"->{UP}{LO}")
            total = total + (-1) ** (a + b) * np.einsum(spec, self.g[sl[a], sl[b]], g3)
        return total


def rest(x):
    return tuple(k for k in (1, 2, 3) if k != x)


# Every way of pairing upper position 0 with x and choosing its two lower positions.
ALL_CUTS = [((0, x) + rest(x), lo + tuple(k for k in range(4) if k not in lo))
            for x in (1, 2, 3) for lo in itertools.combinations(range(4), 2)]

# The cumulant products that the reconstruction from the 3-body density keeps.
HOLDS_J1 = [((0, x) + rest(x), (0, y) + rest(y)) for x in (1, 2, 3) for y in (1, 2, 3)]
TRIPLES = [(0, 1, 2), (0, 2, 1), (1, 2, 0)]
KEPT = {
    "aaaa": HOLDS_J1,
    "bbbb": HOLDS_J1,
    "abbb": HOLDS_J1,
    "aabb": [((0, 1, 2, 3), (0, 1, 2, 3))]
    + [((0, x, 1, 5 - x), (0, y, 1, 5 - y)) for x in (2, 3) for y in (2, 3)],
    "aaab": [(u + (3,), l + (3,)) for u in TRIPLES for l in TRIPLES],
}


def from_2rdm_reference(so):
    return [so.products(name, ALL_CUTS) - 2 * so.determinant(name) for name in BLOCKS4]


def from_3rdm_reference(so):
    k = so.cumulants()
    return [so.three_plus_one(name) + k.products(name, KEPT[name]) - 3 * so.determinant(name)
            for name in BLOCKS4]


def shaped4(blocks, n):
    return [np.reshape(b, (n,) * 8) for b in blocks]


@pytest.mark.parametrize("n", [1, 2, 3])
def test_reconstructions_equal_numpy_evaluations(n):
    ga, gb, two, three = random_blocks(n, seed=n, three_body=True)
    so = SpinOrbital(ga, gb, two, three)
    from2 = vc.compute_4rdm_cumulant_from_2rdm_spin_resolved(*flat(ga, gb, *two), n)
    from3 = vc.compute_4rdm_cumulant_from_3rdm_spin_resolved(*flat(ga, gb, *two, *three), n)
    for name, mine, ref in zip(BLOCKS4, shaped4(from2, n), from_2rdm_reference(so)):
        np.testing.assert_allclose(mine, ref, atol=1e-11, err_msg=name)
    for name, mine, ref in zip(BLOCKS4, shaped4(from3, n), from_3rdm_reference(so)):
        np.testing.assert_allclose(mine, ref, atol=1e-11, err_msg=name)


def test_table_sizes_and_one_orbital_values():
    # The tables above hold the stated numbers of products.
    assert [len(KEPT[b]) for b in BLOCKS4] == [9, 9, 5, 9, 9] and len(ALL_CUTS) == 18
    gaa, gab, gbb = 0.3, -0.7, 1.1
    out = vc.compute_4rdm_cumulant_from_2rdm_spin_resolved([0.4], [0.9], [gaa], [gab], [gbb], 1)
    # One entry per component: aaaa, aaab, aabb, abbb, bbbb.
    assert isinstance(out, tuple) and [len(c) for c in out] == [1] * 5
    assert [c[0] for c in out] == pytest.approx(
        [2 * gaa**2, gaa * gab, gaa * gbb, gab * gbb, 2 * gbb**2], abs=1e-15)
    assert vc.compute_4rdm_cumulant_from_2rdm_spin_resolved([], [], [], [], [], 0) == ([],) * 5
    assert vc.compute_4rdm_cumulant_from_3rdm_spin_resolved(*[[]] * 9, 0) == ([],) * 5


def test_kept_products_break_antisymmetry_in_the_lower_indices():
    """Only the 1-body blocks zero: the aaaa entry of the 3-body form is its
    nine kept cumulant products, not antisymmetric in j1, j2; aaab keeps the
    products whose factor holding i1 does not hold j1."""
    n = 3
    rng = np.random.default_rng(4)
    gaa = rng.normal(size=(n,) * 4)
    gaa = gaa - gaa.transpose(1, 0, 2, 3)
    gaa = gaa - gaa.transpose(0, 1, 3, 2)
    gab = rng.normal(size=(n,) * 4)
    zero1, zero3 = np.zeros((n, n)), [np.zeros((n,) * 6)] * 4
    out = shaped4(vc.compute_4rdm_cumulant_from_3rdm_spin_resolved(
        *flat(zero1, zero1, gaa, gab, gaa, *zero3), n), n)
    aaaa = out[0]
    assert np.abs(aaaa + aaaa.transpose(0, 1, 2, 3, 5, 4, 6, 7)).max() > 1e-3
    # aaab [0,1,2,0; 1,2,0,1]: among its nine products the one
    # lambda_aa[i1,i2,j2,j3] * lambda_ab[i3,i4,j1,j4] enters with +.
    i, j = (0, 1, 2, 0), (1, 2, 0, 1)
    lab = gab  # gamma = 0: the cumulants are the 2-body blocks
    ref = sum(parity(u + (3,)) * parity(l + (3,))
              * gaa[i[u[0]], i[u[1]], j[l[0]], j[l[1]]] * lab[i[u[2]], i[3], j[l[2]], j[3]]
              for u in TRIPLES for l in TRIPLES)
    assert out[1][i + j] == pytest.approx(ref, abs=1e-13)
    assert gaa[i[0], i[1], j[1], j[2]] * lab[i[2], i[3], j[0], j[3]] != 0.0


def spins_of(name):
    return [0 if s == "a" else 1 for s in name]


def element(idx, name, args, n):
    m = len(name)
    spins = spins_of(name)
    return vc.compute_rdm_element_cumulant2(list(zip(idx[:m], spins)), list(zip(idx[m:], spins)),
                                            *args, n)


def test_single_elements_agree_with_the_block_reconstructions():
    """Four operators reproduce the reconstruction from the 2-body density,
    three the 3-body reconstruction, two the 2-body blocks, one gamma."""
    n = 2
    ga, gb, two, _ = random_blocks(n, seed=21)
    args = flat(ga, gb, *two)
    blocks = {
        4: zip(BLOCKS4, shaped4(vc.compute_4rdm_cumulant_from_2rdm_spin_resolved(*args, n), n)),
        3: zip(["aaa", "aab", "abb", "bbb"],
               [np.reshape(b, (n,) * 6)
                for b in vc.compute_3rdm_cumulant_spin_resolved(*args, n)]),
        2: zip(["aa", "ab", "bb"], two),
        1: zip(["a", "b"], [ga, gb]),
    }
    for m, named in blocks.items():
        for name, ref in named:
            for idx in itertools.product(range(n), repeat=2 * m):
                assert element(idx, name, args, n) == pytest.approx(ref[idx], rel=1e-12,
                                                                    abs=1e-12), (name, idx)


def test_single_elements_at_three_orbitals_sampled():
    n = 3
    ga, gb, two, _ = random_blocks(n, seed=22)
    args = flat(ga, gb, *two)
    rebuilt = shaped4(vc.compute_4rdm_cumulant_from_2rdm_spin_resolved(*args, n), n)
    rng = np.random.default_rng(0)
    for name, ref in zip(BLOCKS4, rebuilt):
        for idx in map(tuple, rng.integers(0, n, size=(60, 8))):
            assert element(idx, name, args, n) == pytest.approx(ref[idx], rel=1e-12, abs=1e-12)


def test_single_element_edge_cases():
    n = 3
    ga, gb, two, _ = random_blocks(n, seed=5)
    gaa, gab, gbb = two
    args = flat(ga, gb, *two)
    f = vc.compute_rdm_element_cumulant2
    assert f([], [], *args, n) == 1.0
    assert f([(0, 0)], [], *args, n) == 0.0
    assert f([(0, 0), (1, 1)], [(0, 0)], *args, n) == 0.0
    assert f([(1, 0)], [(2, 1)], *args, n) == 0.0
    assert f([(1, 1)], [(2, 1)], *args, n) == gb[1, 2]
    assert f([(0, 0), (1, 1)], [(2, 1), (1, 0)], *args, n) == pytest.approx(-gab[0, 1, 1, 2])
    assert f([(0, 0), (1, 0)], [(2, 0), (1, 1)], *args, n) == 0.0

    # Three alpha operators with a vanishing 2-body cumulant: the 3x3 determinant.
    gaa0 = np.einsum("pr,qs->pqrs", ga, ga) - np.einsum("ps,qr->pqrs", ga, ga)
    args0 = flat(ga, gb, gaa0, gab, gbb)
    c, a = [(0, 0), (2, 0), (1, 0)], [(1, 0), (0, 0), (2, 0)]
    det = np.linalg.det(ga[np.ix_([0, 2, 1], [1, 0, 2])])
    assert f(c, a, *args0, n) == pytest.approx(det, abs=1e-12)
    # A repeated alpha creator cancels.
    assert f([(0, 0), (0, 0), (1, 0)], a, *args0, n) == pytest.approx(0.0, abs=1e-12)

    # A gamma block of 1e-16 ends its partitions, one of exactly 1e-15 takes
    # part: with one alpha and two beta operators and vanishing cumulants,
    # gamma_aa[0,0] * det(gamma_bb) is the only partition.
    for value, kept in [(1e-16, False), (1e-15, True)]:
        ga1 = np.zeros((n, n))
        ga1[0, 0] = value
        gb1 = np.zeros((n, n))
        gb1[1, 1] = gb1[2, 2] = 1e10
        gab1 = np.einsum("pr,qs->pqrs", ga1, gb1)
        gbb1 = np.einsum("pr,qs->pqrs", gb1, gb1) - np.einsum("ps,qr->pqrs", gb1, gb1)
        ops = [(0, 0), (1, 1), (2, 1)]
        got = f(ops, ops, *flat(ga1, gb1, np.zeros((n,) * 4), gab1, gbb1), n)
        assert got == (pytest.approx(value * 1e20) if kept else 0.0)


def test_contraction_equals_its_three_terms():
    n = 4
    rng = np.random.default_rng(9)
    G = 1e10 * rng.normal(size=(n,) * 4)
    c = rng.normal(size=(n,) * 4)
    # Amplitudes below 1e-15 are skipped, also where G is large; 1e-15 counts.
    c[0, 1, 2, 3], c[1, 1, 0, 2], c[3, 0, 0, 1] = 0.9e-15, -0.9e-15, 1e-15
    used = np.where(np.abs(c) >= 1e-15, c, 0.0)
    for p, q, r, s in [(0, 1, 2, 3), (3, 3, 0, 0), (1, 2, 1, 2)]:
        ref = (np.einsum("ij,kl,ijkl", G[p, q], G[r, s], used)
               - np.einsum("ik,jl,ijkl", G[p, q], G[r, s], used)
               + np.einsum("il,jk,ijkl", G[p, q], G[r, s], used))
        got = vc.contract_4rdm_cumulant(G.ravel().tolist(), c.ravel().tolist(), p, q, r, s, n)
        assert got == pytest.approx(ref, rel=1e-12)
    tiny = np.full((n,) * 4, 0.5e-15).ravel().tolist()
    assert vc.contract_4rdm_cumulant(G.ravel().tolist(), tiny, 0, 0, 0, 0, n) == 0.0
    for n_orb in (0, -2):
        assert vc.contract_4rdm_cumulant([], [], 7, 7, 7, 7, n_orb) == 0.0


@pytest.mark.parametrize("alpha,beta", [(0b1101, 0b1011), (0b1111, 0b0001), (0b101, 0b110)])
def test_one_determinant_reconstructions_equal_the_exact_density(alpha, beta):
    n, dets, c = 4, [vc.Determinant(alpha, beta)], [1.0]
    ga, gb = vc.compute_1rdm_spin_resolved(dets, c, n)
    two = vc.compute_2rdm_spin_resolved(dets, c, n)
    three = vc.compute_3rdm_spin_resolved(dets, c, n)
    exact = vc.compute_4rdm_spin_resolved(dets, c, n)
    from2 = vc.compute_4rdm_cumulant_from_2rdm_spin_resolved(ga, gb, *two, n)
    from3 = vc.compute_4rdm_cumulant_from_3rdm_spin_resolved(ga, gb, *two, *three, n)
    for name, ref, a, b in zip(BLOCKS4, exact, from2, from3):
        np.testing.assert_allclose(a, ref, atol=1e-13, err_msg=name)
        np.testing.assert_allclose(b, ref, atol=1e-13, err_msg=name)
    assert np.any(exact[2]) == (bin(alpha).count("1") >= 2 and bin(beta).count("1") >= 2)


def test_size_guards_keep_their_texts():
    with pytest.raises(RuntimeError) as e:
        vc.compute_4rdm_cumulant_from_2rdm_spin_resolved([], [], [], [], [], 15)
    assert str(e.value) == ("compute_4rdm_cumulant_from_2rdm_spin_resolved: n_orb > 14 "
                            "requires ~97766MB storage, aborting")
    with pytest.raises(RuntimeError) as e:
        vc.compute_4rdm_cumulant_from_3rdm_spin_resolved(*[[]] * 9, 15)
    assert str(e.value) == "compute_4rdm_cumulant_from_3rdm: n_orb=15 requires ~97766MB, aborting"
    # 14 passes the guard and reaches the length checks.
    with pytest.raises(ValueError, match="gamma_aa"):
        vc.compute_4rdm_cumulant_from_2rdm_spin_resolved([], [], [], [], [], 14)
    with pytest.raises(ValueError, match="gamma_aa"):
        vc.compute_4rdm_cumulant_from_3rdm_spin_resolved(*[[]] * 9, 14)


def z(n, body):
    return [0.0] * n ** (2 * body)


LOWER2 = dict(gamma_aa=z(2, 1), gamma_bb=z(2, 1), Gamma_aa=z(2, 2), Gamma_ab=z(2, 2),
              Gamma_bb=z(2, 2), n_orb=2)
LOWER3 = dict(LOWER2, Gamma3_aaa=z(2, 3), Gamma3_aab=z(2, 3), Gamma3_abb=z(2, 3),
              Gamma3_bbb=z(2, 3))
ELEMENT = dict(LOWER2, creators=[(0, 0), (1, 1)], annihilators=[(1, 0), (0, 1)])
CONTRACT = dict(Gamma2=z(2, 2), c_ijab=z(2, 2), p=0, q=1, r=1, s=0, n_orb=2)
BAD_INPUT = [
    (vc.compute_4rdm_cumulant_from_2rdm_spin_resolved, dict(LOWER2, n_orb=-1), "n_orb"),
    (vc.compute_4rdm_cumulant_from_2rdm_spin_resolved, dict(LOWER2, gamma_bb=z(2, 1)[:3]),
     "gamma_bb"),
    (vc.compute_4rdm_cumulant_from_2rdm_spin_resolved, dict(LOWER2, Gamma_ab=z(3, 2)),
     "Gamma_ab"),
    (vc.compute_4rdm_cumulant_from_3rdm_spin_resolved, dict(LOWER3, n_orb=-3), "n_orb"),
    (vc.compute_4rdm_cumulant_from_3rdm_spin_resolved, dict(LOWER3, Gamma_bb=z(2, 2)[1:]),
     "Gamma_bb"),
    (vc.compute_4rdm_cumulant_from_3rdm_spin_resolved, dict(LOWER3, Gamma3_abb=z(2, 2)),
     "Gamma3_abb"),
    (vc.compute_4rdm_cumulant_from_3rdm_spin_resolved, dict(LOWER3, Gamma3_bbb=z(2, 3) + [0.0]),
     "Gamma3_bbb"),
    (vc.contract_4rdm_cumulant, dict(CONTRACT, Gamma2=z(2, 1)), "Gamma2"),
    (vc.contract_4rdm_cumulant, dict(CONTRACT, c_ijab=z(2, 2)[:-1]), "c_ijab"),
    (vc.contract_4rdm_cumulant, dict(CONTRACT, p=2), "p"),
    (vc.contract_4rdm_cumulant, dict(CONTRACT, q=-1), "q"),
    (vc.contract_4rdm_cumulant, dict(CONTRACT, r=5), "r"),
    (vc.contract_4rdm_cumulant, dict(CONTRACT, s=2), "s"),
    (vc.compute_rdm_element_cumulant2, dict(ELEMENT, n_orb=-1), "n_orb"),
    (vc.compute_rdm_element_cumulant2, dict(ELEMENT, creators=[(2, 0), (1, 1)]), "creators"),
    (vc.compute_rdm_element_cumulant2, dict(ELEMENT, annihilators=[(1, 0), (-1, 1)]),
     "annihilators"),
    (vc.compute_rdm_element_cumulant2, dict(ELEMENT, creators=[(0, 0), (1, 0)] * 2 + [(0, 1)]),
     "creators"),
    (vc.compute_rdm_element_cumulant2, dict(ELEMENT, Gamma_aa=z(2, 1)), "Gamma_aa"),
    (vc.compute_rdm_element_cumulant2, dict(ELEMENT, gamma_aa=z(3, 1)), "gamma_aa"),
]


@pytest.mark.parametrize("func,kwargs,name", BAD_INPUT)
def test_bad_input_raises_value_error_naming_the_argument(func, kwargs, name):
    with pytest.raises(ValueError, match=name):
        func(**kwargs)


def test_reconstructions_and_single_elements_release_the_lock():
    from interpreter_lock import ran_during_call, released_in_some_call

    n = 5
    ga, gb, two, three = random_blocks(n, seed=1, three_body=True)
    args2 = flat(ga, gb, *two)
    args3 = flat(ga, gb, *two, *three)
    for f, args in [(vc.compute_4rdm_cumulant_from_2rdm_spin_resolved, args2),
                    (vc.compute_4rdm_cumulant_from_3rdm_spin_resolved, args3)]:
        assert released_in_some_call(f, *args, n), f.__name__
    big = 40
    g2 = np.random.default_rng(2).normal(size=big**4).tolist()
    assert not ran_during_call(vc.contract_4rdm_cumulant, g2, g2, 1, 2, 3, 4, big)
    # A single element of many operators runs without the lock.
    ops = [(k % n, k // n) for k in range(10)]
    assert released_in_some_call(vc.compute_rdm_element_cumulant2, ops, ops[::-1], *args2, n)


def plain_partition_sum(creators, annihilators, ga, gb, gaa, gab, gbb):
    """The element summed over every partition, without reusing any partial sum."""
    def one(c, a):
        if c[1] != a[1]:
            return 0.0
        return (ga if c[1] == 0 else gb)[c[0], a[0]]

    def two(c0, c1, a0, a1):
        alphas = (c0[1] == 0) + (c1[1] == 0)
        if alphas != (a0[1] == 0) + (a1[1] == 0):
            return 0.0
        if alphas != 1:
            g, G = (ga, gaa) if alphas == 2 else (gb, gbb)
            p, q, r, s = c0[0], c1[0], a0[0], a1[0]
            return G[p, q, r, s] - g[p, r] * g[q, s] + g[p, s] * g[q, r]
        ca, cb = (c0, c1) if c0[1] == 0 else (c1, c0)
        aa, ab = (a0, a1) if a0[1] == 0 else (a1, a0)
        v = gab[ca[0], cb[0], aa[0], ab[0]] - ga[ca[0], aa[0]] * gb[cb[0], ab[0]]
        return v if (c0[1] == 0) == (a0[1] == 0) else -v

    def rest(cs, as_):
        if not cs:
            return 1.0
        c, total = cs[0], 0.0
        for i, a in enumerate(as_):
            v = one(c, a)
            if abs(v) >= 1e-15:
                total += (-v if i % 2 else v) * rest(cs[1:], as_[:i] + as_[i + 1:])
        for h in range(1, len(cs)):
            for j, l in itertools.combinations(range(len(as_)), 2):
                v = two(c, cs[h], as_[j], as_[l])
                if abs(v) >= 1e-15:
                    left = [a for x, a in enumerate(as_) if x not in (j, l)]
                    total += (-v if (h + j + l) % 2 else v) * rest(
                        cs[1:h] + cs[h + 1:], left)
        return total

    return rest(list(creators), list(annihilators))


def test_single_elements_equal_the_plain_partition_sum():
    """Elements of up to seven operators, mixed spins and repeated orbitals,
    against the partition sum that recomputes every partial sum."""
    n = 4
    ga, gb, two, _ = random_blocks(n, seed=31)
    args = flat(ga, gb, *two)
    rng = np.random.default_rng(4)
    for m in [3, 4, 5, 6, 7] * 3:
        spins = rng.permutation([0] * int(rng.integers(0, m + 1)) + [1] * m)[:m]
        creators = [(int(o), int(s)) for o, s in zip(rng.integers(0, n, m), spins)]
        annihilators = [(int(o), int(s)) for o, s in zip(rng.integers(0, n, m),
                                                         rng.permutation(spins))]
        ref = plain_partition_sum(creators, annihilators, ga, gb, *two)
        got = vc.compute_rdm_element_cumulant2(creators, annihilators, *args, n)
        assert got == pytest.approx(ref, rel=1e-12, abs=1e-12), (creators, annihilators)


def test_element_of_fourteen_operators_on_h2o():
    """2 * n_orb operators on the full-CI densities of H2O/STO-3G (which used to
    run for minutes): exchanging two creators of one spin flips the sign."""
    from molecules import molecule

    mol = molecule("h2o_sto3g")
    a, b, c = mol.fci_expansion()
    dets = [vc.Determinant(int(x), int(y)) for x, y in zip(a, b)]
    n = mol.n_orb
    args = [*vc.compute_1rdm_spin_resolved(dets, c.tolist(), n),
            *vc.compute_2rdm_spin_resolved(dets, c.tolist(), n)]
    ops = [(k % n, k // n) for k in range(2 * n)]
    value = vc.compute_rdm_element_cumulant2(ops, ops[::-1], *args, n)
    swapped = [ops[1], ops[0]] + ops[2:]
    assert value != 0.0
    assert vc.compute_rdm_element_cumulant2(swapped, ops[::-1], *args, n) == pytest.approx(
        -value, rel=1e-9)


def test_element_beyond_the_work_limit_is_refused():
    n = 8
    zero = [z(n, 1), z(n, 1), z(n, 2), z(n, 2), z(n, 2)]
    for spins in ([0] * 15, [k % 2 for k in range(15)]):
        ops = [(k % n, s) for k, s in enumerate(spins)]
        with pytest.raises(ValueError, match=r"15 operators .* more than the limit of 3e\+08"):
            vc.compute_rdm_element_cumulant2(ops, ops, *zero, n)
    # The limit is on the work, which depends on the spins' order: fourteen
    # operators of one spin are within it, and so are fifteen when all alpha
    # operators come first.
    for spins in ([0] * 14, [0] * 8 + [1] * 7):
        ops = [(k % n, s) for k, s in enumerate(spins)]
        assert vc.compute_rdm_element_cumulant2(ops, ops, *zero, n) == 0.0
