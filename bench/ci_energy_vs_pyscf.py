"""evaluate_ci_energy against PySCF on the same integrals and the same vector.

The vector is PySCF's FCI ground state of a small molecule, truncated to its
largest coefficients (a selected-CI-like expansion of a few thousand
determinants). PySCF evaluates the same quadratic form with its FCI sigma
vector (direct_spin1.energy on the truncated CI matrix). Each thread count
runs in a fresh process with OMP_NUM_THREADS set, so both codes see it.

    python3 bench/ci_energy_vs_pyscf.py [--molecule n2_stretched_sto3g]
                                        [--dets 4000] [--threads 1,2,all]
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from timing import best_time  # noqa: E402


def measure(name, n_dets, repeats):
    import numpy as np
    from pyscf import fci

    import velnor_core as vc
    from molecules import molecule

    mol = molecule(name)
    _, ci, sa, sb = mol.fci()
    flat = np.abs(ci).ravel()
    keep = np.argsort(-flat, kind="stable")[:n_dets]
    ia, ib = np.unravel_index(keep, ci.shape)
    alpha, beta, coeffs = sa[ia].copy(), sb[ib].copy(), ci[ia, ib].copy()
    truncated = np.zeros_like(ci)
    truncated[ia, ib] = coeffs
    h1, eri = mol.h1, mol.eri
    h1_list = h1.tolist()
    eri_list = eri.tolist()
    nelec = (mol.n_alpha, mol.n_beta)

    t_engine, e_engine = best_time(
        lambda: vc.evaluate_ci_energy(alpha, beta, coeffs, h1_list, eri_list, mol.n_orb), repeats)
    t_pyscf, e_pyscf = best_time(
        lambda: fci.direct_spin1.energy(h1, mol.eri4, truncated, mol.n_orb, nelec), repeats)
    return {"n_orb": mol.n_orb, "nelec": nelec, "dets": int(len(coeffs)),
            "t_engine": t_engine, "t_pyscf": t_pyscf, "diff": abs(e_engine - e_pyscf)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--molecule", default="n2_stretched_sto3g")
    parser.add_argument("--dets", type=int, default=4000)
    parser.add_argument("--threads", default="1,2,all")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.molecule, args.dets, args.repeats)))
        return

    counts = []
    for t in args.threads.split(","):
        counts.append(os.cpu_count() if t == "all" else int(t))
    results = {}
    for t in counts:
        env = dict(os.environ, OMP_NUM_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--child", "--molecule", args.molecule,
                              "--dets", str(args.dets), "--repeats", str(args.repeats)],
                             env=env, check=True, capture_output=True, text=True).stdout
        results[t] = json.loads(out.strip().splitlines()[-1])

    first = results[counts[0]]
    print(f"evaluate_ci_energy vs PySCF direct_spin1.energy: {args.molecule}, "
          f"{first['n_orb']} orbitals, {first['nelec']} electrons, {first['dets']} determinants, "
          f"{os.cpu_count()} processors")
    print(f"{'threads':>8} {'engine s':>10} {'PySCF s':>10} {'engine/PySCF':>13} "
          f"{'speed-up':>9} {'target':>8} {'|dE|':>9}")
    t1 = results[counts[0]]["t_engine"] if counts[0] == 1 else None
    for t in counts:
        r = results[t]
        speedup = t1 / r["t_engine"] if t1 else float("nan")
        target = 0.6 * t
        mark = "" if t == 1 or not t1 else ("met" if speedup >= target else "MISSED")
        print(f"{t:>8} {r['t_engine']:>10.4f} {r['t_pyscf']:>10.4f} "
              f"{r['t_engine'] / r['t_pyscf']:>13.2f} {speedup:>9.2f} "
              f"{'' if t == 1 else f'>={target:.1f}':>8} {r['diff']:>9.1e} {mark}")


if __name__ == "__main__":
    main()
