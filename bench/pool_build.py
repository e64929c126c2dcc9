"""Pool building around a core wave function: time, peak memory, thread scaling.

Writes the molecular-orbital integrals of a PySCF RHF calculation (the same
file as bench/screening_kernel.py, bench/integral_file.py) and runs the C++ benchmark
`bench_pool_build` on them: pools of 10^5 and 10^6 determinants around cores
of 10^3 and 10^4 determinants, streaming ("heat_bath") and PT2
("heat_bath_pt2") modes, on 1, 2, 4 and 8 threads.

Build the executable first:
    cmake -S . -B build/bench -G Ninja -DVELNOR_BUILD_BENCH=ON
    cmake --build build/bench --target bench_pool_build
then run
    python3 bench/pool_build.py [--molecule n2|water|benzene] [--core 1000,10000]
                                [--target 100000,1000000] [--threads 1,2,4,8]

Targets: a speed-up of at least 0.6x the thread count; peak memory of the PT2
mode within 3x of the final pool's own size.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from integral_file import MOLECULES, run_on_molecule  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecule", choices=sorted(MOLECULES), default="n2")
    ap.add_argument("--core", default="1000,10000")
    ap.add_argument("--target", default="100000,1000000")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--modes", default="heat_bath,heat_bath_pt2")
    ap.add_argument("--threshold", default="1e-3")
    ap.add_argument("--exe", default=os.path.join("build", "bench", "bench", "bench_pool_build"))
    args = ap.parse_args()
    run_on_molecule(args.exe, args.molecule,
                    ["--core", args.core, "--target", args.target, "--threads", args.threads,
                     "--modes", args.modes, "--threshold", args.threshold])


if __name__ == "__main__":
    main()
