"""PT2 and EN-PT3 corrections of the fast_expansion submodule against dense
references built from PySCF's FCI Hamiltonian."""
import functools
import math

import numpy as np
import pytest

import pt2_spaces
import velnor_core as vc
from engine_threads import engine_threads
from molecules import dense_hamiltonian, molecule, random_integrals
from widths import dets

fe = vc.fast_expansion


class RandomSystem:
    """Seven orbitals, three electrons of each spin, integrals without symmetry."""
    n_orb, n_alpha, n_beta = 7, 3, 3

    def __init__(self):
        self.h1, self.eri = random_integrals(7, seed=3)
        self.eri4 = self.eri.reshape((7,) * 4)


@functools.lru_cache(maxsize=None)
def system(name):
    return RandomSystem() if name == "random7" else molecule(name)


@functools.lru_cache(maxsize=None)
def full_space(name):
    """(alpha, beta, dense H without constant) of the whole space."""
    return dense_hamiltonian(system(name))


@functools.lru_cache(maxsize=None)
def core(name, size):
    """The `size` determinants of lowest diagonal energy solved by
    diagonalize_subspace_davidson: (indices into the full space, coefficients, E_var)."""
    mol = system(name)
    alpha, beta, H = full_space(name)
    idx = np.sort(np.argsort(np.diag(H), kind="stable")[:size])
    e, c = vc.diagonalize_subspace_davidson(dets(1, alpha[idx], beta[idx]), mol.h1.tolist(),
                                            mol.eri.tolist(), {}, False, 500, 1e-12,
                                            n_orb=mol.n_orb)
    return idx, np.asarray(c), float(e)


def reference(name, size):
    """Dense second- and third-order terms over Q = full space minus core."""
    _, _, H = full_space(name)
    idx, c, e_var = core(name, size)
    q = np.setdiff1d(np.arange(len(H)), idx)
    num = H[np.ix_(q, idx)] @ c
    dq = np.diag(H)[q]
    e0 = float(np.sum(c * c * np.diag(H)[idx]))
    f = num / (e0 - dq)
    hqq = H[np.ix_(q, q)] - np.diag(dq)
    cross = float(f @ hqq @ f)
    return dict(pt2=float(np.sum(num ** 2 / (e_var - dq))), e0=e0, f=f, cross=cross,
                pt3=cross - (e_var - e0) * float(f @ f), numsq=float(np.sum(num ** 2)),
                n_ext=int(np.count_nonzero(np.abs(num) >= 1e-15)))


def args(name, size):
    mol = system(name)
    alpha, beta, _ = full_space(name)
    idx, c, e_var = core(name, size)
    return alpha[idx], beta[idx], c, e_var, mol.h1, mol.eri, mol.n_orb


def pt2_config(**fields):
    cfg = fe.PT2Config()
    cfg.verbose = 0
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


@pytest.mark.parametrize("name,size", [("lih_sto3g", 12), ("h2o_sto3g", 60), ("random7", 20)])
def test_exact_screened_and_pt3_against_dense_reference(name, size):
    ref = reference(name, size)
    a = args(name, size)
    exact = fe.compute_pt2_exact_for_experiment(*a, pt2_config(eps_hc_filter=0.0))
    assert exact.delta_pt2 == pytest.approx(ref["pt2"], abs=1e-12)
    assert exact.energy_pt2 == a[3] + exact.delta_pt2
    assert exact.l2_norm_sq == -exact.delta_pt2
    assert exact.variance_ext == pytest.approx(ref["numsq"], abs=1e-12)
    assert exact.n_unique_external_est >= ref["n_ext"]
    assert exact.n_integral_screened == 0 and exact.n_intruder_skipped == 0
    assert exact.avg_overlap_k == pytest.approx(exact.n_pairs_processed /
                                                exact.n_unique_external_est)

    screened = fe.compute_pt2_shci_for_experiment(*a, pt2_config(eps_pt_shci=0.0))
    for field in ("delta_pt2", "variance_ext", "sum_pt1_sq", "n_pairs_processed",
                  "n_bloom_filtered", "n_unique_external_est"):
        assert getattr(screened, field) == getattr(exact, field), field

    cfg = fe.PT3Config()
    cfg.verbose = 0
    pt3 = fe.compute_enpt3(*a, cfg)
    assert pt3.delta_pt2 == pytest.approx(ref["pt2"], abs=1e-12)
    assert pt3.e_first_order == pytest.approx(a[3] - ref["e0"], abs=1e-12)
    assert pt3.sum_f_sq == pytest.approx(float(ref["f"] @ ref["f"]), abs=1e-12)
    assert pt3.cross_term == pytest.approx(ref["cross"], abs=1e-12)
    assert pt3.delta_pt3 == pytest.approx(ref["pt3"], abs=1e-12)
    assert pt3.n_external + pt3.n_intruder_skipped == exact.n_unique_external_est
    if name == "random7":
        # Each coupling is met from both ends. In the molecules, couplings that
        # vanish by symmetry are rounding noise near the 1e-15 cut and may be
        # kept from one end only.
        assert pt3.n_connected_pairs % 2 == 0


def test_screening_gap_shrinks_as_threshold_falls():
    a = args("h2o_sto3g", 30)
    exact = fe.compute_pt2_exact_for_experiment(*a, pt2_config(eps_hc_filter=0.0)).delta_pt2
    screened_counts, gaps = [], []
    for k in range(2, 11):
        r = fe.compute_pt2_shci_for_experiment(*a, pt2_config(eps_pt_shci=10.0 ** -k))
        screened_counts.append(r.n_integral_screened)
        gaps.append(abs(r.delta_pt2 - exact))
    assert all(x >= y for x, y in zip(screened_counts, screened_counts[1:]))
    assert screened_counts[0] > 0
    assert gaps[-1] < 1e-8


@functools.lru_cache(maxsize=None)
def leading_fci(name):
    return pt2_spaces.leading_fci(molecule(name))


@functools.lru_cache(maxsize=None)
def selected_space(kind, name, size):
    """Correction arguments for a leading-FCI or expansion space (pt2_spaces)."""
    mol = molecule(name)
    make = pt2_spaces.leading_space if kind == "leading" else pt2_spaces.expansion_space
    return (*make(mol, size), mol.h1, mol.eri, mol.n_orb)


@pytest.mark.parametrize("name,size", [("lih_sto3g", 12), ("h2o_sto3g", 17),
                                       ("o2_triplet_sto3g", 60)])
def test_deterministic_sketch_is_exact(name, size):
    a = selected_space("leading", name, size)
    exact = fe.compute_pt2_exact_for_experiment(*a, pt2_config(eps_hc_filter=0.0))
    r = fe.compute_pt2(*a, pt2_config(sketch_width=1 << 20, sketch_depth=3,
                                      bloom_fp_rate=1e-12, eps_hc_filter=0.0))
    assert r.delta_pt2 == pytest.approx(exact.delta_pt2, rel=1e-9)
    assert r.variance_ext == pytest.approx(exact.variance_ext, rel=1e-9)
    assert r.n_unique_external_est == exact.n_unique_external_est
    assert r.n_pairs_processed == exact.n_pairs_processed
    # Core members reached with a coupling: the exact route also counts those
    # of coupling zero, which the PT2's integral lists never reach.
    assert 0 < r.n_bloom_filtered <= exact.n_bloom_filtered
    assert r.sampling_error_estimate == 0.0
    # The tables of a few hundred externals, not the sketch width.
    assert 0 < r.sketch_memory_mb < 1


FILTER_RATES = [0.1, 1e-2, 1e-3, 1e-4, 1e-6, 1e-9, 1e-12]


@pytest.mark.parametrize("name,size", [
    ("lih_631g", 1), ("lih_631g", 17), ("lih_631g", 150), ("lih_631g", 1000),
    ("o2_triplet_sto3g", 60), ("o2_triplet_sto3g", 300), ("h2o_631g", 1000),
    pytest.param("h2o_631g", 10000, marks=pytest.mark.slow)])
def test_core_filter_keeps_its_false_positive_rate(name, size):
    """The singles and doubles of a core of leading FCI determinants, tested
    against the core filter: beyond the genuine core members the filter
    refuses at most twice the configured share of the other candidates, at
    least half of it where that is measurable, fewer at lower rates (within
    the margin), and none at 1e-9 and below. The candidates are the
    excitations of nonzero coupling (the PT2's integral lists hold no others);
    the exact route, whose hash set of the core refuses nothing else, tells
    the core members among them and the genuine externals. An external
    reached from several core determinants is one candidate per pair, so the
    statistical margin carries the pairs per external."""
    mol = molecule(name)
    alpha, beta, c = (x[:size].copy() for x in leading_fci(name))
    a = (alpha, beta, c, mol.fci_energy - mol.e_core, mol.h1, mol.eri, mol.n_orb)
    exact = fe.compute_pt2_exact_for_experiment(*a, pt2_config(eps_hc_filter=0.0))
    genuine = exact.n_pairs_processed + exact.n_intruder_skipped
    pairs_per_external = exact.n_pairs_processed / max(exact.n_unique_external_est, 1.0)
    refused = []
    for rate in FILTER_RATES:
        r = fe.compute_pt2(*a, pt2_config(bloom_fp_rate=rate, eps_hc_filter=0.0, sketch_width=2,
                                          sketch_depth=1, norm_target=0.0,
                                          deterministic_fraction=0.0, n_deterministic=0))
        # A genuine external is summed, skipped as an intruder or refused.
        false = genuine - (r.n_pairs_processed + r.n_intruder_skipped)
        expected = rate * genuine
        spread = 4.0 * math.sqrt(2.0 * expected * pairs_per_external)
        # The filter refuses whole externals: room for one of up to three
        # times the mean pairs, which a share of under one external can hit.
        margin = spread + 3.0 * pairs_per_external
        assert 0 <= false <= 2.0 * expected + margin, (rate, false, expected)
        # Cores of 100 and more are above the filter's minimum size at these rates.
        if size >= 100 and expected >= 20 * pairs_per_external:
            assert false >= 0.5 * expected - spread, (rate, false, expected)
        if rate <= 1e-9:
            assert false == 0, rate
        refused.append((false, margin))
    # Fewer at lower rates, within the margin of the lower rate.
    for (higher, _), (lower, margin) in zip(refused, refused[1:]):
        assert lower <= higher + margin, refused


# Molecules without degenerate orbitals: their spaces, and with them the
# outcome of the statistical test, repeat from run to run.
@pytest.mark.parametrize("space,seeds,width", [
    (("leading", "h2o_sto3g", 17), 1, 1 << 16), (("leading", "h2o_631g", 300), 40, 1 << 16),
    (("leading", "h2o_631g", 1000), 40, 1 << 16),
    pytest.param(("expansion", "h2o_631g", 10000), 40, 200000, marks=pytest.mark.slow)])
def test_default_sampling_is_unbiased(space, seeds, width):
    """compute_pt2 with its default sampling (and eps_hc_filter 0): the mean over
    seeds lies within three standard errors of the mean plus the core filter's
    designed share (bloom_fp_rate) of the exact PT2. The sketch seed moves with
    the sampling seed: the error of one set of sketch hash functions is common
    to all runs that share it."""
    a = selected_space(*space)
    exact = fe.compute_pt2_exact_for_experiment(*a, pt2_config(eps_hc_filter=0.0)).delta_pt2
    base = fe.PT2Config()
    values = np.array([
        fe.compute_pt2(*a, pt2_config(eps_hc_filter=0.0, sketch_width=width,
                                      sketch_seed=base.sketch_seed + s,
                                      stochastic_seed=base.stochastic_seed + 7 * s)).delta_pt2
        for s in range(seeds)])
    se = values.std(ddof=1) / math.sqrt(seeds) if seeds > 1 else 0.0
    assert abs(values.mean() - exact) <= 3 * se + base.bloom_fp_rate * abs(exact)


def test_reported_standard_error_holds():
    """The standard error from the 16 independent batches holds over 40 seed
    pairs: its root mean square matches the spread of the estimates within a
    factor 1.5, and most estimates lie within two of their reported standard
    errors of the deterministic PT2 (the same options with every pair summed
    exactly), which their mean also matches. (With 15 degrees of freedom 94%
    lie within two; 85% leaves room for the scatter of 40 runs.)"""
    a = selected_space("leading", "h2o_631g", 1000)
    opts = dict(eps_hc_filter=1e-7, eps_deterministic=1e-4, norm_target=0.5,
                stochastic_fraction=0.2)
    exact = fe.compute_pt2(*a, pt2_config(**{**opts, "eps_deterministic": 1e-7})).delta_pt2
    rs = [fe.compute_pt2(*a, pt2_config(**opts, sketch_seed=s, stochastic_seed=11 + 7 * s))
          for s in range(40)]
    values = np.array([r.delta_pt2 for r in rs])
    reported = np.array([r.sampling_error_estimate for r in rs])
    assert np.all(reported > 0)
    ratio = math.sqrt(np.mean(reported ** 2)) / values.std(ddof=1)
    assert 1 / 1.5 < ratio < 1.5, ratio
    assert np.mean(np.abs(values - exact) <= 2 * reported) >= 0.85
    assert abs(values.mean() - exact) <= 3 * values.std(ddof=1) / math.sqrt(len(values))


def test_seeds_repeat_at_every_thread_count():
    """The batches are a function of the seed and of the determinants and
    their coefficients: the same estimate at 1, 2 and 3 threads and for the
    determinants in another order; another seed draws other batches."""
    alpha, beta, c, e, *ints = selected_space("leading", "h2o_631g", 1000)
    cfg = pt2_config(eps_hc_filter=0.0, norm_target=0.5)
    with engine_threads(1):
        first = fe.compute_pt2(alpha, beta, c, e, *ints, cfg)
    assert first.sampling_error_estimate > 0
    runs = []
    for threads in (2, 3):
        with engine_threads(threads):
            runs.append(fe.compute_pt2(alpha, beta, c, e, *ints, cfg))
    order = np.random.default_rng(5).permutation(len(c))
    with engine_threads(2):
        runs.append(fe.compute_pt2(alpha[order], beta[order], c[order], e, *ints, cfg))
    for r in runs:
        assert r.delta_pt2 == pytest.approx(first.delta_pt2, rel=1e-12, abs=1e-15)
        assert r.sampling_error_estimate == pytest.approx(first.sampling_error_estimate, rel=1e-9)
        assert r.n_pairs_processed == first.n_pairs_processed
    other = fe.compute_pt2(alpha, beta, c, e, *ints, pt2_config(eps_hc_filter=0.0, norm_target=0.5,
                                                               stochastic_seed=1))
    assert other.delta_pt2 != first.delta_pt2


def test_semistochastic_mean_within_three_standard_errors():
    a = args("h2o_sto3g", 60)
    exact = fe.compute_pt2_exact_for_experiment(*a, pt2_config(eps_hc_filter=0.0)).delta_pt2
    values = []
    for s in range(10):
        cfg = pt2_config(sketch_width=1 << 16, bloom_fp_rate=1e-9, eps_hc_filter=0.0,
                         norm_target=0.0, deterministic_fraction=0.0, n_deterministic=10,
                         stochastic_fraction=0.0, n_stochastic_samples=40,
                         stochastic_seed=1000 + 17 * s)
        r = fe.compute_pt2(*a, cfg)
        assert r.n_pairs_processed > 0
        values.append(r.delta_pt2)
    values = np.array(values)
    se = values.std(ddof=1) / math.sqrt(len(values))
    assert abs(values.mean() - exact) < 3 * se + 1e-12


def test_pt2_brings_growing_spaces_nearer_fci():
    mol = molecule("h2o_sto3g")
    for size in (5, 20, 60):
        a = args("h2o_sto3g", size)
        r = fe.compute_pt2_exact_for_experiment(*a, pt2_config(eps_hc_filter=0.0))
        e_fci = mol.fci_energy - mol.e_core
        assert abs(r.energy_pt2 - e_fci) < abs(a[3] - e_fci)


def test_degenerate_denominator_is_an_intruder_at_threshold_zero():
    # Two orbitals, one electron of each spin on orbital 0; dyadic integrals
    # make every diagonal exact: both singles have H_aa = 1 = E_var.
    h1 = np.array([[0.0, 0.5], [0.5, 1.0]])
    eri = np.zeros((2, 2, 2, 2))
    for p, q, r, t in [(0, 1, 0, 1), (1, 0, 1, 0), (0, 1, 1, 0), (1, 0, 0, 1)]:
        eri[p, q, r, t] = 0.25
    one = np.array([1], dtype=np.uint64)
    a = (one, one, np.array([1.0]), 1.0, h1, eri.reshape(-1), 2)
    for f in (fe.compute_pt2, fe.compute_pt2_exact_for_experiment,
              fe.compute_pt2_shci_for_experiment):
        r = f(*a, pt2_config(intruder_threshold=0.0, eps_hc_filter=0.0))
        assert r.n_intruder_skipped == 2 and r.n_pairs_processed == 1, f.__name__
        assert r.delta_pt2 == pytest.approx(-0.25 ** 2, abs=1e-15), f.__name__
    cfg = fe.PT3Config()
    cfg.verbose, cfg.intruder_threshold = 0, 0.0
    r = fe.compute_enpt3(*a, cfg)
    assert r.n_intruder_skipped == 2 and r.n_external == 1 and math.isfinite(r.delta_pt3)


def test_empty_wave_function_gives_zero_result():
    mol = molecule("lih_sto3g")
    empty = np.zeros(0, dtype=np.uint64)
    a = (empty, empty, np.zeros(0), -7.5, mol.h1, mol.eri, mol.n_orb)
    for f in (fe.compute_pt2, fe.compute_pt2_exact_for_experiment,
              fe.compute_pt2_shci_for_experiment):
        r = f(*a)
        assert r.energy_pt2 == -7.5 and r.delta_pt2 == 0 and r.n_pairs_processed == 0
    assert fe.compute_enpt3(*a).n_external == 0


def test_unwritable_sketch_path_warns_once_and_returns(tmp_path, capfd):
    a = args("lih_sto3g", 12)
    good = fe.compute_pt2(*a, pt2_config(sketch_save_path=str(tmp_path / "s")))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s_1.bin", "s_var1.bin"]
    data = (tmp_path / "s_1.bin").read_bytes()
    assert data[:4] == b"VNSK" and len(data) == 36 + 32 * 5 + 8 * 5 * 262144
    capfd.readouterr()
    bad = fe.compute_pt2(*a, pt2_config(sketch_save_path=str(tmp_path / "missing" / "s")))
    err = capfd.readouterr().err
    assert err.count("  [Warning] Failed to save sketch: CountSketch::save_to_file: cannot open ") == 1
    assert bad.delta_pt2 == good.delta_pt2 and bad.n_pairs_processed == good.n_pairs_processed


def test_bloom_filter_class():
    b = fe.BloomFilter()
    assert b.memory_bytes() == 0
    b.init(1000)
    assert b.memory_bytes() == 1800
    b.init(n_items=1, false_positive_rate=0.001)
    assert b.memory_bytes() == 104  # 8 k^2 = 800 bits at k = 10 probes


def bad_inputs():
    mol = molecule("lih_sto3g")
    alpha, beta, _ = full_space("lih_sto3g")
    good = dict(alpha=alpha[:3], beta=beta[:3], coefficients=np.ones(3), energy_var=-8.0,
                h1=mol.h1, eri=mol.eri, n_orb=mol.n_orb)
    high = alpha[:3].copy()
    high[1] |= np.uint64(1) << np.uint64(mol.n_orb)
    mixed = alpha[:3].copy()
    mixed[2] |= np.uint64(1) << np.uint64(mol.n_orb - 1)  # one alpha electron more
    return good, [
        ("beta", beta[:2], ValueError, "beta"),
        ("coefficients", np.ones(4), ValueError, "coefficients"),
        ("alpha", alpha[:3].reshape(3, 1), ValueError, "alpha"),
        ("h1", mol.h1[:-1], ValueError, "h1"),
        ("eri", mol.eri[:-1], ValueError, "eri"),
        ("n_orb", 0, ValueError, "n_orb"),
        ("n_orb", 65, ValueError, "n_orb"),
        ("n_orb", mol.n_orb - 1, ValueError, "n_orb"),
        ("alpha", high, ValueError, "n_orb"),
        ("alpha", mixed, ValueError, "electrons"),
        ("energy_var", float("nan"), ValueError, "energy_var"),
        ("alpha", alpha[:3].astype(np.int64), TypeError, None),
    ]


@pytest.mark.parametrize("func", ["compute_pt2", "compute_pt2_exact_for_experiment",
                                  "compute_pt2_shci_for_experiment", "compute_enpt3"])
def test_bad_input_is_refused(func):
    good, cases = bad_inputs()
    f = getattr(fe, func)
    for key, value, exc, text in cases:
        kw = dict(good, **{key: value})
        with pytest.raises(exc, match=text):
            f(**kw)
    if func != "compute_enpt3":
        for field, value in [("sketch_depth", 0), ("sketch_width", (1 << 40) + 1),
                             ("bloom_fp_rate", 1.0), ("hll_precision", 19),
                             ("intruder_threshold", float("nan")), ("intruder_threshold", -1e-9)]:
            with pytest.raises(ValueError, match=field):
                f(**good, config=pt2_config(**{field: value}))
    else:
        for value in (float("nan"), -1e-9):
            cfg = fe.PT3Config()
            cfg.intruder_threshold = value
            with pytest.raises(ValueError, match="intruder_threshold"):
                f(**good, config=cfg)
    with pytest.raises(TypeError):
        f(**good, config=None)


def loud(record):
    record.verbose = 1
    return record


# Every correction over a user's wave function, with a record that would print
# its banner: a refusal must come first.
CORRECTIONS = {
    "compute_pt2": lambda: pt2_config(verbose=1),
    "compute_pt2_exact_for_experiment": lambda: pt2_config(verbose=1),
    "compute_pt2_shci_for_experiment": lambda: pt2_config(verbose=1),
    "compute_enpt3": lambda: loud(fe.PT3Config()),
    "compute_dressed_ci": lambda: loud(fe.DressedCIConfig()),
}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("func", CORRECTIONS)
def test_a_determinant_listed_twice_is_refused(func, threads, capfd):
    # LiH: the 20 leading determinants, Hartree-Fock first.
    mol = molecule("lih_sto3g")
    a, b, c, e = pt2_spaces.leading_space(mol, 20)
    repeats = [
        (np.r_[np.arange(20), 0], "entries 0 and 20"),            # Hartree-Fock again, last
        (np.r_[0, 1, 2, 7, np.arange(3, 20)], "entries 3 and 8"),  # an inner one, moved up
    ]
    capfd.readouterr()
    with engine_threads(threads):
        for order, pair in repeats:
            with pytest.raises(ValueError, match=r"^the determinants \(alpha, beta\) lists a "
                                                 r"determinant twice: " + pair + "$"):
                getattr(fe, func)(a[order], b[order], c[order], e, mol.h1, mol.eri, mol.n_orb,
                                  CORRECTIONS[func]())
            assert capfd.readouterr().out == ""


@pytest.mark.parametrize("n_items,rate", [(0, 0.001), (10, 0.0), (10, 1.0), (10, float("nan"))])
def test_bloom_filter_refuses_unusable_sizes(n_items, rate):
    with pytest.raises(ValueError):
        fe.BloomFilter().init(n_items, rate)
