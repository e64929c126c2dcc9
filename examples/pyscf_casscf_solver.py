"""velnor_core as the active-space solver of PySCF's CASSCF.

    python3 examples/pyscf_casscf_solver.py
    python3 examples/pyscf_casscf_solver.py --atom "C 0 0 0; H 0 0.99 0.4; H 0 -0.99 0.4" \\
        --spin 2 --ncas 6 --nelecas 6

`EngineCASSolver` has the methods mcscf.CASSCF asks of its `fcisolver`:
`kernel` solves the complete active space with the engine's matrix-free
Davidson solver, and `make_rdm1`, `make_rdm1s`, `make_rdm12` and `spin_square`
take the densities and <S^2> of its vector from the engine. CI vectors are
PySCF's (alpha strings x beta strings) arrays, so PySCF's own CI vectors can be
handed in and out. The script prints the CASSCF energy with this solver beside
the one with PySCF's FCI solver, from the same Hartree-Fock orbitals.
"""
import argparse

import numpy as np
from pyscf import ao2mo, fci, gto, mcscf, scf

import velnor_core as vc
from velnor_core import fast_expansion as fe

ATOM = "N 0 0 0; N 0 0 1.0977"
BASIS = "6-31g"


class EngineCASSolver:
    """The complete active space over ncas orbitals, one determinant per
    (alpha string, beta string) pair in PySCF's string order: entry (ia, ib) of
    a CI array is coefficient ia * n_beta_strings + ib of the engine's list."""

    def __init__(self, residual_tol=1e-8, energy_tol=1e-12, max_iter=1000):
        self.params = fe.DavidsonParams()
        self.params.residual_tol = residual_tol
        self.params.energy_tol = energy_tol
        self.params.max_iter = max_iter
        self.params.verbose = 0
        self.converged = False
        self._spaces = {}

    def _space(self, ncas, nelecas):
        # CASSCF passes nelecas as (n_alpha, n_beta).
        key = (ncas, int(nelecas[0]), int(nelecas[1]))
        if key not in self._spaces:
            n_alpha, n_beta = key[1:]
            sa = np.asarray(fci.cistring.make_strings(range(ncas), n_alpha), dtype=np.uint64)
            sb = np.asarray(fci.cistring.make_strings(range(ncas), n_beta), dtype=np.uint64)
            alpha, beta = np.repeat(sa, len(sb)), np.tile(sb, len(sa))
            dets = [vc.Determinant(int(a), int(b)) for a, b in zip(alpha, beta)]
            self._spaces[key] = alpha, beta, dets, (len(sa), len(sb))
        return self._spaces[key]

    def kernel(self, h1, eri, ncas, nelecas, ci0=None, ecore=0.0, **kwargs):
        """(energy + ecore, CI array) of the lowest state, from ci0 when it fits
        the space, else from the Hartree-Fock determinant (PySCF's strings 0, 0)."""
        alpha, beta, _, shape = self._space(ncas, nelecas)
        eri = np.ascontiguousarray(ao2mo.restore(1, eri, ncas).reshape(-1), dtype=np.float64)
        h1 = np.ascontiguousarray(h1, dtype=np.float64)
        if ci0 is not None and np.size(ci0) == len(alpha):
            start = np.asarray(ci0, dtype=np.float64).reshape(1, -1)
        else:
            start = np.zeros((1, len(alpha)))
            start[0, 0] = 1.0
        res = fe.davidson_solve_matfree(alpha, beta, h1, eri, ncas, self.params, start)
        self.converged = res.converged
        return res.eigenvalues[0] + ecore, np.asarray(res.eigenvectors[0]).reshape(shape)

    def make_rdm1s(self, ci, ncas, nelecas):
        # The engine's gamma[p, q] is <p+ q>, PySCF's dm1[p, q] <q+ p>.
        dets = self._space(ncas, nelecas)[2]
        dm_a, dm_b = vc.compute_1rdm_spin_resolved(dets, np.ravel(ci), ncas)
        return (np.reshape(dm_a, (ncas, ncas)).T, np.reshape(dm_b, (ncas, ncas)).T)

    def make_rdm1(self, ci, ncas, nelecas):
        dm_a, dm_b = self.make_rdm1s(ci, ncas, nelecas)
        return dm_a + dm_b

    def make_rdm12(self, ci, ncas, nelecas):
        # The engine's Gamma[p, q, r, s] is <p+ q+ s r>, PySCF's dm2[p, q, r, s] <p+ r+ s q>.
        dets = self._space(ncas, nelecas)[2]
        gamma2 = np.reshape(vc.compute_2rdm(dets, np.ravel(ci), ncas), (ncas,) * 4)
        return self.make_rdm1(ci, ncas, nelecas), gamma2.transpose(0, 2, 1, 3)

    def spin_square(self, ci, ncas, nelecas):
        """(<S^2>, 2S + 1)."""
        alpha, beta = self._space(ncas, nelecas)[:2]
        ss = vc.evaluate_S2(alpha, beta, np.ravel(ci))
        s = np.sqrt(max(ss, 0.0) + 0.25) - 0.5
        return ss, 2 * s + 1


def hartree_fock(atom=ATOM, basis=BASIS, spin=0):
    mol = gto.M(atom=atom, basis=basis, spin=spin, verbose=0)
    return (scf.ROHF(mol) if spin else scf.RHF(mol)).run(conv_tol=1e-12)


def casscf_energy(mf, ncas, nelecas, fcisolver=None):
    """CASSCF energy of nelecas electrons in ncas orbitals from mf's orbitals,
    with fcisolver, or with PySCF's FCI solver held to the spin of mf's molecule."""
    spin = mf.mol.spin
    mc = mcscf.CASSCF(mf, ncas, ((nelecas + spin) // 2, (nelecas - spin) // 2))
    if fcisolver is None:
        # From its default start PySCF's solver can settle on another spin state.
        mc.fix_spin_(ss=0.5 * spin * (0.5 * spin + 1))
    else:
        mc.fcisolver = fcisolver
    mc.conv_tol = 1e-11
    mc.conv_tol_grad = 1e-6
    mc.kernel()
    if not mc.converged:
        raise RuntimeError("CASSCF did not converge")
    return mc.e_tot


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--atom", default=ATOM)
    parser.add_argument("--basis", default=BASIS)
    parser.add_argument("--spin", type=int, default=0, help="n_alpha - n_beta")
    parser.add_argument("--ncas", type=int, default=6, help="active orbitals")
    parser.add_argument("--nelecas", type=int, default=6, help="active electrons")
    args = parser.parse_args()
    mf = hartree_fock(args.atom, args.basis, args.spin)
    e_engine = casscf_energy(mf, args.ncas, args.nelecas, EngineCASSolver())
    e_pyscf = casscf_energy(mf, args.ncas, args.nelecas)
    print(f"CASSCF({args.nelecas},{args.ncas}) with velnor_core: {e_engine:.10f} Eh")
    print(f"CASSCF({args.nelecas},{args.ncas}) with PySCF's FCI: {e_pyscf:.10f} Eh")
    print(f"difference: {e_engine - e_pyscf:.2e} Eh")


if __name__ == "__main__":
    main()
