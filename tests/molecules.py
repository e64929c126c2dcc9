"""Small molecules for the tests: integrals and exact (FCI) references from PySCF.

Everything is computed at test time and cached for the whole run.
"""
from __future__ import annotations

import functools
from dataclasses import dataclass, field

import numpy as np

# name -> (atom, basis, spin, frozen core orbitals)
SYSTEMS = {
    "h2_sto3g": ("H 0 0 0; H 0 0 0.74", "sto-3g", 0, 0),
    "h4_chain_sto3g": ("H 0 0 0; H 0 0 1.0; H 0 0 2.0; H 0 0 3.0", "sto-3g", 0, 0),
    "lih_sto3g": ("Li 0 0 0; H 0 0 1.6", "sto-3g", 0, 0),
    "lih_631g": ("Li 0 0 0; H 0 0 1.6", "6-31g", 0, 0),
    "h2o_sto3g": ("O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587", "sto-3g", 0, 0),
    "beh2_sto3g": ("Be 0 0 0; H 0 0 1.33; H 0 0 -1.33", "sto-3g", 0, 0),
    "c2_sto3g": ("C 0 0 0; C 0 0 1.2425", "sto-3g", 0, 0),
    "n2_stretched_sto3g": ("N 0 0 0; N 0 0 1.6", "sto-3g", 0, 0),
    "o2_triplet_sto3g": ("O 0 0 0; O 0 0 1.21", "sto-3g", 2, 0),
    "ch2_triplet_sto3g": ("C 0 0 0; H 0 0.99 0.4; H 0 -0.99 0.4", "sto-3g", 2, 0),
    "h2o_631g": ("O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587", "6-31g", 0, 1),
    "c2_631g": ("C 0 0 0; C 0 0 1.2425", "6-31g", 0, 2),
    # stretched C2, whose ground state is not the lowest state over its 400
    # lowest diagonal elements
    "c2_sto3g_140": ("C 0 0 0; C 0 0 1.40", "sto-3g", 0, 0),
    "c2_fc_sto3g_140": ("C 0 0 0; C 0 0 1.40", "sto-3g", 0, 2),
    # N2 at 2.2 A: the lowest triplet's M_s = 0 component (another spatial
    # symmetry than the singlet ground state) lies 8.85 mEh below a quintet
    "n2_220_sto3g": ("N 0 0 0; N 0 0 2.2", "sto-3g", 0, 0),
    # both O-H bonds at twice their length: strongly multireference
    "h2o_stretched_631g": ("O 0 0 0; H 0 1.514 1.174; H 0 -1.514 1.174", "6-31g", 0, 1),
}


@dataclass
class Molecule:
    name: str
    n_orb: int
    n_alpha: int
    n_beta: int
    h1: np.ndarray  # n_orb x n_orb
    eri: np.ndarray  # flat n_orb**4, chemists' order
    e_core: float  # nuclear repulsion plus frozen-core energy
    _fci: tuple | None = field(default=None, repr=False)

    @property
    def eri4(self) -> np.ndarray:
        return self.eri.reshape((self.n_orb,) * 4)

    def fci(self):
        """(total energy, CI matrix ci[ia, ib], alpha strings, beta strings)."""
        if self._fci is None:
            from pyscf import fci

            solver = fci.direct_spin1.FCI()
            solver.conv_tol = 1e-12
            solver.max_cycle = 500
            e, ci = solver.kernel(self.h1, self.eri4, self.n_orb, (self.n_alpha, self.n_beta),
                                  ecore=self.e_core)
            sa = fci.cistring.make_strings(range(self.n_orb), self.n_alpha)
            sb = fci.cistring.make_strings(range(self.n_orb), self.n_beta)
            self._fci = (float(e), np.asarray(ci), np.asarray(sa, dtype=np.uint64),
                         np.asarray(sb, dtype=np.uint64))
        return self._fci

    @property
    def fci_energy(self) -> float:
        return self.fci()[0]

    def fci_expansion(self, cutoff: float = 0.0):
        """FCI vector as (alpha strings, beta strings, coefficients), one entry per determinant."""
        _, ci, sa, sb = self.fci()
        ia, ib = np.nonzero(np.abs(ci) > cutoff) if cutoff > 0 else np.indices(ci.shape).reshape(2, -1)
        return sa[ia].copy(), sb[ib].copy(), ci[ia, ib].copy()

    def fci_s2(self) -> float:
        from pyscf import fci

        _, ci, _, _ = self.fci()
        return float(fci.spin_op.spin_square0(ci, self.n_orb, (self.n_alpha, self.n_beta))[0])


@functools.lru_cache(maxsize=None)
def molecule(name: str) -> Molecule:
    from pyscf import ao2mo, gto, scf

    atom, basis, spin, n_frozen = SYSTEMS[name]
    mol = gto.M(atom=atom, basis=basis, spin=spin, verbose=0)
    mf = (scf.ROHF(mol) if spin else scf.RHF(mol)).run(conv_tol=1e-11)
    mo = mf.mo_coeff
    hcore = mo.T @ mf.get_hcore() @ mo
    eri_full = ao2mo.restore(1, ao2mo.kernel(mol, mo), mo.shape[1])
    n_alpha, n_beta = mol.nelec
    e_core = float(mol.energy_nuc())
    if n_frozen:
        fc = slice(0, n_frozen)
        act = slice(n_frozen, mo.shape[1])
        j = np.einsum("iipq->pq", eri_full[fc, fc])
        k = np.einsum("ipqi->pq", eri_full[fc, :, :, fc])
        e_core += 2.0 * np.trace(hcore[fc, fc]) + np.einsum("iijj->", eri_full[fc, fc, fc, fc]) * 2.0 \
            - np.einsum("ijji->", eri_full[fc, fc, fc, fc])
        h1 = (hcore + 2.0 * j - k)[act, act]
        eri4 = eri_full[act, act, act, act]
        n_alpha -= n_frozen
        n_beta -= n_frozen
    else:
        h1, eri4 = hcore, eri_full
    n = h1.shape[0]
    return Molecule(name, n, int(n_alpha), int(n_beta), np.ascontiguousarray(h1),
                    np.ascontiguousarray(eri4).reshape(-1), e_core)


def dense_hamiltonian(mol):
    """(alpha strings, beta strings, dense H without constant) of the whole space
    of mol (any object with n_orb, n_alpha, n_beta, h1 and eri4), from PySCF's
    FCI Hamiltonian applied to unit vectors."""
    from pyscf import fci, lib

    sa = fci.cistring.make_strings(range(mol.n_orb), mol.n_alpha)
    sb = fci.cistring.make_strings(range(mol.n_orb), mol.n_beta)
    ia, ib = np.indices((len(sa), len(sb))).reshape(2, -1)
    alpha = np.asarray(sa, dtype=np.uint64)[ia]
    beta = np.asarray(sb, dtype=np.uint64)[ib]
    nelec = (mol.n_alpha, mol.n_beta)
    h2 = fci.direct_spin1.absorb_h1e(mol.h1, mol.eri4, mol.n_orb, nelec, 0.5)
    na, nb = len(sa), len(sb)
    H = np.empty((na * nb, na * nb))
    with lib.with_omp_threads(1):
        for j in range(na * nb):
            e = np.zeros(na * nb)
            e[j] = 1.0
            H[:, j] = fci.direct_spin1.contract_2e(h2, e.reshape(na, nb), mol.n_orb,
                                                   nelec).reshape(-1)
    return alpha, beta, 0.5 * (H + H.T)


def random_integrals(n_orb: int, seed: int = 0, scale: float = 0.1):
    """Random real integrals with the molecular permutation symmetries."""
    rng = np.random.default_rng(seed)
    h1 = rng.normal(size=(n_orb, n_orb))
    h1 = 0.5 * (h1 + h1.T)
    g = rng.normal(scale=scale, size=(n_orb,) * 4)
    g = g + g.transpose(1, 0, 2, 3)
    g = g + g.transpose(0, 1, 3, 2)
    g = g + g.transpose(2, 3, 0, 1)
    return h1, g.reshape(-1)


def embedded_integrals(mol: Molecule, n_orb: int, first: int, gap: float = 1000.0):
    """mol's orbitals placed at first .. first + mol.n_orb - 1 among n_orb orbitals.

    The other orbitals are decoupled (no one- or two-electron coupling) and lie
    `gap` above, so the ground state of the result is mol's: its exact energy is
    mol.fci_energy. Returns (h1, flat eri).
    """
    assert 0 <= first and first + mol.n_orb <= n_orb
    act = slice(first, first + mol.n_orb)
    h1 = np.zeros((n_orb, n_orb))
    np.fill_diagonal(h1, gap)
    h1[act, act] = mol.h1
    eri = np.zeros((n_orb,) * 4)
    eri[act, act, act, act] = mol.eri4
    return h1, eri.reshape(-1)


def determinant_fock(h1, eri4, alpha, beta):
    """Alpha and beta Fock matrices of one determinant (bit strings alpha, beta)."""
    n = h1.shape[0]
    occ_a = [p for p in range(n) if (int(alpha) >> p) & 1]
    occ_b = [p for p in range(n) if (int(beta) >> p) & 1]
    J = sum(eri4[:, :, p, p] for p in occ_a + occ_b)
    return (h1 + J - sum(eri4[:, p, p, :] for p in occ_a),
            h1 + J - sum(eri4[:, p, p, :] for p in occ_b))


def cisd_energy(mol: Molecule, conv_tol: float = 1e-12) -> float:
    """PySCF's closed-shell CISD energy on mol's integrals, electronic part only
    (no e_core), from the RHF determinant of those integrals."""
    from pyscf import ao2mo, ci, gto, scf

    n = mol.n_orb
    fake = gto.M(verbose=0)
    fake.nelectron = 2 * mol.n_alpha
    fake.incore_anyway = True
    mf = scf.RHF(fake)
    mf.get_hcore = lambda *a: mol.h1
    mf.get_ovlp = lambda *a: np.eye(n)
    mf._eri = ao2mo.restore(8, mol.eri4, n)
    mf.conv_tol = conv_tol
    mf.kernel()
    solver = ci.CISD(mf)
    solver.conv_tol = conv_tol
    e_corr, _ = solver.kernel()
    return float(mf.e_tot + e_corr)


def block_solve_roots(mol, n_roots: int = 4, n_vectors: int = 8, seed: int = 0):
    """The n_roots lowest electronic energies of the whole determinant space of
    mol (any object with n_orb, n_alpha, n_beta, h1 and eri4; every spin state
    of its M_s included), from a block solve: LOBPCG from n_vectors random
    vectors over PySCF's FCI product, preconditioned by the diagonal, resumed
    from its vectors until every root's residual norm is below 1e-5. PySCF's
    multi-root solver can miss a root (stretched N2 at nroots 4, in 2 of 64
    orientations of its pi orbitals), and single-vector Lanczos a copy of a
    degenerate one."""
    import warnings

    import scipy.sparse.linalg as sla
    from pyscf import fci

    nelec = (mol.n_alpha, mol.n_beta)
    shape = (fci.cistring.num_strings(mol.n_orb, mol.n_alpha),
             fci.cistring.num_strings(mol.n_orb, mol.n_beta))
    n = shape[0] * shape[1]
    h2 = fci.direct_spin1.absorb_h1e(mol.h1, mol.eri4, mol.n_orb, nelec, 0.5)

    def product(x):
        x = np.asarray(x).reshape(n, -1)
        return np.column_stack([fci.direct_spin1.contract_2e(h2, x[:, j].reshape(shape),
                                                             mol.n_orb, nelec).ravel()
                                for j in range(x.shape[1])])

    hdiag = fci.direct_spin1.make_hdiag(mol.h1, mol.eri4, mol.n_orb, nelec)
    scale = 1.0 / (hdiag - hdiag.min() + 0.1)

    def precondition(r):
        r = np.asarray(r)
        return r * (scale[:, None] if r.ndim == 2 else scale)

    op = sla.LinearOperator((n, n), dtype=float, matvec=lambda v: product(v).ravel(),
                            matmat=product)
    pre = sla.LinearOperator((n, n), dtype=float, matvec=precondition, matmat=precondition)
    x = np.random.default_rng(seed).normal(size=(n, n_vectors))
    for _ in range(4):
        with warnings.catch_warnings():
            # its note on the accuracy of the spare vectors; the roots are checked
            warnings.simplefilter("ignore", UserWarning)
            e, x = sla.lobpcg(op, x, M=pre, largest=False, tol=1e-6, maxiter=500)
        order = np.argsort(e)
        e, x = e[order], x[:, order]
        if np.linalg.norm(product(x[:, :n_roots]) - x[:, :n_roots] * e[:n_roots],
                          axis=0).max() < 1e-5:
            return e[:n_roots]
    raise AssertionError(f"the block solve of {n} determinants left residuals above 1e-5")
