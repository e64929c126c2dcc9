"""Memory limits of the process: the estimates hold against the tightest of
MemAvailable, the address-space limit and the cgroup limit, count the Python
result objects, and an allocation that fails anyway is a MemoryError stating
the estimate.

Each case runs in a child process that lowers its own limit after importing
the module: RLIMIT_AS, which the estimates honour, or RLIMIT_DATA, which they
do not read, to make allocations fail after an estimate has passed.
"""
import os
import re
import subprocess
import sys
import textwrap

import pytest

import velnor_core as vc

CHILD = """
import resource, sys
import numpy as np
import velnor_core as vc

def used(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024

kind, room = sys.argv[1], int(sys.argv[2]) << 20
{setup}
base = used("VmSize:" if kind == "RLIMIT_AS" else "VmData:")
resource.setrlimit(getattr(resource, kind), (base + room, base + room))
try:
{call}
    print("returned")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""


def run_limited(kind, room_mb, call, setup=""):
    """The outcome line of `call` in a child whose limit leaves room_mb MiB
    after `setup` has run."""
    script = CHILD.format(call=textwrap.indent(call, "    "), setup=setup)
    env = dict(os.environ, OMP_NUM_THREADS="2",
               PYTHONPATH=os.path.dirname(vc.__file__) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([sys.executable, "-c", script, kind, str(room_mb)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()[-1]


def size_bytes(text):
    """Bytes of a size as the messages print it ("243.0 MiB", "1.50 GiB")."""
    value, unit = text.split()
    return float(value) * {"MiB": 2**20, "GiB": 2**30}[unit]


SIZE = r"[0-9.]+ [MG]iB"

ONE_DET = "dets, c = [vc.Determinant(0b111, 0b11)], [1.0]\n"
ZEROS = "z = lambda n, k: [0.0] * n ** k\n"

# Calls whose results (with their Python lists) need far more than 1 GiB.
LARGE = [
    ("compute_6rdm_spin_resolved", ONE_DET + "vc.compute_6rdm_spin_resolved(dets, c, 4)"),
    ("compute_5rdm_spin_resolved", ONE_DET + "vc.compute_5rdm_spin_resolved(dets, c, 5)"),
    ("compute_4rdm_spin_resolved", ONE_DET + "vc.compute_4rdm_spin_resolved(dets, c, 9)"),
    ("compute_3rdm_spin_resolved", ONE_DET + "vc.compute_3rdm_spin_resolved(dets, c, 20)"),
    ("compute_4rdm_cumulant_from_2rdm_spin_resolved",
     ZEROS + "vc.compute_4rdm_cumulant_from_2rdm_spin_resolved("
             "z(9, 2), z(9, 2), z(9, 4), z(9, 4), z(9, 4), 9)"),
    ("the mini-task manifest",
     "n = 2_000_000\n"
     "vc.davidson_utils.build_mini_task_manifest(np.full(n, 10, np.int64), np.zeros(0, np.int64),"
     " np.zeros(n + 1, np.int64), np.zeros(0, np.int32), mini_task_cost=10, verbose=False)"),
]


@pytest.mark.parametrize("what,call", LARGE, ids=[w for w, _ in LARGE])
def test_estimates_honour_the_address_space_limit(what, call):
    """Refused before allocating, with the estimate: the 6-body density at its
    largest allowed size, for one, needs 5.25 GiB with its lists."""
    outcome = run_limited("RLIMIT_AS", 1024, call)
    assert outcome.startswith(f"RuntimeError: {what}") and "needs an estimated" in outcome, outcome
    available = size_bytes(re.search(rf"but only ({SIZE}) are available", outcome).group(1))
    assert 2**29 < available <= 2**30, outcome


@pytest.mark.parametrize("room_mb,stage", [(20, "the engine's blocks"), (150, "the result lists")])
def test_allocation_failure_past_the_estimate_is_a_memory_error(room_mb, stage):
    """The 5-body density at four orbitals: 50 MB of blocks and 250 MB of
    lists. A data limit (which the estimate does not read) stops the blocks or
    the lists; either way Python sees MemoryError with the estimate."""
    outcome = run_limited("RLIMIT_DATA", room_mb,
                          ONE_DET + "vc.compute_5rdm_spin_resolved(dets, c, 4)")
    assert outcome == ("MemoryError: compute_5rdm_spin_resolved ran out of memory; it needs an "
                       "estimated 288.0 MiB"), (stage, outcome)


def test_manifest_counts_its_python_result():
    """200,000 one-item tasks: about 1.5 kB each as dicts of arrays (the
    estimate used to count 57 bytes per item). With 150 MiB of room the
    manifest is refused before packing; without a limit it is built."""
    call = ("n = 200_000\n"
            "r = vc.davidson_utils.build_mini_task_manifest(np.full(n, 10, np.int64),"
            " np.zeros(0, np.int64), np.zeros(n + 1, np.int64), np.zeros(0, np.int32),"
            " mini_task_cost=10, verbose=False)\n"
            "assert r['n_mini_tasks'] == n")
    outcome = run_limited("RLIMIT_AS", 150, call)
    assert outcome.startswith("RuntimeError: the mini-task manifest (200000 items, up to 200000 "
                              "tasks) needs an estimated 308.4 MiB"), outcome
    assert run_limited("RLIMIT_AS", 4096, call) == "returned"
    outcome = run_limited("RLIMIT_DATA", 100, call)
    assert outcome == ("MemoryError: build_mini_task_manifest ran out of memory; it needs an "
                       "estimated 297.7 MiB"), outcome


@pytest.mark.parametrize("max_subspace", [2**30, 2**31 - 1])
def test_subspace_estimate_does_not_overflow(max_subspace):
    """The basis estimate (2 max_subspace + 4 n_states + 2 vectors of n values,
    and the two reserved vector lists) in 64-bit arithmetic: 2 * max_subspace
    wrapped in 32 bits and 2^31 - 1 passed the check and ended in bad_alloc."""
    import numpy as np

    n = 10
    H = np.diag(np.arange(1.0, n + 1))
    params = vc.fast_expansion.DavidsonParams()
    params.max_subspace = max_subspace
    need = (2 * max_subspace + 4 + 2) * n * 8 + 2 * max_subspace * 24
    with pytest.raises(RuntimeError, match=f"the Davidson basis needs an estimated "
                                           f"{need / 2**30:.2f} GiB but only"):
        vc.fast_expansion.davidson_solve_dense(H, np.diag(H).copy(), params)


@pytest.mark.parametrize("func,order", [(vc.compute_5rdm_spin_resolved, 5),
                                        (vc.compute_6rdm_spin_resolved, 6)])
def test_density_size_refusal_states_the_exact_size(func, order):
    """At 65 orbitals the storage, (order + 1) * 8 * 65^(2 order) bytes, is
    beyond 64 bits; the refusal used to print a saturated number."""
    limit = 5 if order == 5 else 4
    mib = ((order + 1) * 8 * 65 ** (2 * order)) >> 20
    with pytest.raises(RuntimeError) as e:
        func([vc.Determinant(1, 1)], [1.0], 65)
    assert str(e.value) == (f"{func.__name__}: n_orb > {limit} requires ~{mib}MB storage, "
                            "aborting")
