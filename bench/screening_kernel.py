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
import struct
import subprocess
import sys
import tempfile

import numpy as np
from pyscf import ao2mo, gto, scf

MOLECULES = {
    # 66 orbitals, 21 + 21 electrons
    "benzene": dict(
        atom="""C 0.000 1.396 0.000; C 1.209 0.698 0.000; C 1.209 -0.698 0.000;
                C 0.000 -1.396 0.000; C -1.209 -0.698 0.000; C -1.209 0.698 0.000;
                H 0.000 2.479 0.000; H 2.147 1.240 0.000; H 2.147 -1.240 0.000;
                H 0.000 -2.479 0.000; H -2.147 -1.240 0.000; H -2.147 1.240 0.000""",
        basis="6-31g",
    ),
    # 60 orbitals, 7 + 7 electrons
    "n2": dict(atom="N 0 0 0; N 0 0 1.098", basis="cc-pvtz"),
    # 58 orbitals, 5 + 5 electrons
    "water": dict(atom="O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587", basis="cc-pvtz"),
}


def write_integrals(path, name):
    mol = gto.M(verbose=0, **MOLECULES[name])
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    n = c.shape[1]
    h1 = c.T @ mf.get_hcore() @ c
    eri = ao2mo.restore(1, ao2mo.kernel(mol, c), n)
    n_alpha, n_beta = mol.nelec
    with open(path, "wb") as f:
        f.write(struct.pack("<iii", n, n_alpha, n_beta))
        f.write(np.ascontiguousarray(h1, dtype="<f8").tobytes())
        f.write(np.ascontiguousarray(eri, dtype="<f8").tobytes())
    return n, n_alpha, n_beta, mf.e_tot


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecule", choices=sorted(MOLECULES), default="benzene")
    ap.add_argument("--parents", type=int, default=300)
    ap.add_argument("--exe", default=os.path.join("build", "bench", "bench", "bench_screening_kernel"))
    args = ap.parse_args()
    if not os.path.exists(args.exe):
        sys.exit(f"{args.exe} not found; build it as described at the top of this script")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "integrals.bin")
        n, na, nb, e_hf = write_integrals(path, args.molecule)
        print(f"{args.molecule}: {n} orbitals, {na}+{nb} electrons, E(RHF) = {e_hf:.8f}", flush=True)
        subprocess.run([args.exe, path, str(args.parents)], check=True)


if __name__ == "__main__":
    main()
