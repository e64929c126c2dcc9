"""SCISolver: selected CI in the active space, by the engine's fast expansion."""
import math

import numpy as np
from pyscf.lib import logger

import velnor_core as vc
from velnor_core import fast_expansion as fe

from .determinant_lists import DeterminantList
from .fcisolver_protocol import EngineFCISolver, engine_integrals


class SCIVector(np.ndarray):
    """Coefficients over a selected determinant list, `space` (a
    DeterminantList): coefficient i belongs to (space.alpha[i], space.beta[i]).
    Arithmetic and ravel() keep the list."""

    def __new__(cls, values, space):
        vector = np.asarray(values, dtype=np.float64).reshape(-1).view(cls)
        vector.space = space
        return vector

    def __array_finalize__(self, obj):
        self.space = getattr(obj, "space", None)

    def __array_wrap__(self, out, context=None, return_scalar=False):
        out = super().__array_wrap__(out, context, return_scalar)
        if isinstance(out, SCIVector) and out.space is None:
            out.space = self.space
        return out

    def __reduce__(self):
        return SCIVector, (np.asarray(self), self.space)


def copy_record(record):
    """A copy of an engine option record (every read-write attribute)."""
    cls = type(record)
    copied = cls()
    for name in dir(cls):
        attr = getattr(cls, name)
        if not name.startswith("_") and isinstance(attr, property) and attr.fset is not None:
            setattr(copied, name, getattr(record, name))
    return copied


def default_config():
    """The expansion options SCISolver starts from: the engine's defaults, with
    each pool cut to the size asked for (strict_target_size), so that the
    space holds max_n_dets determinants."""
    config = fe.ExpansionConfig()
    config.strict_target_size = True
    return config


class SCISolver(EngineFCISolver):
    """PySCF fcisolver for active spaces beyond the complete space's reach:
    each kernel call runs the engine's fast expansion (run_expansion) in the
    active space up to `max_n_dets` determinants and then solves that space
    to PySCF's tolerance. Densities, <S^2> and products are those of the
    variational vectors over the selected list (SCIVector).

    Attributes:
        max_n_dets: the size of the variational space (with the default
            config's strict_target_size; without it a target that rounds can
            overshoot, see ExpansionConfig.max_n_dets).
        config: ExpansionConfig for the rest (growth, screening threshold,
            products, solver options; default: default_config()). Its
            max_n_dets, verbose, tolerances and pt2_config are set by the
            solver on a copy for each run; orbital_optimization must stay off
            (PySCF rotates the orbitals).
        reselect: True (default): a call warm-started from ci0 starts the
            expansion from ci0's largest determinants, max_n_dets /
            growth_factor of them, with their coefficients, so that the space
            is selected again in the current orbitals. False: it starts from
            ci0's whole space, which is then only solved again once it holds
            max_n_dets determinants (the space stays fixed).
        compute_pt2: after each kernel, the Epstein-Nesbet PT2 of each root
            (fast_expansion.compute_pt2 with config.pt2_config, or the default
            PT2Config): `pt2` (corrections), `pt2_error` (sampling error
            estimates) and `e_tot_pt2` (kernel's energies plus pt2). kernel's
            energy stays variational.

    A call without a usable ci0 starts from the Hartree-Fock determinant
    (the lowest orbitals filled) without a start vector, as the engine's
    expansion does. For nroots > 1 the expansion grows the space around the
    root-mean-square of the roots' coefficients and the roots are solved in
    that space."""

    _keys = EngineFCISolver._keys | {"max_n_dets", "config", "reselect", "compute_pt2", "pt2",
                                     "pt2_error", "e_tot_pt2"}

    def __init__(self, mol=None, max_n_dets=100000, config=None, compute_pt2=False):
        super().__init__(mol)
        self.max_n_dets = max_n_dets
        self.config = default_config() if config is None else config
        self.reselect = True
        self.compute_pt2 = compute_pt2
        self.pt2 = self.pt2_error = self.e_tot_pt2 = None
        self._space = None

    def copy(self):
        new = super().copy()
        new.config = copy_record(self.config)
        return new

    def _space_of(self, ci, norb, n_alpha, n_beta):
        if isinstance(ci, (list, tuple)):
            ci = ci[0] if ci else None
        space = getattr(ci, "space", None)
        if space is None:
            space = self._space
        if space is None or not space.matches(norb, n_alpha, n_beta):
            raise ValueError(f"no selected determinant list of {norb} orbitals and "
                             f"({n_alpha}, {n_beta}) electrons: pass an SCIVector of "
                             "SCISolver.kernel, or run kernel first")
        if ci is not None and np.size(ci) != len(space):
            raise ValueError(f"a CI vector of {np.size(ci)} values is not one of the "
                             f"{len(space)} selected determinants")
        return space

    def _shaped(self, values, space, like):
        return SCIVector(values, space)

    def _expansion_start(self, ci0, norb, n_alpha, n_beta, growth_factor, nroots):
        """(DeterminantList, coefficient rows over it) that the expansion
        starts from: ci0's vectors (the first nroots) over their list, or none
        over the Hartree-Fock determinant (with its single and double
        excitations when nroots > 1, so that states of every symmetry have a
        determinant to grow from)."""
        vectors = ci0 if isinstance(ci0, (list, tuple)) else [ci0]
        vectors = [v for v in vectors if isinstance(v, SCIVector) and v.space is not None
                   and v.space.matches(norb, n_alpha, n_beta) and v.size == len(v.space)]
        vectors = vectors[:nroots]
        if not vectors or any(v.space is not vectors[0].space for v in vectors):
            hf = vc.Determinant((1 << n_alpha) - 1, (1 << n_beta) - 1)
            dets = [hf] + (vc.generate_excitations(hf, norb) if nroots > 1 else [])
            start = DeterminantList(norb, n_alpha, n_beta, [d.alpha for d in dets],
                                    [d.beta for d in dets])
            return start, np.zeros((0, len(start)))
        space = vectors[0].space
        rows = np.array(vectors)
        keep = np.argsort(-np.abs(_root_weights(rows)), kind="stable")
        if self.reselect:
            keep = keep[:max(1, math.ceil(self.max_n_dets / growth_factor))]
        return DeterminantList(norb, n_alpha, n_beta, space.alpha[keep], space.beta[keep]), \
            rows[:, keep]

    def _grow_for_roots(self, space, rows, h1e, eri, engine_eris, cfg, nroots, tol, residual,
                        log, kwargs):
        """The fast expansion's rounds for several roots: each round grows the
        space by the engine's pool build around the roots' root-mean-square
        coefficients (run_expansion with pool_build_only) and solves it for
        the roots, from the previous ones. (space, roots as rows)."""
        h1, g = engine_eris
        pool_cfg = copy_record(cfg)
        pool_cfg.pool_build_only = True
        if len(rows) < nroots:
            rows = self._solve(space, h1e, eri, rows, nroots, tol, residual, self.max_cycle,
                               log, kwargs)[2]
        for _ in range(max(0, cfg.max_expansion_rounds)):
            if len(space) >= self.max_n_dets:
                break
            pool = fe.run_expansion(space.alpha, space.beta, _root_weights(rows), h1, g,
                                    space.norb, pool_cfg)
            grown = DeterminantList(space.norb, space.n_alpha, space.n_beta,
                                    *pool.get_alpha_beta())
            if len(grown) < cfg.dets_conv_ratio * len(space):
                break
            rows = self._solve(grown, h1e, eri, _mapped(rows, space, grown), nroots, tol,
                               residual, self.max_cycle, log, kwargs)[2]
            space = grown
        return space, rows

    def _run_config(self, tol, residual, log):
        cfg = copy_record(self.config)
        if cfg.orbital_optimization:
            raise ValueError("SCISolver.config.orbital_optimization must be False: PySCF "
                             "optimises the orbitals")
        cfg.max_n_dets = int(self.max_n_dets)
        cfg.verbose = 1 if log.verbose >= logger.DEBUG else 0
        cfg.pt2_config = None
        params = cfg.davidson_params
        params.n_states = 1
        params.energy_tol, params.residual_tol = tol, residual
        params.verbose = cfg.verbose
        return cfg

    def kernel(self, h1e, eri, norb, nelec, ci0=None, ecore=0, **kwargs):
        """(energy + ecore, SCIVector), or (energies, SCIVectors) when nroots > 1:
        the variational states of the selected space."""
        if self._product_is_changed():
            raise NotImplementedError(
                "SCISolver cannot take a changed contract_2e (fix_spin_): a selected space is "
                "not closed under S^2; check spin_square, or start from a vector of the spin")
        n_alpha, n_beta = self._check_request(norb, nelec, kwargs)
        nroots = kwargs.get("nroots", self.nroots)
        tol, residual = self._tolerances(kwargs)
        log = self._log(kwargs)
        h1, g = engine_integrals(h1e, eri, norb)
        cfg = self._run_config(tol, residual, log)
        start, rows = self._expansion_start(ci0, norb, n_alpha, n_beta, cfg.growth_factor,
                                            nroots)
        t0 = (logger.process_clock(), logger.perf_counter())
        if nroots == 1:
            coeffs = rows[0] if len(rows) else np.zeros(0)
            run = fe.run_expansion(start.alpha, start.beta, coeffs, h1, g, norb, cfg)
            space = DeterminantList(norb, n_alpha, n_beta, *run.get_alpha_beta())
            rows = run.get_coefficients().reshape(1, -1)
        else:
            space, rows = self._grow_for_roots(start, rows, h1e, eri, (h1, g), cfg, nroots, tol,
                                               residual, log, kwargs)
        converged, e, vectors = self._solve(space, h1e, eri, rows, nroots, tol, residual,
                                            kwargs.get("max_cycle") or self.max_cycle, log,
                                            kwargs)
        self.converged, self.eci, self.ci = self._report(converged, e, vectors, nroots, ecore,
                                                         space, None, log)
        self.norb, self.nelec, self._space = norb, (n_alpha, n_beta), space
        if self.compute_pt2:
            self._add_pt2(space, e, vectors, h1, g, ecore, nroots, cfg.verbose)
        log.timer("SCISolver kernel", *t0)
        log.info("SCISolver: %d determinants, E = %s%s", len(space), self.eci,
                 f", PT2 = {self.pt2}" if self.compute_pt2 else "")
        return self.eci, self.ci

    def _add_pt2(self, space, e, vectors, h1, g, ecore, nroots, verbose):
        config = self.config.pt2_config or fe.PT2Config()
        config.verbose = verbose
        results = [fe.compute_pt2(space.alpha, space.beta, np.ascontiguousarray(v), float(ei),
                                  h1, g, space.norb, config) for ei, v in zip(e, vectors)]
        pt2 = np.array([r.delta_pt2 for r in results])
        err = np.array([r.sampling_error_estimate for r in results])
        total = np.asarray(e) + ecore + pt2
        if nroots == 1:
            self.pt2, self.pt2_error, self.e_tot_pt2 = float(pt2[0]), float(err[0]), \
                float(total[0])
        else:
            self.pt2, self.pt2_error, self.e_tot_pt2 = pt2, err, total

    def nevpt_intermediate(self, *args, **kwargs):
        raise NotImplementedError("NEVPT2 needs the 3- and 4-body densities of the complete "
                                  "active space; SCISolver does not provide them")

    _make_dm123 = nevpt_intermediate

    def dump_flags(self, verbose=None):
        super().dump_flags(verbose)
        log = logger.new_logger(self, verbose)
        log.info("selected CI: max_n_dets = %d, reselect = %s, compute_pt2 = %s",
                 self.max_n_dets, self.reselect, self.compute_pt2)
        return self


def _root_weights(rows):
    """sqrt(mean over roots of c^2) per determinant, with root 0's signs."""
    rows = np.asarray(rows)
    weight = np.sqrt(np.mean(rows * rows, axis=0))
    return np.where(rows[0] < 0, -weight, weight)


def _mapped(rows, old, new):
    """Coefficient rows over `old` carried onto `new` (0 on new determinants)."""
    where = old.positions_of(new)
    out = np.zeros((len(rows), len(new)))
    out[:, where >= 0] = np.asarray(rows)[:, where[where >= 0]]
    return out
