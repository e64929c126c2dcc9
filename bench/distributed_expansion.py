"""run_expansion across MPI ranks against one process on the same cores.

On N2/cc-pVDZ at 2.118 bohr with two frozen orbitals (or --molecule, any
system of tests/molecules.py), from Hartree-Fock to --max-dets determinants
(default 1,000,000) without PT2, the script runs

- one rank of 12 threads, 2 x 6, 4 x 3 and 12 x 1 (--layouts), each job
  pinned to the same cores (--cores, default 0-11) and started as
  `mpiexec -n P python -m mpi4py`, the layouts alternated --repeats times:
  the whole run's time and its ratio to the single process (target: within
  1.25x), E_var against the single process's (1e-9 Eh), the largest
  connection cache of a rank against 1/P of the single process's, and each
  rank's peak resident memory;
- then the run whose cache does not fit one process's memory: each process
  limited (address space: its size at the start plus a room) to 40% of what
  the single process took at its peak, once as one process of 12 threads
  (its caches give way to the product on the fly) and once as 4 ranks of 3
  threads (which keep theirs): both times and whether the caches were kept.

The machine's load is printed before and after; timings on a shared machine
vary, so the layouts alternate.

    PYTHONPATH=build/dev/python python3 bench/distributed_expansion.py \\
        [--max-dets 1000000] [--layouts 1x12,2x6,4x3,12x1] [--cores 0-11] [--repeats 1]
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
mine = dict(rank=comm.rank, seconds=seconds, peak_rss=status("VmHWM:"),
            peak_size=status("VmPeak:") - base)
every = comm.gather(mine, root=0)
if comm.rank == 0:
    print("@@ " + json.dumps(dict(ranks=every, energy_var=r.energy_var, n_dets=len(r.get_coefficients()),
                                  energy_history=list(r.energy_history))), flush=True)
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


def run(mpiexec, cores, ints, ranks, threads, options, log, room=0):
    cmd = ["taskset", "-c", cores, mpiexec, "-n", str(ranks), sys.executable, "-m", "mpi4py",
           "-c", JOB, ints, json.dumps({**options, "log_file": log}), str(room)]
    t0 = time.time()
    out = subprocess.run(cmd, capture_output=True, text=True, env=env_for(threads))
    wall = time.time() - t0
    if out.returncode != 0:
        sys.exit(f"{ranks}x{threads} failed:\n{out.stdout[-3000:]}\n{out.stderr[-3000:]}")
    result = json.loads(out.stdout.split("@@ ")[1])
    text = open(log).read()
    caches = [m.groups() for m in CACHE.finditer(text)]
    last = caches[-1] if caches else None
    result.update(
        wall=wall,
        run=max(r["seconds"] for r in result["ranks"]),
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
    ap.add_argument("--limited", default="4x3", help="the ranks x threads of the limited run")
    args = ap.parse_args()
    mpiexec = shutil.which("mpiexec", path=os.pathsep.join([os.path.dirname(sys.executable),
                                                           os.environ.get("PATH", "")]))
    if mpiexec is None:
        sys.exit("mpiexec not found: run scripts/install_deps.sh (it installs mpi4py and mpich)")
    mol = molecules.molecule(args.molecule)
    options = dict(max_n_dets=args.max_dets, verbose=1)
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
                r = run(mpiexec, args.cores, ints, ranks, threads, options, log)
                results.setdefault((ranks, threads), []).append(r)
                print(f"  {ranks:>2} x {threads:<2} run {r['run']:8.1f} s  E_var "
                      f"{r['energy_var']:.10f}  {r['n_dets']} dets  cache {r['cache_mb']} MB "
                      f"(largest rank {r['cache_rank_mb']} MB)  peak RSS "
                      f"{max(r['peak_rss_mb']):.0f} MB per rank  load {load()}", flush=True)
        single = min(results[plan[0]], key=lambda r: r["run"])
        print("\n| ranks x threads | run (s) | / single | E_var - single (Eh) | largest cache "
              "of a rank (MB) | 1/P of single (MB) | peak RSS of a rank (MB) |")
        print("|---|---|---|---|---|---|---|")
        for key in plan:
            best = min(results[key], key=lambda r: r["run"])
            p = key[0]
            print(f"| {p} x {key[1]} | {best['run']:.1f} | {best['run'] / single['run']:.2f} | "
                  f"{best['energy_var'] - single['energy_var']:+.1e} | {best['cache_rank_mb']} | "
                  f"{single['cache_mb'] / p:.0f} | {max(best['peak_rss_mb']):.0f} |")
        # The run whose cache does not fit one process.
        room = int(0.4 * single["peak_size"])
        lp, lt = layouts(args.limited)[0]
        print(f"\nEach process limited to {room / 2**30:.2f} GiB beside its start "
              f"(40% of the single process's peak {single['peak_size'] / 2**30:.2f} GiB); "
              f"load {load()}", flush=True)
        for ranks, threads in ((1, plan[0][1]), (lp, lt)):
            log = os.path.join(tmp, f"limited_{ranks}x{threads}.log")
            r = run(mpiexec, args.cores, ints, ranks, threads, options, log, room)
            print(f"  {ranks:>2} x {threads:<2} run {r['run']:8.1f} s  E_var {r['energy_var']:.10f}"
                  f"  rounds on the fly: {r['fly_rounds']}  largest cache of a rank "
                  f"{r['cache_rank_mb']} MB  load {load()}", flush=True)


if __name__ == "__main__":
    main()
