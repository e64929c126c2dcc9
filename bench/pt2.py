"""PT2 and EN-PT3 corrections on selected spaces, against the exact PT2 and
PySCF's FCI energy.

The spaces are the largest determinants of PySCF's FCI vector of H2O/6-31G
(frozen core), re-solved in their own span by diagonalize_subspace_davidson.
compute_pt2 runs with its defaults and sketch width 2^20 at each thread
count, the exact hash-table PT2 at the same eps_hc_filter, EN-PT3 on the
smallest space. Each measurement runs in a fresh process with
OMP_NUM_THREADS set; peak RSS is that process's maximum resident size.

    python3 bench/pt2.py [--molecule h2o_631g] [--sizes 10000,30000,100000]
                         [--threads 1,8]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))


def space(name, size):
    import numpy as np

    import velnor_core as vc
    from molecules import molecule

    mol = molecule(name)
    _, ci, sa, sb = mol.fci()
    keep = np.argsort(-np.abs(ci).ravel(), kind="stable")[:size]
    ia, ib = np.unravel_index(keep, ci.shape)
    alpha, beta = sa[ia].copy(), sb[ib].copy()
    dets = [vc.Determinant(int(a), int(b)) for a, b in zip(alpha, beta)]
    e, c = vc.diagonalize_subspace_davidson(dets, mol.h1.tolist(), mol.eri.tolist(), {}, False,
                                            200, 1e-8, n_orb=mol.n_orb,
                                            initial_guess=ci[ia, ib].tolist())
    return mol, alpha, beta, np.asarray(c), float(e)


def measure(name, size, what):
    import velnor_core as vc

    fe = vc.fast_expansion
    mol, alpha, beta, c, e_var = space(name, size)
    args = (alpha, beta, c, e_var, mol.h1, mol.eri, mol.n_orb)
    cfg = fe.PT2Config()
    cfg.verbose = 0
    cfg.sketch_width = 1 << 20
    t0 = time.perf_counter()
    if what == "sketch":
        r = fe.compute_pt2(*args, cfg)
        out = {"delta": r.delta_pt2, "sketch_mb": r.sketch_memory_mb,
               "bloom_mb": r.bloom_memory_mb}
    elif what == "exact":
        r = fe.compute_pt2_exact_for_experiment(*args, cfg)
        out = {"delta": r.delta_pt2, "externals": r.n_unique_external_est}
    else:
        p = fe.PT3Config()
        p.verbose = 0
        r = fe.compute_enpt3(*args, p)
        out = {"delta": r.delta_pt2, "delta_pt3": r.delta_pt3, "pass1": r.time_pass1,
               "pass2": r.time_pass2, "externals": r.n_external}
    out["time"] = time.perf_counter() - t0
    out["e_var"] = e_var
    out["e_fci"] = mol.fci_energy - mol.e_core
    out["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return out


def run(name, size, what, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    code = (f"import sys, json; sys.path.insert(0, {HERE!r}); import pt2; "
            f"print(json.dumps(pt2.measure({name!r}, {size}, {what!r})))")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--molecule", default="h2o_631g")
    ap.add_argument("--sizes", default="10000,30000,100000")
    ap.add_argument("--threads", default="1,8")
    a = ap.parse_args()
    threads = [int(t) for t in a.threads.split(",")]
    print(f"molecule {a.molecule}, load average {os.getloadavg()[0]:.1f} (shared machine)")
    for size in [int(s) for s in a.sizes.split(",")]:
        exact = run(a.molecule, size, "exact", max(threads))
        var_err = exact["e_var"] - exact["e_fci"]
        pt2_err = exact["e_var"] + exact["delta"] - exact["e_fci"]
        print(f"N={size}: exact PT2 {exact['delta']:.8f} in {exact['time']:.2f}s, "
              f"{exact['rss_mb']:.0f} MB; E_var-FCI {1e3 * var_err:.3f} mEh, "
              f"E_var+PT2-FCI {1e3 * pt2_err:.3f} mEh (ratio {pt2_err / var_err:.3f})")
        t1 = None
        for t in threads:
            s = run(a.molecule, size, "sketch", t)
            t1 = t1 or s["time"]
            rel = abs(s["delta"] - exact["delta"]) / abs(exact["delta"])
            accounted = s["sketch_mb"] * (1 + t / 2) + s["bloom_mb"]
            print(f"  sketch {t} threads: {s['delta']:.8f} (rel. error {rel:.2e}) in "
                  f"{s['time']:.2f}s, speed-up {t1 / s['time']:.2f}, vs exact "
                  f"{exact['time'] / s['time']:.2f}x; RSS {s['rss_mb']:.0f} MB, tables "
                  f"{accounted:.0f} MB")
        if size == min(int(x) for x in a.sizes.split(",")):
            for t in threads:
                p = run(a.molecule, size, "pt3", t)
                print(f"  EN-PT3 {t} threads: dE3 {p['delta_pt3']:.8f}, pass 1 "
                      f"{p['pass1']:.2f}s, pass 2 {p['pass2']:.2f}s, {p['externals']} externals, "
                      f"RSS {p['rss_mb']:.0f} MB")


if __name__ == "__main__":
    main()
