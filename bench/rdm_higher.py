"""Four- to six-body densities: the exact 4-body density against PySCF, the
diagonal 5- and 6-body densities at their orbital limits.

Cases:
  * rdm4: compute_4rdm_spin_resolved vs direct_spin1.make_rdm1234s on the FCI
    vectors of LiH/STO-3G (6 orbitals) and H2O/STO-3G (7 orbitals), the
    conversion to Python lists included. PySCF runs once per molecule in a
    process of its own (--pyscf-threads, it takes minutes) and its blocks,
    transposed to the engine's index order, are compared with every engine run;
  * rdm56: compute_5rdm_spin_resolved at 5 orbitals and
    compute_6rdm_spin_resolved at 4 orbitals (all determinants with 3 alpha
    and 3 beta electrons, random coefficients), in values returned per second.
Each thread count runs in a fresh process with OMP_NUM_THREADS set. Peak
memory is the largest resident-set growth during the call (sampled every
millisecond) against the engine's estimate: result blocks and 32 bytes per
value for the returned lists; the 4-body density adds its grouped expansion
and the bound of its beta-string partner table, the 5- and 6-body densities a
copy of the blocks per further thread.

Targets: exact 4-body density <= 0.1x PySCF's time; speed-up >= 0.4x the
thread count for the 4-body density's atomic adds and >= 0.6x for the 5/6-body
densities; peak memory within 1.2x the estimate.

    python3 bench/rdm_higher.py [--threads 1,2,4,all] [--cases rdm4,rdm56]
                                [--pyscf-threads all]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from timing import timed_with_peak  # noqa: E402

MOLECULES = ["lih_sto3g", "h2o_sto3g"]


def full_space(name):
    import numpy as np

    import velnor_core as vc
    from molecules import molecule

    mol = molecule(name)
    _, ci, sa, sb = mol.fci()
    ia, ib = np.indices(ci.shape).reshape(2, -1)
    dets = [vc.Determinant(int(a), int(b)) for a, b in zip(sa[ia], sb[ib])]
    return mol, ci, dets, ci[ia, ib].copy()


def exact_4rdm_estimate(n, n_dets):
    """Blocks with the returned lists, grouped expansion, partner-table bound."""
    both = 2 * n_dets
    table = 4 * (max(2 ** 23, 8 * both) + 2 ** 23) + 8 * both
    return 5 * n ** 8 * 40 + 96 * both + table


def diagonal_estimate(n, body, threads, n_dets, entries_per_det):
    """As the engine: one thread per 2^16 additions at most."""
    threads = max(1, min(threads, n_dets * entries_per_det // 2 ** 16))
    return (body + 1) * n ** (2 * body) * (32 + 8 * threads) + 96 * n_dets


def pyscf_reference(name, path):
    """PySCF's time and 4-body blocks in the engine's index order, saved to path."""
    import numpy as np
    from pyscf import fci

    mol, ci, _, _ = full_space(name)
    t0 = time.perf_counter()
    ref = fci.direct_spin1.make_rdm1234s(ci, mol.n_orb, (mol.n_alpha, mol.n_beta))[3]
    elapsed = time.perf_counter() - t0
    np.savez(path, *[b.transpose(0, 2, 4, 6, 1, 3, 5, 7) for b in ref])
    return elapsed


def case_rdm4(name, threads, ref_path):
    import numpy as np

    import velnor_core as vc

    mol, _, dets, c = full_space(name)
    n = mol.n_orb
    t_eng, blocks, peak = timed_with_peak(lambda: vc.compute_4rdm_spin_resolved(dets, c, n))
    ref = np.load(ref_path)
    diff = max(float(np.abs(np.reshape(b, (n,) * 8) - ref[f"arr_{k}"]).max())
               for k, b in enumerate(blocks))
    return {"case": f"compute_4rdm_spin_resolved {name}", "dets": len(dets), "n_orb": n,
            "t_engine": t_eng, "values": 5 * n ** 8, "max_diff": diff, "peak": peak,
            "estimate": exact_4rdm_estimate(n, len(dets))}


def case_diagonal(body, n, threads):
    import itertools
    import math

    import numpy as np

    import velnor_core as vc

    strings = [sum(1 << p for p in occ) for occ in itertools.combinations(range(n), 3)]
    dets = [vc.Determinant(a, b) for a in strings for b in strings]
    c = np.random.default_rng(1).normal(size=len(dets))
    func = vc.compute_5rdm_spin_resolved if body == 5 else vc.compute_6rdm_spin_resolved
    t_eng, blocks, peak = timed_with_peak(lambda: func(dets, c, n))
    # Every determinant adds c^2 to one canonical entry per body-subset of its
    # six occupied spin orbitals.
    total = sum(sum(b) for b in blocks)
    diff = abs(total - math.comb(6, body) * float(np.sum(c ** 2)))
    del blocks
    return {"case": f"compute_{body}rdm_spin_resolved", "dets": len(dets), "n_orb": n,
            "t_engine": t_eng, "values": (body + 1) * n ** (2 * body), "max_diff": diff,
            "peak": peak,
            "estimate": diagonal_estimate(n, body, threads, len(dets), math.comb(6, body))}


# Reconstructions of the 4-body density from lower densities at 8 orbitals
# (compute_4rdm_cumulant_from_2rdm_spin_resolved and
# compute_4rdm_cumulant_from_3rdm_spin_resolved, values per second): add their
# case functions here, their keys to CASES and their calls to child().
CASES = ["rdm4", "rdm56"]


def child(cases, threads, refs):
    out = []
    if "rdm4" in cases:
        for name in MOLECULES:
            out.append(case_rdm4(name, threads, refs[name]))
    if "rdm56" in cases:
        out.append(case_diagonal(5, 5, threads))
        out.append(case_diagonal(6, 4, threads))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2,4,all")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--pyscf-threads", default="all")
    parser.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--refs", default="{}", help=argparse.SUPPRESS)
    parser.add_argument("--pyscf", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    cases = args.cases.split(",")
    if args.pyscf:
        name, path = args.pyscf.split(":")
        print(json.dumps(pyscf_reference(name, path)))
        return
    if args.child:
        print(json.dumps(child(cases, args.child, json.loads(args.refs))))
        return

    def count(t):
        return os.cpu_count() if t == "all" else int(t)

    with tempfile.TemporaryDirectory() as tmp:
        refs, t_pyscf = {}, {}
        if "rdm4" in cases:
            env = dict(os.environ, OMP_NUM_THREADS=str(count(args.pyscf_threads)))
            for name in MOLECULES:
                refs[name] = os.path.join(tmp, f"{name}.npz")
                out = subprocess.run([sys.executable, __file__, "--pyscf",
                                      f"{name}:{refs[name]}"],
                                     env=env, capture_output=True, text=True, check=True)
                t_pyscf[name] = json.loads(out.stdout.strip().splitlines()[-1])
        counts = [count(t) for t in args.threads.split(",")]
        runs = {}
        for t in counts:
            env = dict(os.environ, OMP_NUM_THREADS=str(t))
            out = subprocess.run([sys.executable, __file__, "--child", str(t), "--cases",
                                  args.cases, "--refs", json.dumps(refs)],
                                 env=env, capture_output=True, text=True, check=True)
            runs[t] = json.loads(out.stdout.strip().splitlines()[-1])

    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} "
          f"(shared with other jobs; times are wall clock)")
    for k, first in enumerate(runs[counts[0]]):
        name = first["case"].split()[-1]
        peer = t_pyscf.get(name)
        head = f"\n{first['case']}: {first['dets']} determinants, {first['n_orb']} orbitals"
        if peer is not None:
            head += (f", PySCF make_rdm1234s {peer:.2f} s on {count(args.pyscf_threads)} "
                     f"threads (target ratio <= 0.1, speed-up >= 0.4x threads)")
        else:
            head += " (target speed-up >= 0.6x threads)"
        print(head)
        print(f"{'threads':>8} {'engine s':>10} {'ratio':>8} {'values/s':>10} {'speed-up':>9} "
              f"{'peak MB':>9} {'est. MB':>9} {'diff':>9}")
        t1 = first["t_engine"]
        for t in counts:
            r = runs[t][k]
            ratio = f"{r['t_engine'] / peer:>8.4f}" if peer else f"{'-':>8}"
            print(f"{t:>8} {r['t_engine']:>10.3f} {ratio} {r['values'] / r['t_engine']:>10.3g} "
                  f"{t1 / r['t_engine']:>9.2f} {r['peak'] / 2**20:>9.1f} "
                  f"{r['estimate'] / 2**20:>9.1f} {r['max_diff']:>9.1e}")


if __name__ == "__main__":
    main()
