"""The iterative workflow through its Python API against PySCF's FCI.

For each molecule (tests/molecules.py; default H2O/6-31G and the same molecule
with both bonds stretched to twice their length, a multireference case, both
with the oxygen 1s frozen: 245025 determinants; `c2_631g`, C2/6-31G with two
frozen cores, 3312400 determinants, is the large case) this script

- times PySCF's FCI on the integrals (the script's thread count) and, unless
  --no-sci, PySCF's selected CI (`fci.SCI`, default settings) with its error
  and size;
- runs the workflow (array form, default options, `max_final_dets` from
  --max-dets) from the Hartree-Fock determinant once per thread count of
  --threads, each run in a child process with OMP_NUM_THREADS set, and reads
  from its history the first iteration whose variational energy lies within
  1 mEh and within 0.1 mEh of FCI: time since the start of the run,
  determinants of that iteration, their share of the full space, and the time
  as a ratio to PySCF's FCI time;
- checks that no energy of the run lies below FCI; when one does, PySCF's
  default start (one spatial symmetry) found a state of another symmetry than
  the ground state, and the reference is recomputed from a symmetry-broken
  start (said so in the output; the time ratios keep the default FCI time);
  a PySCF run whose solver did not converge is marked, since its energy may
  lie above the true FCI energy and so understate the workflow's error;
- prints every iteration of each run: core set before and after, pool, time,
  pool-building time and the ratio of its time to the previous iteration's;
- follows each run's kernels from its log (verbosity 2, read through a
  pseudo-terminal so that every line arrives when it is written) and the
  child's CPU time (/proc/<pid>/stat, and per thread /proc/<pid>/task/*/schedstat): pool building,
  the zarn set-up (deduplication, core block, partition, neighbour table), the
  zarn group phase (group builds and solves), the zarn final build and
  Davidson, and the workflow's final build and Davidson. For each kernel, over
  the iterations whose subspace holds 10^4 determinants or more: wall time,
  CPU time, busy = CPU / wall / threads, and balance = CPU / (threads x CPU of
  the busiest thread), which estimates the busy share of a quiet machine when
  other processes load this one (run with OMP_WAIT_POLICY=passive then, so
  that waiting threads count no CPU time);
- times, energies and thread scaling come from quiet runs (verbosity 0, so
  that writing and reading the log takes no time from the run), the fastest
  of --repeats runs per thread count (by default three, one when a run lasts
  more than 20 s), run in rounds of one run per thread count; with several
  quiet runs, each iteration's ratio to the one before is also given for the
  median time of each iteration over the runs, which one slow phase of the
  machine moves less than it moves a single run;
  the logged run gives the kernel tables only;
- with several thread counts, the thread scaling: the time each run took to
  reach each size of --sizes (cumulative time of the first iteration whose
  core set holds that many determinants) and the speed-up over the fewest
  threads, and the same for the median of the quiet runs of each thread count
  (a four-thread run waits for its slowest core, so on a machine whose cores
  slow down by turns the fastest runs favour the one-thread runs);
- measures the API overhead: the wall time of the call minus the engine's own
  total_time, as a ratio to total_time, for the array form and the list form
  (the list form also converts h1, eri and the coefficients element by element).

    OMP_NUM_THREADS=8 PYTHONPATH=build/dev/python python3 bench/iterative_workflow.py \\
        [--molecules h2o_631g h2o_stretched_631g c2_631g] [--max-dets 40000] [--no-sci] \\
        [--threads 1 2 4 8] [--sizes 5120 40960 163840] [--no-overhead]

Targets: within 1 mEh in at most 0.2x PySCF's FCI time and with at most 2% of the
full space; never below FCI; API overhead a small fraction of the engine's time.
C2/6-31G (`--molecules c2_631g --max-dets 163840 --threads 8`): within 0.1 mEh of
FCI at most 0.5x PySCF's FCI time on 8 threads. H2O/6-31G to 5120 determinants
(`--max-dets 5120 --threads 1 4`): at least 2.5x faster on 4 threads than on 1.
Every run: no iteration more than 3x the time of the iteration before it (the
core set doubles in each); every kernel at least 0.6 busy on a quiet machine
once its subspace holds 10^4 determinants. The machine load (os.getloadavg) is
printed with the figures: other work on the machine moves them.
"""
import argparse
import json
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import time
from math import comb

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import molecules  # noqa: E402

LARGE = 10000  # determinants from which a kernel counts as large
RESULT_TAG = "@@workflow-result@@ "


def starts_with(prefix):
    return lambda text: text.startswith(prefix)


def stop_line(text):
    return text.startswith("[C++] ") and text.endswith("stopping.")


# Kernels of one run as its verbosity-2 log shows them: (name, first line,
# last line); a line that starts a kernel also ends the one before it, and
# the Davidson runs start where their builds end.
KERNELS = (
    ("pool build", starts_with("[C++] Building pool with"), starts_with("[C++] Pool built:")),
    ("zarn set-up", starts_with("[C++] Running ZARN"), starts_with("[Zarn] Alpha topology:")),
    ("zarn groups", starts_with("[Zarn] Alpha topology:"), starts_with("[Zarn] Phase1(H build)=")),
    ("zarn final build", starts_with("[Zarn] Final diagonalization..."),
     starts_with("  [BuildH] maps=")),
    ("zarn final Davidson", None, starts_with("[Zarn] Final E=")),
    ("final build", stop_line, starts_with("  [BuildH] maps=")),
    ("final Davidson", None, starts_with("[C++] Final energy:")),
)


def load_text():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


# ---------------------------------------------------------------- child side

def child(path, max_dets, verbosity):
    """Runs the workflow on the integrals saved at `path`; prints the log and
    then the history as one JSON line."""
    import velnor_core as vc

    with np.load(path) as z:
        h1, eri = np.ascontiguousarray(z["h1"]), np.ascontiguousarray(z["eri"])
        n_orb, na, nb, e_core = int(z["n_orb"]), int(z["n_alpha"]), int(z["n_beta"]), float(z["e_core"])
    os.chdir(tempfile.mkdtemp(prefix="velnor_bench_"))  # the workflow's archives
    p = vc.IterativeWorkflowParams()
    p.verbosity = verbosity
    p.max_final_dets = max_dets
    hf = vc.Determinant((1 << na) - 1, (1 << nb) - 1)
    r = vc.iterative_workflow_cpp_np(h1, eri, na, nb, n_orb, "bench", [hf], [1.0], e_core, p)
    assert r.success, r.error_message
    keys = ("iteration", "core_set_size_before", "core_set_size_after", "actual_pool_size",
            "raw_dets_count", "raw_energy", "iteration_time", "cumulative_time",
            "pool_building_time")
    history = [{k: getattr(h, k) for k in keys} for h in r.iteration_history]
    sys.stdout.flush()
    print(RESULT_TAG + json.dumps({"history": history, "final_energy": r.final_energy,
                                   "total_time": r.total_time, "dets": len(r.final_dets)}),
          flush=True)


# --------------------------------------------------------------- parent side

TICK = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """CPU seconds of process pid, its ended threads included (clock ticks)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, ValueError, IndexError):
        return 0.0


def task_cpu(pid):
    """CPU seconds of every live thread of process pid (schedstat, nanoseconds)."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                out[t] = int(f.read().split()[0]) * 1e-9
        except (OSError, ValueError, IndexError):
            pass
    return out


class KernelLog:
    """Splits a run's log into kernels and charges each the wall time and the
    per-thread CPU time between its first and last line."""

    def __init__(self, pid):
        self.pid = pid
        self.current = None
        self.iteration = 0
        self.subspace = 0
        self.mark = None
        self.records = []  # (iteration, subspace, kernel, wall, cpu, busiest thread cpu)

    def _close(self, now, cpu):
        if self.current is None:
            return
        t0, (total0, threads0) = self.mark
        total, threads = cpu
        per_thread = [threads[t] - threads0.get(t, 0.0) for t in threads]
        self.records.append((self.iteration, self.subspace, self.current, now - t0,
                             total - total0, max(per_thread, default=0.0)))
        self.current = None

    def _open(self, name, now, cpu):
        self.current = name
        self.mark = (now, cpu)

    def line(self, text):
        if text.startswith("[C++] Iteration ") and "/" in text.split()[2]:
            self.iteration = int(text.split()[2].split("/")[0])
        if text.startswith("[C++] Building pool with "):
            self.subspace = int(text.split()[4])
        elif text.startswith("[Zarn] Round 1 end. Pool="):
            self.subspace = int(text.split("=")[1])
        elif text.startswith("  [BuildH] dim="):
            self.subspace = int(text.split("=")[1].split()[0])
        watched = any((s and s(text)) or e(text) for _, s, e in KERNELS)
        if not watched:
            return
        now, cpu = time.perf_counter(), (process_cpu(self.pid), task_cpu(self.pid))
        if self.current is not None:
            end = next(e for name, _, e in KERNELS if name == self.current)
            if end(text):
                finished = self.current
                self._close(now, cpu)
                # A build is followed at once by its Davidson run.
                if finished in ("zarn final build", "final build"):
                    self._open(finished.replace("build", "Davidson"), now, cpu)
                    return
        for name, start, _ in KERNELS:
            if start and start(text):
                self._close(now, cpu)
                self._open(name, now, cpu)
                break


def run_child(path, max_dets, threads, verbosity=2):
    """Runs the workflow in a child under a pseudo-terminal; returns its result
    and the kernel records (none at verbosity 0)."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    argv = [sys.executable, os.path.abspath(__file__), "--child", path, "--max-dets", str(max_dets),
            "--child-verbosity", str(verbosity)]
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(sys.executable, argv, env)
    log = KernelLog(pid)
    result, buf = None, b""
    while True:
        try:
            ready, _, _ = select.select([fd], [], [], 1.0)
            if not ready:
                continue
            data = os.read(fd, 1 << 16)
        except OSError:
            break
        if not data:
            break
        buf += data
        while b"\n" in buf:
            raw, buf = buf.split(b"\n", 1)
            text = raw.decode(errors="replace").rstrip("\r")
            if text.startswith(RESULT_TAG):
                result = json.loads(text[len(RESULT_TAG):])
            else:
                log.line(text)
    _, status = os.waitpid(pid, 0)
    if result is None or status != 0:
        raise SystemExit(f"the workflow run on {threads} threads failed (status {status})")
    return result, log.records


def pyscf_fci(mol, break_symmetry=False):
    """PySCF's FCI energy, wall time and whether its solver converged; with
    break_symmetry from the Hartree-Fock determinant plus a little noise, so
    that the solver is not held in the spatial symmetry of its start."""
    from pyscf import fci

    solver = fci.direct_spin1.FCI()
    solver.conv_tol = 1e-10
    ci0 = None
    if break_symmetry:
        solver.max_cycle = 300
        ci0 = 1e-2 * np.random.default_rng(7).standard_normal(
            (comb(mol.n_orb, mol.n_alpha), comb(mol.n_orb, mol.n_beta)))
        ci0[0, 0] = 1.0
        ci0 /= np.linalg.norm(ci0)
    start = time.perf_counter()
    e = solver.kernel(mol.h1, mol.eri4, mol.n_orb, (mol.n_alpha, mol.n_beta), ecore=mol.e_core,
                      ci0=ci0)[0]
    return e, time.perf_counter() - start, bool(solver.converged)


def converged_text(converged):
    return "" if converged else ", NOT converged: the reference may lie above the true FCI energy"


def molecule_and_fci(name, with_fci=True):
    """The molecule, its space size and PySCF's FCI energy and time, printed
    (None for both without FCI)."""
    mol = molecules.molecule(name)
    space = comb(mol.n_orb, mol.n_alpha) * comb(mol.n_orb, mol.n_beta)
    print(f"\n{name}: {mol.n_orb} orbitals, {mol.n_alpha}+{mol.n_beta} electrons, "
          f"{space} determinants", flush=True)
    if not with_fci:
        return mol, space, None, None
    e_fci, t_fci, converged = pyscf_fci(mol)
    print(f"PySCF FCI: {t_fci:.2f} s, E = {e_fci:.10f}{converged_text(converged)} ({load_text()})",
          flush=True)
    return mol, space, e_fci, t_fci


def first_within(history, e_fci, tolerance):
    for h in history:
        if h["raw_energy"] - e_fci < tolerance:
            return h
    return None


def ratio_text(time, previous):
    """The ratio of an iteration's time to the one before, flagged above 3x."""
    if previous is None or previous <= 0:
        return ""
    flag = "  (> 3x)" if time > 3 * previous and time > 0.05 else ""
    return f"{time / previous:8.2f}{flag}"


def print_iterations(history, histories=()):
    """The iterations of one run; with several runs (`histories`, the same
    iterations each), also the median time of each iteration and its ratio."""
    medians = None
    if len(histories) > 1 and len({len(h) for h in histories}) == 1:
        medians = [statistics.median(h[i]["iteration_time"] for h in histories)
                   for i in range(len(history))]
    print("  iter    core ->    core      pool    time (s)  pool (s)  x previous"
          + (f"    median of {len(histories)} (s)  x previous" if medians else ""))
    for i, h in enumerate(history):
        ratio = ratio_text(h["iteration_time"], history[i - 1]["iteration_time"] if i else None)
        line = (f"  {h['iteration']:4d} {h['core_set_size_before']:7d} -> {h['core_set_size_after']:7d}"
                f" {h['actual_pool_size']:9d} {h['iteration_time']:10.3f} {h['pool_building_time']:9.3f}"
                f"  {ratio:16s}")
        if medians:
            line += f" {medians[i]:14.3f}  {ratio_text(medians[i], medians[i - 1] if i else None)}"
        print(line.rstrip())


def print_kernels(records, threads, smallest=LARGE):
    large = [r for r in records if r[1] >= smallest]
    print(f"  kernels over the iterations with subspaces of {smallest} determinants or more "
          f"(busy = CPU / wall / {threads} threads; balance = CPU / ({threads} x busiest thread)):")
    if not large:
        print("    none")
        return
    names = [name for name, _, _ in KERNELS]
    for name in names:
        rows = [r for r in large if r[2] == name]
        if not rows:
            continue
        wall = sum(r[3] for r in rows)
        cpu = sum(r[4] for r in rows)
        busiest = sum(r[5] for r in rows)
        busy = cpu / wall / threads if wall > 0 else 0.0
        balance = cpu / (threads * busiest) if busiest > 0 else 0.0
        mark = "ok" if busy >= 0.6 else "below 0.6"
        print(f"    {name:20s} wall {wall:9.3f} s  CPU {cpu:9.2f} s  busy {busy:5.2f} ({mark})  "
              f"balance {balance:5.2f}")
    print("  per iteration:")
    for it in sorted({r[0] for r in large}):
        parts = []
        for r in large:
            if r[0] == it:
                busy = r[4] / r[3] / threads if r[3] > 0 else 0.0
                parts.append(f"{r[2]} {r[3]:.2f}s/{busy:.2f}")
        print(f"    {it:3d}: " + ", ".join(parts))


def time_to_reach(history, size):
    for h in history:
        if h["core_set_size_after"] >= size:
            return h["cumulative_time"]
    return None


def api_overhead(mol, max_dets):
    import velnor_core as vc

    def run(form, h1, eri):
        p = vc.IterativeWorkflowParams()
        p.verbosity = 0
        p.max_final_dets = max_dets
        hf = vc.Determinant((1 << mol.n_alpha) - 1, (1 << mol.n_beta) - 1)
        start = time.perf_counter()
        r = form(h1, eri, mol.n_alpha, mol.n_beta, mol.n_orb, mol.name, [hf], [1.0], mol.e_core, p)
        wall = time.perf_counter() - start
        assert r.success, r.error_message
        return (wall - r.total_time) / r.total_time, wall - r.total_time

    with tempfile.TemporaryDirectory() as d:
        here = os.getcwd()
        os.chdir(d)
        try:
            np_ratio, np_abs = run(vc.iterative_workflow_cpp_np, mol.h1, mol.eri)
            list_ratio, list_abs = run(vc.iterative_workflow_cpp, mol.h1.tolist(), mol.eri.tolist())
        finally:
            os.chdir(here)
    print(f"API overhead (call wall time - engine time) / engine time, {max_dets} determinants: "
          f"array form {np_ratio:.2e} ({1e3 * np_abs:.1f} ms), "
          f"list form {list_ratio:.2e} ({1e3 * list_abs:.1f} ms)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecules", nargs="*", default=["h2o_631g", "h2o_stretched_631g"],
                    choices=sorted(molecules.SYSTEMS))
    ap.add_argument("--max-dets", type=int, default=40000)
    ap.add_argument("--threads", type=int, nargs="*", default=None,
                    help="thread counts of the workflow runs (default: the script's)")
    ap.add_argument("--sizes", type=int, nargs="*", default=[5120, 40960, 163840],
                    help="core-set sizes of the thread-scaling table")
    ap.add_argument("--no-sci", action="store_true", help="skip PySCF's selected CI")
    ap.add_argument("--no-overhead", action="store_true", help="skip the API overhead runs")
    ap.add_argument("--kernel-size", type=int, default=LARGE,
                    help=f"smallest subspace of the kernel table (default {LARGE})")
    ap.add_argument("--no-fci", action="store_true",
                    help="skip PySCF (FCI and selected CI): timings and kernels only")
    ap.add_argument("--repeats", type=int, default=None,
                    help="quiet runs per thread count, the fastest kept (default 3, and 1 for "
                         "runs over 20 s; a number given here holds for every run)")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--child-verbosity", type=int, default=2, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        child(args.child, args.max_dets, args.child_verbosity)
        return

    from pyscf import fci, lib

    threads_here = lib.num_threads()
    thread_counts = args.threads or [threads_here]
    print(f"threads: PySCF {threads_here}, workflow {thread_counts}; "
          f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(default)')}; {load_text()}")
    workdir = tempfile.mkdtemp(prefix="velnor_bench_")
    for name in args.molecules:
        mol, space, e_fci, t_fci = molecule_and_fci(name, not args.no_fci)
        path = os.path.join(workdir, name + ".npz")
        np.savez(path, h1=mol.h1, eri=mol.eri, n_orb=mol.n_orb, n_alpha=mol.n_alpha,
                 n_beta=mol.n_beta, e_core=mol.e_core)
        sci = None
        if not args.no_sci and not args.no_fci:
            start = time.perf_counter()
            e_sci, civec = fci.SCI().kernel(mol.h1, mol.eri4, mol.n_orb,
                                            (mol.n_alpha, mol.n_beta), ecore=mol.e_core)
            sci = (e_sci, time.perf_counter() - start, civec.shape[0] * civec.shape[1])

        # The logged run of each thread count, then the quiet runs in rounds
        # of one per thread count, so that a slow phase of the machine falls
        # on every thread count alike instead of on one of them.
        logged, quiet = {}, {}
        for threads in thread_counts:
            load_before = load_text()
            _, records = run_child(path, args.max_dets, threads)
            logged[threads] = (records, load_before)
            quiet[threads] = [run_child(path, args.max_dets, threads, verbosity=0)[0]]
        repeats = 3 if args.repeats is None else args.repeats
        for _ in range(repeats - 1):
            for threads in thread_counts:
                if args.repeats is not None or quiet[threads][0]["total_time"] <= 20.0:
                    quiet[threads].append(run_child(path, args.max_dets, threads, verbosity=0)[0])
        runs = {}
        for threads in thread_counts:
            result = min(quiet[threads], key=lambda r: r["total_time"])
            result["quiet_times"] = [r["total_time"] for r in quiet[threads]]
            result["quiet_histories"] = [r["history"] for r in quiet[threads]]
            runs[threads] = (result, *logged[threads])
        lowest = min(min(h["raw_energy"] for h in r["history"] + [{"raw_energy": r["final_energy"]}])
                     for r, _, _ in runs.values())
        if e_fci is not None and lowest < e_fci - 1e-6:
            e_broken, t_broken, converged = pyscf_fci(mol, break_symmetry=True)
            print(f"PySCF FCI from a symmetry-broken start: {t_broken:.2f} s, E = {e_broken:.10f}"
                  f"{converged_text(converged)} "
                  f"(the default start found a state of another symmetry; energies below are "
                  f"measured from this one, time ratios use the default FCI time)", flush=True)
            e_fci = min(e_fci, e_broken)
        if sci is not None:
            e_sci, t_sci, n_sci = sci
            print(f"PySCF selected CI: {t_sci:.2f} s ({t_sci / t_fci:.3f} x FCI time), "
                  f"{1e3 * (e_sci - e_fci):+.4f} mEh, {n_sci} determinants "
                  f"({100 * n_sci / space:.2f}% of the space)", flush=True)

        for threads, (r, records, load_before) in runs.items():
            history = r["history"]
            print(f"\nworkflow on {threads} threads ({load_before} at its start): "
                  f"{len(history)} iterations, {r['dets']} determinants, "
                  f"E = {r['final_energy']:.10f}, {r['total_time']:.2f} s (fastest of the quiet "
                  f"runs: {', '.join(f'{t:.2f}' for t in r['quiet_times'])} s)")
            if e_fci is None:
                print_iterations(history, r["quiet_histories"])
                print_kernels(records, threads, args.kernel_size)
                continue
            print(f"  E - FCI = {1e3 * (r['final_energy'] - e_fci):+.4f} mEh, "
                  f"time = {r['total_time'] / t_fci:.3f} x PySCF FCI")
            run_lowest = min([h["raw_energy"] for h in history] + [r["final_energy"]])
            print(f"  lowest energy of the run - FCI: {1e3 * (run_lowest - e_fci):+.6f} mEh "
                  f"({'above' if run_lowest >= e_fci - 1e-8 else 'BELOW'} FCI)")
            for tolerance, label, targets in ((1e-3, "1 mEh", True), (1e-4, "0.1 mEh", False)):
                h = first_within(history, e_fci, tolerance)
                if h is None:
                    print(f"  within {label}: not reached with {args.max_dets} determinants")
                    continue
                ratio = h["cumulative_time"] / t_fci
                share = h["raw_dets_count"] / space
                line = (f"  within {label}: iteration {h['iteration']}, {h['cumulative_time']:.2f} s, "
                        f"{h['raw_dets_count']} determinants ({100 * share:.2f}% of the space), "
                        f"time / PySCF FCI = {ratio:.3f}")
                if targets:
                    line += (f" (targets: <= 0.2 {'ok' if ratio <= 0.2 else 'MISSED'}, "
                             f"<= 2% {'ok' if share <= 0.02 else 'MISSED'})")
                elif name == "c2_631g" and threads == 8:
                    line += f" (target on 8 threads: <= 0.5 {'ok' if ratio <= 0.5 else 'MISSED'})"
                print(line)
            print_iterations(history, r["quiet_histories"])
            print_kernels(records, threads, args.kernel_size)

        if len(runs) > 1:
            base = min(runs)
            print(f"\nthread scaling of {name} (time to reach each core-set size; "
                  f"speed-up over {base} thread{'s' if base > 1 else ''}):")
            print("  determinants " + "".join(f"{t:>16d}" for t in runs))
            for size in args.sizes:
                reach = {t: time_to_reach(r["history"], size) for t, (r, _, _) in runs.items()}
                if reach[base] is None:
                    continue
                cells = []
                for t in runs:
                    if reach[t] is None:
                        cells.append(f"{'-':>16s}")
                    else:
                        cells.append(f"{reach[t]:8.2f}s {reach[base] / reach[t]:5.2f}x")
                print(f"  {size:12d} " + "".join(cells))
            totals = {t: r["total_time"] for t, (r, _, _) in runs.items()}
            print("  whole run    " + "".join(f"{totals[t]:8.2f}s {totals[base] / totals[t]:5.2f}x"
                                              for t in runs))
            medians = {t: statistics.median(r["quiet_times"]) for t, (r, _, _) in runs.items()}
            print("  median run   " + "".join(f"{medians[t]:8.2f}s {medians[base] / medians[t]:5.2f}x"
                                              for t in runs))
            if name == "h2o_631g" and 1 in totals and 4 in totals:
                speedup = totals[1] / totals[4]
                print(f"  whole run on 4 threads {speedup:.2f}x faster than on 1 (target for "
                      f"H2O/6-31G to 5120 determinants: >= 2.5 {'ok' if speedup >= 2.5 else 'MISSED'}; "
                      f"median runs: {medians[1] / medians[4]:.2f}x)")

        if not args.no_overhead:
            api_overhead(mol, min(args.max_dets, 5120))
    print(f"\nat end: {load_text()}")


if __name__ == "__main__":
    main()
