"""Sparse Hamiltonian build and Davidson solve against PySCF's FCI.

Writes the frozen-core integrals of a small molecule (tests/molecules.py) to a
binary file, times PySCF's FCI on them with the same thread count, and runs the
C++ benchmark `bench_sparse_hamiltonian`: build time, stored elements per
second, thread scaling and peak memory for the 10^4 .. 10^5 determinants of
lowest diagonal energy, then the full-space solve (build plus Davidson).

Build the executable first:
    cmake -S . -B build/bench -G Ninja -DVELNOR_BUILD_BENCH=ON
    cmake --build build/bench --target bench_sparse_hamiltonian
then run
    OMP_NUM_THREADS=8 python3 bench/sparse_hamiltonian.py [--molecule h2o_631g] [--sizes 10000 30000 100000]

On a busy machine the wall-clock speed-up shows the cores the build got; add
OMP_WAIT_POLICY=passive and read cpu_efficiency x threads as the speed-up on
idle cores.

Targets: build speed-up at least 0.6x the thread count; full-space solve at
most 3x PySCF's FCI time; peak memory of the build within 1.5x of the stored
elements.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import molecules  # noqa: E402
from integral_file import save_integral_file  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecule", choices=sorted(molecules.SYSTEMS), default="h2o_631g")
    ap.add_argument("--sizes", type=int, nargs="*", default=[10000, 30000, 100000])
    ap.add_argument("--exe", default=os.path.join("build", "bench", "bench", "bench_sparse_hamiltonian"))
    args = ap.parse_args()
    if not os.path.exists(args.exe):
        sys.exit(f"{args.exe} not found; build it as described at the top of this script")

    from pyscf import fci, lib

    m = molecules.molecule(args.molecule)
    threads = lib.num_threads()
    print(f"{args.molecule}: {m.n_orb} orbitals, {m.n_alpha}+{m.n_beta} electrons, {threads} threads",
          flush=True)
    solver = fci.direct_spin1.FCI()
    t0 = time.perf_counter()
    e_fci, _ = solver.kernel(m.h1, m.eri4, m.n_orb, (m.n_alpha, m.n_beta), ecore=m.e_core)
    t_pyscf = time.perf_counter() - t0
    print(f"PySCF FCI: {t_pyscf:.3f} s, E = {e_fci:.10f}", flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "integrals.bin")
        save_integral_file(path, m.n_orb, m.n_alpha, m.n_beta, m.e_core, m.h1, m.eri)
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        out = subprocess.run([args.exe, path] + [str(s) for s in args.sizes], env=env, check=True,
                             capture_output=True, text=True).stdout
    print(out, end="")
    last = dict(kv.split("=") for kv in out.strip().splitlines()[-1].split()[1:])
    t_engine = float(last["seconds"])
    print(f"full-space solve / PySCF FCI time: {t_engine / t_pyscf:.2f} (target <= 3), "
          f"energy difference {float(last['energy']) - e_fci:.2e}")


if __name__ == "__main__":
    main()
