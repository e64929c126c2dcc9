"""The main job: the iterative selected-CI workflow on the bundled molecule.

data/h2o_631g_fc.npz holds the integrals of H2O / 6-31G with the oxygen 1s
frozen (12 orbitals, 4 alpha and 4 beta electrons, 245025 determinants) and
their exact (FCI) energy, all made with PySCF by scripts/make_bundled_molecule.py.
The workflow starts from the Hartree-Fock determinant with default options and
stops once its core set holds 3000 determinants or more. Its progress lines go
to standard output as it runs; a summary of the iterations and the final energy
next to the exact one follow.

    python3 scripts/main_job.py [--max-dets N] [--verbosity V]
"""
import argparse
import os
import time
from math import comb

import numpy as np

import velnor_core as vc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "data", "h2o_631g_fc.npz")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-dets", type=int, default=3000,
                        help="stop once the core set holds this many determinants (default 3000)")
    parser.add_argument("--verbosity", type=int, default=1,
                        help="0: progress bar only, 1: progress lines (default), 2: details")
    args = parser.parse_args()

    with np.load(DATA) as data:
        h1, eri = data["h1"], data["eri"]
        n_orb, n_alpha, n_beta = int(data["n_orb"]), int(data["n_alpha"]), int(data["n_beta"])
        e_core, e_fci = float(data["e_core"]), float(data["e_fci"])
        description = str(data["description"])

    print(f"Molecule: {description}")
    print(f"{n_orb} orbitals, {n_alpha} alpha + {n_beta} beta electrons; "
          f"exact (FCI) energy {e_fci:.8f} Eh")
    print(flush=True)

    # Hartree-Fock determinant: the lowest orbitals of each spin.
    hf = vc.Determinant((1 << n_alpha) - 1, (1 << n_beta) - 1)
    params = vc.IterativeWorkflowParams()
    params.max_final_dets = args.max_dets
    params.verbosity = args.verbosity

    start = time.perf_counter()
    result = vc.iterative_workflow_cpp_np(h1, eri, n_alpha, n_beta, n_orb, "h2o_631g", [hf], [1.0],
                                          e_core, params)
    wall = time.perf_counter() - start
    if not result.success:
        raise SystemExit(f"workflow refused its options: {result.error_message}")

    print()
    print("iter   core set   raw dets   energy (Eh)        above FCI (mEh)   time (s)")
    for h in result.iteration_history:
        print(f"{h.iteration:4d} {h.core_set_size_after:10d} {h.raw_dets_count:10d}   "
              f"{h.raw_energy:.8f}   {1e3 * (h.raw_energy - e_fci):15.4f}   "
              f"{h.cumulative_time:8.2f}")
    print()
    print(f"Final energy: {result.final_energy:.8f} Eh with {len(result.final_dets)} determinants "
          f"({result.total_iterations} iterations, stop: {result.iteration_history[-1].stop_reason})")
    space = comb(n_orb, n_alpha) * comb(n_orb, n_beta)
    print(f"Exact energy: {e_fci:.8f} Eh (FCI, {space} determinants)")
    print(f"Difference:   {1e3 * (result.final_energy - e_fci):.4f} mEh")
    print(f"Time: {result.total_time:.2f} s in the engine, {wall:.2f} s for the call")


if __name__ == "__main__":
    main()
