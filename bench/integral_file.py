"""Integral files read by the C++ benchmarks (bench/integral_file.hpp).

Layout, little-endian: int32 n_orb, int32 n_alpha, int32 n_beta, float64 core
energy, then h1 as n_orb^2 and eri as n_orb^4 float64 in chemists' order.
"""

import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

# PySCF geometries of the molecules the benchmarks run on.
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


def save_integral_file(path, n_orb, n_alpha, n_beta, e_core, h1, eri):
    with open(path, "wb") as f:
        f.write(struct.pack("<iiid", n_orb, n_alpha, n_beta, e_core))
        f.write(np.ascontiguousarray(h1, dtype="<f8").tobytes())
        f.write(np.ascontiguousarray(eri, dtype="<f8").tobytes())


def write_integrals(path, name):
    """RHF molecular-orbital integrals of MOLECULES[name] into `path`."""
    from pyscf import ao2mo, gto, scf

    mol = gto.M(verbose=0, **MOLECULES[name])
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    n = c.shape[1]
    h1 = c.T @ mf.get_hcore() @ c
    eri = ao2mo.restore(1, ao2mo.kernel(mol, c), n)
    n_alpha, n_beta = mol.nelec
    save_integral_file(path, n, n_alpha, n_beta, mol.energy_nuc(), h1, eri)
    return n, n_alpha, n_beta, mf.e_tot


def run_on_molecule(exe, molecule, args):
    """Runs `exe <integral file> args...` on the integrals of `molecule`."""
    if not os.path.exists(exe):
        sys.exit(f"{exe} not found; build it as described at the top of this script")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "integrals.bin")
        n, na, nb, e_hf = write_integrals(path, molecule)
        print(f"{molecule}: {n} orbitals, {na}+{nb} electrons, E(RHF) = {e_hf:.8f}", flush=True)
        subprocess.run([exe, path] + [str(a) for a in args], check=True)
