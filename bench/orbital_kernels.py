"""Orbital-optimisation kernels on PySCF integrals (C++ benchmark driver).

Writes the RHF integrals of a molecule of bench/integral_file.py and runs
`bench_orbital_kernels` on them: connection lists, packed two-body density,
generalized Fock matrix with gradient, and exact Hessian diagonal for n = 20..40
orbitals and 10^3..10^5 determinants at 1, 2, 4 and all threads, with the peak
memory of the packed build; then the integral rotation against
transform_integrals' full route at n = 32..64 in GFLOP/s.

Build the executable first:
    cmake -S . -B build/bench -G Ninja -DVELNOR_BUILD_BENCH=ON
    cmake --build build/bench --target bench_orbital_kernels
then run
    OMP_NUM_THREADS=8 python3 bench/orbital_kernels.py [--molecule water] [-- extra args]

Targets: the packed route at least 5x faster than the all-pairs orbital
gradient at 10^4 determinants; speed-up at least 0.6x the cores; peak memory of
the packed build within 1.2x of (T + 1) L doubles; the rotation within 1.1x of
the full route.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from integral_file import MOLECULES, run_on_molecule  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecule", choices=sorted(MOLECULES), default="water")
    ap.add_argument("--exe", default=os.path.join(ROOT, "build", "bench", "bench", "bench_orbital_kernels"))
    ap.add_argument("rest", nargs="*", help="arguments passed to the executable")
    args = ap.parse_args()
    run_on_molecule(args.exe, args.molecule, args.rest)


if __name__ == "__main__":
    main()
