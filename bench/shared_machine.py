"""The engine on two cores that busy processes share.

The script pins itself to two cores (os.sched_setaffinity) and times, each in a
child process with OMP_NUM_THREADS set:

- run_zarn on the full space of LiH/6-31G (3025 determinants, groups [10, 10],
  keep [200, 100]) and on a pool of 10^5 determinants of the bundled molecule
  (H2O/6-31G, oxygen 1s frozen; groups [10], keep [1000]);
- diagonalize_subspace_davidson on 10^3 and 10^5 determinants of the bundled
  molecule;
- the iterative workflow on the bundled molecule up to 3000 determinants
  (default options, as the main job runs it);

first on the quiet cores with 2 threads, then with three busy processes pinned
to each of the two cores (started and stopped by the script) with 2 threads
and with 1 thread. Pools and subspaces are the determinants of lowest orbital
energy sum. Small cases run several times and report the median.

    PYTHONPATH=build/dev/python python3 bench/shared_machine.py [--cores 6,7]
        [--cases zarn_lih diag_1e3 ...] [--save now.json] [--baseline before.json]
        [--baseline-path ../old/build/dev/python]

--save writes the times as JSON; --baseline reads such a file (for example
one written by the previous build) and prints its quiet times beside today's;
--baseline-path times the quiet runs of the module found there (the previous
build) in the same run, right before today's.

Targets (default wait policy): under load the 2-thread run takes at most 1.5x
the 1-thread run and at most 6x its own quiet time (a fair share is 4x); quiet
times no worse than the baseline's. The machine load (os.getloadavg) is printed
with the figures: other work on the machine moves them.
"""
import argparse
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUNDLED = os.path.join(ROOT, "data", "h2o_631g_fc.npz")

# name -> (repetitions, description)
CASES = {
    "zarn_lih": (7, "run_zarn LiH/6-31G, 3025 dets, groups [10, 10], keep [200, 100]"),
    "zarn_1e5": (1, "run_zarn H2O/6-31G, 1e5-det pool, groups [10], keep [1000]"),
    "diag_1e3": (9, "diagonalize_subspace_davidson, 1e3 dets"),
    "diag_1e5": (1, "diagonalize_subspace_davidson, 1e5 dets"),
    "workflow": (3, "iterative workflow, bundled molecule, 3000 dets"),
}
BUSY_PER_CORE = 3
BUSY_LOOP = "while True: pass"


def lih_integrals(path):
    from pyscf import ao2mo, gto, scf

    mol = gto.M(atom="Li 0 0 0; H 0 0 1.6", basis="6-31g", verbose=0)
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    n = c.shape[1]
    h1 = c.T @ mf.get_hcore() @ c
    eri = ao2mo.restore(1, ao2mo.kernel(mol, c), n).reshape(-1)
    np.savez(path, h1=h1, eri=eri, n_orb=n, n_alpha=2, n_beta=2)


def load(path):
    with np.load(path) as z:
        return (np.ascontiguousarray(z["h1"]), np.ascontiguousarray(z["eri"]), int(z["n_orb"]),
                int(z["n_alpha"]), int(z["n_beta"]))


def strings(n, k):
    return [(c, sum(1 << i for i in c)) for c in itertools.combinations(range(n), k)]


def lowest_dets(vc, h1, n, na, nb, count):
    """The `count` determinants of lowest orbital-energy sum (full space order)."""
    eps = np.diag(h1)
    a = [(float(eps[list(c)].sum()), s) for c, s in strings(n, na)]
    b = [(float(eps[list(c)].sum()), s) for c, s in strings(n, nb)]
    pairs = sorted((ea + eb, sa, sb) for ea, sa in a for eb, sb in b)[:count]
    return [vc.Determinant(sa, sb) for _, sa, sb in pairs]


def child(case, lih_path, reps):
    """Runs one case `reps` times in this process; prints the times as JSON."""
    import velnor_core as vc

    if case == "zarn_lih":
        h1, eri, n, na, nb = load(lih_path)
        pool = [vc.Determinant(sa, sb) for _, sa in strings(n, na) for _, sb in strings(n, nb)]
        run = lambda: vc.run_zarn(pool, h1, eri, "lih", na + nb, n, [10, 10], [200, 100],
                                  verbosity=0)[0]
    else:
        h1, eri, n, na, nb = load(BUNDLED)
        if case == "zarn_1e5":
            pool = lowest_dets(vc, h1, n, na, nb, 100000)
            run = lambda: vc.run_zarn(pool, h1, eri, "h2o", na + nb, n, [10], [1000],
                                      verbosity=0)[0]
        elif case in ("diag_1e3", "diag_1e5"):
            dets = lowest_dets(vc, h1, n, na, nb, 1000 if case == "diag_1e3" else 100000)
            run = lambda: vc.diagonalize_subspace_davidson(dets, h1, eri, {}, False, max_iter=100,
                                                           tol=1e-6)[0]
        else:
            hf = vc.Determinant((1 << na) - 1, (1 << nb) - 1)
            os.chdir(tempfile.mkdtemp(prefix="velnor_shared_"))  # the workflow's archives

            def run():
                p = vc.IterativeWorkflowParams()
                p.max_final_dets = 3000
                p.verbosity = 0
                return vc.iterative_workflow_cpp_np(h1, eri, na, nb, n, "h2o", [hf], [1.0], 0.0,
                                                    p).final_energy
    times, energies = [], []
    for _ in range(reps):
        start = time.perf_counter()
        energies.append(float(run()))
        times.append(time.perf_counter() - start)
    print(json.dumps({"times": times, "energies": energies}))


def run_child(case, lih_path, threads, module_path=None):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    if module_path:
        env["PYTHONPATH"] = os.pathsep.join([module_path, env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", case,
                          "--lih", lih_path], env=env, check=True, capture_output=True, text=True)
    data = json.loads(out.stdout.strip().splitlines()[-1])
    return statistics.median(data["times"]), data["energies"]


def start_busy(cores):
    procs = []
    for core in cores:
        for _ in range(BUSY_PER_CORE):
            procs.append(subprocess.Popen([sys.executable, "-c", BUSY_LOOP],
                                          preexec_fn=lambda c=core: os.sched_setaffinity(0, {c})))
    time.sleep(0.5)
    return procs


def stop_busy(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def load_text():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cores", default=None,
                        help="two cores to pin to, e.g. 6,7 (default: the last two allowed)")
    parser.add_argument("--cases", nargs="+", default=list(CASES), choices=list(CASES))
    parser.add_argument("--save", help="write the times to this JSON file")
    parser.add_argument("--baseline", help="JSON file of an earlier run to compare quiet times with")
    parser.add_argument("--baseline-path",
                        help="directory of an earlier build's module, timed quiet in this run")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--lih", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        child(args.child, args.lih, CASES[args.child][0])
        return

    allowed = sorted(os.sched_getaffinity(0))
    cores = [int(c) for c in args.cores.split(",")] if args.cores else allowed[-2:]
    if len(cores) != 2:
        raise SystemExit("--cores takes two cores")
    os.sched_setaffinity(0, set(cores))
    baseline = {}
    if args.baseline:
        with open(args.baseline) as f:
            baseline = json.load(f)

    workdir = tempfile.mkdtemp(prefix="velnor_shared_")
    lih_path = os.path.join(workdir, "lih.npz")
    if "zarn_lih" in args.cases:
        lih_integrals(lih_path)

    print(f"pinned to cores {cores}; busy load: {BUSY_PER_CORE} busy processes per core; "
          f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(default)')}")
    print(f"at start: {load_text()}")
    results = {}
    for case in args.cases:
        if args.baseline_path:
            baseline[case] = {"quiet_2": run_child(case, lih_path, 2, args.baseline_path)[0]}
        quiet, e_quiet = run_child(case, lih_path, 2)
        busy = start_busy(cores)
        try:
            load_text_busy = load_text()
            loaded2, e2 = run_child(case, lih_path, 2)
            loaded1, e1 = run_child(case, lih_path, 1)
        finally:
            stop_busy(busy)
        results[case] = {"quiet_2": quiet, "loaded_2": loaded2, "loaded_1": loaded1}
        r_threads, r_quiet = loaded2 / loaded1, loaded2 / quiet
        print(f"\n{case}: {CASES[case][1]}  ({load_text_busy} during the loaded runs)")
        line = f"  quiet 2 threads {quiet:9.4f} s"
        if case in baseline:
            b = baseline[case]["quiet_2"]
            line += f"   baseline {b:9.4f} s   ratio {quiet / b:5.2f} (target <= 1, not worse)"
        print(line)
        print(f"  loaded 2 threads {loaded2:8.4f} s   loaded 1 thread {loaded1:8.4f} s")
        print(f"  loaded 2 / loaded 1 = {r_threads:5.2f} (target <= 1.5: "
              f"{'met' if r_threads <= 1.5 else 'NOT met'});  loaded 2 / quiet 2 = {r_quiet:5.2f} "
              f"(target <= 6: {'met' if r_quiet <= 6 else 'NOT met'})")
        spread = max(e_quiet + e2 + e1) - min(e_quiet + e2 + e1)
        print(f"  energies {min(e_quiet + e2 + e1):.10f} .. spread {spread:.1e}"
              + ("  (zarn and the workflow shuffle at random)" if case != "diag_1e3"
                 and case != "diag_1e5" else ""))
    print(f"\nat end: {load_text()}")
    if args.save:
        with open(args.save, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
