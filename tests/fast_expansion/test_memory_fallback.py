"""A run whose connection cache does not fit in memory goes on with the
on-the-fly product and ends where a run without the cache ends.

Each case runs in a child process. It first runs the expansion without the
cache (which also starts the engine's threads), then lowers its address-space
limit, which the memory estimates read, to its current size plus the room that
run took at its peak, the whole Davidson basis of the last round (which the
solver asks for before it starts) and 16 MiB, and runs the expansion with the
cache. Round 0's cache fits there; the last round's (40 MB beside a 20 MB
solve) does not. The child's allocator hands freed memory back at once (one
arena, no retained heap top), so that its size follows what it holds.

The orbital stage runs the same way: its optimiser solves through the
driver's callback, so beside its connection lists it needs no room for a
Hamiltonian of the list.
"""
import itertools
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule

CHILD = r"""
import json, resource, sys
import numpy as np
import velnor_core as vc

fe = vc.fast_expansion
data = np.load(sys.argv[1])
options = json.loads(sys.argv[2])
verbosities = json.loads(sys.argv[3])

def size(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024

def run(cache, verbose):
    c = fe.ExpansionConfig()
    c.verbose = verbose
    c.use_connection_cache = cache
    for k, v in options.items():
        setattr(c, k, v)
    a = np.array([(1 << int(data["n_alpha"])) - 1], dtype=np.uint64)
    b = np.array([(1 << int(data["n_beta"])) - 1], dtype=np.uint64)
    r = fe.run_expansion(a, b, np.array([1.0]), data["h1"], data["eri"], int(data["n_orb"]), c)
    sys.stdout.flush()
    return dict(energy_var=r.energy_var, energy_history=list(r.energy_history),
                ndets_history=list(r.ndets_history), n_rounds=r.n_rounds)

reference = run(False, 0)
base = size("VmSize:")
# The solver refuses to start unless its whole basis fits: 2 max_subspace + 6
# vectors of the last round's size.
basis = (2 * 40 + 6) * 8 * reference["ndets_history"][-1]
room = max(size("VmPeak:") - base, 0) + basis + (16 << 20)
resource.setrlimit(resource.RLIMIT_AS, (base + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
limited = []
for verbose in verbosities:
    print("@@ verbose", verbose, flush=True)
    sys.stderr.write("@@ verbose %d\n" % verbose)
    sys.stderr.flush()
    limited.append(run(True, verbose))
print("@@ result " + json.dumps(dict(reference=reference, limited=limited)), flush=True)
"""

# name: (molecule, options, the on-the-fly product of the rounds whose cache
# does not fit, the verbosities of the runs at the limit, energy tolerance)
CASES = {
    # the products with and without the cache solve alike to rounding
    "symmetric": ("h2o_631g", dict(max_n_dets=20000), "symmetric", (0, 1), 1e-9),
    # the block product is installed as without the cache; the rounds that
    # keep their cache solve without blocks, so the spaces and energies agree
    # to what the solver converges (the default residual_tol)
    "full_matrix_blocks": ("h2o_631g", dict(max_n_dets=20000, symmetric_sigma=False,
                                            davidson_block_size=3), "full-matrix", (1,), 1e-6),
}
SLOW = {"full_matrix_blocks"}

SIZE = r"[0-9.]+ [MG]iB"
NOTICE = re.compile(rf"\[FE\] Warning: the connection cache of round (\d+) \(({SIZE})\) does "
                    rf"not fit in the ({SIZE}) available beside the ({SIZE}) its solve "
                    r"needs; the products run on the fly \((.+)\) wherever a connection cache "
                    r"does not fit")


def size_bytes(text):
    """Bytes of a size as the messages print it ("243.0 MiB", "1.50 GiB")."""
    value, unit = text.split()
    return float(value) * {"MiB": 2**20, "GiB": 2**30}[unit]


def child_env():
    """Two threads, and an allocator that hands freed memory back at once."""
    return dict(os.environ, OMP_NUM_THREADS="2", MALLOC_ARENA_MAX="1",
                MALLOC_MMAP_THRESHOLD_="131072", MALLOC_TRIM_THRESHOLD_="131072",
                MALLOC_TOP_PAD_="0",
                PYTHONPATH=os.pathsep.join([os.path.dirname(vc.__file__),
                                            os.environ.get("PYTHONPATH", "")]))


def limited_runs(tmp_path, name, options, verbosities):
    """(results, standard output of the verbose-1 run, standard error by verbosity)."""
    mol = molecule(name)
    ints = tmp_path / "ints.npz"
    np.savez(ints, h1=mol.h1, eri=mol.eri, n_orb=mol.n_orb, n_alpha=mol.n_alpha,
             n_beta=mol.n_beta)
    out = subprocess.run([sys.executable, "-c", CHILD, str(ints), json.dumps(options),
                          json.dumps(verbosities)],
                         env=child_env(), capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    result = json.loads(out.stdout.split("@@ result ")[1])
    stdout = out.stdout.split("@@ verbose 1\n")[1].split("@@ result")[0]
    parts = re.split(r"@@ verbose \d\n", out.stderr)[1:]
    return result, stdout, dict(zip(verbosities, parts))


@pytest.mark.parametrize("case", [pytest.param(c, marks=[pytest.mark.slow] if c in SLOW else [])
                                  for c in CASES])
def test_a_cache_that_does_not_fit_gives_way_to_the_product_without_it(case, tmp_path):
    name, options, label, verbosities, tol = CASES[case]
    result, stdout, stderr = limited_runs(tmp_path, name, options, verbosities)
    reference = result["reference"]
    last = reference["n_rounds"] - 1
    for verbose, run in zip(verbosities, result["limited"]):
        # every round ran, to the energies of the run without the cache
        assert run["n_rounds"] == reference["n_rounds"] >= 3, verbose
        if tol < 1e-8:
            assert run["ndets_history"] == reference["ndets_history"]
        assert np.allclose(run["energy_history"], reference["energy_history"], rtol=0, atol=tol)
        assert abs(run["energy_var"] - reference["energy_var"]) < tol
        # one line per run, at every verbosity, naming the first cache that
        # did not fit
        lines = [s for s in stderr[verbose].splitlines() if "connection cache" in s]
        assert len(lines) == 1, stderr[verbose]
        m = NOTICE.fullmatch(lines[0])
        assert m, lines[0]
        first = int(m.group(1))
        assert 0 < first <= last
        assert size_bytes(m.group(2)) > size_bytes(m.group(3)) and m.group(5) == label

    # verbose 1: round 0 built its cache; each later round whose cache did not
    # fit (the last one at least) says so in its product line
    assert re.search(r"\[FE Round 0\] ConnCache: \d+ entries", stdout)
    for r in (first, last):
        m = re.search(rf"\[FE Round {r}\] Matvec: on-the-fly \((.+); connection cache of "
                      rf"({SIZE}) does not fit in ({SIZE}) available\)\n", stdout)
        assert m, stdout
        assert m.group(1) == label and size_bytes(m.group(2)) > size_bytes(m.group(3))
        assert f"[FE Round {r}] ConnCache:" not in stdout


ORBITAL_CHILD = r"""
import json, resource, sys
import numpy as np
import velnor_core as vc

fe = vc.fast_expansion
data = np.load(sys.argv[1])

def size(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024

def run():
    c = fe.ExpansionConfig()
    c.verbose = 0
    c.evaluate_only = True
    c.use_connection_cache = False
    c.orbital_optimization = True
    c.orbital_opt_max_iter = 1
    start = np.zeros(len(data["alpha"]))
    start[0] = 1.0
    r = fe.run_expansion(data["alpha"], data["beta"], start, data["h1"], data["eri"],
                         int(data["n_orb"]), c)
    return dict(energy=r.energy_var, U=np.asarray(r.get_U_total()).tolist())

reference = run()
base = size("VmSize:")
room = max(size("VmPeak:") - base, 0) + (16 << 20) + int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_AS, (base + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
limited = run()
print("@@ result " + json.dumps(dict(reference=reference, limited=limited, room=room)),
      flush=True)
"""


def connected_pairs(alpha, beta):
    """Pairs i >= j of the list within a double excitation."""
    total = 0
    for i in range(len(alpha)):
        d = np.bitwise_count(alpha[: i + 1] ^ alpha[i]) + np.bitwise_count(beta[: i + 1] ^ beta[i])
        total += int(np.count_nonzero(d <= 4))
    return total


LISTS_NOTICE = re.compile(rf"\[OrbOpt\] Warning: the connection lists of 16016 determinants "
                          rf"\(({SIZE})\) do not fit in the ({SIZE}) available beside the "
                          rf"({SIZE}) the orbital optimisation still needs and the ({SIZE}) kept "
                          rf"for its energies; each density evaluation finds the connections anew")


@pytest.mark.parametrize("lists_fit", [True, False])
def test_the_orbital_stage_needs_no_room_for_a_hamiltonian_it_does_not_build(lists_fit, tmp_path):
    """All strings of four electrons in the lowest nine orbitals of H2O/6-31G
    for each spin, and 140 determinants of further strings each, so that the
    list fills less than a quarter of its grid of strings and keeps the
    determinant-driven densities (16016 determinants, 4.46 million connected
    pairs). The
    child's limit leaves the room the unlimited run took at its peak and 16
    MiB: far less than a Hamiltonian of those pairs would take, and less
    than the connection lists (4 bytes per pair, 18 MiB) beside what the
    stage keeps for its solves, so every density evaluation finds the
    connections anew, to the same orbitals. With room for the lists added,
    they are built."""
    mol = molecule("h2o_631g")
    strings = np.array([sum(1 << a for a in c) for c in itertools.combinations(range(9), 4)],
                       dtype=np.uint64)
    assert mol.n_alpha == mol.n_beta == 4
    others = np.array([sum(1 << a for a in c) for c in itertools.combinations(range(12), 4)
                       if max(c) >= 9], dtype=np.uint64)
    alpha = np.concatenate([np.repeat(strings, len(strings)), others[:140]])
    beta = np.concatenate([np.tile(strings, len(strings)), others[140:280]])
    ints = tmp_path / "ints.npz"
    np.savez(ints, h1=mol.h1, eri=mol.eri, n_orb=mol.n_orb, alpha=alpha, beta=beta)
    pairs = connected_pairs(alpha, beta)
    # a list's 24-byte header and its heap block per determinant
    extra = 4 * pairs + 64 * len(alpha) if lists_fit else 0
    out = subprocess.run([sys.executable, "-c", ORBITAL_CHILD, str(ints), str(extra)],
                         env=child_env(), capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    result = json.loads(out.stdout.split("@@ result ")[1])
    # value and column index per pair, as a sparse Hamiltonian stores them
    assert result["room"] < 12 * pairs
    reference, limited = result["reference"], result["limited"]
    assert abs(limited["energy"] - reference["energy"]) < 1e-10
    assert np.allclose(limited["U"], reference["U"], rtol=0, atol=1e-8)
    assert not np.allclose(reference["U"], np.eye(mol.n_orb), rtol=0, atol=1e-6)
    notices = [s for s in out.stderr.splitlines() if "connection lists" in s]
    if lists_fit:
        assert notices == []
    else:
        assert len(notices) == 1, out.stderr[-3000:]
        m = LISTS_NOTICE.fullmatch(notices[0])
        assert m, notices[0]
        assert size_bytes(m.group(1)) > 4 * pairs and size_bytes(m.group(1)) > size_bytes(m.group(2))
        # kept for the solves of the energy callback: at least the Davidson
        # basis of 2 x 40 vectors
        assert size_bytes(m.group(4)) > 80 * 8 * len(alpha)
