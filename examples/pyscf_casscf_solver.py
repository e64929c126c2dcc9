"""velnor_core as the active-space solver of PySCF's CASSCF, through velnor_pyscf.

    python3 examples/pyscf_casscf_solver.py
    python3 examples/pyscf_casscf_solver.py --atom "C 0 0 0; H 0 0.99 0.4; H 0 -0.99 0.4" \\
        --spin 2 --ncas 6 --nelecas 6
    python3 examples/pyscf_casscf_solver.py --ncas 12 --max-dets 5000

`CASSolver` solves the complete active space with the engine's Davidson
solver; `SCISolver` (with --max-dets) selects a variational space of about
that many determinants with the engine's fast expansion at every CASSCF
iteration. Both are given to mcscf.CASSCF as its `fcisolver`. The script
prints the CASSCF energy with the engine's solver beside the one with PySCF's
FCI solver, from the same Hartree-Fock orbitals (and, for SCISolver, the
energy with its PT2 correction).
"""
import argparse

from pyscf import gto, mcscf, scf

from velnor_pyscf import CASSolver, SCISolver

ATOM = "N 0 0 0; N 0 0 1.0977"
BASIS = "6-31g"


def hartree_fock(atom=ATOM, basis=BASIS, spin=0):
    mol = gto.M(atom=atom, basis=basis, spin=spin, verbose=0)
    return (scf.ROHF(mol) if spin else scf.RHF(mol)).run(conv_tol=1e-12)


def casscf(mf, ncas, nelecas, fcisolver=None):
    """Converged CASSCF of nelecas electrons in ncas orbitals from mf's
    orbitals, with fcisolver, or with PySCF's FCI solver held to the spin of
    mf's molecule."""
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
    return mc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--atom", default=ATOM)
    parser.add_argument("--basis", default=BASIS)
    parser.add_argument("--spin", type=int, default=0, help="n_alpha - n_beta")
    parser.add_argument("--ncas", type=int, default=6, help="active orbitals")
    parser.add_argument("--nelecas", type=int, default=6, help="active electrons")
    parser.add_argument("--max-dets", type=int, default=0,
                        help="selected CI with about this many determinants (0: complete space)")
    args = parser.parse_args()
    mf = hartree_fock(args.atom, args.basis, args.spin)
    solver = SCISolver(mf.mol, max_n_dets=args.max_dets, compute_pt2=True) if args.max_dets \
        else CASSolver(mf.mol)
    mc = casscf(mf, args.ncas, args.nelecas, solver)
    e_pyscf = casscf(mf, args.ncas, args.nelecas).e_tot
    name = f"CASSCF({args.nelecas},{args.ncas})"
    print(f"{name} with velnor_pyscf.{type(solver).__name__}: {mc.e_tot:.10f} Eh")
    if args.max_dets:
        print(f"  {len(mc.ci)} determinants; with PT2: {solver.e_tot_pt2:.10f} Eh")
    print(f"{name} with PySCF's FCI: {e_pyscf:.10f} Eh")
    print(f"difference: {mc.e_tot - e_pyscf:.2e} Eh")


if __name__ == "__main__":
    main()
