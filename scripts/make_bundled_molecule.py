"""Regenerates data/h2o_631g_fc.npz, the molecule of the main job, with PySCF.

H2O / 6-31G at the experimental geometry, RHF orbitals, oxygen 1s frozen:
12 orbitals, 4 alpha and 4 beta electrons (245025 determinants). The file holds
h1 (12 x 12), eri (12^4, chemists' order), the electron counts, e_core (nuclear
repulsion plus frozen-core energy) and the FCI energy on these integrals.

    python3 scripts/make_bundled_molecule.py [output.npz]
"""
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from molecules import SYSTEMS, molecule  # noqa: E402

NAME = "h2o_631g"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "data", "h2o_631g_fc.npz")
    mol = molecule(NAME)
    atom, basis, spin, n_frozen = SYSTEMS[NAME]
    np.savez_compressed(
        out,
        h1=mol.h1,
        eri=mol.eri,
        n_orb=mol.n_orb,
        n_alpha=mol.n_alpha,
        n_beta=mol.n_beta,
        e_core=mol.e_core,
        e_fci=mol.fci_energy,
        description=f"H2O {basis}, frozen core {n_frozen}: {atom}",
    )
    print(f"wrote {out}: n_orb={mol.n_orb}, nelec=({mol.n_alpha}, {mol.n_beta}), "
          f"E_FCI={mol.fci_energy:.10f}")


if __name__ == "__main__":
    main()
