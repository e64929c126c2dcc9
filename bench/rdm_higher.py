"""Four- to six-body densities.

Sections (--sections, comma-separated):
  * reconstruction: compute_4rdm_cumulant_from_2rdm_spin_resolved and
    compute_4rdm_cumulant_from_3rdm_spin_resolved on random blocks of n = 8
    orbitals (5 * 8^8 = 83,886,080 entries per call), through the Python
    functions, so the conversion of the five blocks to lists is included.
    Entries per second and speed-up against one thread; peak memory against
    the engine's estimate (five blocks of 8-byte values plus ~32 bytes per
    value for the returned lists, plus 24 n^4 bytes of cumulant scratch for
    the 3-body form). The engine time without the list conversion is what
    build/bench/bench/bench_rdm_cumulant4 reports (C++, -DVELNOR_BUILD_BENCH=ON).

Each case and thread count runs in a fresh process with OMP_NUM_THREADS set:
the peak is that of a first call. (A later call in the same process can peak
higher: after glibc frees the first call's large blocks it raises its mmap
threshold, and the next blocks come from the heap; about 1.2x at n = 6.)
Targets: speed-up at least 0.6x the thread count; peak memory within 1.2x the
estimate.

    PYTHONPATH=build/dev/python python3 bench/rdm_higher.py [--threads 1,2,4,all]
        [--sections reconstruction] [--n-orb 8]
"""
import argparse
import json
import os
import subprocess
import sys

from rdm_lower import timed_with_peak


def random_lower_blocks(n, seed=1):
    """1-, 2- and 3-body blocks as flat lists (random values, no symmetry)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    one = [rng.normal(size=n**2).tolist() for _ in range(2)]
    two = [rng.normal(size=n**4).tolist() for _ in range(3)]
    three = [rng.normal(size=n**6).tolist() for _ in range(4)]
    return one, two, three


def reconstruction_case(form, threads, n):
    import velnor_core as vc

    one, two, three = random_lower_blocks(n)
    entries = 5 * n**8
    estimate = 40 * entries  # blocks and the returned lists
    if form == "from 2-RDM":
        call = lambda: vc.compute_4rdm_cumulant_from_2rdm_spin_resolved(*one, *two, n)
    else:
        call = lambda: vc.compute_4rdm_cumulant_from_3rdm_spin_resolved(*one, *two, *three, n)
        estimate += 24 * n**4
    seconds, value, peak = timed_with_peak(call)
    return {"case": f"4-RDM reconstruction {form}, n = {n}", "seconds": seconds,
            "entries": entries, "peak": peak, "estimate": estimate}


def print_reconstruction(runs, counts):
    """runs[t] lists the cases' results at t threads."""
    for k, first in enumerate(runs[counts[0]]):
        print(f"\n{first['case']}: {first['entries']} entries per call "
              f"(targets: speed-up >= 0.6x threads, peak <= 1.2x estimate)")
        print(f"{'threads':>8} {'call s':>9} {'entries/s':>11} {'speed-up':>9} "
              f"{'peak MB':>9} {'est. MB':>9} {'peak/est':>9}")
        t1 = first["seconds"]
        for t in counts:
            r = runs[t][k]
            print(f"{t:>8} {r['seconds']:>9.3f} {r['entries'] / r['seconds']:>11.3g} "
                  f"{t1 / r['seconds']:>9.2f} {r['peak'] / 2**20:>9.1f} "
                  f"{r['estimate'] / 2**20:>9.1f} {r['peak'] / r['estimate']:>9.2f}")


# section -> (cases, run one case in a child, print the section's results)
SECTIONS = {"reconstruction": (["from 2-RDM", "from 3-RDM"], reconstruction_case,
                               print_reconstruction)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2,4,all")
    parser.add_argument("--sections", default=",".join(SECTIONS))
    parser.add_argument("--n-orb", type=int, default=8)
    parser.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--case", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        section, case = args.case.split(":", 1)
        print(json.dumps(SECTIONS[section][1](case, args.child, args.n_orb)))
        return

    counts = [os.cpu_count() if t == "all" else int(t) for t in args.threads.split(",")]
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} "
          "(shared with other jobs; times are wall clock)")
    for section in args.sections.split(","):
        cases, _, report = SECTIONS[section]
        runs = {t: [] for t in counts}
        for case in cases:
            for t in counts:
                env = dict(os.environ, OMP_NUM_THREADS=str(t))
                out = subprocess.run([sys.executable, __file__, "--child", str(t), "--case",
                                      f"{section}:{case}", "--n-orb", str(args.n_orb)],
                                     env=env, capture_output=True, text=True, check=True)
                runs[t].append(json.loads(out.stdout.strip().splitlines()[-1]))
        report(runs, counts)


if __name__ == "__main__":
    main()
