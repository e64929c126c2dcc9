"""The workflow's entry points: list and array forms of every width, argument
checks, the interpreter lock, and the progress lines against the history."""
import re
import threading
import time
import numpy as np
import pytest

import velnor_core as vc
from molecules import embedded_integrals, molecule
from workflow_runs import (BITS, array_form, det, det_class, full_space_params, list_form, params,
                           reference, run_molecule)

def as_set(dets):
    return {(str(d.alpha), str(d.beta)) for d in dets}


# --- both forms, every width --------------------------------------------------------------

@pytest.mark.parametrize("bits", BITS)
def test_list_and_array_forms_reach_fci_alike(bits):
    mol = molecule("lih_sto3g")
    p = full_space_params(mol.n_orb, mol.n_alpha, mol.n_beta)
    from_lists = run_molecule(list_form(bits), mol, bits, p, h1=mol.h1.tolist(), eri=mol.eri.tolist())
    from_arrays = run_molecule(array_form(bits), mol, bits, p)
    for r in (from_lists, from_arrays):
        assert r.success and r.error_message == ""
        assert r.final_energy == pytest.approx(mol.fci_energy, abs=1e-8)
        assert all(type(d) is det_class(bits) for d in r.final_dets)
    assert as_set(from_lists.final_dets) == as_set(from_arrays.final_dets)
    first_l, first_a = from_lists.iteration_history[0], from_arrays.iteration_history[0]
    for name in ("target_pool_size", "actual_pool_size", "final_threshold", "zarn_m", "zarn_k"):
        assert getattr(first_l, name) == getattr(first_a, name), name


def test_128_form_beyond_64_orbitals():
    """LiH's six orbitals at 59..64 among 65: determinants straddle the word
    boundary; the decoupled orbitals leave LiH's exact energy."""
    mol = molecule("lih_sto3g")
    n_orb, first = 65, 59
    h1, eri = embedded_integrals(mol, n_orb, first)
    ref = reference(128, mol.n_alpha, mol.n_beta, first)
    p = full_space_params(mol.n_orb, mol.n_alpha, mol.n_beta)
    r = vc.iterative_workflow_cpp_np_128(h1, eri, mol.n_alpha, mol.n_beta, n_orb, "lih65", [ref],
                                         [1.0], mol.e_core, p)
    assert r.success
    assert r.final_energy == pytest.approx(mol.fci_energy, abs=1e-8)
    assert any(d.alpha[1] or d.beta[1] for d in r.final_dets)
    below = (1 << first) - 1
    assert all(not (d.alpha[0] & below or d.beta[0] & below) for d in r.final_dets)
    with pytest.raises(ValueError, match="n_orb must be within 1..64"):
        vc.iterative_workflow_cpp_np(h1, eri, mol.n_alpha, mol.n_beta, n_orb, "lih65",
                                     [vc.Determinant(3, 3)], [1.0], mol.e_core, p)


@pytest.fixture(scope="module")
def hubbard_ring():
    """Six-site Hubbard ring (t = 1, U = 4) at half filling: integer integrals."""
    n = 6
    h1 = np.zeros((n, n), dtype=np.int64)
    for i in range(n):
        h1[i, (i + 1) % n] = h1[(i + 1) % n, i] = -1
    eri = np.zeros((n,) * 4, dtype=np.int64)
    for i in range(n):
        eri[i, i, i, i] = 4
    from pyscf import fci

    solver = fci.direct_spin1.FCI()
    solver.conv_tol = 1e-12
    e_fci = solver.kernel(h1.astype(float), eri.astype(float), n, (3, 3))[0]
    return h1, eri, float(e_fci)


def test_array_layouts_hand_over_the_same_integrals(hubbard_ring):
    h1, eri, e_fci = hubbard_ring
    n = h1.shape[0]
    p = full_space_params(n, 3, 3)
    ref = [det(64, [0, 2, 4], [1, 3, 5])]

    def energy(form, h1_in, eri_in):
        r = form(h1_in, eri_in, 3, 3, n, "hubbard", ref, [1.0], 0.0, p)
        assert r.success
        return r.final_energy, r.iteration_history[0].actual_pool_size

    h1f = h1.astype(np.float64)
    layouts = [
        (vc.iterative_workflow_cpp, h1.tolist(), eri.reshape(-1).tolist()),  # ints through lists
        (vc.iterative_workflow_cpp_np, h1f, eri.reshape(-1).astype(np.float64)),
        (vc.iterative_workflow_cpp_np, h1.tolist(), eri),  # nested int list, 4-index int array
        (vc.iterative_workflow_cpp_np, np.asfortranarray(h1f), np.asfortranarray(eri)),
        (vc.iterative_workflow_cpp_np, h1f.T, eri.astype(np.float32)),
        (vc.iterative_workflow_cpp_np, np.repeat(h1f, 2, axis=1)[:, ::2], eri.astype(np.uint8)),
    ]
    results = [energy(form, a, b) for form, a, b in layouts]
    for e, pool in results:
        assert e == pytest.approx(e_fci, abs=1e-8)
        assert pool == results[0][1]


# --- argument checks ----------------------------------------------------------------------

def bad_calls():
    mol = molecule("lih_sto3g")
    h1, eri, n = mol.h1, mol.eri, mol.n_orb
    ref = vc.Determinant(3, 3)
    ok = dict(h1=h1, eri=eri, n_alpha=2, n_beta=2, n_orb=n, system_name="lih",
              initial_dets=[ref], initial_coeffs=[1.0], nuclear_repulsion=0.0)

    def with_(**changes):
        return dict(ok, **changes)

    return [
        ("h1 not square", with_(h1=h1[:, :5]), ValueError, "h1 must be a square"),
        ("n_orb disagrees with h1", with_(n_orb=5), ValueError, "does not match h1"),
        ("n_orb zero", with_(n_orb=0), ValueError, "n_orb must be within 1..64"),
        ("n_orb beyond the width", with_(n_orb=65), ValueError, "n_orb must be within 1..64"),
        ("eri too short", with_(eri=eri[:-1]), ValueError, "eri must hold n_orb\\^4 = 1296"),
        ("n_alpha beyond n_orb", with_(n_alpha=7), ValueError, "n_alpha must be within 0..n_orb"),
        ("negative n_beta", with_(n_beta=-1), ValueError, "n_beta must be within 0..n_orb"),
        ("coefficients missing", with_(initial_coeffs=[]), ValueError,
         "initial_dets and initial_coeffs must have the same length"),
        ("orbital beyond n_orb", with_(initial_dets=[vc.Determinant(3 | 1 << 6, 3)],
                                       n_alpha=3), ValueError, "at or beyond n_orb = 6"),
        ("electron count", with_(initial_dets=[ref, vc.Determinant(7, 3)],
                                 initial_coeffs=[1.0, 0.1]), ValueError,
         r"initial_dets\[1\] holds 3 alpha and 2 beta electrons"),
        ("no determinant", with_(initial_dets=[], initial_coeffs=[]), ValueError,
         "initial_dets must hold at least one determinant"),
        ("other width", with_(initial_dets=[vc.Determinant128([3, 0], [3, 0])]), TypeError,
         "incompatible function arguments"),
        ("int beyond 32 bits", with_(n_alpha=2**31), TypeError, "incompatible function arguments"),
        ("params None", with_(params=None), TypeError, "incompatible function arguments"),
    ]


@pytest.mark.parametrize("form", [vc.iterative_workflow_cpp, vc.iterative_workflow_cpp_np])
@pytest.mark.parametrize("case", bad_calls(), ids=lambda c: c[0])
def test_bad_arguments_raise_before_the_run(capfd, form, case):
    _, args, error, message = case
    args = dict(args)
    p = args.pop("params", params(verbosity=1))
    if form is vc.iterative_workflow_cpp:
        args = dict(args, h1=np.asarray(args["h1"]).tolist(), eri=np.asarray(args["eri"]).tolist())
    with pytest.raises(error, match=message):
        form(**args, params=p)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("orbitals,message", [
    ([0, 6], r"attentive_orbitals\[1\] = 6 is outside 0..5"),
    ([-1], r"attentive_orbitals\[0\] = -1 is outside 0..5"),
    ([2, 3, 2], "attentive_orbitals lists 2 twice"),
])
def test_attentive_orbitals_checked(orbitals, message):
    mol = molecule("lih_sto3g")
    for form in (vc.iterative_workflow_cpp, vc.iterative_workflow_cpp_np):
        with pytest.raises(ValueError, match=message):
            run_molecule(form, mol, 64, params(attentive_orbitals=orbitals))


@pytest.mark.parametrize("h1,message", [
    (np.zeros(36), "h1 must be 2D array"),
    (np.zeros((6, 6, 1)), "h1 must be 2D array"),
    (np.zeros((6, 6), dtype=complex), "h1 must hold real numbers .* complex128"),
    (np.full((6, 6), "x"), "h1 must hold real numbers"),
    ([[0.0] * 6] * 5 + [[0.0] * 5], "h1 must be an array of real numbers"),
    (None, "h1 must hold real numbers .* object"),
])
def test_array_form_refuses_shapes_and_dtypes(capfd, h1, message):
    mol = molecule("lih_sto3g")
    with pytest.raises(ValueError, match=message):
        run_molecule(vc.iterative_workflow_cpp_np, mol, 64, params(verbosity=1), h1=h1)
    with pytest.raises(ValueError, match="eri must hold real numbers"):
        run_molecule(vc.iterative_workflow_cpp_np_256, mol, 256, params(),
            eri=mol.eri.astype(np.complex64))
    assert capfd.readouterr().out == ""


def test_list_form_refuses_ragged_h1():
    mol = molecule("lih_sto3g")
    h1 = mol.h1.tolist()
    h1[3] = h1[3][:-1]
    with pytest.raises(ValueError, match="row 3 has 5 values"):
        run_molecule(vc.iterative_workflow_cpp, mol, 64, params(), h1=h1, eri=mol.eri.tolist())


# --- results, parameters and the interpreter lock -----------------------------------------

@pytest.mark.parametrize("bits", [64, 320])
@pytest.mark.parametrize("max_iterations", [0, -1])
def test_refused_parameters_come_back_in_the_result(capfd, bits, max_iterations):
    mol = molecule("lih_sto3g")
    for form in (list_form(bits), array_form(bits)):
        r = run_molecule(form, mol, bits, params(verbosity=1, max_iterations=max_iterations))
        assert r.success is False
        assert r.error_message == "max_iterations=-1 requires max_final_dets or core_set_schedule"
        assert r.final_energy == 0.0 and r.total_time == 0.0 and r.total_iterations == 0
        assert r.final_dets == [] and r.final_coeffs == [] and r.iteration_history == []
    assert capfd.readouterr().out == ""


def test_params_unchanged_and_a_new_result_per_call():
    mol = molecule("h2o_sto3g")
    p = params(core_set_schedule=[5, 10], attentive_orbitals=[0, 1, 2, 3, 4, 5, 6],
               noise_strength=0.1, noise_decay=0.5, threshold_decay=0.1)
    snapshot = {name: getattr(p, name) for name in dir(p) if not name.startswith("_")}
    a = run_molecule(vc.iterative_workflow_cpp, mol, 64, p, h1=mol.h1.tolist(), eri=mol.eri.tolist())
    b = run_molecule(vc.iterative_workflow_cpp_np, mol, 64, p)
    c = run_molecule(vc.iterative_workflow_cpp_np, mol, 64, p)
    assert a is not b and b is not c
    assert {name: getattr(p, name) for name in snapshot} == snapshot
    assert [h.core_set_size_after for h in c.iteration_history] == [5, 10]


def busy_counter():
    """A thread that counts while it gets the interpreter; returns (stop, samples)."""
    samples = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            samples.append(time.perf_counter())

    thread = threading.Thread(target=count)
    thread.start()
    return stop, samples, thread


def test_list_form_releases_the_lock_and_the_array_form_holds_it():
    """A counting thread is starved for the whole of an array-form run and keeps
    counting during a list-form run."""
    mol = molecule("n2_stretched_sto3g")
    p = params(core_set_schedule=[10, 40, 160, 640, 1280], keep_ratio=1.0, threshold_decay=0.1)
    longest_gap, engine_time = {}, {}
    for name, form, h1, eri in (("list", vc.iterative_workflow_cpp, mol.h1.tolist(), mol.eri.tolist()),
                                ("array", vc.iterative_workflow_cpp_np, mol.h1, mol.eri)):
        stop, samples, thread = busy_counter()
        time.sleep(0.02)
        start = time.perf_counter()
        r = form(h1, eri, mol.n_alpha, mol.n_beta, mol.n_orb, "n2", [reference(64, 7, 7)], [1.0],
                 mol.e_core, p)
        end = time.perf_counter()
        stop.set()
        thread.join()
        assert r.success
        marks = [start] + [t for t in samples if start < t < end] + [end]
        longest_gap[name] = max(b - a for a, b in zip(marks, marks[1:]))
        engine_time[name] = r.total_time
    if min(engine_time.values()) < 0.1:
        pytest.skip("runs too short to tell")
    assert longest_gap["array"] >= 0.9 * engine_time["array"]
    assert longest_gap["list"] < 0.5 * engine_time["list"]


def test_list_form_runs_on_a_copy_of_its_options():
    """Another thread rewrites the options while a list-form run is going on;
    the run keeps the options it was called with."""
    mol = molecule("n2_stretched_sto3g")
    schedule = [200] * 8
    p = params(core_set_schedule=schedule, davidson_init="lowest_diag")
    h1, eri = mol.h1.tolist(), mol.eri.tolist()
    changed_at = []

    def meddle():
        time.sleep(0.05)
        for i in range(2000):
            p.stagnation_limit = 1
            p.davidson_init = "x" * (i % 50)
            p.max_pool_size = 1
            p.e0 = 5.0
        changed_at.append(time.perf_counter())

    thread = threading.Thread(target=meddle)
    thread.start()
    r = vc.iterative_workflow_cpp(h1, eri, mol.n_alpha, mol.n_beta, mol.n_orb, "n2",
                                  [reference(64, 7, 7)], [1.0], mol.e_core, p)
    end = time.perf_counter()
    thread.join()
    if not changed_at or changed_at[0] > end:
        pytest.skip("the run ended before the options were changed")
    assert p.stagnation_limit == 1
    assert r.success
    assert [h.stop_reason for h in r.iteration_history] == [""] * 7 + ["schedule_exhausted"]
    assert all(h.actual_pool_size > 1 for h in r.iteration_history)


# --- progress lines -----------------------------------------------------------------------

FLOAT = r"(-?\d+\.\d{6})"
# a value printed with six decimals: half a unit of the last one, and the binary rounding of a tie
PRINTED = 6e-7


def test_history_matches_the_progress_lines(capfd):
    mol = molecule("h2o_sto3g")
    p = params(verbosity=1, core_set_schedule=[8, 16, 32, 64], first_cycle_threshold=0.005)
    capfd.readouterr()
    r = run_molecule(vc.iterative_workflow_cpp_np, mol, 64, p)
    out = capfd.readouterr().out
    lines = out.splitlines()
    ours = [l for l in lines if l.startswith("[C++")]
    history = r.iteration_history
    assert r.total_iterations == len(history) == 4
    assert ours[0] == "[C++ Workflow] Using core_set_schedule with 4 stages"
    assert ours[1] == "[C++ Workflow] Starting with 1 initial determinants"
    assert ours[2] == "[C++ Workflow] Total possible configurations: 441"

    energies = [float(x) for x in re.findall(r"^\[C\+\+\] Iteration \d+ energy: " + FLOAT + "$",
                                             out, re.M)]
    assert energies == pytest.approx([h.raw_energy for h in history], abs=PRINTED)
    changes = [float(x) for x in re.findall(r"^\[C\+\+\] ΔE = " + FLOAT + "$", out, re.M)]
    assert changes == pytest.approx([h.energy_change for h in history[1:]], abs=PRINTED)
    sizes = re.findall(r"^\[C\+\+\] Core set: (\d+), Raw dets: (\d+)$", out, re.M)
    assert [(int(a), int(b)) for a, b in sizes] == [
        (h.core_set_size_before, h.raw_dets_count) for h in history]
    scheduled = re.findall(r"^\[C\+\+\] Core set \(scheduled\): (\d+) -> (\d+) \(schedule\[(\d+)\]=(\d+)\)$",
                           out, re.M)
    assert [tuple(map(int, s)) for s in scheduled] == [
        (h.core_set_size_before, h.core_set_size_after, i, p.core_set_schedule[i])
        for i, h in enumerate(history)]
    times = re.findall(r"^\[C\+\+\] Iteration (\d+) time: " + FLOAT + r"s \(Total: " + FLOAT + r"s\)$",
                       out, re.M)
    assert [int(t[0]) for t in times] == [h.iteration for h in history] == [1, 2, 3, 4]
    assert [float(t[1]) for t in times] == pytest.approx([h.iteration_time for h in history], abs=PRINTED)
    assert [float(t[2]) for t in times] == pytest.approx([h.cumulative_time for h in history], abs=PRINTED)
    assert "[C++] Using first_cycle_threshold=0.005000 for iteration 1" in lines
    assert history[0].final_threshold <= 0.005
    assert [h.stop_reason for h in history] == ["", "", "", "schedule_exhausted"]
    assert lines.count("[C++] Core set schedule exhausted, stopping.") == 1
    final = re.findall(r"^\[C\+\+\] Final energy: " + FLOAT + r", Total time: " + FLOAT + "s$", out, re.M)
    assert len(final) == 1
    assert float(final[0][0]) == pytest.approx(r.final_energy, abs=PRINTED)
    assert float(final[0][1]) == pytest.approx(r.total_time, abs=PRINTED)
    assert r.total_time >= history[-1].cumulative_time


def test_progress_bar_only_at_verbosity_zero(capfd):
    mol = molecule("h2o_sto3g")
    capfd.readouterr()
    r = run_molecule(vc.iterative_workflow_cpp, mol, 64, params(max_final_dets=40),
            h1=mol.h1.tolist(), eri=mol.eri.tolist())
    out = capfd.readouterr().out
    assert r.iteration_history[-1].stop_reason == "max_final_dets"
    ours = out[out.index("[Velnor] "):]
    assert ours == "[Velnor] " + "█" * 200 + " 100%\n"
