"""Option values that no run can take, one table per family: each is refused
with ValueError naming the field and its value before any work (nothing is
printed, though the records keep their talkative defaults), at 1 and 2
threads and through every entry that reads the record. Then the values that
carry a meaning, which stay accepted and act as that meaning says, and the
default records, which still give their right answers."""
import math
from types import SimpleNamespace

import numpy as np
import pytest

import velnor_core as vc
from engine_threads import engine_threads
from molecules import molecule
from pt2_spaces import leading_space
from workflow_runs import array_form, list_form, run_molecule

fe = vc.fast_expansion
NAN, INF = math.nan, math.inf
U64 = np.uint64


@pytest.fixture(params=[1, 2], ids=["1 thread", "2 threads"])
def threads(request):
    with engine_threads(request.param):
        yield request.param


@pytest.fixture(scope="module")
def s():
    """LiH/STO-3G: its Hartree-Fock determinant in both widths and the space
    of its 12 leading FCI determinants."""
    mol = molecule("lih_sto3g")
    alpha, beta, c, e = leading_space(mol, 12)
    a, b = (1 << mol.n_alpha) - 1, (1 << mol.n_beta) - 1
    return SimpleNamespace(
        mol=mol, hf=(np.array([a], U64), np.array([b], U64)),
        hf128=(np.array([[a, 0]], U64), np.array([[b, 0]], U64)),
        space=(alpha, beta, c, e, mol.h1, mol.eri, mol.n_orb))


def filled(record, **fields):
    for k, v in fields.items():
        setattr(record, k, v)
    return record


def row(fields, where, tail):
    """A refused setting: the fields to set, the field the message names
    (with its position in a list) and the rest of the message."""
    return pytest.param(fields, where, tail, id=",".join(f"{k}={v}" for k, v in fields.items()))


def text(value):
    return "nan" if value != value else repr(value)


def finite_row(field, value):
    """A non-finite number, or a list holding one (named by its position)."""
    if isinstance(value, list):
        i = next(i for i, x in enumerate(value) if not math.isfinite(x))
        return row({field: value}, f"{field}[{i}]", f"must be finite, got {text(value[i])}")
    return row({field: value}, field, f"must be finite, got {text(value)}")


def check_refusals(calls, message, capfd):
    """Every call raises ValueError with `message` (prefix, field, value) and
    prints nothing."""
    for prefix, call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert prefix + message in str(info.value)
        assert capfd.readouterr().out == ""


# --- workflow parameters ---------------------------------------------------------------

WORKFLOW = [
    finite_row("energy_threshold", NAN), finite_row("energy_threshold", INF),
    finite_row("keep_ratio", NAN), finite_row("core_set_ratio", [NAN]),
    finite_row("core_set_ratio", [2.0, INF]), finite_row("threshold", INF),
    finite_row("threshold", -INF), finite_row("threshold", NAN),
    finite_row("first_cycle_threshold", INF), finite_row("threshold_decay", INF),
    finite_row("e0", NAN), finite_row("noise_strength", INF), finite_row("noise_decay", NAN),
    finite_row("num_groups_ratio", NAN), finite_row("local_zarn_keep_ratio", INF),
]


def workflow_calls(s, **fields):
    """The list form of one word and the array form of two words."""
    return [("IterativeWorkflowParams.",
             lambda f=f, bits=bits: run_molecule(f(bits), s.mol, bits,
                                                 filled(vc.IterativeWorkflowParams(), **fields)))
            for f, bits in [(list_form, 64), (array_form, 128)]]


@pytest.mark.parametrize("fields, where, tail", WORKFLOW)
def test_workflow_parameters(s, threads, fields, where, tail, capfd):
    check_refusals(workflow_calls(s, **fields), f"{where} {tail}", capfd)


# --- pool-build thresholds -------------------------------------------------------------

POOL_BUILD = [finite_row("threshold", v) for v in (INF, -INF, NAN)] + [
    finite_row("threshold_decay", v) for v in (INF, NAN)]


@pytest.mark.parametrize("fields, where, tail", POOL_BUILD)
def test_pool_build_thresholds(s, threads, fields, where, tail, capfd):
    mol = s.mol
    args = dict(n_orb=mol.n_orb, h1=mol.h1.tolist(), eri=mol.eri.tolist(), threshold=1e-3,
                target_size=20, cache={}, cache_file="")
    args.update(fields)
    (a,), (b,) = s.hf
    calls = [("", lambda: vc.pool_build([vc.Determinant(int(a), int(b))], [1.0], **args)),
             ("", lambda: vc.pool_build_128([vc.Determinant128([int(a), 0], [int(b), 0])], [1.0],
                                            **args))]
    check_refusals(calls, f"{where} {tail}", capfd)


# --- expansion configuration -----------------------------------------------------------

def expansion_calls(s, build, record=""):
    """run_expansion of both widths and the second phase of run_expansion_phased;
    build(config) fills a fresh record of the width's class, whose field
    `record` (when given) holds the field the message names."""
    mol = s.mol
    ints = (mol.h1, mol.eri, mol.n_orb)
    inner = record + "." if record else ""
    return [
        ("config." + inner,
         lambda: fe.run_expansion(*s.hf, [1.0], *ints, build(fe.ExpansionConfig()))),
        ("config." + inner,
         lambda: fe.run_expansion_128(*s.hf128, [1.0], *ints, build(fe.ExpansionConfig128()))),
        ("phase_configs[1]." + inner,
         lambda: fe.run_expansion_phased(*s.hf, [1.0], *ints,
                                         [fe.ExpansionConfig(), build(fe.ExpansionConfig())])),
    ]


EXPANSION = [
    finite_row("threshold", INF), finite_row("threshold_decay", -INF),
    finite_row("expansion_energy_tol", NAN), finite_row("dets_conv_ratio", NAN),
    finite_row("sparse_momentum_beta", NAN), finite_row("dressed_sc_energy_tol", NAN),
    finite_row("orbital_opt_grad_tol", INF), finite_row("orbital_opt_energy_tol", NAN),
    finite_row("sparse_capture_threshold", NAN), finite_row("sparse_ucb_kappa", INF),
    row({"orbital_opt_max_iter": -1}, "orbital_opt_max_iter", "must be at least 0, got -1"),
]


@pytest.mark.parametrize("fields, where, tail", EXPANSION)
def test_expansion_configuration(s, threads, fields, where, tail, capfd):
    check_refusals(expansion_calls(s, lambda c: filled(c, **fields)), f"{where} {tail}", capfd)


# --- Davidson parameters ---------------------------------------------------------------

DAVIDSON = [finite_row("residual_tol", NAN), finite_row("residual_tol", INF),
            finite_row("energy_tol", NAN)]


@pytest.mark.parametrize("fields, where, tail", DAVIDSON)
def test_davidson_parameters(s, threads, fields, where, tail, capfd):
    params = filled(fe.DavidsonParams(), **fields)
    H = np.diag([1.0, 2.0, 3.0]) + 0.1
    mol = s.mol
    calls = [
        ("params.", lambda: fe.davidson_solve_dense(H, np.diag(H).copy(), params)),
        ("params.", lambda: fe.davidson_solve_matfree(*s.space[:2], mol.h1, mol.eri, mol.n_orb,
                                                      params)),
        ("DressedCIConfig.davidson_params.",
         lambda: fe.compute_dressed_ci(*s.space, filled(fe.DressedCIConfig(),
                                                        davidson_params=params))),
    ] + expansion_calls(s, lambda c: filled(c, davidson_params=params), "davidson_params")
    check_refusals(calls, f"{where} {tail}", capfd)


# --- PT2 configuration -----------------------------------------------------------------

def within(v):
    return f"must be within [0, 1], got {text(v)}"


PT2 = [
    row({"sketch_width": 0}, "sketch_width", "must be at least 2, got 0"),
    row({"sketch_width": 1}, "sketch_width", "must be at least 2, got 1"),
] + [
    row({field: v}, field, within(v)) for field in ("deterministic_fraction", "norm_target")
    for v in (-0.5, 1.01, NAN)
] + [
    row({"stochastic_fraction": 1.5}, "stochastic_fraction", "must be at most 1, got 1.5"),
    row({"stochastic_fraction": NAN}, "stochastic_fraction", "must be at most 1, got nan"),
    finite_row("eps_hc_filter", NAN), finite_row("eps_hc_filter", INF),
    finite_row("screening_error_target", NAN),
    row({"psf_max_memory_gb": NAN}, "psf_max_memory_gb", "must be at least 0, got nan"),
    row({"psf_max_memory_gb": -1.0}, "psf_max_memory_gb", "must be at least 0, got -1"),
    finite_row("eps_pt_shci", NAN), finite_row("dressed_query_norm_target", NAN),
    finite_row("dressed_davidson_energy_tol", INF),
    row({"dressed_sketch_width": 1}, "dressed_sketch_width",
        "must be at least 2 (or below 1 for sketch_width), got 1"),
]


@pytest.mark.parametrize("fields, where, tail", PT2)
def test_pt2_configuration(s, threads, fields, where, tail, capfd):
    config = filled(fe.PT2Config(), **fields)
    calls = [("PT2Config.", lambda f=f: f(*s.space, config))
             for f in (fe.compute_pt2, fe.compute_pt2_exact_for_experiment,
                       fe.compute_pt2_shci_for_experiment)]
    calls += expansion_calls(s, lambda c: filled(c, pt2_config=filled(
        fe.PT2Config128() if isinstance(c, fe.ExpansionConfig128) else fe.PT2Config(), **fields)),
        "pt2_config")
    check_refusals(calls, f"{where} {tail}", capfd)


# --- dressed-CI configuration ----------------------------------------------------------

DRESSED = [
    row({"sketch_width": 0}, "sketch_width", "must be at least 2, got 0"),
    row({"sketch_width": 1}, "sketch_width", "must be at least 2, got 1"),
] + [finite_row("memory_budget_mb", v) for v in (NAN, INF, -INF)] + [
    # With a budget the width comes from the tuning bounds.
    row({"memory_budget_mb": 10.0, "auto_tune_w_min": 1}, "auto_tune_w_min",
        "must be at least 2, got 1"),
    row({"memory_budget_mb": 10.0, "auto_tune_w_max": 0}, "auto_tune_w_max",
        "must be at least 2, got 0"),
]


@pytest.mark.parametrize("fields, where, tail", DRESSED)
def test_dressed_ci_configuration(s, threads, fields, where, tail, capfd):
    calls = [("DressedCIConfig.",
              lambda: fe.compute_dressed_ci(*s.space, filled(fe.DressedCIConfig(), **fields)))]
    calls += expansion_calls(
        s, lambda c: filled(c, dressed_ci_config=filled(fe.DressedCIConfig(), **fields)),
        "dressed_ci_config")
    check_refusals(calls, f"{where} {tail}", capfd)


# --- empty and zero spaces -------------------------------------------------------------

def test_empty_and_zero_spaces(s, threads, capfd):
    """A run over no determinant has no energy: an expansion from an empty
    list, and a workflow whose schedule asks for a core set of none."""
    mol = s.mol
    ints = (mol.h1, mol.eri, mol.n_orb)
    empty, empty128 = np.array([], U64), np.zeros((0, 2), U64)
    no_rounds = filled(fe.ExpansionConfig(), max_expansion_rounds=0)
    check_refusals([
        ("", lambda: fe.run_expansion(empty, empty, [], *ints)),
        ("", lambda: fe.run_expansion(empty, empty, [], *ints, no_rounds)),
        ("", lambda: fe.run_expansion_128(empty128, empty128, [], *ints)),
        ("", lambda: fe.run_expansion_phased(empty, empty, [], *ints, [fe.ExpansionConfig()])),
        ("", lambda: fe.run_expansion_phased_128(empty128, empty128, [], *ints,
                                                 [fe.ExpansionConfig128()])),
    ], "alpha must hold at least one determinant", capfd)
    for schedule, bad in [([0], 0), ([10, 0, 20], 1)]:
        check_refusals(workflow_calls(s, core_set_schedule=schedule),
                       f"core_set_schedule[{bad}] must be at least 1, got 0", capfd)


# --- values that carry a meaning -------------------------------------------------------

@pytest.fixture(scope="module")
def h2o_space():
    """The 300 leading FCI determinants of H2O/STO-3G: beyond the 100 that
    every split keeps deterministic."""
    mol = molecule("h2o_sto3g")
    return (*leading_space(mol, 300), mol.h1, mol.eri, mol.n_orb)


def pt2(space, f, **fields):
    return f(*space, filled(fe.PT2Config(), verbose=0, **fields)).delta_pt2


def dressed(s, **fields):
    return fe.compute_dressed_ci(*s.space, filled(fe.DressedCIConfig(), verbose=0,
                                                  **fields)).energy_dressed


def expansion_pt2(s, **fields):
    c = filled(fe.ExpansionConfig(), verbose=0, max_expansion_rounds=2,
               pt2_config=filled(fe.PT2Config(), verbose=0, **fields))
    return fe.run_expansion(*s.hf, [1.0], s.mol.h1, s.mol.eri, s.mol.n_orb, c).pt2_history


def solve_dense(**fields):
    H = np.diag(np.arange(6.0)) + 0.05
    return fe.davidson_solve_dense(H, np.diag(H).copy(),
                                   filled(fe.DavidsonParams(), verbose=0, **fields)).eigenvalues[0]


def workflow_energy(s, **fields):
    """The energy of a run to its end (start vectors drawn at random differ
    from run to run, but not the converged energy)."""
    p = filled(vc.IterativeWorkflowParams(), verbosity=0, **fields)
    r = run_molecule(vc.iterative_workflow_cpp, s.mol, 64, p)
    assert r.success
    return r.final_energy


# (value with a meaning, the same through its plain setting): the two agree.
KEPT = {
    "stochastic_fraction -1 draws n_stochastic_samples, as 0 does":
        (lambda s, h: pt2(h, fe.compute_pt2, norm_target=0.5, stochastic_fraction=-1.0),
         lambda s, h: pt2(h, fe.compute_pt2, norm_target=0.5, stochastic_fraction=0.0)),
    "norm_target 1 is off, as 0 is":
        (lambda s, h: pt2(h, fe.compute_pt2, norm_target=1.0),
         lambda s, h: pt2(h, fe.compute_pt2, norm_target=0.0)),
    "eps_hc_filter -1 follows every coupling, as 0 does":
        (lambda s, h: pt2(s.space, fe.compute_pt2_exact_for_experiment, eps_hc_filter=-1.0),
         lambda s, h: pt2(s.space, fe.compute_pt2_exact_for_experiment, eps_hc_filter=0.0)),
    "screening_error_target -1 turns the adaptation off, as 0 does":
        (lambda s, h: expansion_pt2(s, screening_error_target=-1.0),
         lambda s, h: expansion_pt2(s, screening_error_target=0.0)),
    "memory_budget_mb -5 keeps sketch_width, as 0 does":
        (lambda s, h: dressed(s, memory_budget_mb=-5.0),
         lambda s, h: dressed(s, memory_budget_mb=0.0)),
    "sketch_width 0 is not read under a positive budget":
        (lambda s, h: dressed(s, memory_budget_mb=1.0, sketch_width=0),
         lambda s, h: dressed(s, memory_budget_mb=1.0)),
    "energy_tol -1 switches its test off, as 0 does":
        (lambda s, h: solve_dense(energy_tol=-1.0), lambda s, h: solve_dense(energy_tol=0.0)),
    "noise_strength -1 adds no noise, as 0 does":
        (lambda s, h: workflow_energy(s, noise_strength=-1.0),
         lambda s, h: workflow_energy(s, noise_strength=0.0)),
    "first_cycle_threshold 0 is unset, as -1 is":
        (lambda s, h: workflow_energy(s, first_cycle_threshold=0.0),
         lambda s, h: workflow_energy(s, first_cycle_threshold=-1.0)),
}


@pytest.mark.parametrize("meaningful, plain", KEPT.values(), ids=KEPT.keys())
def test_values_with_a_meaning_are_kept(s, h2o_space, threads, meaningful, plain):
    assert meaningful(s, h2o_space) == pytest.approx(plain(s, h2o_space), abs=1e-10)


def test_psf_limit_zero_keeps_the_hybrid_dressing_on_the_fly(s, threads, capfd):
    """psf_max_memory_gb 0 chooses the on-the-fly mode of the self-consistent
    dressed CI; its energies agree with the stored-entry mode's."""
    def histories(**pt2_fields):
        c = filled(fe.ExpansionConfig(), verbose=0, max_expansion_rounds=1, dressed_energy=True,
                   pt2_config=filled(fe.PT2Config(), verbose=1, **pt2_fields))
        r = fe.run_expansion(*s.hf, [1.0], s.mol.h1, s.mol.eri, s.mol.n_orb, c)
        return np.array(r.dressed_energy_history), capfd.readouterr().out

    on_the_fly, out = histories(psf_max_memory_gb=0.0)
    assert "-> on-the-fly mode (limit 0 GB)" in out
    stored, out = histories()
    assert "-> PSF mode" in out
    assert len(on_the_fly) == 1 and on_the_fly == pytest.approx(stored, abs=1e-8)


# --- a stochastic part without draws ---------------------------------------------------

# With stochastic_fraction 0 or below the draws come from n_stochastic_samples;
# none would drop every sampled determinant. (PT2 fields on top of no draws,
# whether a stochastic part remains on the 300 determinants of H2O; without
# screening, the pairs below eps_deterministic are left to sampling.)
NO_DRAWS = dict(stochastic_fraction=0.0, n_stochastic_samples=0, eps_hc_filter=0.0, verbose=1)
ALL_DETERMINISTIC = dict(norm_target=0.0, deterministic_fraction=0.0, n_deterministic=0)
DRAWLESS = {
    "norm_target 0.5": ({"norm_target": 0.5}, True),
    "deterministic_fraction 0.5, stochastic_fraction -1":
        ({"norm_target": 0.0, "deterministic_fraction": 0.5, "stochastic_fraction": -1.0}, True),
    "n_deterministic 50":
        ({**ALL_DETERMINISTIC, "n_deterministic": 50}, True),
    "n_deterministic 300 takes all": ({**ALL_DETERMINISTIC, "n_deterministic": 300}, False),
    "deterministic_fraction 1 takes all":
        ({"norm_target": 0.0, "deterministic_fraction": 1.0}, False),
    "n_deterministic 0 takes all": (ALL_DETERMINISTIC, False),
}


@pytest.mark.parametrize("fields, refused", DRAWLESS.values(), ids=DRAWLESS.keys())
def test_pt2_without_draws(h2o_space, threads, fields, refused, capfd):
    config = filled(fe.PT2Config(), **{**NO_DRAWS, **fields})
    if refused:
        check_refusals([("PT2Config.", lambda: fe.compute_pt2(*h2o_space, config))],
                       "n_stochastic_samples must be at least 1", capfd)
    else:
        full = fe.compute_pt2(*h2o_space, filled(fe.PT2Config(), verbose=0, eps_hc_filter=0.0,
                                                 **ALL_DETERMINISTIC))
        r = fe.compute_pt2(*h2o_space, config)
        assert r.sampling_error_estimate == 0.0
        assert r.delta_pt2 == pytest.approx(full.delta_pt2, rel=1e-12)


def test_expansion_pt2_without_draws(s, threads, capfd):
    """The expansion refuses a PT2 stage that could leave determinants to
    sampling without draws before any round (LiH/STO-3G has 225 determinants),
    and runs those whose stage reads no draws: a full space within the
    deterministic minimum of 100 (H4, 36 determinants), an evaluated list of
    12, and runs without a PT2 stage."""
    def drawless(c):
        return filled(c, pt2_config=filled(
            fe.PT2Config128() if isinstance(c, fe.ExpansionConfig128) else fe.PT2Config(),
            **NO_DRAWS))

    mol = s.mol
    ints = (mol.h1, mol.eri, mol.n_orb)
    calls = expansion_calls(s, drawless, "pt2_config") + [
        ("phase_configs[0].pt2_config.",
         lambda: fe.run_expansion_phased_128(*s.hf128, [1.0], *ints,
                                             [drawless(fe.ExpansionConfig128())]))]
    check_refusals(calls, "n_stochastic_samples must be at least 1", capfd)

    quiet = dict(verbose=0)
    h4 = molecule("h4_chain_sto3g")
    hf4 = (np.array([3], U64), np.array([3], U64))
    r = fe.run_expansion(*hf4, [1.0], h4.h1, h4.eri, h4.n_orb,
                         drawless(filled(fe.ExpansionConfig(), **quiet)))
    assert r.energy_var + h4.e_core == pytest.approx(h4.fci_energy, abs=1e-8)
    # The ground state's space leaves no external determinant coupled to it
    # (the couplings left are the rounding of symmetry zeros).
    assert abs(r.pt2_history[-1]) < 1e-20

    alpha, beta, c, e, *space_ints = s.space
    r = fe.run_expansion(alpha, beta, c, *space_ints,
                         drawless(filled(fe.ExpansionConfig(), evaluate_only=True, **quiet)))
    exact = fe.compute_pt2(*s.space, filled(fe.PT2Config(), verbose=0, eps_hc_filter=0.0,
                                            **ALL_DETERMINISTIC))
    # The round solves the list again.
    assert r.pt2_history == pytest.approx([exact.delta_pt2], rel=1e-3)
    assert list(r.sampling_error_history) == [0.0]

    for fields in (dict(pool_build_only=True), dict(max_expansion_rounds=0)):
        r = fe.run_expansion(*s.hf, [1.0], *ints,
                             drawless(filled(fe.ExpansionConfig(), **quiet, **fields)))
        assert list(r.pt2_history) == []


# --- Davidson block sizes ----------------------------------------------------------------

# (block size, the size it runs as): 1 and below are the single-vector form,
# and an iteration adds at most max_subspace (40) vectors.
BLOCK_SIZES = [(0, 1), (-3, 1), (20, 20), (10**5, 40), (2**31 - 1, 40)]
# The block-product path of davidson_solve, and the sparse solver with
# truncated products from the second iteration on.
BLOCK_PATHS = [dict(), dict(use_sparse_update=True, sparse_min_active=20,
                            sparse_truncation_ratio=0.1, sparse_n_warm_iters=2)]


@pytest.mark.parametrize("size, runs_as", BLOCK_SIZES, ids=[str(b) for b, _ in BLOCK_SIZES])
def test_davidson_block_sizes(s, threads, size, runs_as):
    """A block size gives the energies of the size it runs as, at that cost,
    and the right ones: on the block-product path (no connection cache, no
    symmetric product) and in the sparse solver, whose nearly dependent
    shifted corrections once drove the energy far below the ground state."""
    mol = s.mol

    def energies(block, **fields):
        c = filled(fe.ExpansionConfig(), verbose=0, use_connection_cache=False,
                   symmetric_sigma=False, davidson_block_size=block, **fields)
        return fe.run_expansion(*s.hf, [1.0], mol.h1, mol.eri, mol.n_orb, c).energy_history

    for fields in BLOCK_PATHS:
        got = energies(size, **fields)
        assert got[-1] + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-7)
        assert got == pytest.approx(energies(runs_as, **fields), abs=1e-9)


def test_sparse_blocks_near_the_subspace_size_stay_variational(s, threads):
    """Blocks of max_subspace - 1 shifted corrections in the sparse solver, on
    LiH integrals perturbed by 1e-12 (as another Hartree-Fock run perturbs
    them): every run ends at FCI, none below it. Without a test of how much
    of each correction is new, nearly dependent ones corrupted the images in
    every set (to -1e13 Eh); dropping those that keep below 1e-6 of their norm
    still failed 5 of these sets at 2 threads."""
    mol = s.mol
    for seed in range(100):
        x = np.random.default_rng(seed).standard_normal(mol.h1.shape) * 1e-12
        c = filled(fe.ExpansionConfig(), verbose=0, use_connection_cache=False,
                   symmetric_sigma=False, davidson_block_size=40, **BLOCK_PATHS[1])
        r = fe.run_expansion(*s.hf, [1.0], mol.h1 + x + x.T, mol.eri, mol.n_orb, c)
        assert r.energy_var + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-8), seed


# --- the default records still give their answers ---------------------------------------

def test_default_records_give_the_right_answers(s, threads):
    mol = s.mol
    ints = (mol.h1, mol.eri, mol.n_orb)
    quiet = filled(fe.ExpansionConfig(), verbose=0)
    r = fe.run_expansion(*s.hf, [1.0], *ints, quiet)
    assert r.energy_var + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-8)

    p = filled(vc.IterativeWorkflowParams(), verbosity=0)
    w = run_molecule(vc.iterative_workflow_cpp, mol, 64, p)
    assert w.success and w.final_energy == pytest.approx(mol.fci_energy, abs=1e-8)

    exact = pt2(s.space, fe.compute_pt2_exact_for_experiment, eps_hc_filter=0.0)
    assert pt2(s.space, fe.compute_pt2) == pytest.approx(exact, rel=1e-3)
    # The dressing recovers nearly all the energy the space misses.
    e_var, e_fci = s.space[3] + mol.e_core, mol.fci_energy
    assert abs(dressed(s) + mol.e_core - e_fci) < 0.1 * (e_var - e_fci)

    H = np.diag(np.arange(6.0)) + 0.05
    assert solve_dense() == pytest.approx(np.linalg.eigvalsh(H)[0], abs=1e-7)
