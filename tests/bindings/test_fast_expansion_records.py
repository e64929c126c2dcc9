"""The fast_expansion submodule: option records, result classes, registration order."""
import gc
import sys

import numpy as np
import pytest

import velnor_core as vc

fe = vc.fast_expansion

# Every name of the submodule in registration order; later registrations fill the gaps.
REGISTRATION_ORDER = [
    "compute_diagonals", "ABIndex", "matvec_row_sliced", "DavidsonParams", "DavidsonResult",
    "davidson_solve_dense", "matvec_matfree", "davidson_solve_matfree", "ExpansionConfig",
    "ExpansionResult", "run_expansion", "run_expansion_phased", "ExpansionConfig128",
    "ExpansionResult128", "PT2Config128", "run_expansion_128", "run_expansion_phased_128",
    "BloomFilter", "PT2Config", "PT2Result", "compute_pt2", "compute_pt2_exact_for_experiment",
    "compute_pt2_shci_for_experiment", "PT3Config", "PT3Result", "compute_enpt3",
    "DressedCIConfig", "DressedCIResult", "compute_dressed_ci", "matvec_same_alpha_group",
    "matvec_same_beta_group", "matvec_mixed_pair",
]
CONFIG_CLASSES = ["DavidsonParams", "ExpansionConfig", "ExpansionConfig128", "PT2Config",
                  "PT2Config128", "PT3Config", "DressedCIConfig"]
RESULT_CLASSES = ["DavidsonResult", "ExpansionResult", "ExpansionResult128", "PT2Result",
                  "PT3Result", "DressedCIResult"]

DAVIDSON_DEFAULTS = [("max_subspace", 40), ("max_iter", 500), ("residual_tol", 1e-7),
                     ("energy_tol", 1e-7), ("n_states", 1), ("verbose", 1), ("block_size", 1)]

EXPANSION_DEFAULTS = [
    ("growth_factor", 5.0), ("max_n_dets", 100000000), ("max_expansion_rounds", 10000),
    ("strict_target_size", False), ("screening_mode", "hb"), ("threshold", 0.001),
    ("threshold_decay", 0.5), ("davidson_params", DAVIDSON_DEFAULTS),
    ("expansion_energy_tol", 1e-6), ("dets_conv_ratio", 1.001), ("use_connection_cache", True),
    ("symmetric_sigma", True), ("davidson_block_size", 1), ("backend", "cpu"),
    ("use_morton_sort", False), ("use_dual_order", False), ("use_sparse_update", False),
    ("sparse_truncation_ratio", 0.1), ("sparse_min_active", 1000), ("sparse_n_warm_iters", 5),
    ("sparse_capture_threshold", 0.0), ("sparse_adaptive_K", False),
    ("sparse_truncation_mode", 0), ("sparse_warm_ratio", 0.0),
    ("sparse_random_sample_ratio", 0.0), ("sparse_ucb_kappa", 0.0),
    ("sparse_olsen_correction", False), ("sparse_thick_restart_size", 1),
    ("sparse_momentum_beta", 0.0), ("sparse_K_schedule", []), ("sparse_final_full_matvec", False),
    ("perturbative_warmstart", False), ("no_warm_start", False), ("orbital_optimization", False),
    ("orbital_opt_max_iter", 20), ("orbital_opt_grad_tol", 1e-5), ("orbital_opt_energy_tol", 1e-8),
    ("pt2_final_round_only", False), ("dressed_energy", False), ("dressed_sc_max_iter", 1),
    ("dressed_sc_energy_tol", 1e-4),
    ("evaluate_only", False), ("pool_build_only", False), ("verbose", 1), ("log_file", ""),
    ("checkpoint_dir", ""), ("checkpoint_round_offset", 0), ("pt2_config", None),
    ("dressed_ci_config", None),
]

PT2_DEFAULTS = [
    ("sketch_width", 200000), ("sketch_depth", 5), ("sketch_seed", 42), ("bloom_fp_rate", 0.001),
    ("hll_precision", 14), ("intruder_threshold", 1e-6), ("n_deterministic", 0),
    ("deterministic_fraction", 0.2), ("norm_target", 0.99), ("stochastic_fraction", 0.02),
    ("n_stochastic_samples", 1000), ("stochastic_seed", 12345), ("eps_hc_filter", 1e-5),
    ("eps_deterministic", 1e-5), ("n_batches", 16), ("screening_error_target", 0.03), ("eps_pt_shci", 0.0), ("dressed_sketch_width", -1),
    ("dressed_build_norm_target", 1.0), ("dressed_query_norm_target", 1.0),
    ("dressed_davidson_energy_tol", 1e-4), ("psf_max_memory_gb", 32.0), ("verbose", 1),
    ("sketch_save_path", ""),
]

DEFAULTS = {
    "DavidsonParams": DAVIDSON_DEFAULTS,
    "ExpansionConfig": EXPANSION_DEFAULTS,
    "ExpansionConfig128": EXPANSION_DEFAULTS,
    "PT2Config": PT2_DEFAULTS,
    "PT2Config128": PT2_DEFAULTS,
    "PT3Config": [("intruder_threshold", 1e-6), ("verbose", 1)],
    "DressedCIConfig": [
        ("sketch_width", 10000), ("sketch_depth", 5), ("sketch_seed", 12345),
        ("intruder_threshold", 1e-6), ("verbose", 1), ("davidson_params", DAVIDSON_DEFAULTS),
        ("compute_exact_K", False), ("compute_pt2_dressed", True), ("memory_budget_mb", 0.0),
        ("auto_tune_w_min", 1000), ("auto_tune_w_max", 1000000), ("export_external_data", False),
    ],
}

# The option sets a record class builds.
CONFIG_METHODS = {"ExpansionConfig": ["fast_pt2"], "ExpansionConfig128": ["fast_pt2"]}

RESULT_ATTRIBUTES = {
    "DavidsonResult": ["eigenvalues", "eigenvectors", "n_iters", "converged", "residual_norm",
                       "ffm_wall_time"],
    "ExpansionResult": ["energy_var", "ffm_wall_time", "n_rounds", "energy_history",
                        "ndets_history", "pt2_history", "variance_ext_history",
                        "screening_error_history", "sampling_error_history",
                        "dressed_energy_history", "dressed_pt2_energy_history"],
    "PT2Result": ["energy_pt2", "delta_pt2", "l2_norm_sq", "variance_ext", "sum_pt1_sq",
                  "n_pairs_processed", "n_bloom_filtered", "n_intruder_skipped",
                  "n_integral_screened", "screening_error_estimate", "sampling_error_estimate",
                  "n_unique_external_est", "avg_overlap_k", "sketch_memory_mb",
                  "bloom_memory_mb", "time_seconds"],
    "PT3Result": ["delta_pt2", "delta_pt2_formal", "delta_pt3", "e_first_order", "cross_term",
                  "diag_correction", "sum_f_sq", "n_external", "n_connected_pairs",
                  "n_intruder_skipped", "time_pass1", "time_pass2"],
    "DressedCIResult": ["cKc_sketch", "delta_pt2", "variance_ext", "n_external",
                        "n_intruder_skipped", "sketch_memory_mb", "cKc_exact", "K_sketch_rel_error",
                        "K_exact_matrix", "K_sketch_matrix", "energy_dressed", "energy_var",
                        "energy_improvement", "coefficients_dressed", "davidson_iters",
                        "davidson_converged", "cKc_dressed", "energy_var_dressed",
                        "delta_pt2_dressed", "external_H_aa", "coupling_ext_idx",
                        "coupling_core_idx", "coupling_H_ia", "time_sketches", "time_exact_K",
                        "time_davidson", "time_pt2_dressed", "time_total",
                        "n_external_below_energy"],
}
RESULT_ATTRIBUTES["ExpansionResult128"] = RESULT_ATTRIBUTES["ExpansionResult"]
EXPANSION_METHODS = ["get_alpha_beta", "get_coefficients", "get_U_total", "get_h1_optimized",
                     "get_eri_optimized"]


def attributes(cls):
    return [name for name, value in vars(cls).items()
            if not name.startswith("_") and isinstance(value, property)]


def methods(cls):
    return [name for name, value in vars(cls).items()
            if not name.startswith("_") and not isinstance(value, property)]


def test_submodule_entry():
    assert fe.__doc__ == "Fast Expansion: matrix-free Selected CI"
    assert fe.__name__ == "velnor_core.fast_expansion"
    assert sys.modules["velnor_core.fast_expansion"] is fe
    assert fe.__file__ == vc.__file__
    names = [n for n in vars(fe) if not n.startswith("_")]
    assert set(CONFIG_CLASSES + RESULT_CLASSES) <= set(names)
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    for name in CONFIG_CLASSES + RESULT_CLASSES:
        assert getattr(fe, name).__module__ == "velnor_core.fast_expansion"


@pytest.mark.parametrize("name", CONFIG_CLASSES)
def test_defaults_and_attribute_order(name):
    obj = getattr(fe, name)()
    table = DEFAULTS[name]
    assert attributes(type(obj)) == [field for field, _ in table]
    for field, expected in table:
        value = getattr(obj, field)
        if field == "davidson_params":
            assert isinstance(value, fe.DavidsonParams)
            assert [(f, getattr(value, f)) for f, _ in DAVIDSON_DEFAULTS] == DAVIDSON_DEFAULTS
            continue
        assert value == expected and type(value) is type(expected), field
    assert methods(type(obj)) == CONFIG_METHODS.get(name, [])
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.no_such_option = 1


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_are_read_only_and_not_constructible(name):
    cls = getattr(fe, name)
    with pytest.raises(TypeError):
        cls()
    assert attributes(cls) == RESULT_ATTRIBUTES[name]
    assert all(vars(cls)[a].fset is None for a in attributes(cls))
    expected_methods = EXPANSION_METHODS if name.startswith("ExpansionResult") else []
    assert methods(cls) == expected_methods


# (class, field, value, stored) rows; stored TypeError means refused with the old value kept.
CONVERSIONS = [
    ("DavidsonParams", "max_iter", 2.5, TypeError),
    ("DavidsonParams", "n_states", 2**31, TypeError),
    ("DavidsonParams", "n_states", 2**31 - 1, 2**31 - 1),
    ("DavidsonParams", "residual_tol", 1, 1.0),
    ("DavidsonParams", "residual_tol", "1e-3", TypeError),
    ("DavidsonParams", "max_iter", np.int32(7), 7),
    ("ExpansionConfig", "max_n_dets", -1, TypeError),
    ("ExpansionConfig", "max_n_dets", 2**64 - 1, 2**64 - 1),
    ("ExpansionConfig", "verbose", 2**31, TypeError),
    ("ExpansionConfig", "threshold", 1, 1.0),
    ("ExpansionConfig", "threshold", np.float32(0.5), 0.5),
    ("ExpansionConfig", "use_morton_sort", np.True_, True),
    ("ExpansionConfig", "use_connection_cache", None, False),
    ("ExpansionConfig", "use_morton_sort", 2.0, True),
    ("ExpansionConfig", "use_morton_sort", "yes", TypeError),
    ("ExpansionConfig", "sparse_K_schedule", (3, 4), [3, 4]),
    ("ExpansionConfig", "sparse_K_schedule", [5, -1], TypeError),
    ("ExpansionConfig", "sparse_K_schedule", "12", TypeError),
    ("ExpansionConfig", "screening_mode", b"mi", "mi"),
    ("ExpansionConfig", "log_file", 3, TypeError),
    ("ExpansionConfig128", "sparse_thick_restart_size", 2.0, TypeError),
    ("PT2Config", "sketch_width", -1, TypeError),
    ("PT2Config", "dressed_sketch_width", -5, -5),
    ("PT2Config", "verbose", 2**31, TypeError),
    ("PT2Config", "norm_target", 1, 1.0),
    ("PT2Config", "sketch_save_path", bytearray(b"p"), "p"),
    ("PT2Config128", "hll_precision", 2.0, TypeError),
    ("PT3Config", "verbose", 1.5, TypeError),
    ("DressedCIConfig", "compute_pt2_dressed", 0, False),
    ("DressedCIConfig", "compute_pt2_dressed", "no", TypeError),
    ("DressedCIConfig", "auto_tune_w_max", -2, TypeError),
    ("DressedCIConfig", "davidson_params", None, TypeError),
    ("ExpansionConfig", "davidson_params", None, TypeError),
]


@pytest.mark.parametrize("name, field, value, stored", CONVERSIONS)
def test_attribute_conversions(name, field, value, stored):
    obj = getattr(fe, name)()
    before = getattr(obj, field)
    if stored is TypeError:
        with pytest.raises(TypeError):
            setattr(obj, field, value)
        after = getattr(obj, field)
        if field == "davidson_params":
            assert after.max_iter == before.max_iter
        else:
            assert after == before
    else:
        setattr(obj, field, value)
        assert getattr(obj, field) == stored and type(getattr(obj, field)) is type(stored)


def test_schedule_and_strings_are_copies():
    config = fe.ExpansionConfig()
    config.sparse_K_schedule = [10, 20]
    config.sparse_K_schedule.append(30)
    assert config.sparse_K_schedule == [10, 20]
    config.log_file = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        config.log_file
    config.log_file = "résumé.log"
    assert config.log_file == "résumé.log"


@pytest.mark.parametrize("owner", ["ExpansionConfig", "ExpansionConfig128", "DressedCIConfig"])
def test_davidson_params_view_changes_and_outlives_its_owner(owner):
    config = getattr(fe, owner)()
    view = config.davidson_params
    view.max_iter = 7
    assert config.davidson_params.max_iter == 7
    assigned = fe.DavidsonParams()
    assigned.max_iter = 9
    config.davidson_params = assigned
    assigned.max_iter = 11
    assert config.davidson_params.max_iter == 9
    assert view.max_iter == 9  # the view reads the owner's member
    view = config.davidson_params
    del config
    gc.collect()
    view.n_states = 3
    assert (view.max_iter, view.n_states) == (9, 3)


@pytest.mark.parametrize("config_name, pt2_name, other_name", [
    ("ExpansionConfig", "PT2Config", "PT2Config128"),
    ("ExpansionConfig128", "PT2Config128", "PT2Config"),
])
def test_pt2_config_is_held_by_value(config_name, pt2_name, other_name):
    config = getattr(fe, config_name)()
    config.pt2_config = None  # empty stays empty
    assert config.pt2_config is None
    options = getattr(fe, pt2_name)()
    options.sketch_depth = 3
    options.sketch_save_path = "prefix"
    config.pt2_config = options
    options.sketch_depth = 4  # the assigned object is not the stored one
    read = config.pt2_config
    assert type(read) is getattr(fe, pt2_name)
    assert (read.sketch_depth, read.sketch_save_path) == (3, "prefix")
    read.sketch_depth = 6  # nor is the object read
    assert config.pt2_config.sketch_depth == 3
    config.pt2_config = None
    gc.collect()
    assert config.pt2_config is None
    assert (read.sketch_depth, read.sketch_save_path) == (6, "prefix")  # still valid
    config.pt2_config = read
    for wrong, got in ((getattr(fe, other_name)(), other_name), (fe.DressedCIConfig(),
                                                                  "DressedCIConfig"), (5, "int")):
        with pytest.raises(TypeError) as info:
            config.pt2_config = wrong
        assert str(info.value) == f"{config_name}.pt2_config must be a {pt2_name} or None, got {got}"
        assert config.pt2_config.sketch_depth == 6


@pytest.mark.parametrize("config_name", ["ExpansionConfig", "ExpansionConfig128"])
def test_dressed_ci_config_is_held_by_value(config_name):
    config = getattr(fe, config_name)()
    dressed = fe.DressedCIConfig()
    dressed.sketch_width = 77
    dressed.davidson_params.max_iter = 3
    config.dressed_ci_config = dressed
    dressed.sketch_width = 78
    read = config.dressed_ci_config
    assert (read.sketch_width, read.davidson_params.max_iter) == (77, 3)
    read.davidson_params.max_iter = 4
    assert config.dressed_ci_config.davidson_params.max_iter == 3
    with pytest.raises(TypeError, match=f"^{config_name}.dressed_ci_config must be a "
                                        "DressedCIConfig or None, got PT2Config$"):
        config.dressed_ci_config = fe.PT2Config()
    assert config.dressed_ci_config.sketch_width == 77
    config.dressed_ci_config = None
    assert config.dressed_ci_config is None
    assert read.sketch_width == 77
