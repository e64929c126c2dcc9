"""Four- to six-body densities.

Sections (--sections, comma-separated):
  * exact: compute_4rdm_spin_resolved against PySCF's
    direct_spin1.make_rdm1234s on the FCI vectors of LiH/STO-3G (6 orbitals)
    and H2O/STO-3G (7 orbitals), the conversion to Python lists included.
    PySCF runs once per molecule, in the first child (its thread count is the
    first of --threads; it takes minutes), and its blocks, transposed to the
    engine's index order, are compared with every engine run. Peak memory
    against the engine's estimate: five blocks of 8-byte values plus 40 bytes
    per value for the returned lists (a 32-byte float object and its slot), the grouped expansion and the bound of
    its beta-string partner table. The engine time without the list
    conversion, where the atomic adds' thread scaling shows, is what
    build/bench/bench/bench_rdm_higher reports (C++, -DVELNOR_BUILD_BENCH=ON).
  * diagonal: compute_5rdm_spin_resolved at 5 orbitals and
    compute_6rdm_spin_resolved at 4 orbitals (their limits; all determinants
    with 3 alpha and 3 beta electrons, random coefficients), values returned
    per second; the estimate adds a copy of the blocks per further thread of
    the engine (one thread per 2^16 additions at most).
  * reconstruction: compute_4rdm_cumulant_from_2rdm_spin_resolved and
    compute_4rdm_cumulant_from_3rdm_spin_resolved on random blocks of n = 8
    orbitals (5 * 8^8 = 83,886,080 entries per call), through the Python
    functions, so the conversion of the five blocks to lists is included.
    Entries per second and speed-up against one thread; peak memory against
    the engine's estimate (five blocks of 8-byte values plus 40 bytes per
    value for the returned lists, plus 24 n^4 bytes of cumulant scratch for
    the 3-body form). The engine time without the list conversion is what
    build/bench/bench/bench_rdm_cumulant4 reports (C++, -DVELNOR_BUILD_BENCH=ON).

Each case and thread count runs in a fresh process with OMP_NUM_THREADS set:
the peak is that of a first call. (A later call in the same process can peak
higher: after glibc frees the first call's large blocks it raises its mmap
threshold, and the next blocks come from the heap; about 1.2x at n = 6.)
Targets: exact 4-body density at most 0.1x PySCF's time, speed-up at least
0.4x the thread count for its atomic adds and 0.6x for the reconstructions
and the 5- and 6-body densities; peak memory within 1.2x the estimate.

    PYTHONPATH=build/dev/python python3 bench/rdm_higher.py [--threads 1,2,4,all]
        [--sections exact,diagonal,reconstruction] [--n-orb 8]
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from timing import timed_with_peak  # noqa: E402

# Directory of PySCF's saved reference blocks, shared by the children.
REFERENCES = os.environ.get("VELNOR_RDM_HIGHER_REFS", "")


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
    estimate = 48 * entries  # blocks and the returned lists
    if form == "from 2-RDM":
        call = lambda: vc.compute_4rdm_cumulant_from_2rdm_spin_resolved(*one, *two, n)
    else:
        call = lambda: vc.compute_4rdm_cumulant_from_3rdm_spin_resolved(*one, *two, *three, n)
        estimate += 24 * n**4
    seconds, value, peak = timed_with_peak(call)
    return {"case": f"4-RDM reconstruction {form}, n = {n}", "seconds": seconds,
            "entries": entries, "peak": peak, "estimate": estimate}


def full_space(name):
    import numpy as np

    import velnor_core as vc
    from molecules import molecule

    mol = molecule(name)
    _, ci, sa, sb = mol.fci()
    ia, ib = np.indices(ci.shape).reshape(2, -1)
    dets = [vc.Determinant(int(a), int(b)) for a, b in zip(sa[ia], sb[ib])]
    return mol, ci, dets, ci[ia, ib].copy()


def pyscf_reference(name, mol, ci):
    """PySCF's time and 4-body blocks in the engine's index order, computed by
    the first child and saved for the others."""
    import numpy as np
    from pyscf import fci

    path = os.path.join(REFERENCES, f"{name}.npz")
    if not os.path.exists(path):
        t0 = time.perf_counter()
        ref = fci.direct_spin1.make_rdm1234s(ci, mol.n_orb, (mol.n_alpha, mol.n_beta))[3]
        elapsed = time.perf_counter() - t0
        np.savez(path, *[b.transpose(0, 2, 4, 6, 1, 3, 5, 7) for b in ref],
                 seconds=elapsed, threads=int(os.environ.get("OMP_NUM_THREADS", "0")))
    saved = np.load(path)
    return float(saved["seconds"]), int(saved["threads"]), [saved[f"arr_{k}"] for k in range(5)]


def exact_case(name, threads, n_unused):
    import numpy as np

    import velnor_core as vc

    mol, ci, dets, c = full_space(name)
    n = mol.n_orb
    t_pyscf, pyscf_threads, ref = pyscf_reference(name, mol, ci)
    seconds, blocks, peak = timed_with_peak(lambda: vc.compute_4rdm_spin_resolved(dets, c, n))
    diff = max(float(np.abs(np.reshape(b, (n,) * 8) - r).max()) for b, r in zip(blocks, ref))
    both = 2 * len(dets)
    table = 4 * (max(2**23, 8 * both) + 2**23) + 8 * both
    return {"case": f"compute_4rdm_spin_resolved {name}: {len(dets)} determinants, {n} orbitals",
            "seconds": seconds, "entries": 5 * n**8, "peak": peak,
            "estimate": 48 * 5 * n**8 + 96 * both + table, "max_diff": diff,
            "pyscf": t_pyscf, "pyscf_threads": pyscf_threads}


def diagonal_case(body, threads, n_unused):
    import itertools

    import numpy as np

    import velnor_core as vc

    body = int(body)
    n = 5 if body == 5 else 4
    strings = [sum(1 << p for p in occ) for occ in itertools.combinations(range(n), 3)]
    dets = [vc.Determinant(a, b) for a in strings for b in strings]
    c = np.random.default_rng(1).normal(size=len(dets))
    func = vc.compute_5rdm_spin_resolved if body == 5 else vc.compute_6rdm_spin_resolved
    seconds, blocks, peak = timed_with_peak(lambda: func(dets, c, n))
    # Every determinant adds c^2 to one canonical entry per body-subset of its
    # six occupied spin orbitals.
    subsets = math.comb(6, body)
    diff = abs(sum(sum(b) for b in blocks) - subsets * float(np.sum(c**2)))
    del blocks
    values = (body + 1) * n ** (2 * body)
    engine_threads = max(1, min(threads, len(dets) * subsets // 2**16))
    return {"case": f"compute_{body}rdm_spin_resolved: {len(dets)} determinants, {n} orbitals",
            "seconds": seconds, "entries": values, "peak": peak,
            "estimate": values * (40 + 8 * engine_threads) + 96 * len(dets), "max_diff": diff}


def print_table(runs, counts, heading, columns):
    """One table per case: runs[t] lists the cases' results at t threads;
    heading(first run) titles a case, columns are (title, format(run, t1))."""
    for k, first in enumerate(runs[counts[0]]):
        print("\n" + heading(first))
        print(f"{'threads':>8}" + "".join(f" {title:>10}" for title, _ in columns))
        for t in counts:
            r = runs[t][k]
            print(f"{t:>8}" + "".join(f" {fmt(r, first['seconds']):>10}" for _, fmt in columns))


SPEED_UP = ("speed-up", lambda r, t1: f"{t1 / r['seconds']:.2f}")
MEMORY = [("peak MB", lambda r, t1: f"{r['peak'] / 2**20:.1f}"),
          ("est. MB", lambda r, t1: f"{r['estimate'] / 2**20:.1f}"),
          ("peak/est", lambda r, t1: f"{r['peak'] / r['estimate']:.2f}")]
CALL = ("call s", lambda r, t1: f"{r['seconds']:.3f}")
RATE = ("entries/s", lambda r, t1: f"{r['entries'] / r['seconds']:.3g}")


def print_reconstruction(runs, counts):
    print_table(runs, counts, lambda first: f"{first['case']}: {first['entries']} entries per "
                "call (targets: speed-up >= 0.6x threads, peak <= 1.2x estimate)",
                [CALL, RATE, SPEED_UP] + MEMORY)


def print_exact(runs, counts):
    print_table(runs, counts, lambda first: f"{first['case']}; PySCF make_rdm1234s "
                f"{first['pyscf']:.2f} s on {first['pyscf_threads']} threads (targets: ratio "
                "<= 0.1, speed-up >= 0.4x threads, peak <= 1.2x estimate)",
                [CALL, ("ratio", lambda r, t1: f"{r['seconds'] / r['pyscf']:.4f}"), SPEED_UP]
                + MEMORY + [("max diff", lambda r, t1: f"{r['max_diff']:.1e}")])


def print_diagonal(runs, counts):
    print_table(runs, counts, lambda first: f"{first['case']} (targets: speed-up >= 0.6x "
                "threads, peak <= 1.2x estimate)",
                [CALL, RATE, SPEED_UP] + MEMORY
                + [("trace err", lambda r, t1: f"{r['max_diff']:.1e}")])


# section -> (cases, run one case in a child, print the section's results)
SECTIONS = {
    "exact": (["lih_sto3g", "h2o_sto3g"], exact_case, print_exact),
    "diagonal": (["5", "6"], diagonal_case, print_diagonal),
    "reconstruction": (["from 2-RDM", "from 3-RDM"], reconstruction_case,
                       print_reconstruction),
}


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
    with tempfile.TemporaryDirectory() as refs:
        for section in args.sections.split(","):
            cases, _, report = SECTIONS[section]
            runs = {t: [] for t in counts}
            for case in cases:
                for t in counts:
                    env = dict(os.environ, OMP_NUM_THREADS=str(t), VELNOR_RDM_HIGHER_REFS=refs)
                    out = subprocess.run([sys.executable, __file__, "--child", str(t), "--case",
                                          f"{section}:{case}", "--n-orb", str(args.n_orb)],
                                         env=env, capture_output=True, text=True, check=True)
                    runs[t].append(json.loads(out.stdout.strip().splitlines()[-1]))
            report(runs, counts)


if __name__ == "__main__":
    main()
