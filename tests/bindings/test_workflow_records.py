"""The workflow's Python records: options, iteration records, results, has_gpu."""
import gc
import math

import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule
from workflow_runs import BITS, array_form, det_class, params, result_class, run_molecule

PARAM_DEFAULTS = [
    ("max_iterations", 200000),
    ("energy_threshold", 1e-12),
    ("max_final_dets", -1),
    ("core_set_ratio", [2.0]),
    ("initial_pool_size", 100),
    ("core_set_schedule", []),
    ("first_cycle_keep_size", 10),
    ("pool_core_ratio", 10),
    ("pool_build_strategy", "hb"),
    ("threshold", 0.01),
    ("first_cycle_threshold", -1.0),
    ("threshold_decay", 0.9),
    ("max_rounds", 1),
    ("attentive_orbitals", []),
    ("strategy_factor", -1),
    ("e0", 0.0),
    ("pool_strict_target_size", False),
    ("max_pool_size", 0),
    ("overshoot_factor", 1.8),
    ("stagnation_limit", 0),
    ("noise_strength", 0.0),
    ("noise_decay", 1.0),
    ("random_seed", 0),
    ("num_groups", 10),
    ("num_groups_ratio", 0.0),
    ("local_zarn_keep_ratio", 0.0),
    ("keep_ratio", 0.1),
    ("verbosity", 1),
    ("davidson_init", "lowest_diag_noise"),
    ("save_period", 1000000),
    ("save_pool", False),
    ("save_initial", False),
    ("output_dir", ""),
]

INFO_FIELDS = ["iteration", "core_set_size_before", "target_pool_size", "actual_pool_size",
               "final_threshold", "pool_building_time", "zarn_m", "zarn_k", "raw_dets_count",
               "raw_energy", "energy_change", "converged", "core_set_size_after",
               "iteration_time", "cumulative_time", "stop_reason"]

RESULT_FIELDS = ["final_energy", "final_dets", "final_coeffs", "iteration_history",
                 "total_time", "total_iterations", "success", "error_message"]


def public_attributes(cls):
    return [name for name, value in vars(cls).items()
            if not name.startswith("_") and isinstance(value, property)]


def test_registration_order_and_names():
    names = list(vars(vc))
    start = names.index("IterativeWorkflowParams")
    expected = ["IterativeWorkflowParams", "IterationInfo", "IterativeWorkflowResult",
                "iterative_workflow_cpp", "iterative_workflow_cpp_np"]
    for bits in BITS[1:]:
        expected += [f"IterativeWorkflowResult{bits}", f"iterative_workflow_cpp_{bits}",
                     f"iterative_workflow_cpp_np_{bits}"]
    expected.append("has_gpu")
    assert names[start:start + len(expected)] == expected
    assert start > names.index("evaluate_S2_128")
    for absent in ("IterativeWorkflowResult64", "iterative_workflow_cpp_64",
                   "iterative_workflow_cpp_np_64"):
        assert not hasattr(vc, absent)


def test_docstrings():
    assert vc.iterative_workflow_cpp.__doc__.rstrip().endswith(
        "C++ implementation of iterative_workflow.")
    assert vc.iterative_workflow_cpp_np.__doc__.rstrip().endswith(
        "Numpy-optimized C++ iterative_workflow.")
    assert "iterative_workflow." not in vc.iterative_workflow_cpp_256.__doc__
    assert vc.has_gpu.__doc__.rstrip().endswith("Check if GPU support is available.")
    for cls in (vc.IterativeWorkflowParams, vc.IterationInfo, vc.IterativeWorkflowResult):
        assert cls.__doc__ is None


def test_has_gpu():
    assert vc.has_gpu() is False
    with pytest.raises(TypeError):
        vc.has_gpu(1)


def test_attribute_sets_in_registration_order():
    assert public_attributes(vc.IterativeWorkflowParams) == [n for n, _ in PARAM_DEFAULTS]
    assert public_attributes(vc.IterationInfo) == INFO_FIELDS
    for bits in BITS:
        assert public_attributes(result_class(bits)) == RESULT_FIELDS


def test_params_defaults():
    p = vc.IterativeWorkflowParams()
    for name, value in PARAM_DEFAULTS:
        got = getattr(p, name)
        assert got == value and type(got) is type(value), name
    with pytest.raises(TypeError):
        vc.IterativeWorkflowParams(1)
    with pytest.raises(TypeError):
        vc.IterativeWorkflowParams(max_iterations=3)


@pytest.mark.parametrize("name,value,stored", [
    ("pool_core_ratio", 3, 3),
    ("max_iterations", 2**31 - 1, 2**31 - 1),
    ("max_iterations", True, 1),
    ("max_iterations", np.int64(7), 7),
    ("energy_threshold", 1, 1.0),
    ("energy_threshold", np.float32(0.5), 0.5),
    ("random_seed", 2**64 - 1, 2**64 - 1),
    ("save_pool", None, False),
    ("save_pool", 2, True),
    ("save_pool", np.bool_(True), True),
    ("save_pool", 0.0, False),
    ("core_set_ratio", (1.5, 2.0), [1.5, 2.0]),
    ("core_set_ratio", (x for x in (3.0, 4)), [3.0, 4.0]),
    ("core_set_schedule", [100, 200], [100, 200]),
    ("attentive_orbitals", range(3), [0, 1, 2]),
    ("output_dir", b"runs/a", "runs/a"),
    ("davidson_init", "random", "random"),
])
def test_params_assignment_accepted(name, value, stored):
    p = vc.IterativeWorkflowParams()
    setattr(p, name, value)
    got = getattr(p, name)
    assert got == stored and type(got) is type(stored)


@pytest.mark.parametrize("name,value", [
    ("pool_core_ratio", 2.5),
    ("max_iterations", 2**31),
    ("max_iterations", -2**31 - 1),
    ("max_iterations", "3"),
    ("energy_threshold", "1e-3"),
    ("random_seed", -1),
    ("random_seed", 1.0),
    ("random_seed", 2**64),
    ("save_pool", "yes"),
    ("save_pool", [True]),
    ("core_set_ratio", "12"),
    ("core_set_ratio", 2.0),
    ("core_set_schedule", [100, 200.5]),
    ("attentive_orbitals", [0, "1"]),
    ("output_dir", 3),
])
def test_params_assignment_refused_keeps_old_value(name, value):
    p = vc.IterativeWorkflowParams()
    before = getattr(p, name)
    with pytest.raises(TypeError):
        setattr(p, name, value)
    assert getattr(p, name) == before


def test_params_lists_are_copies_and_unknown_names_refused():
    p = vc.IterativeWorkflowParams()
    p.core_set_ratio.append(7.0)
    assert p.core_set_ratio == [2.0]
    p.core_set_schedule = [5]
    read = p.core_set_schedule
    read[0] = 9
    assert p.core_set_schedule == [5]
    with pytest.raises(AttributeError):
        p.not_an_option = 1
    with pytest.raises(AttributeError):
        del p.max_iterations
    q = vc.IterativeWorkflowParams()
    assert q.core_set_schedule == [] and p is not q


def test_invalid_utf8_string_fails_on_read():
    p = vc.IterativeWorkflowParams()
    p.output_dir = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        p.output_dir


def test_iteration_info_defaults_and_read_only():
    info = vc.IterationInfo()
    for name in INFO_FIELDS:
        value = getattr(info, name)
        if name == "stop_reason":
            assert value == ""
        elif name == "converged":
            assert value is False
        else:
            assert value == 0
    for name in ("converged", "iteration", "stop_reason"):
        with pytest.raises(AttributeError):
            setattr(info, name, getattr(info, name))
    with pytest.raises(TypeError):
        vc.IterationInfo(1)
    assert not hasattr(info, "raw_electronic_energy")
    assert not hasattr(info, "next_target_pool_size")


@pytest.mark.parametrize("bits", BITS)
def test_result_defaults_and_read_only(bits):
    r = result_class(bits)()
    assert r.success is True
    assert r.final_energy == 0.0 and r.total_time == 0.0 and r.total_iterations == 0
    assert r.error_message == ""
    assert r.final_dets == [] and r.final_coeffs == [] and r.iteration_history == []
    for name in RESULT_FIELDS:
        with pytest.raises(AttributeError):
            setattr(r, name, getattr(r, name))
        with pytest.raises(AttributeError):
            delattr(r, name)
    with pytest.raises(TypeError):
        result_class(bits)(1)
    assert not hasattr(r, "__dict__")


def small_run(bits):
    """Three scheduled iterations of H2O/STO-3G with the workflow of one width."""
    mol = molecule("h2o_sto3g")
    return run_molecule(array_form(bits), mol, bits, params(core_set_schedule=[10, 20, 30]))


@pytest.mark.parametrize("bits", [64, 448])
def test_result_elements_refer_into_the_result_and_keep_it_alive(bits):
    r = small_run(bits)
    dets = r.final_dets
    assert all(type(d) is det_class(bits) for d in dets)
    assert all(type(c) is float for c in r.final_coeffs)
    assert r.final_dets is not dets and r.final_coeffs is not r.final_coeffs
    first = dets[0]
    assert r.final_dets[0] is first  # the same object while it lives
    history = r.iteration_history
    assert all(type(h) is vc.IterationInfo for h in history)
    last = history[-1]
    assert r.iteration_history[-1] is last
    expected_energy = r.final_energy
    expected_last = (last.iteration, last.raw_energy, last.stop_reason)
    first_value = (first.alpha, first.beta)

    # Assigning through an element changes the determinant held in the result.
    new_alpha = 0b1 if bits == 64 else [0b1] + [0] * (bits // 64 - 1)
    first.alpha = new_alpha
    assert r.final_dets[0].alpha == new_alpha
    first.alpha = first_value[0]

    del r, dets, history
    gc.collect()
    assert (first.alpha, first.beta) == first_value
    assert (last.iteration, last.raw_energy, last.stop_reason) == expected_last
    assert last.stop_reason == "schedule_exhausted"
    assert math.isfinite(expected_energy)


def test_elements_go_back_as_initial_determinants():
    r = small_run(448)
    mol = molecule("h2o_sto3g")
    again = run_molecule(vc.iterative_workflow_cpp_np_448, mol, 448, params(max_iterations=1),
                         initial_dets=r.final_dets, initial_coeffs=r.final_coeffs)
    assert again.success
    assert again.iteration_history[0].core_set_size_before == len(r.final_dets)
    assert again.final_energy >= mol.fci_energy - 1e-9
