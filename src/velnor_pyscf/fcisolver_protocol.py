"""What both solvers share of PySCF's fcisolver protocol: the attributes PySCF
reads and sets, the densities, <S^2>, the largest coefficients, the
Hamiltonian product and diagonal, and the eigen-solve over a determinant list
(the engine's Davidson solver, or a Davidson loop over contract_2e when a
subclass such as fix_spin_'s changes the product)."""
import hashlib

import numpy as np
from pyscf import ao2mo, lib, symm
from pyscf.lib import logger

import velnor_core as vc
from velnor_core import fast_expansion as fe

from . import densities
from .davidson import davidson
from .determinant_lists import DeterminantList, check_orbital_count


def engine_integrals(h1e, eri, norb):
    """h1 as an n x n float64 array and eri as the engine's flat n^4 array, from
    PySCF's active-space integrals (eri packed or not)."""
    h1 = np.ascontiguousarray(h1e, dtype=np.float64).reshape(norb, norb)
    g = np.ascontiguousarray(ao2mo.restore(1, np.asarray(eri, dtype=np.float64), norb))
    return h1, g.reshape(-1)


def two_body_operator(g, norb):
    """The engine's (h1, eri) of sum_pqrs g[p,q,r,s] E_pq E_rs, the operator of
    PySCF's contract_2e: E_pq E_rs = e_pqrs + delta_qr E_ps gives the
    two-body operator of 2 g and the one-body sum_q g[p,q,q,s]. The engine's
    Hamiltonian is real symmetric, so g must be symmetric under p <-> q,
    r <-> s and (pq) <-> (rs), as the operators of PySCF's CASSCF, newton and
    fix_spin_ are."""
    g = ao2mo.restore(1, np.asarray(g, dtype=np.float64), norb)
    scale = max(1.0, float(np.max(np.abs(g), initial=0.0)))
    for name, axes in (("(pq) <-> (rs)", (2, 3, 0, 1)), ("p <-> q", (1, 0, 2, 3))):
        if not np.allclose(g, g.transpose(axes), rtol=0.0, atol=1e-12 * scale):
            raise ValueError(f"contract_2e needs an operator symmetric under {name}")
    h1 = np.einsum("pqqs->ps", g)
    return np.ascontiguousarray(h1), np.ascontiguousarray((2.0 * g).reshape(-1))


def start_rows(ci0, size, nroots):
    """Start vectors of length `size` from PySCF's ci0 (None, one vector, a
    list of vectors, or vectors as rows); vectors of another size are left out."""
    if ci0 is None:
        return np.zeros((0, size))
    if isinstance(ci0, np.ndarray) and ci0.size != size and ci0.ndim >= 2 \
            and ci0.size % size == 0:
        ci0 = list(ci0.reshape(-1, size))
    vectors = ci0 if isinstance(ci0, (list, tuple)) else [ci0]
    rows = [np.ravel(v) for v in vectors if v is not None and np.size(v) == size]
    return np.array(rows[:nroots], dtype=np.float64).reshape(-1, size)


class EngineFCISolver(lib.StreamObject):
    """The attributes and methods that PySCF's CASCI, CASSCF and their addons
    ask of an fcisolver, on the engine. Subclasses say which determinant list
    a CI vector lives on (`_space_of`) and make the vectors (`kernel`).

    Attributes (PySCF's names and meanings):
        conv_tol: energy convergence of a solve (PySCF passes `tol` to
            override it); the residual norm is held to conv_tol_residual, or
            sqrt(conv_tol) when that is None.
        max_cycle: iterations of a solve (PySCF passes `max_cycle`).
        approx_max_cycle: iterations of approx_kernel, the cheap solve of
            CASSCF's micro-iterations.
        max_space: largest Davidson basis.
        nroots: number of states (PySCF passes `nroots`).
        spin: n_alpha - n_beta when nelec is given as one number (None: the
            parity of nelec).
        wfnsym: the irrep of the states (a name or PySCF's id; None: any),
            with orbsym, the irreps of the active orbitals, which PySCF's
            symmetry-adapted CASCI and CASSCF set.
        converged: whether the last kernel converged (a list per root when
            nroots > 1). mcscf.CASCI reports it as mc.converged.
    """

    conv_tol = 1e-10
    conv_tol_residual = None
    max_cycle = 100
    approx_max_cycle = 4
    max_space = 40
    nroots = 1
    spin = None
    wfnsym = None

    _keys = {"conv_tol", "conv_tol_residual", "max_cycle", "approx_max_cycle", "max_space",
             "nroots", "spin", "wfnsym", "orbsym", "converged", "mol", "eci", "ci", "norb",
             "nelec"}

    def __init__(self, mol=None):
        self.mol = mol
        if mol is None:
            self.stdout, self.verbose = lib.StreamObject.stdout, logger.NOTE
        else:
            self.stdout, self.verbose = mol.stdout, mol.verbose
        self.max_memory = lib.param.MAX_MEMORY
        self.orbsym = None
        self.converged = False
        self.eci = self.ci = self.norb = self.nelec = None
        self._density_cache = []

    # ----- what a subclass provides ---------------------------------------
    def _space_of(self, ci, norb, n_alpha, n_beta):
        """The DeterminantList that the CI vector ci lives on."""
        raise NotImplementedError

    def _shaped(self, values, space, like):
        """values (flat, over `space`) in the form of the CI vector `like`, or
        in the space's own form when `like` is None."""
        raise NotImplementedError

    # ----- electrons and options --------------------------------------------
    def _unpack_nelec(self, nelec):
        if isinstance(nelec, (int, np.integer)):
            spin = nelec % 2 if self.spin is None else self.spin
            n_alpha = (nelec + spin) // 2
            return int(n_alpha), int(nelec - n_alpha)
        return int(nelec[0]), int(nelec[1])

    def _check_request(self, norb, nelec, kwargs):
        check_orbital_count(norb)
        n_alpha, n_beta = self._unpack_nelec(nelec)
        if not (0 <= n_alpha <= norb and 0 <= n_beta <= norb):
            raise ValueError(f"nelec = {nelec} does not fit in {norb} orbitals")
        return n_alpha, n_beta

    def _irrep_positions(self, space, kwargs):
        """Positions of the determinants of `space` in the irrep wfnsym (PySCF
        passes it, or sets the attribute with point-group symmetry on), by
        orbsym, the irreps of the active orbitals; None without wfnsym. As in
        PySCF's symmetry-adapted solver the irreps are those of D2h and its
        subgroups (for linear molecules the D2h subgroup's)."""
        wfnsym = kwargs.get("wfnsym", self.wfnsym)
        if wfnsym is None:
            return None
        orbsym = getattr(self, "orbsym", None)
        if orbsym is None or len(orbsym) != space.norb:
            raise ValueError(f"wfnsym = {wfnsym!r} needs orbsym, the irreps of the "
                             f"{space.norb} active orbitals")
        group = getattr(self.mol, "groupname", None)
        if isinstance(wfnsym, str):
            if group is None:
                raise ValueError(f"wfnsym = {wfnsym!r} needs a molecule with symmetry as mol")
            wfnsym = symm.irrep_name2id(group, wfnsym)
        if group in ("Dooh", "Coov"):
            self._log(kwargs).warn("%s: the states are held to the D2h-subgroup irrep of "
                                   "wfnsym; angular momenta that share it are not told apart",
                                   type(self).__name__)
        return np.nonzero(space.irreps(orbsym) == int(wfnsym) % 10)[0]

    def _tolerances(self, kwargs):
        tol = kwargs.get("tol") or self.conv_tol
        residual = self.conv_tol_residual or np.sqrt(tol)
        return tol, residual

    def _log(self, kwargs):
        return logger.new_logger(self, kwargs.get("verbose"))

    def dump_flags(self, verbose=None):
        log = logger.new_logger(self, verbose)
        log.info("******** %s ********", self.__class__)
        log.info("conv_tol = %g, max_cycle = %d, approx_max_cycle = %d, max_space = %d",
                 self.conv_tol, self.max_cycle, self.approx_max_cycle, self.max_space)
        log.info("nroots = %d, spin = %s", self.nroots, self.spin)
        return self

    # ----- eigen-solve --------------------------------------------------------
    def _product_is_changed(self):
        # fix_spin_ (or a user's subclass) puts its own contract_2e in front.
        return type(self).contract_2e is not EngineFCISolver.contract_2e

    def _solve(self, space, h1e, eri, starts, nroots, tol, residual_tol, max_cycle, log,
               kwargs):
        """(converged, energies, vectors as rows over `space`) of the nroots
        lowest states (all of them when there are fewer, as PySCF's solver
        does) from the rows of `starts` (none: the engine's own start), on the
        determinants of `space` in the irrep wfnsym when it is set (the others
        get zeros)."""
        keep = self._irrep_positions(space, kwargs)
        solved = space if keep is None else space.subset(keep)
        starts = starts if keep is None else starts[:, keep]
        nroots = min(nroots, len(solved))
        if self._product_is_changed():
            converged, e, sub = self._solve_changed_product(space, keep, solved, h1e, eri,
                                                            starts, nroots, tol, max_cycle)
        else:
            h1, g = engine_integrals(h1e, eri, space.norb)
            params = fe.DavidsonParams()
            params.n_states = nroots
            params.energy_tol, params.residual_tol = tol, residual_tol
            params.max_iter = max(1, int(max_cycle))
            params.max_subspace = max(self.max_space, 3 * (nroots + 3))
            params.verbose = 1 if log.verbose >= logger.DEBUG else 0
            res = fe.davidson_solve_matfree(solved.alpha, solved.beta, h1, g, space.norb,
                                            params, starts)
            log.debug("engine Davidson: %d iterations, residual norm %.3g, converged %s",
                      res.n_iters, res.residual_norm, res.converged)
            converged, e, sub = res.converged, np.asarray(res.eigenvalues), \
                np.asarray(res.eigenvectors)
        if keep is None:
            return converged, e, sub
        vectors = np.zeros((len(sub), len(space)))
        vectors[:, keep] = sub
        return converged, e, vectors

    def _solve_changed_product(self, space, keep, solved, h1e, eri, starts, nroots, tol,
                               max_cycle):
        """The Davidson loop over contract_2e (vectors of `space`, restricted to
        the positions `keep` when they are given)."""
        norb, nelec = space.norb, (space.n_alpha, space.n_beta)
        h2 = self.absorb_h1e(h1e, eri, norb, nelec, 0.5)
        diagonal = self.make_hdiag(h1e, eri, norb, nelec)

        def product(v):
            if keep is None:
                return np.ravel(self.contract_2e(h2, v, norb, nelec))
            full = np.zeros(len(space))
            full[keep] = v
            return np.ravel(self.contract_2e(h2, full, norb, nelec))[keep]

        if keep is not None:
            diagonal = diagonal[keep]
        if len(starts) == 0:
            starts = self._unit_starts(solved, diagonal, nroots)
        converged, e, vectors = davidson(product, diagonal, starts, nroots, tol, max_cycle,
                                         self.max_space)
        return bool(np.all(converged)), e, vectors

    @staticmethod
    def _unit_starts(space, diagonal, nroots):
        # Unit vectors on the lowest diagonal elements, each with its
        # alpha/beta-swapped partner, so that spin states can be formed.
        order = np.argsort(diagonal, kind="stable")[:nroots + 3]
        partners = space.positions_of(_swapped(space, order))
        picked = list(dict.fromkeys(list(order) + [p for p in partners if p >= 0]))
        starts = np.zeros((len(picked), len(space)))
        starts[np.arange(len(picked)), picked] = 1.0
        return starts

    def _report(self, converged, e, vectors, nroots, ecore, space, like, log):
        """Store and return PySCF's (energy, CI vector) or (energies, CI vectors)."""
        if not converged:
            log.warn("%s: the CI solve did not converge", type(self).__name__)
        e = np.asarray(e) + ecore
        ci = [self._shaped(v, space, like) for v in vectors]
        if nroots == 1:
            return converged, float(e[0]), ci[0]
        return [converged] * len(ci), e, ci

    def approx_kernel(self, h1e, eri, norb, nelec, ci0=None, ecore=0, **kwargs):
        """A short solve from ci0 on its determinant list (at most
        approx_max_cycle iterations, or PySCF's max_cycle): the CI step of
        CASSCF's micro-iterations. Leaves `converged`, `ci` and `eci` alone."""
        n_alpha, n_beta = self._check_request(norb, nelec, kwargs)
        nroots = kwargs.get("nroots", self.nroots)
        space = self._space_of(ci0, norb, n_alpha, n_beta)
        tol, residual = self._tolerances(kwargs)
        max_cycle = kwargs.get("max_cycle") or self.approx_max_cycle
        log = self._log(kwargs)
        starts = start_rows(ci0, len(space), nroots)
        _, e, vectors = self._solve(space, h1e, eri, starts, nroots, tol, residual, max_cycle,
                                    log, kwargs)
        like = ci0[0] if isinstance(ci0, (list, tuple)) else ci0
        return self._report(True, e, vectors, nroots, ecore, space, like, log)[1:]

    # ----- products ------------------------------------------------------------
    def absorb_h1e(self, h1e, eri, norb, nelec, fac=1):
        """g with contract_2e(g, c) = 2 fac H c, as PySCF's: eri plus the
        one-body part (h1 - 1/2 sum_k (pk|kq)) / N on the delta of either pair."""
        n = sum(self._unpack_nelec(nelec))
        g = ao2mo.restore(1, np.asarray(eri, dtype=np.float64), norb).copy()
        f = (np.asarray(h1e) - 0.5 * np.einsum("pkkq->pq", g)) / (n + 1e-100)
        eye = np.eye(norb)
        g += np.einsum("pq,rs->pqrs", eye, f) + np.einsum("pq,rs->pqrs", f, eye)
        return g * fac

    def contract_2e(self, eri, fcivec, norb, nelec, link_index=None, **kwargs):
        """sum_pqrs eri[p,q,r,s] E_pq E_rs |fcivec>, by the engine's product."""
        space = self._space_of(fcivec, norb, *self._unpack_nelec(nelec))
        h1, g = two_body_operator(eri, norb)
        v = np.ascontiguousarray(np.ravel(fcivec), dtype=np.float64)
        return self._shaped(fe.matvec_matfree(space.alpha, space.beta, v, h1, g, norb), space,
                            fcivec)

    def make_hdiag(self, h1e, eri, norb, nelec, compress=False):
        """H_ii of the determinants of the space (the last kernel's space for a
        selected one)."""
        space = self._space_of(None, norb, *self._unpack_nelec(nelec))
        h1, g = engine_integrals(h1e, eri, norb)
        return np.asarray(fe.compute_diagonals(space.alpha, space.beta, h1, g, norb))

    def contract_ss(self, fcivec, norb, nelec):
        """S^2 |fcivec>."""
        raise NotImplementedError(f"{type(self).__name__} has no S^2 product")

    # ----- densities -----------------------------------------------------------
    # The public methods call the engine through _densities, never through
    # each other: PySCF's state-average and state-specific classes put their
    # own versions of them in front of these.
    def _densities(self, fcivec, norb, nelec, order):
        """Spin blocks of orders 1..order, in PySCF's layouts. PySCF's CASSCF
        asks for the 1- and 2-body densities of most vectors twice, so the
        last two of those are kept (and handed out as copies)."""
        space = self._space_of(fcivec, norb, *self._unpack_nelec(nelec))
        if order > 2:
            return densities.rdm12s(space, fcivec) + tuple(
                make(space, fcivec) for make in (densities.rdm3s, densities.rdm4s)[:order - 2])
        vector = np.ascontiguousarray(np.ravel(fcivec), dtype=np.float64)
        key = (order, hashlib.blake2b(vector.tobytes(), digest_size=16).digest())
        for cached_space, cached_key, blocks in self._density_cache:
            if cached_space is space and cached_key == key:
                return _copied(blocks)
        blocks = (densities.rdm1s(space, vector),) if order == 1 else \
            densities.rdm12s(space, vector)
        self._density_cache = [(space, key, blocks)] + self._density_cache[:1]
        return _copied(blocks)

    def _summed(self, fcivec, norb, nelec, order):
        blocks = self._densities(fcivec, norb, nelec, order)
        return (blocks[0][0] + blocks[0][1],) + tuple(
            densities.spin_summed(b, k) for k, b in enumerate(blocks[1:], start=2))

    def make_rdm1s(self, fcivec, norb, nelec, link_index=None, **kwargs):
        """(dm1a, dm1b), dm1[p, q] = <q+ p>."""
        return self._densities(fcivec, norb, nelec, 1)[0]

    def make_rdm1(self, fcivec, norb, nelec, link_index=None, **kwargs):
        return self._summed(fcivec, norb, nelec, 1)[0]

    def make_rdm12s(self, fcivec, norb, nelec, link_index=None, reorder=True, **kwargs):
        """((dm1a, dm1b), (dm2aa, dm2ab, dm2bb)), dm2[p,q,r,s] = <p+ r+ s q>."""
        return self._densities(fcivec, norb, nelec, 2)

    def make_rdm12(self, fcivec, norb, nelec, link_index=None, reorder=True, **kwargs):
        return self._summed(fcivec, norb, nelec, 2)

    def make_rdm2(self, fcivec, norb, nelec, link_index=None, reorder=True, **kwargs):
        return self._summed(fcivec, norb, nelec, 2)[1]

    def make_rdm123s(self, fcivec, norb, nelec, link_index=None, reorder=True, **kwargs):
        """PySCF's 1-, 2- and 3-body spin blocks, dm3[p,q,r,s,t,u] = <p+ r+ t+ u s q>."""
        return self._densities(fcivec, norb, nelec, 3)

    def make_rdm123(self, fcivec, norb, nelec, link_index=None, reorder=True, **kwargs):
        return self._summed(fcivec, norb, nelec, 3)

    def make_rdm1234s(self, fcivec, norb, nelec, link_index=None, reorder=True, **kwargs):
        """PySCF's 1- to 4-body spin blocks (the engine's 4-body density: up to
        14 orbitals)."""
        return self._densities(fcivec, norb, nelec, 4)

    def make_rdm1234(self, fcivec, norb, nelec, link_index=None, reorder=True, **kwargs):
        return self._summed(fcivec, norb, nelec, 4)

    def _transitions(self, cibra, ciket, norb, nelec):
        """((dm1a, dm1b), (dm2aa, dm2ab, dm2ba, dm2bb)) of <bra| .. |ket>."""
        n_alpha, n_beta = self._unpack_nelec(nelec)
        space = self._space_of(ciket, norb, n_alpha, n_beta)
        if self._space_of(cibra, norb, n_alpha, n_beta) is not space:
            raise ValueError("transition densities need both vectors on one determinant list")
        return (densities.trans_rdm1s(space, cibra, ciket),
                densities.trans_rdm2s(space, cibra, ciket))

    def trans_rdm1s(self, cibra, ciket, norb, nelec, link_index=None, **kwargs):
        """(dm1a, dm1b), dm1[p, q] = <bra| q+ p |ket>."""
        return self._transitions(cibra, ciket, norb, nelec)[0]

    def trans_rdm1(self, cibra, ciket, norb, nelec, link_index=None, **kwargs):
        dm1a, dm1b = self._transitions(cibra, ciket, norb, nelec)[0]
        return dm1a + dm1b

    def trans_rdm12s(self, cibra, ciket, norb, nelec, link_index=None, reorder=True, **kwargs):
        """((dm1a, dm1b), (dm2aa, dm2ab, dm2ba, dm2bb)), dm2[p,q,r,s] =
        <bra| p+ r+ s q |ket>."""
        return self._transitions(cibra, ciket, norb, nelec)

    def trans_rdm12(self, cibra, ciket, norb, nelec, link_index=None, reorder=True, **kwargs):
        (dm1a, dm1b), dm2s = self._transitions(cibra, ciket, norb, nelec)
        return dm1a + dm1b, sum(dm2s)

    # ----- spin and coefficients -----------------------------------------------
    def spin_square(self, fcivec, norb, nelec):
        """(<S^2>, 2S + 1) of the normalised vector, <S^2> from the engine."""
        space = self._space_of(fcivec, norb, *self._unpack_nelec(nelec))
        c = np.ravel(fcivec)
        ss = vc.evaluate_S2(space.alpha, space.beta, c) / np.dot(c, c)
        s = np.sqrt(max(ss, 0.0) + 0.25) - 0.5
        return ss, 2 * s + 1

    def large_ci(self, fcivec, norb, nelec, tol=0.1, return_strs=True):
        """[(coefficient, alpha, beta)] of the determinants with |c| > tol (the
        largest when none is), alpha and beta as bin() strings or, with
        return_strs False, as occupied-orbital arrays."""
        space = self._space_of(fcivec, norb, *self._unpack_nelec(nelec))
        c = np.ravel(fcivec)
        picked = np.nonzero(np.abs(c) > tol)[0]
        if picked.size == 0:
            picked = np.array([np.argmax(np.abs(c))])
        out = []
        for i in picked:
            if return_strs:
                a, b = bin(int(space.alpha[i])), bin(int(space.beta[i]))
            else:
                a, b = (np.array(o) for o in space.occupations(i))
            out.append((c[i], a, b))
        return out


def _swapped(space, positions):
    """The determinants at `positions` with alpha and beta exchanged."""
    return DeterminantList(space.norb, space.n_beta, space.n_alpha, space.beta[positions],
                           space.alpha[positions])


def _copied(blocks):
    return tuple(_copied(b) if isinstance(b, tuple) else b.copy() for b in blocks)
