"""run_expansion across MPI ranks against one process on the same cores.

On N2/cc-pVDZ at 2.118 bohr with two frozen orbitals (or --molecule, any
system of tests/molecules.py), from Hartree-Fock to --max-dets determinants
(default 1,000,000) without PT2 and then compute_pt2 (default PT2Config,
--eps-hc-filter) of the final wave function on the same ranks, the script
runs

- one rank of 12 threads, 2 x 6, 4 x 3 and 12 x 1 (--layouts), each job
  pinned to the same cores (--cores, default 0-11) and started as
  `mpiexec -n P python -m mpi4py`, the layouts alternated --repeats times:
  the whole run's time (expansion and PT2) and its ratio to the single
  process (target: within 1.25x), the PT2's time, E_var and the PT2 against
  the single process's (1e-9 Eh), the largest connection cache and the
  largest PT2 tables of a rank against 1/P of the single process's, and each
  rank's peak resident memory;
- then the run whose cache does not fit one process's memory (without PT2):
  each process limited (address space: its size at the start plus a room) to
  40% of what the single process's expansion took at its peak, once as one process of 12 threads
  (its caches give way to the product on the fly) and once as 4 ranks of 3
  threads (which keep theirs): both times and whether the caches were kept.

The machine's load is printed before and after; timings on a shared machine
vary, so the layouts alternate.

    PYTHONPATH=build/dev/python python3 bench/distributed_expansion.py \\
        [--max-dets 1000000] [--layouts 1x12,2x6,4x3,12x1] [--cores 0-11] [--repeats 1]
        [--eps-hc-filter 1e-5] [--no-pt2]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import molecules  # noqa: E402

molecules.SYSTEMS.setdefault("n2_ccpvdz", ("N 0 0 0; N 0 0 %.8f" % (2.118 * 0.52917721092),
                                           "cc-pvdz", 0, 2))

JOB = r"""
import json, os, resource, sys, time
import numpy as np
from mpi4py import MPI
import velnor_core as vc

fe = vc.fast_expansion
comm = MPI.COMM_WORLD
data = np.load(sys.argv[1])
options = json.loads(sys.argv[2])
room = int(sys.argv[3])
pt2_options = json.loads(sys.argv[4])

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024
    return 0

cfg = fe.ExpansionConfig()
for k, v in options.items():
    setattr(cfg, k, v)
a = np.array([(1 << int(data["n_alpha"])) - 1], dtype=np.uint64)
b = np.array([(1 << int(data["n_beta"])) - 1], dtype=np.uint64)
base = status("VmSize:")
if room > 0:
    resource.setrlimit(resource.RLIMIT_AS, (base + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
comm.Barrier()
t0 = time.time()
r = fe.run_expansion(a, b, np.array([1.0]), data["h1"], data["eri"], int(data["n_orb"]), cfg,
                     comm=comm if comm.size > 1 else None)
seconds = time.time() - t0
peak_size = status("VmPeak:") - base  # of the expansion
pt2 = dict(seconds=0.0, delta_pt2=0.0, sampling_error=0.0, tables_mb=0.0)
if pt2_options is not None:
    p = fe.PT2Config()
    for k, v in pt2_options.items():
        setattr(p, k, v)
    ra, rb = r.get_alpha_beta()
    t1 = time.time()
    x = fe.compute_pt2(ra, rb, r.get_coefficients(), r.energy_var, data["h1"], data["eri"],
                       int(data["n_orb"]), p, comm=comm if comm.size > 1 else None)
    pt2 = dict(seconds=time.time() - t1, delta_pt2=x.delta_pt2,
               sampling_error=x.sampling_error_estimate, tables_mb=x.sketch_memory_mb)
mine = dict(rank=comm.rank, seconds=seconds, peak_rss=status("VmHWM:"), peak_size=peak_size)
every = comm.gather(mine, root=0)
if comm.rank == 0:
    print("@@ " + json.dumps(dict(ranks=every, energy_var=r.energy_var, n_dets=len(r.get_coefficients()),
                                  energy_history=list(r.energy_history), pt2=pt2)), flush=True)
"""

CACHE = re.compile(r"\[FE Round (\d+)\] ConnCache: (\d+) entries, (\d+) MB, ([\d.]+)s"
                   r"(?: \((\d+) of (\d+) ranks, at most (\d+) MB each\))?")
FLY = re.compile(r"\[FE Round (\d+)\] Matvec: on-the-fly")


def layouts(text):
    out = []
    for item in text.split(","):
        p, t = item.lower().split("x")
        out.append((int(p), int(t)))
    return out


def load():
    return open("/proc/loadavg").read().split()[0]


def env_for(threads):
    """T threads per rank, and an allocator that hands freed memory back at
    once, so that the address space follows what a process holds."""
    return dict(os.environ, OMP_NUM_THREADS=str(threads), MALLOC_ARENA_MAX="1",
                MALLOC_MMAP_THRESHOLD_="131072", MALLOC_TRIM_THRESHOLD_="131072",
                MALLOC_TOP_PAD_="0")


def run(mpiexec, cores, ints, ranks, threads, options, log, room=0, pt2_options=None):
    cmd = ["taskset", "-c", cores, mpiexec, "-n", str(ranks), sys.executable, "-m", "mpi4py",
           "-c", JOB, ints, json.dumps({**options, "log_file": log}), str(room),
           json.dumps(pt2_options)]
    t0 = time.time()
    out = subprocess.run(cmd, capture_output=True, text=True, env=env_for(threads))
    wall = time.time() - t0
    if out.returncode != 0:
        if room > 0:  # a limited run may be refused
            return dict(failed=out.stderr.strip().splitlines()[-3:], wall=wall)
        sys.exit(f"{ranks}x{threads} failed:\n{out.stdout[-3000:]}\n{out.stderr[-3000:]}")
    result = json.loads(out.stdout.split("@@ ")[1])
    text = open(log).read()
    caches = [m.groups() for m in CACHE.finditer(text)]
    last = caches[-1] if caches else None
    result.update(
        wall=wall,
        run=max(r["seconds"] for r in result["ranks"]) + result["pt2"]["seconds"],
        cache_mb=int(last[2]) if last else 0,
        cache_rank_mb=int(last[6]) if last and last[6] else (int(last[2]) if last else 0),
        fly_rounds=len(FLY.findall(text)),
        peak_rss_mb=[r["peak_rss"] / 2**20 for r in result["ranks"]],
        peak_size=max(r["peak_size"] for r in result["ranks"]))
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--molecule", default="n2_ccpvdz")
    ap.add_argument("--max-dets", type=int, default=1000000)
    ap.add_argument("--layouts", default="1x12,2x6,4x3,12x1")
    ap.add_argument("--cores", default="0-11")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--limited", default="4x3", help="the ranks x threads of the limited run ('none': no limited runs)")
    ap.add_argument("--eps-hc-filter", type=float, default=None,
                    help="the PT2's screening threshold (default: PT2Config's)")
    ap.add_argument("--no-pt2", action="store_true", help="the expansion alone")
    args = ap.parse_args()
    mpiexec = shutil.which("mpiexec", path=os.pathsep.join([os.path.dirname(sys.executable),
                                                           os.environ.get("PATH", "")]))
    if mpiexec is None:
        sys.exit("mpiexec not found: run scripts/install_deps.sh (it installs mpi4py and mpich)")
    mol = molecules.molecule(args.molecule)
    options = dict(max_n_dets=args.max_dets, verbose=1)
    pt2_options = None if args.no_pt2 else dict(verbose=0)
    if pt2_options is not None and args.eps_hc_filter is not None:
        pt2_options["eps_hc_filter"] = args.eps_hc_filter
    plan = layouts(args.layouts)
    print(f"{args.molecule}: {mol.n_orb} orbitals, {mol.n_alpha}+{mol.n_beta} electrons, "
          f"to {args.max_dets} determinants, cores {args.cores}; load {load()}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        ints = os.path.join(tmp, "ints.npz")
        np.savez(ints, h1=mol.h1, eri=mol.eri, n_orb=mol.n_orb, n_alpha=mol.n_alpha,
                 n_beta=mol.n_beta)
        results = {}
        for rep in range(args.repeats):
            for ranks, threads in plan:
                log = os.path.join(tmp, f"{ranks}x{threads}_{rep}.log")
                r = run(mpiexec, args.cores, ints, ranks, threads, options, log,
                        pt2_options=pt2_options)
                results.setdefault((ranks, threads), []).append(r)
                print(f"  {ranks:>2} x {threads:<2} run {r['run']:8.1f} s (PT2 "
                      f"{r['pt2']['seconds']:.1f} s)  E_var {r['energy_var']:.10f}  PT2 "
                      f"{r['pt2']['delta_pt2']:.10f} +- {r['pt2']['sampling_error']:.1e}  "
                      f"{r['n_dets']} dets  cache {r['cache_mb']} MB (largest rank "
                      f"{r['cache_rank_mb']} MB)  PT2 tables {r['pt2']['tables_mb']:.0f} MB "
                      f"per rank  peak RSS {max(r['peak_rss_mb']):.0f} MB per rank  load "
                      f"{load()}", flush=True)
        single = min(results[plan[0]], key=lambda r: r["run"])
        print("\n| ranks x threads | run (s) | / single | PT2 (s) | E_var - single (Eh) | "
              "PT2 - single (Eh) | largest cache of a rank (MB) | 1/P of single (MB) | "
              "PT2 tables of a rank (MB) | 1/P of single (MB) | peak RSS of a rank (MB) |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for key in plan:
            best = min(results[key], key=lambda r: r["run"])
            p = key[0]
            print(f"| {p} x {key[1]} | {best['run']:.1f} | {best['run'] / single['run']:.2f} | "
                  f"{best['pt2']['seconds']:.1f} | "
                  f"{best['energy_var'] - single['energy_var']:+.1e} | "
                  f"{best['pt2']['delta_pt2'] - single['pt2']['delta_pt2']:+.1e} | "
                  f"{best['cache_rank_mb']} | {single['cache_mb'] / p:.0f} | "
                  f"{best['pt2']['tables_mb']:.0f} | {single['pt2']['tables_mb'] / p:.0f} | "
                  f"{max(best['peak_rss_mb']):.0f} |")
        if args.limited == "none":
            return
        # The run whose cache does not fit one process.
        room = int(0.4 * single["peak_size"])
        lp, lt = layouts(args.limited)[0]
        print(f"\nEach process limited to {room / 2**30:.2f} GiB beside its start "
              f"(40% of the single process's peak {single['peak_size'] / 2**30:.2f} GiB); "
              f"load {load()}", flush=True)
        for ranks, threads in ((1, plan[0][1]), (lp, lt)):
            log = os.path.join(tmp, f"limited_{ranks}x{threads}.log")
            r = run(mpiexec, args.cores, ints, ranks, threads, options, log, room)
            if "failed" in r:
                print(f"  {ranks:>2} x {threads:<2} refused after {r['wall']:.1f} s: "
                      f"{' / '.join(r['failed'])}", flush=True)
                continue
            print(f"  {ranks:>2} x {threads:<2} run {r['run']:8.1f} s  E_var {r['energy_var']:.10f}  {r['n_dets']} dets"
                  f"  rounds on the fly: {r['fly_rounds']}  largest cache of a rank "
                  f"{r['cache_rank_mb']} MB  load {load()}", flush=True)


if __name__ == "__main__":
    main()
