"""The engine as PySCF's active-space solver.

    from velnor_pyscf import CASSolver, SCISolver
    mc = mcscf.CASSCF(mf, ncas, nelecas)
    mc.fcisolver = CASSolver(mol)          # the complete active space
    mc.fcisolver = SCISolver(mol, max_n_dets=200000)   # selected CI in the active space

Importing this module imports PySCF; velnor_core itself does not need it.
"""
from .cas_solver import CASSolver
from .sci_solver import SCISolver, SCIVector

__all__ = ["CASSolver", "SCISolver", "SCIVector"]
