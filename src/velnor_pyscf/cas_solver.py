"""CASSolver: the complete active space solved by the engine."""
import numpy as np
from pyscf.lib import logger

from .determinant_lists import CompleteSpace
from .fcisolver_protocol import EngineFCISolver, start_rows


class CASSolver(EngineFCISolver):
    """PySCF fcisolver over the complete active space, on the engine's
    matrix-free Davidson solver, products, diagonals and densities.

    CI vectors are PySCF's arrays ci[ia, ib] over its alpha and beta strings,
    so PySCF's own vectors can be handed in and these handed to PySCF's code
    (NEVPT2 reads them that way). The determinant list is built once per
    (norb, n_alpha, n_beta).

    Without ci0 a solve starts as the engine's solver does without a start
    (the lowest eigenvectors of the block of the 400 lowest diagonal elements,
    with spares), so it returns the nroots lowest eigenstates of the M_s
    sector, whatever their spin S. Under fix_spin_ the penalised operator is
    solved by a Davidson loop over contract_2e."""

    def __init__(self, mol=None):
        super().__init__(mol)
        self._spaces = {}

    def _complete_space(self, norb, n_alpha, n_beta):
        key = (norb, n_alpha, n_beta)
        if key not in self._spaces:
            self._spaces[key] = CompleteSpace(norb, n_alpha, n_beta)
        return self._spaces[key]

    def _space_of(self, ci, norb, n_alpha, n_beta):
        space = self._complete_space(norb, n_alpha, n_beta)
        if ci is not None and not isinstance(ci, (list, tuple)) and np.size(ci) != len(space):
            raise ValueError(f"a CI vector of {np.size(ci)} values is not one of the "
                             f"{space.shape[0]} x {space.shape[1]} complete space")
        return space

    def _shaped(self, values, space, like):
        if like is not None and not isinstance(like, (list, tuple)) and \
                np.size(like) == np.size(values):
            return np.reshape(values, np.shape(like))
        return np.reshape(values, space.shape)

    def kernel(self, h1e, eri, norb, nelec, ci0=None, ecore=0, **kwargs):
        """(energy + ecore, CI array), or (energies, CI arrays) when nroots > 1,
        of the lowest states of the complete space. ci0 (one array or a list)
        starts the solve; PySCF's tol, max_cycle, nroots and verbose are taken."""
        n_alpha, n_beta = self._check_request(norb, nelec, kwargs)
        nroots = kwargs.get("nroots", self.nroots)
        space = self._complete_space(norb, n_alpha, n_beta)
        tol, residual = self._tolerances(kwargs)
        log = self._log(kwargs)
        converged, e, vectors = self._solve(
            space, h1e, eri, start_rows(ci0, len(space), nroots), nroots, tol, residual,
            kwargs.get("max_cycle") or self.max_cycle, log, kwargs)
        self.converged, self.eci, self.ci = self._report(converged, e, vectors, nroots, ecore,
                                                         space, None, log)
        self.norb, self.nelec = norb, (n_alpha, n_beta)
        return self.eci, self.ci

    def contract_ss(self, fcivec, norb, nelec):
        """S^2 |fcivec> (the product fix_spin_ adds to contract_2e)."""
        space = self._space_of(fcivec, norb, *self._unpack_nelec(nelec))
        return np.reshape(space.contract_ss(fcivec), np.shape(fcivec))

    def transform_ci_for_orbital_rotation(self, fcivec, norb, nelec, u):
        """The CI array in the orbitals phi' = phi u (PySCF's convention: the
        vector that solves the integrals u^T h1 u, ...)."""
        space = self._space_of(fcivec, norb, *self._unpack_nelec(nelec))
        u = np.asarray(u, dtype=np.float64)
        t_a = space.string_rotation(0, u)
        t_b = t_a if space.n_alpha == space.n_beta else space.string_rotation(1, u)
        c = np.reshape(fcivec, space.shape)
        return np.reshape(t_a @ c @ t_b.T, np.shape(fcivec))

    def dump_flags(self, verbose=None):
        super().dump_flags(verbose)
        logger.info(self, "complete active space on the engine's Davidson solver")
        return self
