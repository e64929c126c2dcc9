"""Structures that grow with the run are checked against the room before they
are made: dressed CI's coupling log and its grouping, and the set-up of the
exact PT2. Where a cheaper path exists the run takes it and ends where an
unlimited run ends; otherwise it is refused, naming the structure and its
size.

Each case runs in a child process that lowers its address-space limit
(RLIMIT_AS, which the estimates read) after measuring what the run takes
without a limit. Where the machine lets the test make a memory cgroup of its
own, one case runs there too: a cgroup's usage counts a page only once it is
touched, so the checks made while the sketches fill must count the sketch
pages still to be touched, or the kernel kills the run.
"""
import json
import os
import re
import subprocess
import sys
import uuid

import numpy as np
import pytest

import velnor_core as vc
from bindings.test_memory_limits import run_limited
from fast_expansion.test_memory_fallback import child_env, size_bytes
from molecules import molecule

fe = vc.fast_expansion

SIZE = r"[0-9.]+ [MG]iB"
# Couplings per chunk of the coupling log (16 bytes each).
LOG_CHUNK = 1 << 18


@pytest.fixture(scope="module")
def dressed_space(tmp_path_factory):
    """An expansion of C2/6-31G with two frozen orbitals (about 640 determinants,
    900,000 couplings in 130,000 externals) and its integrals, in a file."""
    mol = molecule("c2_631g")
    c = fe.ExpansionConfig()
    c.verbose = 0
    c.max_n_dets = 400
    a = np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64)
    b = np.array([(1 << mol.n_beta) - 1], dtype=np.uint64)
    r = fe.run_expansion(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, c)
    alpha, beta = r.get_alpha_beta()
    path = tmp_path_factory.mktemp("dressed") / "space.npz"
    np.savez(path, alpha=alpha, beta=beta, coeffs=r.get_coefficients(), energy=r.energy_var,
             h1=mol.h1, eri=mol.eri, n_orb=mol.n_orb)
    return path


# The child measures the peak of a run that records no couplings (A, bytes
# above its size before), the couplings and externals of a run that exports
# them (P, E) and that run's peak (B, under RLIMIT_AS), then runs each case of
# the plan with a room given as a formula of these: under RLIMIT_AS, or, with
# a cgroup folder as fourth argument, under that cgroup's limit (the child
# joins it first). The third argument holds options of every run.
DRESSED_CHILD = r"""
import json, os, resource, sys
cgroup = sys.argv[4] if len(sys.argv) > 4 else ""
if cgroup:
    with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))
import numpy as np
import velnor_core as vc

fe = vc.fast_expansion
d = np.load(sys.argv[1])
plan = json.loads(sys.argv[2])
common = json.loads(sys.argv[3])
v1 = os.path.exists(os.path.join(cgroup, "memory.limit_in_bytes"))

def size(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024

def usage():
    return int(open(os.path.join(cgroup, "memory.usage_in_bytes" if v1 else "memory.current")).read())

def set_limit(room):
    if cgroup:
        name = "memory.limit_in_bytes" if v1 else "memory.max"
        value = "-1" if room is None else str(usage() + room)
        with open(os.path.join(cgroup, name), "w") as f:
            f.write(value)
    else:
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        soft = hard if room is None else size("VmSize:") + room
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

def dressed(fields):
    cfg = fe.DressedCIConfig()
    cfg.verbose = 0
    cfg.davidson_params.verbose = 0
    cfg.sketch_width = 256
    for k, v in list(common.items()) + list(fields.items()):
        setattr(cfg, k, v)
    return fe.compute_dressed_ci(d["alpha"], d["beta"], d["coeffs"], float(d["energy"]), d["h1"],
                                 d["eri"], int(d["n_orb"]), cfg)

def outcome(r):
    return dict(energy_dressed=r.energy_dressed, cKc_dressed=r.cKc_dressed,
                delta_pt2_dressed=r.delta_pt2_dressed, delta_pt2=r.delta_pt2,
                n_external=r.n_external, couplings=len(r.coupling_H_ia))

if cgroup:
    start = usage()
    with open(os.path.join(cgroup, "memory.max_usage_in_bytes" if v1 else "memory.peak")) as f:
        assert int(f.read()) >= start
    dressed(dict(compute_pt2_dressed=False))
    with open(os.path.join(cgroup, "memory.max_usage_in_bytes" if v1 else "memory.peak")) as f:
        without_log = int(f.read()) - start
else:
    base = size("VmSize:")
    dressed(dict(compute_pt2_dressed=False))
    without_log = size("VmPeak:") - base
exported = dressed(dict(export_external_data=True))
with_log = None if cgroup else size("VmPeak:") - base
reference = outcome(exported)
del exported
names = dict(A=without_log, B=with_log, P=reference["couplings"], E=reference["n_external"])
results = []
for room, fields in plan:
    set_limit(eval(room, names))
    sys.stderr.write("@@ case\n")
    sys.stderr.flush()
    try:
        results.append(outcome(dressed(fields)))
    except Exception as e:
        results.append(dict(error=type(e).__name__ + ": " + str(e)))
    set_limit(None)
print("@@ result " + json.dumps(dict(reference=reference, results=results)), flush=True)
"""


def run_dressed_child(space, plan, common=None, cgroup=""):
    """(reference outcome, outcome of each case, standard error of each case)."""
    args = [sys.executable, "-c", DRESSED_CHILD, str(space), json.dumps(plan),
            json.dumps(common or {})]
    out = subprocess.run(args + ([cgroup] if cgroup else []), env=child_env(),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, (out.returncode, out.stderr[-3000:])
    result = json.loads(out.stdout.split("@@ result ")[1])
    return result["reference"], result["results"], out.stderr.split("@@ case\n")[1:]


# The log gives way where its next chunk does not fit, or a table of the pass
# that does not fit beside it.
FALLBACK = re.compile(rf"\[DressedCI\] Warning: the dressed-CI coupling log \(16 bytes per "
                      rf"coupling, about (\d+) couplings\) of ({SIZE}) does not fit in the "
                      rf"({SIZE}) available( beside the dressed-CI [a-zA-Z -]+)?; the PT2 of the "
                      rf"dressed vector walks the externals again")


def assert_fallback_run(reference, result, stderr):
    """The run without its coupling log ends where the unlimited one ends; one
    line on standard error says why."""
    assert "error" not in result, result
    for key in ("energy_dressed", "cKc_dressed", "delta_pt2_dressed", "delta_pt2"):
        assert result[key] == pytest.approx(reference[key], abs=1e-10, rel=0), key
    assert result["n_external"] == reference["n_external"] and result["couplings"] == 0
    lines = [s for s in stderr.splitlines() if "coupling log" in s]
    assert len(lines) == 1, stderr
    m = FALLBACK.fullmatch(lines[0])
    assert m, lines[0]
    assert size_bytes(m.group(2)) > size_bytes(m.group(3))
    assert 0.5 < int(m.group(1)) / reference["couplings"] < 2


def test_dressed_couplings_that_do_not_fit(dressed_space):
    """The run's sketches and tables fit; the log of its couplings (16 bytes
    each) does not: the PT2 of the dressed vector walks the externals again,
    and a run that must export the couplings is refused, naming the log or
    the table it left no room for. With room for the log but not for its
    grouping, the export is refused naming the grouping."""
    # A quarter of the log beside the peak without it (the end of the pass);
    # 3 MiB below the peak of the export, the grouping beside the whole log
    # (which outgrows the pass's tables): from 1 to about 5 MiB below the
    # peak only the grouping is refused, and the peak of a repeated run can
    # lie a MiB lower where it reuses freed memory.
    plan = [["A + 4 * P", {}],
            ["A + 4 * P", {"export_external_data": True}],
            ["B - 3 * 2**20", {"export_external_data": True}]]
    reference, (fallback, refused, grouping), stderr = run_dressed_child(dressed_space, plan)
    assert reference["couplings"] > 2 * LOG_CHUNK
    assert_fallback_run(reference, fallback, stderr[0])

    # The log or a table of the pass that the log leaves no room for.
    m = re.fullmatch(rf"RuntimeError: the dressed-CI (coupling log \(16 bytes per coupling, about "
                     rf"(\d+) couplings\)|external determinants|intruder set|external diagonals|"
                     rf"PT2 numerators) needs an estimated ({SIZE}) but only ({SIZE}) are "
                     rf"available", refused.get("error", ""))
    assert m, refused
    assert m.group(2) is None or 0.5 < int(m.group(2)) / reference["couplings"] < 2
    assert size_bytes(m.group(3)) > size_bytes(m.group(4))

    n_ext = reference["n_external"]
    m = re.fullmatch(rf"RuntimeError: the grouping of the dressed-CI couplings by external "
                     rf"\({reference['couplings']} couplings of {n_ext} externals\) needs an "
                     rf"estimated ({SIZE}) but only ({SIZE}) are available",
                     grouping.get("error", ""))
    assert m, grouping
    assert size_bytes(m.group(1)) == pytest.approx(12 * reference["couplings"] + 16 * n_ext,
                                                   abs=2**20 // 20)


def own_memory_cgroup():
    """A new memory cgroup below the process's own, or None where the machine
    does not allow one (cgroup version 2 or version 1)."""
    root = "/sys/fs/cgroup"
    try:
        entries = [line.rstrip("\n").split(":", 2) for line in open("/proc/self/cgroup")]
    except OSError:
        return None
    for hid, controllers, path in entries:
        if hid == "0" and controllers == "":
            folder = root + path
            if not os.path.exists(os.path.join(folder, "memory.max")) and path != "/":
                continue
        elif "memory" in controllers.split(","):
            folder = os.path.join(root, "memory") + path
        else:
            continue
        child = os.path.join(folder, "velnor_test_" + uuid.uuid4().hex[:12])
        try:
            os.mkdir(child)
        except OSError:
            continue
        if any(os.path.exists(os.path.join(child, f))
               for f in ("memory.limit_in_bytes", "memory.max")):
            return child
        os.rmdir(child)
    return None


def test_dressed_couplings_under_a_cgroup_limit(dressed_space):
    """The same fallback under a memory limit of a cgroup of the test's own
    (where the machine allows one), with sketches (50 MiB) far larger than
    the log: the checks of the log count the sketch pages not yet touched,
    which the cgroup's usage does not count yet. Were they left out, the log
    would take their room and the kernel would end the run."""
    cgroup = own_memory_cgroup()
    if cgroup is None:
        pytest.skip("no memory cgroup of its own on this machine")
    try:
        reference, (fallback,), stderr = run_dressed_child(
            dressed_space, [["A + 8 * P", {}]], {"sketch_width": 8192}, cgroup)
    finally:
        os.rmdir(cgroup)
    assert_fallback_run(reference, fallback, stderr[0])


@pytest.mark.parametrize("n_dets,outcome", [
    (200_000, r"RuntimeError: the core set and occupied-orbital lists of 200000 determinants "
              rf"needs an estimated ({SIZE}) but only ({SIZE}) are available"),
    (200, "returned"),
])
def test_exact_pt2_set_up_is_checked(n_dets, outcome, tmp_path):
    """compute_pt2_exact_for_experiment over the first determinants of the
    space of H2O/6-31G with 32 MiB of room: 200,000 determinants need about
    30 MiB of set-up (the core set, two orbital lists and a diagonal each),
    beside the copies of the arguments, and are refused before it is made;
    200 fit."""
    mol = molecule("h2o_631g")
    ints = tmp_path / "ints.npz"
    np.savez(ints, h1=mol.h1, eri=mol.eri, n_orb=mol.n_orb, n_alpha=mol.n_alpha)
    setup = (
        "import itertools\n"
        f"d = np.load({str(ints)!r})\n"
        "n_orb = int(d['n_orb'])\n"
        "s = [sum(1 << o for o in c)\n"
        "     for c in itertools.combinations(range(n_orb), int(d['n_alpha']))]\n"
        f"pairs = list(itertools.islice(itertools.product(s, s), {n_dets}))\n"
        "alpha = np.array([p[0] for p in pairs], dtype=np.uint64)\n"
        "beta = np.array([p[1] for p in pairs], dtype=np.uint64)\n"
        "c = np.full(len(pairs), len(pairs) ** -0.5)\n"
        "h1, eri = d['h1'], d['eri']\n"
        "del pairs, s\n")
    result = run_limited("RLIMIT_AS", 32, "vc.fast_expansion.compute_pt2_exact_for_experiment("
                                          "alpha, beta, c, -76.0, h1, eri, n_orb)", setup=setup)
    m = re.fullmatch(outcome, result)
    assert m, result
    if m.groups():
        assert size_bytes(m.group(1)) > 25 * 2**20 and size_bytes(m.group(2)) < 25 * 2**20


PAGE_CACHE_CHILD = r"""
import os, sys
cgroup, path = sys.argv[1], sys.argv[2]
with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
    f.write(str(os.getpid()))
import numpy as np
import velnor_core as vc

v1 = os.path.exists(os.path.join(cgroup, "memory.limit_in_bytes"))

def usage():
    return int(open(os.path.join(cgroup, "memory.usage_in_bytes" if v1 else "memory.current")).read())

limit = usage() + (160 << 20)
with open(os.path.join(cgroup, "memory.limit_in_bytes" if v1 else "memory.max"), "w") as f:
    f.write(str(limit))
with open(path, "wb") as f:
    for _ in range(20):
        f.write(bytes(10 << 20))
    f.flush()
    os.fsync(f.fileno())
print("@@ below the limit", limit - usage(), flush=True)
p = vc.fast_expansion.DavidsonParams()
p.max_subspace = 250_000
H = np.diag(np.arange(1.0, 11.0))
r = vc.fast_expansion.davidson_solve_dense(H, np.diag(H).copy(), p)
print("@@ energy", r.eigenvalues[0], flush=True)
"""


def test_page_cache_is_room_under_a_cgroup_limit(tmp_path):
    """A job that has written and synced a 200 MiB file under a limit of 160
    MiB beside what it held: its usage is at the limit, mostly clean page
    cache, which the kernel drops for the job's own pages. A Davidson basis
    estimated at 50 MiB (250,000 vectors of 10 values) fits in that room."""
    cgroup = own_memory_cgroup()
    if cgroup is None:
        pytest.skip("no memory cgroup of its own on this machine")
    try:
        out = subprocess.run([sys.executable, "-c", PAGE_CACHE_CHILD, cgroup,
                              str(tmp_path / "written.bin")],
                             env=child_env(), capture_output=True, text=True, timeout=120)
    finally:
        os.rmdir(cgroup)
    assert out.returncode == 0, out.stderr[-3000:]
    below = int(re.search(r"@@ below the limit (-?\d+)", out.stdout).group(1))
    assert below < 40 << 20, out.stdout
    assert float(re.search(r"@@ energy (\S+)", out.stdout).group(1)) == pytest.approx(1.0)
