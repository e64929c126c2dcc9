"""Orbital optimisers (approximate Newton, BFGS) and their Python functions,
against PySCF's CASCI/CASSCF/RHF and NumPy."""
import functools
import itertools
import re

import numpy as np
import pytest
from scipy.linalg import expm

import velnor_core as vc
from engine_threads import engine_threads
from widths import WIDTHS, det, tail, width_function

H2O = "O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587"
N2 = "N 0 0 0; N 0 0 1.0977"
OPERATIONS = ["orbital_gradient", "orbital_approx_newton_step", "orbital_approx_newton_optimize",
              "orbital_bfgs_optimize"]
# Tight settings shared by the runs that are compared with PySCF.
TIGHT = dict(davidson_tol=1e-10, grad_tol=1e-5, energy_tol=1e-12, max_iter=300)
BFGS_TIGHT = dict(TIGHT, bfgs_damp=0.01)


def bfgs(*args, **kw):
    return vc.orbital_bfgs_optimize(*args, **kw)


def newton(*args, **kw):
    return vc.orbital_approx_newton_optimize(*args, **kw)


OPTIMIZERS = {"bfgs": bfgs, "newton": newton}


def cas_determinants(n_core, n_cas, n_elec, k=1):
    core = (1 << n_core) - 1
    strings = [core | sum(1 << a for a in c)
               for c in itertools.combinations(range(n_core, n_core + n_cas), n_elec // 2)]
    return [det(k, a, b) for a in strings for b in strings]


class CasProblem:
    """RHF orbitals of a molecule, integrals over all orbitals, a CAS list
    with the core doubly occupied, and PySCF's CASCI and CASSCF energies."""

    def __init__(self, atom, basis, n_cas, n_elec):
        from pyscf import ao2mo, gto, lib, mcscf, scf

        with lib.with_omp_threads(1):
            self.mol = gto.M(atom=atom, basis=basis, verbose=0)
            self.mf = scf.RHF(self.mol).run(conv_tol=1e-12)
            self.mo = self.mf.mo_coeff
            self.n = self.mo.shape[1]
            h1 = self.mo.T @ self.mf.get_hcore() @ self.mo
            eri = ao2mo.restore(1, ao2mo.kernel(self.mol, self.mo), self.n)
            self.h1_np, self.eri_np = h1, eri
            self.h1, self.eri = h1.tolist(), eri.reshape(-1).tolist()
            self.e_nuc = self.mol.energy_nuc()
            self.n_cas, self.n_elec = n_cas, n_elec
            self.n_core = (self.mol.nelectron - n_elec) // 2
            self.dets = cas_determinants(self.n_core, n_cas, n_elec)
            casci = mcscf.CASCI(self.mf, n_cas, n_elec)
            self.e_casci = casci.kernel()[0]
            casscf = mcscf.CASSCF(self.mf, n_cas, n_elec)
            casscf.conv_tol = 1e-11
            casscf.conv_tol_grad = 1e-6
            self.e_casscf = casscf.kernel()[0]

    def args(self, k=1):
        dets = self.dets if k == 1 else cas_determinants(self.n_core, self.n_cas, self.n_elec, k)
        return dets, [], self.h1, self.eri, self.n

    def pyscf_gradient(self, U):
        from pyscf import lib, mcscf

        with lib.with_omp_threads(1):
            return mcscf.CASSCF(self.mf, self.n_cas, self.n_elec).get_grad(self.mo @ U)


@functools.lru_cache(maxsize=None)
def h2o():
    return CasProblem(H2O, "6-31g", 4, 4)


@functools.lru_cache(maxsize=None)
def optimized(name, kind="h2o", threads=1):
    p = h2o() if kind == "h2o" else n2()
    kw = BFGS_TIGHT if name == "bfgs" else TIGHT
    with engine_threads(threads):
        return OPTIMIZERS[name](*p.args(), record_trace=True, **kw)


@functools.lru_cache(maxsize=None)
def n2():
    return CasProblem(N2, "cc-pvdz", 6, 6)


# CAS lists in 6-31G from RHF orbitals: (atom, CAS orbitals, CAS electrons).
CAS_631G = {
    "LiH": ("Li 0 0 0; H 0 0 1.6", 2, 2),
    "H2O": (H2O, 4, 4),
    "N2": (N2, 6, 6),
    "HF": ("H 0 0 0; F 0 0 0.917", 4, 4),
}


@functools.lru_cache(maxsize=None)
def cas_631g(system):
    if system == "H2O":
        return h2o()
    return CasProblem(CAS_631G[system][0], "6-31g", *CAS_631G[system][1:])


def rotate(h1, eri, U):
    n = len(h1)
    h = U.T @ np.asarray(h1) @ U
    g = np.einsum("pqrs,pa,qb,rc,sd->abcd", np.asarray(eri).reshape((n,) * 4), U, U, U, U,
                  optimize=True)
    return h, g.reshape(-1)


def ground_energy(dets, h1, eri):
    e, _ = vc.diagonalize_subspace_davidson(dets, h1, eri, {}, False, 500, 1e-10, n_orb=len(h1))
    return e


# --- energies against PySCF ---------------------------------------------------

def check_against_casscf(p, result):
    U, _, _, gnorm, energy, converged, iterations, trace = result
    assert converged and iterations > 1
    # The first solve is CASCI at the RHF orbitals.
    e0 = bfgs(*p.args(), max_iter=0, davidson_tol=1e-10)[4]
    assert e0 + p.e_nuc == pytest.approx(p.e_casci, abs=1e-8)
    assert energy + p.e_nuc == pytest.approx(p.e_casscf, abs=1e-6)
    # Accepted steps never raise the energy beyond the line-search tolerance.
    energies = [e0] + [e for e, _ in trace]
    for a, b in zip(energies, energies[1:]):
        assert b <= a + 1e-12 * max(abs(a), 1.0)
    assert all(len(entry) == 2 for entry in trace)
    assert np.linalg.norm(p.pyscf_gradient(U)) < 1e-4
    np.testing.assert_allclose(U.T @ U, np.eye(p.n), atol=1e-10)


@pytest.mark.parametrize("threads", [1, 2])
def test_bfgs_reaches_pyscf_casscf(threads):
    check_against_casscf(h2o(), optimized("bfgs", threads=threads))


@pytest.mark.slow
@pytest.mark.parametrize("threads", [1, 2])
def test_bfgs_reaches_pyscf_casscf_on_n2(threads):
    p = n2()
    assert len(p.dets) == 400 and p.n_core == 4
    check_against_casscf(p, optimized("bfgs", "n2", threads))
    assert optimized("newton", "n2", threads)[4] == pytest.approx(
        optimized("bfgs", "n2", threads)[4], abs=1e-6)


@pytest.mark.parametrize("threads", [1, 2])
def test_approx_newton_reaches_the_bfgs_energy(threads):
    assert optimized("newton", threads=threads)[5]
    check_against_casscf(h2o(), optimized("newton", threads=threads))
    assert optimized("newton", threads=threads)[4] == pytest.approx(
        optimized("bfgs", threads=threads)[4], abs=1e-6)


@pytest.mark.parametrize("name", ["bfgs", "newton"])
def test_returned_integrals_are_the_inputs_rotated_by_u(name):
    p = h2o()
    U, h1, eri, _, energy, _, _, _ = optimized(name)
    assert U.flags["F_CONTIGUOUS"]
    h_ref, g_ref = rotate(p.h1_np, p.eri_np, U)
    np.testing.assert_allclose(np.array(h1), h_ref, atol=1e-10)
    np.testing.assert_allclose(np.array(eri), g_ref, atol=1e-10)
    assert ground_energy(p.dets, h1, eri) == pytest.approx(energy, abs=1e-9)


@pytest.mark.parametrize("name", ["bfgs", "newton"])
def test_full_ci_list_is_stationary_at_once(name):
    from molecules import molecule

    m = molecule("lih_sto3g")
    alphas = [sum(1 << a for a in c) for c in itertools.combinations(range(m.n_orb), m.n_alpha)]
    dets = [vc.Determinant(a, b) for a in alphas for b in alphas]
    U, _, _, gnorm, energy, converged, iterations, _ = OPTIMIZERS[name](
        dets, [], m.h1.tolist(), m.eri.tolist(), m.n_orb, davidson_tol=1e-10, grad_tol=1e-6)
    assert (converged, iterations) == (True, 1)
    np.testing.assert_array_equal(U, np.eye(m.n_orb))
    assert energy + m.e_core == pytest.approx(m.fci_energy, abs=1e-8)


@pytest.mark.parametrize("name", ["bfgs", "newton"])
def test_closed_shell_determinant_reaches_rhf(name):
    p = h2o()
    rng = np.random.default_rng(3)
    K = rng.normal(scale=0.05, size=(p.n, p.n))
    h1, eri = rotate(p.h1_np, p.eri_np, expm(K - K.T))
    n_occ = p.mol.nelectron // 2
    closed = [vc.Determinant((1 << n_occ) - 1, (1 << n_occ) - 1)]
    kw = dict(BFGS_TIGHT if name == "bfgs" else TIGHT, energy_tol=1e-10)
    result = OPTIMIZERS[name](closed, [1.0], h1.tolist(), eri.tolist(), p.n, **kw)
    assert result[5]
    assert result[4] + p.e_nuc == pytest.approx(p.mf.e_tot, abs=1e-7)


# --- Python defaults from RHF orbitals ------------------------------------------

def defaults_case(system, name):
    marks = [pytest.mark.slow] if system == "N2" else []
    return pytest.param(system, name, marks=marks, id=f"{system}-{name}")


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("system,name", [defaults_case(s, n) for s in CAS_631G
                                         for n in OPTIMIZERS])
def test_defaults_reach_a_stationary_point_at_or_below_casscf(system, name, threads):
    p = cas_631g(system)
    with engine_threads(threads):
        U, _, _, gnorm, energy, converged, iterations, _ = OPTIMIZERS[name](*p.args())
    assert converged and gnorm < 1e-6 and iterations <= 50
    # PySCF's CASSCF from the same orbitals, or a lower stationary point.
    assert energy + p.e_nuc < p.e_casscf + 1e-6
    assert np.linalg.norm(p.pyscf_gradient(U)) < 1e-5


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("system,name", [("H2O", "bfgs"), ("H2O", "newton"), ("HF", "bfgs"),
                                         ("HF", "newton")])
def test_rounding_of_the_integrals_does_not_move_the_answer(system, name, threads):
    """H2O and HF pass by a symmetric saddle, where the escape used to hang on
    rounding noise. The first solve starts from a random vector, so runs of
    one input end at the same energy within the tolerances; their orbitals
    may differ by the symmetry the path breaks."""
    p = cas_631g(system)
    rng = np.random.default_rng(11)
    with engine_threads(threads):
        first = OPTIMIZERS[name](*p.args())
        runs = [OPTIMIZERS[name](*p.args()) for _ in range(2)]
        for scale in (1e-14, 1e-12):
            h1 = p.h1_np + scale * rng.normal(size=p.h1_np.shape)
            eri = p.eri_np.reshape(-1) + scale * rng.normal(size=p.eri_np.size)
            runs.append(OPTIMIZERS[name](p.dets, [], h1.tolist(), eri.tolist(), p.n))
    for run in [first] + runs:
        assert run[5] and run[3] < 1e-6
        assert abs(run[4] - first[4]) < 1e-9


def test_expansion_orbital_stage_converges_on_a_cas_list():
    fe = vc.fast_expansion
    p = cas_631g("LiH")
    alpha = np.array([d.alpha for d in p.dets], dtype=np.uint64)
    beta = np.array([d.beta for d in p.dets], dtype=np.uint64)
    c = fe.ExpansionConfig()
    c.verbose, c.evaluate_only = 0, True
    c.orbital_optimization, c.orbital_opt_max_iter = True, 100
    c.davidson_params.residual_tol, c.davidson_params.energy_tol = 1e-9, 1e-12
    start = np.eye(len(p.dets))[0]
    r = fe.run_expansion(alpha, beta, start, p.h1_np, p.eri_np.reshape(-1), p.n, c)
    assert r.energy_var + p.e_nuc == pytest.approx(p.e_casscf, abs=1e-8)
    assert np.linalg.norm(p.pyscf_gradient(r.get_U_total())) < 1e-4


# --- ways out -----------------------------------------------------------------

def start_energy():
    return bfgs(*h2o().args(), max_iter=0, davidson_tol=1e-10)[4]


# (options, converged, iterations or None for "below max_iter", identity U and start energy)
EXITS = {
    "no iterations": (dict(max_iter=0), False, 0, True),
    "stationary start": (dict(grad_tol=1e3, record_trace=True), True, 1, True),
    "no line search": (dict(line_search=False, max_iter=3, grad_tol=0.0, energy_tol=0.0), False,
                       3, False),
    # One trial per iteration: a step 50 times too long is refused at once.
    "ls_max_iter 1": (dict(ls_max_iter=1, step_scale=50.0, max_param=0.0), False, 1, True),
    # Both trials, 200 and 100 times the step, raise the energy.
    "all trials rejected": (dict(ls_max_iter=2, step_scale=200.0, max_param=0.0), False, 1, True),
    # Zero Hessian floor and no shift: pairs of no curvature step to the bound
    # max_param, and the run converges for real.
    "singular model": (dict(min_hess=0.0, bfgs_damp=0.0), True, None, False),
}


@pytest.mark.parametrize("name", ["bfgs", "newton"])
@pytest.mark.parametrize("case", list(EXITS))
def test_exits(name, case, capfd):
    options, converged, iterations, at_start = EXITS[case]
    if name == "newton":
        options = {k: v for k, v in options.items() if not k.startswith("bfgs_")}
    p = h2o()
    U, h1, eri, gnorm, energy, conv, its, trace = OPTIMIZERS[name](
        *p.args(), davidson_tol=1e-10, **options)
    assert conv == converged
    if conv:
        assert gnorm < options.get("grad_tol", 1e-6)
    max_iter = options.get("max_iter", 50)
    assert its == iterations if iterations is not None else 1 <= its < max_iter
    if at_start:
        np.testing.assert_array_equal(U, np.eye(p.n))
        assert energy == pytest.approx(start_energy(), abs=1e-9)
        np.testing.assert_array_equal(np.array(h1), np.asarray(p.h1))
    out = capfd.readouterr().out
    printed = re.findall(r"  \[OrbOpt Profile\] (\d+) iters: 2RDM=\d+\.\d\ds \(\d+\.\d\d%\), "
                         r"Fock\+grad=\d+\.\d\ds \(\d+\.\d\d%\), rotate=\d+\.\d\ds \(\d+\.\d\d%\), "
                         r"diag=\d+\.\d\ds \(\d+\.\d\d%\)\n", out)
    assert printed == ([] if name == "newton" or its == 0 else [str(its)])
    if case == "stationary start":
        assert trace == [[energy, gnorm]] and gnorm > 0


@pytest.mark.parametrize("name", ["bfgs", "newton"])
def test_empty_list_gives_the_empty_result(name):
    p = h2o()
    U, h1, eri, gnorm, energy, conv, its, trace = OPTIMIZERS[name]([], [], p.h1, p.eri, p.n)
    assert U.shape == (0, 0) and (h1, eri, gnorm, energy, conv, its, trace) == (
        [], [], 0.0, 0.0, False, 0, [])


@pytest.mark.parametrize("name", ["bfgs", "newton"])
def test_without_rotate_integrals_only_the_integrals_are_missing(name):
    p = h2o()
    with_ = OPTIMIZERS[name](*p.args(), max_iter=3, davidson_tol=1e-10)
    without = OPTIMIZERS[name](*p.args(), max_iter=3, davidson_tol=1e-10, rotate_integrals=False)
    assert without[1] == [] and without[2] == []
    # The same path up to the noise of the first solve's random start.
    np.testing.assert_allclose(without[0], with_[0], atol=1e-5)
    assert without[4] == pytest.approx(with_[4], abs=1e-8)


# --- widths and the Python surface --------------------------------------------

@pytest.mark.parametrize("name", ["orbital_bfgs_optimize", "orbital_approx_newton_optimize"])
def test_every_width_reaches_the_same_energy(name):
    p = h2o()
    results = [width_function(name, k)(*p.args(k), davidson_tol=1e-10) for k in WIDTHS]
    assert all(r[5] for r in results)
    energies = [r[4] for r in results]
    assert max(energies) - min(energies) < 1e-9
    assert energies[0] < start_energy()


def registered_names():
    return [op + t for op in OPERATIONS for t in ["", "_64"] + [tail(k) for k in WIDTHS[1:]]]


def test_all_names_exist_and_the_64_forms_are_separate_functions():
    names = registered_names()
    assert len(names) == 36 and all(hasattr(vc, n) for n in names)
    assert sorted(n for n in dir(vc) if n.startswith("orbital_")) == sorted(names)
    for op in OPERATIONS:
        plain, sixty_four = getattr(vc, op), getattr(vc, op + "_64")
        assert plain is not sixty_four
        assert plain.__doc__.replace(op + "(", "", 1) == sixty_four.__doc__.replace(
            op + "_64(", "", 1)


DEFAULTS = {
    "orbital_gradient": dict(n_alpha="-1", n_beta="-1"),
    "orbital_approx_newton_step": dict(n_alpha="-1", n_beta="-1", rotate_integrals="True",
                                       step_scale="1.0", min_hess="1e-05", max_param="0.2"),
    "orbital_approx_newton_optimize": dict(
        n_alpha="-1", n_beta="-1", max_iter="50", grad_tol="1e-06", energy_tol="1e-08",
        step_scale="1.0", min_hess="1e-05", max_param="0.2", line_search="True",
        ls_max_iter="6", ls_shrink="0.5", ls_energy_tol="0.0", davidson_tol="0.001",
        davidson_max_iter="200", rotate_integrals="True", record_trace="False"),
    "orbital_bfgs_optimize": dict(
        n_alpha="-1", n_beta="-1", max_iter="50", grad_tol="1e-06", energy_tol="1e-08",
        step_scale="1.0", min_hess="1e-05", max_param="0.2", bfgs_damp="0.001",
        bfgs_update_tol="1e-06", bfgs_step_factor="5.0", bfgs_step_decay="0.97",
        bfgs_step_min="0.25", bfgs_init_div="4.0", line_search="True", ls_max_iter="6",
        ls_shrink="0.5", ls_energy_tol="0.0", davidson_tol="0.001", davidson_max_iter="200",
        rotate_integrals="True", record_trace="False"),
}


def parameters(function):
    """(name, default text or None) from the signature line pybind11 writes."""
    line = function.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(inner):
        depth += ch in "[(" and 1 or (ch in "])" and -1 or 0)
        if ch == "," and depth == 0:
            parts.append(inner[start:i])
            start = i + 1
    parts.append(inner[start:])
    out = []
    for part in parts:
        name = part.split(":")[0].strip()
        out.append((name, part.split(" = ")[1].strip() if " = " in part else None))
    return out


@pytest.mark.parametrize("name", registered_names())
def test_parameters_and_defaults(name):
    op = next(o for o in sorted(OPERATIONS, key=len, reverse=True) if name.startswith(o))
    params = parameters(getattr(vc, name))
    names = [n for n, _ in params]
    assert names[:5] == ["dets", "coeffs", "h1", "eri", "n_orb"]
    assert {n: d for n, d in params if d} == DEFAULTS[op]
    assert names[5:] == list(DEFAULTS[op])


def test_a_28th_positional_argument_is_refused():
    p = h2o()
    positional = list(p.args()) + [-1, -1, 0] + [1.0] * 11 + [True, 6, 0.5, 0.0, 1e-3, 200,
                                                                True, False]
    assert len(positional) == 27
    assert vc.orbital_bfgs_optimize(*positional)[6] == 0
    with pytest.raises(TypeError):
        vc.orbital_bfgs_optimize(*positional, lambda *a: (0.0, []))


def test_determinants_of_another_width_are_refused():
    p = h2o()
    dets128 = cas_determinants(p.n_core, p.n_cas, p.n_elec, 2)
    with pytest.raises(TypeError):
        vc.orbital_bfgs_optimize(dets128, [], p.h1, p.eri, p.n)
    assert vc.orbital_bfgs_optimize_128(dets128, [], p.h1, p.eri, p.n, max_iter=0)[6] == 0


# --- bad input ----------------------------------------------------------------

def bad_inputs():
    """(label, change of (dets, coeffs, h1, eri, n_orb, kw), word in the message)."""
    def h1_not_square(a):
        a[2] = [row[:-1] for row in a[2]]

    def eri_short(a):
        a[3] = a[3][:-1]

    def n_orb_mismatch(a):
        a[4] = a[4] - 1

    def det_beyond_n_orb(a):
        a[0] = a[0][:-1] + [vc.Determinant(a[0][-1].alpha | (1 << 20), a[0][-1].beta)]

    def repeated_det(a):
        a[0] = a[0] + [a[0][0]]

    def electron_counts(a):
        a[0] = a[0] + [vc.Determinant(0b111, 0b111111)]

    def wrong_n_alpha(a):
        a[5]["n_alpha"], a[5]["n_beta"] = 4, 5

    def one_electron(a):
        a[0] = [vc.Determinant(1, 0), vc.Determinant(2, 0)]

    def coeffs_length(a):
        a[1] = [1.0]

    def davidson_max_iter(a):
        a[5]["davidson_max_iter"] = 0

    return [
        ("h1 not square", h1_not_square, "h1"),
        ("eri length", eri_short, "eri"),
        ("n_orb", n_orb_mismatch, "n_orb"),
        ("orbital beyond n_orb", det_beyond_n_orb, "beyond n_orb"),
        ("repeated determinant", repeated_det, "twice"),
        ("mixed electron counts", electron_counts, "electrons"),
        ("explicit counts", wrong_n_alpha, "n_alpha"),
        ("one electron", one_electron, "two electrons"),
        ("coeffs length", coeffs_length, "coeffs"),
        ("davidson_max_iter", davidson_max_iter, "davidson_max_iter"),
    ]


@pytest.mark.parametrize("name", ["bfgs", "newton"])
@pytest.mark.parametrize("label,change,word", bad_inputs(), ids=[b[0] for b in bad_inputs()])
def test_bad_input_is_refused_with_value_error(name, label, change, word):
    p = h2o()
    a = [list(p.dets), [], list(p.h1), list(p.eri), p.n, {}]
    change(a)
    with pytest.raises(ValueError, match=word):
        OPTIMIZERS[name](*a[:5], **a[5])


@pytest.mark.parametrize("op", ["orbital_gradient", "orbital_approx_newton_step"])
def test_gradient_and_step_need_one_coefficient_per_determinant(op):
    p = h2o()
    with pytest.raises(ValueError, match="coeffs"):
        getattr(vc, op)(p.dets, [], p.h1, p.eri, p.n)
