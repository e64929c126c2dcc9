"""Excitation-space matrices and generalized Davidson solvers against PySCF.

1. H2O/cc-pVDZ (oxygen 1s frozen), RHF determinant with all singles and
   doubles: `matfree_davidson_gep` against PySCF's CISD on the same integrals
   and thread count. Targets: equal energies; at most 3x PySCF's time.
2. H2O/6-31G (1s frozen), the ten leading FCI determinants as reference,
   heat-bath excitation lists of 10^3 .. 5*10^3 states: `build_H_detspace`
   against `build_H_direct_excspace` (target: at least 5x faster at the
   largest size), `matfree_davidson_gep` against `build_H_detspace` plus
   `davidson_gep` (target: not slower), thread scaling of each (target:
   speed-up at least 0.6x the thread count) and the peak memory of the
   matrix-free solve (target: at most twice its graph plus
   3 * n_basis * max_subspace doubles).

Every measurement runs in its own process (threads from OMP_NUM_THREADS, peak
resident memory from getrusage). Run with
    PYTHONPATH=build/dev/python python3 bench/excitation_space.py [--sizes 1000 2500 5000] [--threads 1 2 4 8]
On a machine shared with other jobs the wall-clock speed-up shows the cores
the run got.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

CCPVDZ = ("O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587", "cc-pvdz", 0, 1)


def load(name):
    import molecules
    if name == "h2o_ccpvdz":
        molecules.SYSTEMS.setdefault(name, CCPVDZ)
    return molecules.molecule(name)


def peak_mb():
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def worker(task):
    """One measurement in this process; prints a JSON line."""
    import numpy as np
    import molecules
    import velnor_core as vc
    out = {}
    if task["kind"] == "cisd_pyscf":
        m = load("h2o_ccpvdz")
        t0 = time.perf_counter()
        e = molecules.cisd_energy(m, conv_tol=1e-10)
        out = {"time": time.perf_counter() - t0, "energy": e}
    elif task["kind"] == "cisd_matfree":
        m = load("h2o_ccpvdz")
        ref = np.array([(1 << m.n_alpha) - 1], dtype=np.uint64)
        Fa, Fb = molecules.determinant_fock(m.h1, m.eri4, ref[0], ref[0])
        t0 = time.perf_counter()
        types, idx, count = vc.generate_excitations_heatbath(ref, ref, [1.0], m.n_orb, Fa, Fb, m.eri, -1)
        e, v, info = vc.matfree_davidson_gep(ref, ref, [1.0], types, idx, m.h1, m.eri, m.n_orb,
                                             count + 1, max_iter=200, tol=1e-8, verbose=1)
        out = {"time": time.perf_counter() - t0, "energy": e, "n_basis": count + 1,
               "converged": info["converged"]}
    else:
        m = load("h2o_631g")
        sa, sb, c = m.fci_expansion()
        top = np.argsort(-np.abs(c))[:10]
        ra, rb, rc = sa[top].copy(), sb[top].copy(), c[top].copy()
        Fa, Fb = molecules.determinant_fock(m.h1, m.eri4, ra[0], rb[0])
        types, idx, count = vc.generate_excitations_heatbath(ra, rb, rc, m.n_orb, Fa, Fb, m.eri,
                                                             task["size"] - 1)
        nb = count + 1
        args = (ra, rb, rc, types, idx, m.h1, m.eri, m.n_orb, nb)
        base = peak_mb()
        t0 = time.perf_counter()
        if task["kind"] == "direct":
            vc.build_H_direct_excspace(*args)
        elif task["kind"] == "detspace":
            H = vc.build_H_detspace(*args)
            t1 = time.perf_counter()
            S = vc.build_S_direct(ra, rb, rc, types, idx, nb)
            e, _, _ = vc.davidson_gep(H, S, max_iter=300, tol=1e-8, max_subspace=30)
            out["build"] = t1 - t0
            out["energy"] = e
        else:
            e, _, info = vc.matfree_davidson_gep(*args, max_iter=300, tol=1e-8, max_subspace=30,
                                                 verbose=1)
            out["energy"] = e
        out["time"] = time.perf_counter() - t0
        out["n_basis"] = nb
        out["peak_mb"] = peak_mb() - base
    print("RESULT " + json.dumps(out), flush=True)


def run(task, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    p = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], env=env,
                       capture_output=True, text=True)
    line = [l for l in p.stdout.splitlines() if l.startswith("RESULT ")]
    if p.returncode or not line:
        sys.exit(f"worker {task} failed:\n{p.stdout}\n{p.stderr}")
    res = json.loads(line[0][7:])
    g = re.search(r"SC graph: (\d+) connections", p.stderr)
    u = re.search(r"Inverse map: (\d+) unique dets", p.stderr)
    if g:
        res["connections"] = int(g.group(1))
        res["unique"] = int(u.group(1))
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="*", default=[1000, 2500, 5000])
    ap.add_argument("--threads", type=int, nargs="*", default=None)
    ap.add_argument("--skip-cisd", action="store_true")
    ap.add_argument("--worker")
    args = ap.parse_args()
    if args.worker:
        return worker(json.loads(args.worker))
    cores = os.cpu_count()
    threads = args.threads or sorted({1, 2, 4, cores})
    print(f"{cores} cores; thread counts {threads}", flush=True)

    if not args.skip_cisd:
        print("\n1. H2O/cc-pVDZ frozen core, RHF + all singles and doubles", flush=True)
        for t in threads:
            p = run({"kind": "cisd_pyscf"}, t)
            mf = run({"kind": "cisd_matfree"}, t)
            print(f"  threads {t:2d}: n_basis {mf['n_basis']}, matfree {mf['time']:.2f} s, "
                  f"PySCF CISD {p['time']:.2f} s, ratio {mf['time'] / p['time']:.2f} (target <= 3), "
                  f"dE {mf['energy'] - p['energy']:+.1e}", flush=True)

    print("\n2. H2O/6-31G frozen core, ten leading FCI determinants, heat-bath lists", flush=True)
    for size in args.sizes:
        direct = run({"kind": "direct", "size": size}, threads[-1])
        rows = {}
        for t in threads:
            rows[t] = (run({"kind": "detspace", "size": size}, t), run({"kind": "matfree", "size": size}, t))
        nb = direct["n_basis"]
        d_all, m_all = rows[threads[-1]]
        print(f"  n_basis {nb}: direct build {direct['time']:.2f} s, detspace build {d_all['build']:.3f} s "
              f"({direct['time'] / d_all['build']:.1f}x, target >= 5 at the largest) [{threads[-1]} threads]",
              flush=True)
        for t in threads:
            d, m = rows[t]
            d1, m1 = rows[threads[0]]
            graph_mb = (m["connections"] * 16 + m["unique"] * 48) / 2 ** 20
            bound = 2 * graph_mb + 3 * nb * 30 * 8 / 2 ** 20
            print(f"    threads {t:2d}: detspace+davidson_gep {d['time']:.3f} s, matfree {m['time']:.3f} s "
                  f"(ratio {m['time'] / d['time']:.2f}, target <= 1); speed-up detspace "
                  f"{d1['build'] / d['build']:.2f}, matfree {m1['time'] / m['time']:.2f} "
                  f"(target >= {0.6 * t:.1f}); matfree peak {m['peak_mb']:.0f} MB vs bound {bound:.0f} MB; "
                  f"dE {m['energy'] - d['energy']:+.1e}", flush=True)


if __name__ == "__main__":
    main()
