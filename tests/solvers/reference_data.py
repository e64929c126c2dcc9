"""Writes reference data for the C++ solver tests into a folder.

  reference_data.py molecules DIR NAME...  integrals and PySCF FCI energies
  reference_data.py dense DIR              random symmetric matrices and NumPy eigh

Text files of whitespace-separated numbers, written with full precision:
  molecule: n_orb n_alpha n_beta / e_core e_fci / h1 (n^2) / eri (n^4)
  dense:    count / per matrix: n lowest_eigenvalue, then n^2 values
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def write_values(f, values):
    f.write(" ".join(repr(float(v)) for v in np.ravel(values)))
    f.write("\n")


def molecules(folder, names):
    import molecules as mols

    for name in names:
        m = mols.molecule(name)
        with open(os.path.join(folder, name + ".txt"), "w") as f:
            f.write(f"{m.n_orb} {m.n_alpha} {m.n_beta}\n")
            write_values(f, [m.e_core, m.fci_energy])
            write_values(f, m.h1)
            write_values(f, m.eri)


def dense(folder):
    rng = np.random.default_rng(2024)
    sizes = [1, 2, 5, 17, 60, 150]
    with open(os.path.join(folder, "dense.txt"), "w") as f:
        f.write(f"{len(sizes)}\n")
        for n in sizes:
            a = rng.normal(size=(n, n))
            a = 0.5 * (a + a.T) + np.diag(np.linspace(0.0, 3.0, n))
            f.write(f"{n} {float(np.linalg.eigh(a)[0][0])!r}\n")
            write_values(f, a)


if __name__ == "__main__":
    kind, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    if kind == "molecules":
        molecules(folder, sys.argv[3:])
    else:
        dense(folder)
