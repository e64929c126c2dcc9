"""Exact 2- and 3-body densities against PySCF on the same CI vectors.

Cases (results are compared after converting PySCF's index order):
  * compute_2rdm vs direct_spin1.make_rdm12 on full spaces: stretched N2/STO-3G
    (14,400 determinants) and H2O/6-31G with the 1s core frozen (245,025);
  * compute_2rdm vs selected_ci.make_rdm2 on the determinants of a PySCF
    selected-CI vector of H2O/6-31G;
  * compute_3rdm_spin_resolved vs direct_spin1.make_rdm123s on LiH/STO-3G and
    H2O/STO-3G.
Each thread count runs in a fresh process with OMP_NUM_THREADS set, so both
codes see it. Peak memory is the largest resident-set growth seen during the
engine call (sampled every millisecond), against the engine's own estimate:
result blocks plus 40 bytes per value for the returned lists, one
copy of the blocks per further thread, the grouped expansions and the bound of
its beta-string partner table.

    python3 bench/rdm_lower.py [--threads 1,2,4,all] [--cases n2,h2o,sci,rdm3]
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from timing import timed_with_peak  # noqa: E402


def estimate_bytes(n, body, blocks, threads, n_dets):
    """The engine's estimate: blocks with copies and lists, one copy per
    further thread, the grouped expansions and the bound of the beta-string
    partner table."""
    values = blocks * n ** (2 * body)
    both = 2 * n_dets
    table = 4 * (max(2 ** 23, 8 * both) + 2 ** 23) + 8 * both
    return values * (40 + 8 * threads) + 96 * both + table


def det_list(alpha, beta):
    import velnor_core as vc

    return [vc.Determinant(int(a), int(b)) for a, b in zip(alpha, beta)]


def full_space(name):
    import numpy as np

    from molecules import molecule

    mol = molecule(name)
    _, ci, sa, sb = mol.fci()
    ia, ib = np.indices(ci.shape).reshape(2, -1)
    return mol, ci, det_list(sa[ia], sb[ib]), ci[ia, ib].copy()


def case_2rdm_full(name, threads):
    import numpy as np
    from pyscf import fci

    mol, ci, dets, c = full_space(name)
    n, nelec = mol.n_orb, (mol.n_alpha, mol.n_beta)
    import velnor_core as vc

    t_eng, g, peak = timed_with_peak(lambda: vc.compute_2rdm(dets, c, n))
    t0 = time.perf_counter()
    ref = fci.direct_spin1.make_rdm12(ci, n, nelec)[1].transpose(0, 2, 1, 3)
    t_ref = time.perf_counter() - t0
    diff = float(np.abs(np.reshape(g, (n,) * 4) - ref).max())
    return {"case": f"compute_2rdm {name}", "dets": len(dets), "n_orb": n, "t_engine": t_eng,
            "t_pyscf": t_ref, "peer": "make_rdm12", "max_diff": diff, "peak": peak,
            "estimate": estimate_bytes(n, 2, 3, threads, len(dets))}


def case_2rdm_sci(threads):
    import numpy as np
    from pyscf.fci import selected_ci

    import velnor_core as vc
    from molecules import molecule

    mol = molecule("h2o_631g")
    n, nelec = mol.n_orb, (mol.n_alpha, mol.n_beta)
    solver = selected_ci.SCI()
    solver.select_cutoff = 1e-4
    solver.ci_coeff_cutoff = 1e-4
    _, civec = solver.kernel(mol.h1, mol.eri4, n, nelec)
    sa, sb = civec._strs
    ia, ib = np.indices(civec.shape).reshape(2, -1)
    coeff = np.asarray(civec)[ia, ib].copy()
    dets = det_list(np.asarray(sa)[ia], np.asarray(sb)[ib])
    t_eng, g, peak = timed_with_peak(lambda: vc.compute_2rdm(dets, coeff, n))
    t0 = time.perf_counter()
    ref = selected_ci.make_rdm2(civec, n, nelec).transpose(0, 2, 1, 3)
    t_ref = time.perf_counter() - t0
    diff = float(np.abs(np.reshape(g, (n,) * 4) - ref).max())
    return {"case": "compute_2rdm selected CI h2o_631g", "dets": len(dets), "n_orb": n,
            "t_engine": t_eng, "t_pyscf": t_ref, "peer": "selected_ci.make_rdm2",
            "max_diff": diff, "peak": peak, "estimate": estimate_bytes(n, 2, 3, threads, len(dets))}


def case_3rdm(name, threads):
    import numpy as np
    from pyscf import fci

    import velnor_core as vc

    mol, ci, dets, c = full_space(name)
    n, nelec = mol.n_orb, (mol.n_alpha, mol.n_beta)
    t_eng, g, peak = timed_with_peak(lambda: vc.compute_3rdm_spin_resolved(dets, c, n))
    t0 = time.perf_counter()
    ref = fci.direct_spin1.make_rdm123s(ci, n, nelec)[2]
    t_ref = time.perf_counter() - t0
    diff = max(float(np.abs(np.reshape(a, (n,) * 6) - b.transpose(0, 2, 4, 1, 3, 5)).max())
               for a, b in zip(g, ref))
    return {"case": f"compute_3rdm_spin_resolved {name}", "dets": len(dets), "n_orb": n,
            "t_engine": t_eng, "t_pyscf": t_ref, "peer": "make_rdm123s", "max_diff": diff,
            "peak": peak, "estimate": estimate_bytes(n, 3, 4, threads, len(dets))}


def child(cases, threads):
    out = []
    if "n2" in cases:
        out.append(case_2rdm_full("n2_stretched_sto3g", threads))
    if "h2o" in cases:
        out.append(case_2rdm_full("h2o_631g", threads))
    if "sci" in cases:
        out.append(case_2rdm_sci(threads))
    if "rdm3" in cases:
        out.append(case_3rdm("lih_sto3g", threads))
        out.append(case_3rdm("h2o_sto3g", threads))
    return out


TARGETS = {"make_rdm12": 5.0, "selected_ci.make_rdm2": 3.0, "make_rdm123s": 0.1}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2,4,all")
    parser.add_argument("--cases", default="n2,h2o,sci,rdm3")
    parser.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    cases = args.cases.split(",")
    if args.child:
        print(json.dumps(child(cases, args.child)))
        return

    counts = [os.cpu_count() if t == "all" else int(t) for t in args.threads.split(",")]
    runs = {}
    for t in counts:
        env = dict(os.environ, OMP_NUM_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--child", str(t), "--cases", args.cases],
                             env=env, capture_output=True, text=True, check=True)
        runs[t] = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"machine: {os.cpu_count()} cores (shared with other jobs; times are wall clock)")
    for k, first in enumerate(runs[counts[0]]):
        print(f"\n{first['case']}: {first['dets']} determinants, {first['n_orb']} orbitals, "
              f"peer {first['peer']} (target ratio <= {TARGETS[first['peer']]})")
        print(f"{'threads':>8} {'engine s':>10} {'pyscf s':>10} {'ratio':>7} {'speed-up':>9} "
              f"{'peak MB':>9} {'est. MB':>9} {'max diff':>10}")
        t1 = first["t_engine"]
        for t in counts:
            r = runs[t][k]
            print(f"{t:>8} {r['t_engine']:>10.3f} {r['t_pyscf']:>10.3f} "
                  f"{r['t_engine'] / r['t_pyscf']:>7.2f} {t1 / r['t_engine']:>9.2f} "
                  f"{r['peak'] / 2**20:>9.1f} {r['estimate'] / 2**20:>9.1f} {r['max_diff']:>10.1e}")


if __name__ == "__main__":
    main()
