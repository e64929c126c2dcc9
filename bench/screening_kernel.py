"""Screened-excitation throughput of the heat-bath kernel.

Writes the molecular-orbital integrals of a PySCF RHF calculation to a binary
file and runs the C++ benchmark `bench_screening_kernel` on them: screened
children per second over a few hundred parent determinants at thresholds
1e-3 .. 1e-6, on one thread and on all threads.

Build the executable first:
    cmake -S . -B build/bench -G Ninja -DVELNOR_BUILD_BENCH=ON
    cmake --build build/bench --target bench_screening_kernel
then run
    python3 bench/screening_kernel.py [--molecule benzene|n2|water] [--parents 300]

Targets: the cost per emitted child stays flat as the threshold tightens, and
the all-thread speed-up is at least 0.6x the core count.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from integral_file import MOLECULES, run_on_molecule  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecule", choices=sorted(MOLECULES), default="benzene")
    ap.add_argument("--parents", type=int, default=300)
    ap.add_argument("--exe", default=os.path.join("build", "bench", "bench", "bench_screening_kernel"))
    args = ap.parse_args()
    run_on_molecule(args.exe, args.molecule, [args.parents])


if __name__ == "__main__":
    main()
