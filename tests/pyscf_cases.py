"""Molecules of the velnor_pyscf tests: PySCF mean fields and active-space
integrals, made once per test run."""
import functools

import numpy as np

N2 = "N 0 0 0; N 0 0 1.0977"
H2O = "O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587"
CH2 = "C 0 0 0; H 0 0.99 0.4; H 0 -0.99 0.4"
# ethylene twisted by 90 degrees: its lowest state in small active spaces is
# a triplet, with the singlet just above
TWISTED_C2H4 = """C 0 0 0.6695; C 0 0 -0.6695; H 0 0.9289 1.2321; H 0 -0.9289 1.2321;
H 0.9289 0 -1.2321; H -0.9289 0 -1.2321"""


@functools.lru_cache(maxsize=None)
def mean_field(atom, basis="6-31g", spin=0, symmetry=False, adapted_orbitals=False):
    """The converged mean field; with adapted_orbitals, a solve without symmetry
    that holds the symmetry-adapted orbitals of the same state."""
    from pyscf import gto, scf

    def solve(symmetry):
        mol = gto.M(atom=atom, basis=basis, spin=spin, symmetry=symmetry, verbose=0)
        return (scf.ROHF(mol) if spin else scf.RHF(mol)).run(conv_tol=1e-12)

    mf = solve(symmetry)
    if adapted_orbitals and not symmetry:
        # A solve without symmetry turns degenerate orbitals (N2's pi pairs)
        # by rounding, so their orientation changes from one process to the
        # next. The symmetry-adapted orbitals of the same state are the same
        # every time.
        adapted = solve(True)
        assert abs(adapted.e_tot - mf.e_tot) < 1e-9, (adapted.e_tot, mf.e_tot)
        mf.mo_coeff = np.array(adapted.mo_coeff)
        mf.mo_energy = np.array(adapted.mo_energy)
        mf.mo_occ = np.array(adapted.mo_occ)
    return mf


@functools.lru_cache(maxsize=None)
def active_integrals(atom, ncas, nelecas, basis="6-31g", spin=0):
    """(h1, eri, ecore) of the active space from the mean field's orbitals."""
    from pyscf import mcscf

    cas = mcscf.CASCI(mean_field(atom, basis, spin), ncas, nelecas)
    h1, ecore = cas.get_h1eff()
    return h1, cas.get_h2eff(), ecore
