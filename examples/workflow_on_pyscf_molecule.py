"""Selected CI on your own molecule: PySCF integrals into velnor_core's workflow.

Edit the molecule below (or pass --atom/--basis/--spin/--frozen), then run

    python3 examples/workflow_on_pyscf_molecule.py
    python3 examples/workflow_on_pyscf_molecule.py --atom "N 0 0 0; N 0 0 1.4" --basis 6-31g --frozen 2

Steps: Hartree-Fock with PySCF; one- and two-electron integrals over the active
orbitals (frozen core folded into h1 and a constant); the iterative workflow from
the Hartree-Fock determinant; the result's energy, determinants and history. With
--fci and a small enough space, PySCF's FCI on the same integrals is printed too.
"""
import argparse
import time
from math import comb

import numpy as np
from pyscf import ao2mo, gto, mcscf, scf

import velnor_core as vc

ATOM = "O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587"
BASIS = "6-31g"


def active_space_integrals(mol, n_frozen):
    """h1 (n x n), eri (flat n^4, chemists' order), (n_alpha, n_beta) and the
    constant energy (nuclear repulsion + frozen core) over the orbitals above the
    n_frozen lowest Hartree-Fock orbitals."""
    mf = (scf.ROHF(mol) if mol.spin else scf.RHF(mol)).run()
    n_orb = mf.mo_coeff.shape[1] - n_frozen
    n_alpha, n_beta = (n - n_frozen for n in mol.nelec)
    cas = mcscf.CASCI(mf, n_orb, (n_alpha, n_beta))
    h1, e_core = cas.get_h1eff()
    eri = ao2mo.restore(1, cas.get_h2eff(), n_orb)
    return np.ascontiguousarray(h1), eri.reshape(-1), (n_alpha, n_beta), float(e_core)


def workflow_for(n_orb):
    """Determinant class and array-form workflow of the narrowest width that
    holds n_orb orbitals (64 per word, up to 512)."""
    words = -(-n_orb // 64)
    if words == 1:
        return vc.Determinant, vc.iterative_workflow_cpp_np, 1
    bits = 64 * words
    return getattr(vc, f"Determinant{bits}"), getattr(vc, f"iterative_workflow_cpp_np_{bits}"), words


def spin_string(orbitals, words):
    """Occupied orbitals as one int (one word) or a list of 64-bit words."""
    w = [0] * words
    for p in orbitals:
        w[p // 64] |= 1 << (p % 64)
    return w[0] if words == 1 else w


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--atom", default=ATOM)
    parser.add_argument("--basis", default=BASIS)
    parser.add_argument("--spin", type=int, default=0, help="n_alpha - n_beta")
    parser.add_argument("--frozen", type=int, default=1, help="frozen core orbitals")
    parser.add_argument("--max-dets", type=int, default=2000,
                        help="stop once the core set holds this many determinants")
    parser.add_argument("--fci", action="store_true",
                        help="also run PySCF's FCI when the space has at most 2e6 determinants")
    args = parser.parse_args()

    mol = gto.M(atom=args.atom, basis=args.basis, spin=args.spin, verbose=0)
    h1, eri, (n_alpha, n_beta), e_core = active_space_integrals(mol, args.frozen)
    n_orb = h1.shape[0]
    space = comb(n_orb, n_alpha) * comb(n_orb, n_beta)
    print(f"{n_orb} active orbitals, {n_alpha} alpha + {n_beta} beta electrons, "
          f"{space} determinants in the full space")

    Determinant, iterative_workflow, words = workflow_for(n_orb)
    hf = Determinant(spin_string(range(n_alpha), words), spin_string(range(n_beta), words))

    params = vc.IterativeWorkflowParams()  # defaults; change any field here
    params.max_final_dets = args.max_dets
    params.stagnation_limit = 3  # also stop when the core set stops growing (small spaces)
    params.verbosity = 0  # 0: a progress bar; 1: progress lines

    result = iterative_workflow(h1, eri, n_alpha, n_beta, n_orb, "my_molecule", [hf], [1.0],
                                e_core, params)
    if not result.success:
        raise SystemExit(result.error_message)

    for h in result.iteration_history:
        print(f"iteration {h.iteration:3d}: {h.core_set_size_after:7d} determinants, "
              f"E = {h.raw_energy:.8f}, {h.cumulative_time:.2f} s")
    print(f"Final energy {result.final_energy:.8f} Eh, {len(result.final_dets)} determinants, "
          f"{result.total_time:.2f} s")
    top = np.argsort(-np.abs(result.final_coeffs))[:3]
    for i in top:
        d = result.final_dets[i]
        print(f"  c = {result.final_coeffs[i]:+.5f}  {d}")

    if args.fci and space <= 2_000_000:
        from pyscf import fci

        start = time.perf_counter()
        e_fci = fci.direct_spin1.FCI().kernel(h1, eri.reshape((n_orb,) * 4), n_orb,
                                              (n_alpha, n_beta), ecore=e_core)[0]
        print(f"PySCF FCI    {e_fci:.8f} Eh ({time.perf_counter() - start:.2f} s); "
              f"selected CI above it by {1e3 * (result.final_energy - e_fci):.4f} mEh")


if __name__ == "__main__":
    main()
