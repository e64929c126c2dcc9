"""Determinant lists of an active space: the spin strings the engine's
fast-expansion entries take, the Determinant objects its density entries take,
and the complete active space in PySCF's string order."""
import numpy as np
from pyscf.fci import cistring

import velnor_core as vc

# Every entry the solvers call works on one-word determinants.
MAX_ORBITALS = 64


def check_orbital_count(norb):
    if not 1 <= norb <= MAX_ORBITALS:
        raise ValueError(f"norb must lie in 1..{MAX_ORBITALS} (one-word determinants), got {norb}")


class DeterminantList:
    """Determinants (alpha[i], beta[i]) over norb orbitals, n_alpha and n_beta
    electrons each."""

    def __init__(self, norb, n_alpha, n_beta, alpha, beta):
        self.norb, self.n_alpha, self.n_beta = norb, n_alpha, n_beta
        self.alpha = np.ascontiguousarray(alpha, dtype=np.uint64)
        self.beta = np.ascontiguousarray(beta, dtype=np.uint64)
        self._dets = None

    def __len__(self):
        return len(self.alpha)

    def __getstate__(self):
        # the Determinant objects are made again when needed
        return dict(self.__dict__, _dets=None)

    def matches(self, norb, n_alpha, n_beta):
        return (self.norb, self.n_alpha, self.n_beta) == (norb, n_alpha, n_beta)

    @property
    def dets(self):
        """The list as Determinant objects (made once)."""
        if self._dets is None:
            self._dets = [vc.Determinant(int(a), int(b))
                          for a, b in zip(self.alpha.tolist(), self.beta.tolist())]
        return self._dets

    def positions_of(self, other):
        """For each determinant of `other`, its position in this list, or -1."""
        if len(self) == 0:
            return np.full(len(other), -1)
        mine, theirs = self._keys(), other._keys()
        order = np.argsort(mine)
        found = np.minimum(np.searchsorted(mine[order], theirs), len(mine) - 1)
        return np.where(mine[order][found] == theirs, order[found], -1)

    def _keys(self):
        keys = np.empty(len(self), dtype=[("a", np.uint64), ("b", np.uint64)])
        keys["a"], keys["b"] = self.alpha, self.beta
        return keys

    def subset(self, positions):
        return DeterminantList(self.norb, self.n_alpha, self.n_beta, self.alpha[positions],
                               self.beta[positions])

    def irreps(self, orbsym):
        """Point-group irrep of each determinant in PySCF's D2h-subgroup ids
        (orbsym % 10; the irrep of a product is the XOR of the ids)."""
        out = np.zeros(len(self), dtype=np.int64)
        for p, irrep in enumerate(np.asarray(orbsym, dtype=np.int64) % 10):
            bit = np.uint64(1 << p)
            out ^= np.where((self.alpha & bit) != 0, irrep, 0)
            out ^= np.where((self.beta & bit) != 0, irrep, 0)
        return out

    def occupations(self, i):
        """(alpha occupied orbitals, beta occupied orbitals) of determinant i."""
        return _occupied(int(self.alpha[i])), _occupied(int(self.beta[i]))


def _occupied(string):
    return [p for p in range(string.bit_length()) if string >> p & 1]


class CompleteSpace(DeterminantList):
    """The complete active space: determinant (sa[ia], sb[ib]) at position
    ia * len(sb) + ib, sa and sb PySCF's strings, so that a vector over the
    list reshaped to `shape` is PySCF's CI array."""

    def __init__(self, norb, n_alpha, n_beta):
        check_orbital_count(norb)
        self.strings = tuple(np.asarray(cistring.make_strings(range(norb), n), dtype=np.uint64)
                             for n in (n_alpha, n_beta))
        sa, sb = self.strings
        self.shape = (len(sa), len(sb))
        super().__init__(norb, n_alpha, n_beta, np.repeat(sa, len(sb)), np.tile(sb, len(sa)))

    def string_rotation(self, spin, u):
        """T[J, I] = det(u[occ(I), occ(J)]) over the strings of one spin: the
        coefficients of string I's determinant over the strings of orbitals
        phi' = phi u."""
        n = (self.n_alpha, self.n_beta)[spin]
        strings = self.strings[spin]
        if n == 0:
            return np.ones((1, 1))
        occ = np.array([_occupied(int(s)) for s in strings])
        t = np.empty((len(strings), len(strings)))
        # One batch of det(k x k) per string J, chunked to bound the batch.
        rows = max(1, (1 << 22) // max(1, len(strings) * n * n))
        for start in range(0, len(strings), rows):
            j = occ[start:start + rows]
            sub = u[occ[None, :, :, None], j[:, None, None, :]]
            t[start:start + rows] = np.linalg.det(sub)
        return t

    def spin_raising_tables(self):
        """Per orbital p: the alpha strings without p, the strings with p added
        (in the (n_alpha + 1)-electron list) and the signs; the beta strings
        with p, the strings with p removed and the signs."""
        if not hasattr(self, "_raising"):
            na, nb, norb = self.n_alpha, self.n_beta, self.norb
            sa, sb = self.strings
            up = np.asarray(cistring.make_strings(range(norb), na + 1), dtype=np.uint64) \
                if na < norb else np.zeros(0, np.uint64)
            down = np.asarray(cistring.make_strings(range(norb), nb - 1), dtype=np.uint64) \
                if nb > 0 else np.zeros(0, np.uint64)
            tables = []
            for p in range(norb):
                bit = np.uint64(1 << p)
                below = np.uint64((1 << p) - 1)
                ia = np.nonzero((sa & bit) == 0)[0]
                ib = np.nonzero((sb & bit) != 0)[0]
                ja = np.searchsorted(up, sa[ia] | bit)
                jb = np.searchsorted(down, sb[ib] & ~bit)
                sign_a = _parity(sa[ia] & below)
                sign_b = _parity(sb[ib] & below)
                tables.append((ia, ja, sign_a, ib, jb, sign_b))
            self._raising = ((len(up), len(down)), tables)
        return self._raising

    def contract_ss(self, ci):
        """S^2 |ci> = (S- S+ + Sz (Sz + 1)) |ci> on a CI array of this space."""
        c = np.asarray(ci).reshape(self.shape)
        sz = 0.5 * (self.n_alpha - self.n_beta)
        out = sz * (sz + 1) * c
        shape, tables = self.spin_raising_tables()
        if 0 in shape:
            return out
        # S+ = sum_p a+(p alpha) a(p beta); the cross-spin signs of S+ and S-
        # cancel, so each product carries the within-spin signs only.
        raised = np.zeros(shape)
        for ia, ja, sa, ib, jb, sb in tables:
            raised[np.ix_(ja, jb)] += np.outer(sa, sb) * c[np.ix_(ia, ib)]
        for ia, ja, sa, ib, jb, sb in tables:
            out[np.ix_(ia, ib)] += np.outer(sa, sb) * raised[np.ix_(ja, jb)]
        return out


def _parity(bits):
    """(-1) ** popcount of each entry."""
    count = np.zeros(bits.shape, dtype=np.int64)
    b = bits.copy()
    while np.any(b):
        count += (b & np.uint64(1)).astype(np.int64)
        b >>= np.uint64(1)
    return 1.0 - 2.0 * (count & 1)
