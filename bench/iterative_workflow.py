"""The iterative workflow through its Python API against PySCF's FCI.

For each molecule (tests/molecules.py; default H2O/6-31G and the same molecule
with both bonds stretched to twice their length, a multireference case, both
with the oxygen 1s frozen: 245025 determinants) this script

- times PySCF's FCI on the integrals (same thread count) and, unless --no-sci,
  PySCF's selected CI (`fci.SCI`, default settings) with its error and size;
- runs the workflow (array form, default options, `max_final_dets` from
  --max-dets) from the Hartree-Fock determinant and reads from its history the
  first iteration whose variational energy lies within 1 mEh and within 0.1 mEh
  of FCI: time since the start of the run, determinants of that iteration, their
  share of the full space, and the time as a ratio to PySCF's FCI time;
- checks that no energy of the run lies below FCI; when one does, PySCF's
  default start (one spatial symmetry) found a state of another symmetry than
  the ground state, and the reference is recomputed from a symmetry-broken
  start (said so in the output; the time ratios keep the default FCI time);
- measures the API overhead: the wall time of the call minus the engine's own
  total_time, as a ratio to total_time, for the array form and the list form
  (the list form also converts h1, eri and the coefficients element by element).

    OMP_NUM_THREADS=8 PYTHONPATH=build/dev/python python3 bench/iterative_workflow.py \
        [--molecules h2o_631g h2o_stretched_631g c2_631g] [--max-dets 40000] [--no-sci]

Targets: within 1 mEh in at most 0.2x PySCF's FCI time and with at most 2% of the
full space; never below FCI; API overhead a small fraction of the engine's time.
"""
import argparse
import os
import sys
import time
from math import comb

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import molecules  # noqa: E402

import velnor_core as vc  # noqa: E402


def run_workflow(form, mol, max_dets, h1, eri):
    p = vc.IterativeWorkflowParams()
    p.verbosity = 0
    p.max_final_dets = max_dets
    hf = vc.Determinant((1 << mol.n_alpha) - 1, (1 << mol.n_beta) - 1)
    start = time.perf_counter()
    r = form(h1, eri, mol.n_alpha, mol.n_beta, mol.n_orb, mol.name, [hf], [1.0], mol.e_core, p)
    wall = time.perf_counter() - start
    assert r.success, r.error_message
    return r, wall


def pyscf_fci(mol, break_symmetry=False):
    """PySCF's FCI energy and wall time; with break_symmetry from the
    Hartree-Fock determinant plus a little noise, so that the solver is not
    held in the spatial symmetry of its start."""
    from pyscf import fci

    solver = fci.direct_spin1.FCI()
    solver.conv_tol = 1e-10
    ci0 = None
    if break_symmetry:
        solver.max_cycle = 300
        ci0 = 1e-2 * np.random.default_rng(7).standard_normal(
            (comb(mol.n_orb, mol.n_alpha), comb(mol.n_orb, mol.n_beta)))
        ci0[0, 0] = 1.0
        ci0 /= np.linalg.norm(ci0)
    start = time.perf_counter()
    e = solver.kernel(mol.h1, mol.eri4, mol.n_orb, (mol.n_alpha, mol.n_beta), ecore=mol.e_core,
                      ci0=ci0)[0]
    return e, time.perf_counter() - start


def molecule_and_fci(name):
    """The molecule, its space size and PySCF's FCI energy and time, printed."""
    mol = molecules.molecule(name)
    space = comb(mol.n_orb, mol.n_alpha) * comb(mol.n_orb, mol.n_beta)
    print(f"\n{name}: {mol.n_orb} orbitals, {mol.n_alpha}+{mol.n_beta} electrons, "
          f"{space} determinants", flush=True)
    e_fci, t_fci = pyscf_fci(mol)
    print(f"PySCF FCI: {t_fci:.2f} s, E = {e_fci:.10f}", flush=True)
    return mol, space, e_fci, t_fci


def first_within(history, e_fci, tolerance):
    for h in history:
        if h.raw_energy - e_fci < tolerance:
            return h
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecules", nargs="*", default=["h2o_631g", "h2o_stretched_631g"],
                    choices=sorted(molecules.SYSTEMS))
    ap.add_argument("--max-dets", type=int, default=40000)
    ap.add_argument("--no-sci", action="store_true", help="skip PySCF's selected CI")
    args = ap.parse_args()

    from pyscf import fci, lib

    threads = lib.num_threads()
    print(f"threads: {threads}")
    for name in args.molecules:
        mol, space, e_fci, t_fci = molecule_and_fci(name)
        sci = None
        if not args.no_sci:
            start = time.perf_counter()
            e_sci, civec = fci.SCI().kernel(mol.h1, mol.eri4, mol.n_orb,
                                            (mol.n_alpha, mol.n_beta), ecore=mol.e_core)
            sci = (e_sci, time.perf_counter() - start, civec.shape[0] * civec.shape[1])

        r, wall = run_workflow(vc.iterative_workflow_cpp_np, mol, args.max_dets, mol.h1, mol.eri)
        history = r.iteration_history
        if min([h.raw_energy for h in history] + [r.final_energy]) < e_fci - 1e-6:
            e_broken, t_broken = pyscf_fci(mol, break_symmetry=True)
            print(f"PySCF FCI from a symmetry-broken start: {t_broken:.2f} s, E = {e_broken:.10f} "
                  f"(the default start found a state of another symmetry; energies below are "
                  f"measured from this one, time ratios use the default FCI time)", flush=True)
            e_fci = min(e_fci, e_broken)
        if sci is not None:
            e_sci, t_sci, n_sci = sci
            print(f"PySCF selected CI: {t_sci:.2f} s ({t_sci / t_fci:.3f} x FCI time), "
                  f"{1e3 * (e_sci - e_fci):+.4f} mEh, {n_sci} determinants "
                  f"({100 * n_sci / space:.2f}% of the space)", flush=True)
        print(f"workflow: {r.total_iterations} iterations, {len(r.final_dets)} determinants, "
              f"E = {r.final_energy:.10f} ({1e3 * (r.final_energy - e_fci):+.4f} mEh), "
              f"{r.total_time:.2f} s")
        lowest = min([h.raw_energy for h in history] + [r.final_energy])
        print(f"lowest energy of the run - FCI: {1e3 * (lowest - e_fci):+.6f} mEh "
              f"({'above' if lowest >= e_fci - 1e-8 else 'BELOW'} FCI)")
        for tolerance, label, targets in ((1e-3, "1 mEh", True), (1e-4, "0.1 mEh", False)):
            h = first_within(history, e_fci, tolerance)
            if h is None:
                print(f"within {label}: not reached with {args.max_dets} determinants")
                continue
            ratio = h.cumulative_time / t_fci
            share = h.raw_dets_count / space
            line = (f"within {label}: iteration {h.iteration}, {h.cumulative_time:.2f} s, "
                    f"{h.raw_dets_count} determinants ({100 * share:.2f}% of the space), "
                    f"time / PySCF FCI = {ratio:.3f}")
            if targets:
                line += (f" (targets: <= 0.2 {'ok' if ratio <= 0.2 else 'MISSED'}, "
                         f"<= 2% {'ok' if share <= 0.02 else 'MISSED'})")
            print(line)

        overhead_np = (wall - r.total_time) / r.total_time
        r_list, wall_list = run_workflow(vc.iterative_workflow_cpp, mol, args.max_dets,
                                         mol.h1.tolist(), mol.eri.tolist())
        overhead_list = (wall_list - r_list.total_time) / r_list.total_time
        print(f"API overhead (call wall time - engine time) / engine time: "
              f"array form {overhead_np:.2e} ({1e3 * (wall - r.total_time):.1f} ms), "
              f"list form {overhead_list:.2e} ({1e3 * (wall_list - r_list.total_time):.1f} ms)")


if __name__ == "__main__":
    main()
