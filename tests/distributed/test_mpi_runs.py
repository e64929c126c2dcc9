"""The entry points that take `comm`, run across 2 and 3 MPI ranks (mpiexec, one
thread per rank) against the same calls on one rank: every rank returns the
same result, the same space and E_var within 1e-9 Eh as one process; output,
the log and checkpoints come from rank 0 and a run restarted from them on
another number of ranks ends where it ends on one; a failure on one rank
(bad input, other integrals, a folder that cannot be made, a memory refusal)
raises the same kind of exception on every rank, and a killed rank ends the
job. Skipped where mpiexec or mpi4py is missing.
"""
import importlib.util
import json
import os
import pickle
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fast_expansion"))
from checkpoint_files import read_round_file  # noqa: E402

fe = vc.fast_expansion
HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, "mpi_cases.py")
MPIEXEC = shutil.which("mpiexec", path=os.pathsep.join([os.path.dirname(sys.executable),
                                                        os.environ.get("PATH", "")]))
pytestmark = pytest.mark.skipif(
    MPIEXEC is None or importlib.util.find_spec("mpi4py") is None,
    reason="MPI is not installed (mpiexec and mpi4py; scripts/install_deps.sh installs both)")


def mpiexec(ranks, args, timeout=300, **kw):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    return subprocess.run([MPIEXEC, "-n", str(ranks), sys.executable, "-m", "mpi4py", *args],
                          capture_output=True, text=True, timeout=timeout, env=env, **kw)


def run_cases(cases, ranks, tmp_path):
    """Every rank's results of `cases` on `ranks` ranks, and the job's output."""
    out = tmp_path / f"ranks{ranks}"
    out.mkdir(exist_ok=True)
    spec = out / "cases.json"
    spec.write_text(json.dumps(cases))
    proc = mpiexec(ranks, [CASES, str(spec), str(out)])
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    results = []
    for r in range(ranks):
        with open(out / f"rank{r}.pkl", "rb") as f:
            results.append(pickle.load(f))
    return results, proc


def save_system(path, mol, alpha=None, beta=None, coefficients=None, energy_var=0.0):
    if alpha is None:
        alpha = np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64)
        beta = np.array([(1 << mol.n_beta) - 1], dtype=np.uint64)
        coefficients = np.array([1.0])
    np.savez(path, h1=mol.h1, eri=mol.eri, n_orb=mol.n_orb, alpha=alpha, beta=beta,
             coefficients=coefficients, energy_var=energy_var)
    return str(path)


@pytest.fixture(scope="module")
def systems(tmp_path_factory):
    """C2/6-31G (two 1s frozen) from Hartree-Fock, and a 4,500-determinant
    wave function of it for the solver and PT2 cases."""
    d = tmp_path_factory.mktemp("systems")
    mol = molecule("c2_631g")
    hf = save_system(d / "c2_hf.npz", mol)
    cfg = fe.ExpansionConfig()
    cfg.max_n_dets = 4000
    cfg.verbose = 0
    a0 = np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64)
    b0 = np.array([(1 << mol.n_beta) - 1], dtype=np.uint64)
    r = fe.run_expansion(a0, b0, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, cfg)
    a, b = r.get_alpha_beta()
    wf = save_system(d / "c2_wf.npz", mol, a, b, r.get_coefficients(), r.energy_var)
    return {"hf": hf, "wf": wf}


def expansion_cases(systems):
    base = {"max_n_dets": 6000, "verbose": 0}
    table = [
        ("cache", "run_expansion", {}),
        ("on_the_fly", "run_expansion", {"use_connection_cache": False}),
        ("two_states_block_products", "run_expansion",
         {"use_connection_cache": False, "symmetric_sigma": False, "davidson_block_size": 2,
          "davidson_params": {"n_states": 2}}),
        ("morton_warm_start", "run_expansion",
         {"use_morton_sort": True, "perturbative_warmstart": True}),
        # Deterministic PT2 (every determinant treated exactly): sampled PT2
        # draws from the order of |c|, in which rounding decides between
        # determinants equal by symmetry.
        ("pt2_stage", "run_expansion",
         {"max_n_dets": 1500, "pt2_config": {"verbose": 0, "norm_target": 0.0,
                                             "deterministic_fraction": 0.0,
                                             "n_deterministic": 0}}),
        ("sampled_pt2_stage", "run_expansion",
         {"max_n_dets": 1500, "pt2_config": {"verbose": 0, "eps_hc_filter": 1e-7,
                                             "norm_target": 0.9}}),
        ("sparse_solver", "run_expansion", {"use_sparse_update": True}),
        ("orbitals_dressed", "run_expansion",
         {"max_expansion_rounds": 1, "orbital_optimization": True, "orbital_opt_max_iter": 2,
          "dressed_ci_config": {"verbose": 0, "sketch_width": 256}}),
        ("two_words", "run_expansion_128", {}),
    ]
    cases = [{"name": n, "call": c, "system": systems["hf"], "options": {**base, **o}}
             for n, c, o in table]
    cases.append({"name": "phased", "call": "run_expansion_phased", "system": systems["hf"],
                  "phases": [{**base, "max_n_dets": 2000},
                             {**base, "use_connection_cache": False}]})
    cases.append({"name": "davidson_matfree", "call": "davidson_solve_matfree",
                  "system": systems["wf"], "options": {"n_states": 2, "verbose": 0}})
    cases.append({"name": "pt2", "call": "compute_pt2", "system": systems["wf"],
                  "options": {"verbose": 0}})
    return cases


def assert_same_on_every_rank(results):
    for name, first in results[0].items():
        for other in results[1:]:
            for key, value in first.items():
                np.testing.assert_array_equal(np.asarray(other[name][key]), np.asarray(value),
                                              err_msg=f"{name}.{key}")


def in_determinant_order(result):
    """alpha, beta and coefficients sorted by determinant: the order of a
    Morton-ordered space follows ties of |c| that rounding decides."""
    a, b = np.asarray(result["alpha"]), np.asarray(result["beta"])
    keys = (b, a) if a.ndim == 1 else (*b.T[::-1], *a.T[::-1])
    order = np.lexsort(keys)
    return a[order], b[order], np.asarray(result["coefficients"])[order]


def assert_as_one_process(name, got, ref):
    """The same space and energies (1e-9 Eh) as one process; vectors alike."""
    assert "error" not in got and "error" not in ref, (got, ref)
    if "alpha" in ref:
        ga, gb, gc = in_determinant_order(got)
        ra, rb, rc = in_determinant_order(ref)
        np.testing.assert_array_equal(ga, ra, err_msg=f"{name}.alpha")
        np.testing.assert_array_equal(gb, rb, err_msg=f"{name}.beta")
        got = {**got, "coefficients": gc}
        ref = {**ref, "coefficients": rc}
    if "ndets_history" in ref:
        np.testing.assert_array_equal(got["ndets_history"], ref["ndets_history"], err_msg=name)
    for key in ("energy_var", "energy_history", "pt2_history", "dressed_energy_history",
                "eigenvalues", "delta_pt2", "variance_ext"):
        if key in ref:
            np.testing.assert_allclose(got[key], ref[key], rtol=0, atol=1e-9,
                                       err_msg=f"{name}.{key}")
    for key in ("coefficients", "eigenvectors"):
        if key in ref:
            g = np.atleast_2d(got[key])
            r = np.atleast_2d(ref[key])
            overlaps = np.abs(np.sum(g * r, axis=1)) / np.linalg.norm(g, axis=1) / np.linalg.norm(r, axis=1)
            np.testing.assert_allclose(overlaps, 1.0, atol=1e-8, err_msg=f"{name}.{key}")
    if "U_total" in ref:
        np.testing.assert_allclose(np.abs(got["U_total"]), np.abs(ref["U_total"]), atol=1e-6)


def test_every_entry_point_on_two_and_three_ranks_gives_the_one_process_result(systems, tmp_path):
    cases = expansion_cases(systems)
    one, _ = run_cases(cases, 1, tmp_path)
    for ranks in (2, 3):
        results, proc = run_cases(cases, ranks, tmp_path)
        assert_same_on_every_rank(results)
        for case in cases:
            assert_as_one_process(f"{case['name']} on {ranks} ranks", results[0][case["name"]],
                                  one[0][case["name"]])


def test_pt2_divides_its_externals_among_the_ranks(systems, tmp_path):
    """Each rank sums the externals of its own buckets: the estimate, its error
    bars and every count are one process's (the draws do not depend on the
    ranks), and the tables of a rank are about 1/P of one process's."""
    table = [
        ("sampled", {"verbose": 0, "eps_hc_filter": 1e-7, "norm_target": 0.9}),
        ("sampled_more_batches", {"verbose": 0, "eps_hc_filter": 1e-7, "n_batches": 12,
                                  "eps_deterministic": 1e-6}),
        ("deterministic", {"verbose": 0, "norm_target": 0.0, "deterministic_fraction": 0.0,
                           "n_deterministic": 0}),
    ]
    cases = [{"name": n, "call": "compute_pt2", "system": systems["wf"], "options": o}
             for n, o in table]
    one, _ = run_cases(cases, 1, tmp_path)
    for ranks in (2, 3):
        results, _ = run_cases(cases, ranks, tmp_path)
        assert_same_on_every_rank(results)
        for name, _ in table:
            got, ref = results[0][name], one[0][name]
            assert "error" not in got and "error" not in ref, (got, ref)
            for key in ("delta_pt2", "variance_ext", "sampling_error_estimate",
                        "screening_error_estimate"):
                assert abs(got[key] - ref[key]) <= 1e-12 * max(1.0, abs(ref[key])), \
                    (name, ranks, key, got[key], ref[key])
            assert got["counts"] == ref["counts"], (name, ranks)
            assert got["n_unique_external_est"] == ref["n_unique_external_est"], (name, ranks)
            assert got["sketch_memory_mb"] < 1.3 * ref["sketch_memory_mb"] / ranks, \
                (name, ranks, got["sketch_memory_mb"], ref["sketch_memory_mb"])
    assert one[0]["sampled"]["sampling_error_estimate"] > 0.0
    assert one[0]["deterministic"]["sampling_error_estimate"] == 0.0


def test_log_and_checkpoints_from_rank_0_and_a_restart_on_other_ranks(systems, tmp_path):
    """Checkpoints and the log of a 2-rank run are those of one process (one
    banner, one writer); restarted from its round-1 file, 3 ranks end where
    one process ends."""
    def case(name, folder, system, options):
        return {"name": name, "call": "run_expansion", "system": system,
                "options": {"max_n_dets": 20000, "verbose": 1, "checkpoint_dir": str(folder),
                            "log_file": str(folder / "run.log"), **options}}
    two = tmp_path / "two"
    single = tmp_path / "single"
    _, proc = run_cases([case("run", two, systems["hf"], {})], 2, tmp_path)
    run_cases([case("run", single, systems["hf"], {})], 1, tmp_path)
    assert proc.stdout.count("[FE] Done:") == 1
    log = (two / "run.log").read_text()
    assert log.count("Fast Expansion: iterative Velnor expansion loop") == 1
    assert log.count("[FE] Done:") == 1
    rounds = sorted(p.name for p in two.iterdir() if p.name.startswith("checkpoint_round_"))
    assert rounds == sorted(p.name for p in single.iterdir()
                            if p.name.startswith("checkpoint_round_"))
    for name in rounds:
        a, b = read_round_file(two / name), read_round_file(single / name)
        np.testing.assert_array_equal(a.alpha, b.alpha)
        np.testing.assert_array_equal(a.beta, b.beta)
        assert abs(a.energy - b.energy) < 1e-9
        assert abs(abs(a.coefficients @ b.coefficients) - 1.0) < 1e-8
    # Restart from round 1 of the two-rank run.
    ck = read_round_file(two / "checkpoint_round_1.bin")
    restart = save_system(tmp_path / "restart.npz", molecule("c2_631g"), ck.alpha, ck.beta,
                          ck.coefficients)
    again = [case("restart", tmp_path / f"again{p}", restart, {"threshold": 2.5e-4})
             for p in (1, 3)]
    one, _ = run_cases(again[:1], 1, tmp_path)
    three, _ = run_cases(again[1:], 3, tmp_path)
    assert_as_one_process("restart on 3 ranks", three[0]["restart"], one[0]["restart"])


def test_a_failure_on_one_rank_raises_on_every_rank(systems, tmp_path):
    blocker = tmp_path / "a_file"
    blocker.write_text("not a folder")
    base = {"max_n_dets": 20000, "verbose": 0}
    cases = [
        # (case, exception type, text that every rank's message holds)
        ({"name": "bad_input", "call": "run_expansion", "system": systems["hf"],
          "options": base, "rank_faults": {"1": "n_orb"}}, "ValueError", "h1 must have shape"),
        ({"name": "other_integrals", "call": "run_expansion", "system": systems["hf"],
          "options": base, "rank_faults": {"1": "integrals"}}, "ValueError",
         "ranks were given different inputs"),
        ({"name": "folder_not_made", "call": "run_expansion", "system": systems["hf"],
          "options": {**base, "checkpoint_dir": str(blocker / "ck")}}, "RuntimeError",
         str(blocker)),
        ({"name": "memory_refused", "call": "davidson_solve_matfree", "system": systems["wf"],
          "options": {"max_subspace": 4000, "verbose": 0}, "rank_faults": {"1": "memory"}},
         "RuntimeError", "the Davidson basis"),
        ({"name": "pt2_memory_refused", "call": "compute_pt2", "system": systems["wf"],
          "options": {"verbose": 0}, "rank_faults": {"1": "memory"}},
         "RuntimeError", "the PT2 pair buffers"),
    ]
    for ranks in (2, 3):
        results, _ = run_cases([c for c, _, _ in cases], ranks, tmp_path)
        for c, kind, text in cases:
            for r in range(ranks):
                got = results[r][c["name"]]
                assert got.get("error") == kind, (c["name"], r, got)
                assert text in got["message"], (c["name"], r, got["message"])
                if c.get("rank_faults") and str(r) not in c["rank_faults"]:
                    assert got["message"].startswith(f"rank 1 of {ranks}: ") or \
                        "different inputs" in got["message"]


KILLED = r"""
import os, signal, sys, threading
import numpy as np
from mpi4py import MPI
import velnor_core as vc
fe = vc.fast_expansion
comm = MPI.COMM_WORLD
z = np.load(sys.argv[1])
if comm.rank == 1:
    threading.Timer(float(sys.argv[2]), lambda: os.kill(os.getpid(), signal.SIGKILL)).start()
cfg = fe.ExpansionConfig()
cfg.max_n_dets = 400000
cfg.verbose = 0
fe.run_expansion(z["alpha"], z["beta"], z["coefficients"], z["h1"], z["eri"], int(z["n_orb"]),
                 cfg, comm=comm)
print("finished", comm.rank, flush=True)
"""


def test_a_killed_rank_ends_the_job_within_seconds(systems, tmp_path):
    script = tmp_path / "killed.py"
    script.write_text(KILLED)
    start = time.monotonic()
    proc = mpiexec(2, [str(script), systems["hf"], "1.0"], timeout=120)
    elapsed = time.monotonic() - start
    assert proc.returncode != 0
    assert "finished" not in proc.stdout
    assert elapsed < 30, elapsed
