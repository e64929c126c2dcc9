"""Dressed CI on cores of the largest FCI coefficients, against E_var, the exact
E_var + PT2 and PySCF's FCI energy.

Cores: the 10^3 .. 10^5 largest determinants of PySCF's FCI vector of
H2O/6-31G (frozen core), re-solved in their own span (bench/pt2.py's space);
--molecules adds c2_631g (3.3M-determinant FCI) as the larger system.

One-shot section (the default): compute_dressed_ci on one thread, each size
in a fresh process, beside the exact hash-table PT2 on the same core (one
thread, eps_hc_filter 0): externals per second of the sketch pass and of
the exact PT2, the dressed energy, and the peak resident memory that the call
added against its sketch tables (N x depth x rounded width x 8 bytes). The
width comes from a memory budget (--budget-mb, bounds --w-min/--w-max), so
10^5 determinants stay within a shared machine's memory.
    PYTHONPATH=build/dev/python python3 bench/dressed_ci.py [--section oneshot]
        [--molecules h2o_631g] [--sizes 1000,10000,100000] [--budget-mb 256]

Targets: sketch pass <= 2x the exact PT2 time; peak memory within 1.5x of
the estimate.

Hybrid section: the C++ executable bench_dressed_ci_hybrid runs
compute_dressed_ci_hybrid once with stored sketch entries and once enumerating
the externals in every action (energy, peak memory against the estimate,
preparation), then times the build and query steps of one action at each
thread count. Build it first:
    cmake -S . -B build/bench -G Ninja -DVELNOR_BUILD_BENCH=ON
    cmake --build build/bench --target bench_dressed_ci_hybrid
then
    PYTHONPATH=build/dev/python python3 bench/dressed_ci.py --section hybrid
        [--molecules h2o_631g] [--sizes 1000,10000,100000] [--threads 1,2,4,8]

Targets: action speed-up >= 0.6x threads; stored-entry actions >= 3x faster
than on-the-fly ones; peak memory within 1.5x of the estimate.
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))


# ---------------------------------------------------------------- one-shot form

def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def oneshot_measure(name, size, budget_mb, w_min, w_max, depth, repeats):
    import velnor_core as vc
    from pt2 import space
    from timing import best_time

    fe = vc.fast_expansion
    mol, alpha, beta, c, e_var = space(name, size)
    a = (alpha, beta, c, e_var, mol.h1, mol.eri, mol.n_orb)
    p = fe.PT2Config()
    p.verbose = 0
    p.eps_hc_filter = 0.0
    t_exact, exact = best_time(lambda: fe.compute_pt2_exact_for_experiment(*a, p), repeats)

    cfg = fe.DressedCIConfig()
    cfg.verbose = 0
    cfg.davidson_params.verbose = 0
    cfg.sketch_depth = depth
    cfg.memory_budget_mb = budget_mb
    cfg.auto_tune_w_min = w_min
    cfg.auto_tune_w_max = w_max
    rss0 = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:  # resets the peak (VmHWM)
        f.write("5")
    t0 = time.perf_counter()
    r = fe.compute_dressed_ci(*a, cfg)
    wall = time.perf_counter() - t0
    peak = status_kib("VmHWM") - rss0
    t_sketch = r.time_sketches
    for _ in range(repeats - 1):  # best of the sketch passes, like the exact PT2
        t_sketch = min(t_sketch, fe.compute_dressed_ci(*a, cfg).time_sketches)
    width = min(max(int(budget_mb * 2 ** 20 // (size * depth * 8)), w_min), w_max)
    rounded = 1 << (width - 1).bit_length()
    return dict(e_var=e_var, e_fci=mol.fci_energy - mol.e_core, delta_exact=exact.delta_pt2,
                t_exact=t_exact, ext_exact=exact.n_unique_external_est,
                delta=r.delta_pt2, cKc_sketch=r.cKc_sketch, e_dressed=r.energy_dressed,
                ext=r.n_external, t_sketch=t_sketch, t_davidson=r.time_davidson,
                iters=r.davidson_iters, converged=r.davidson_converged, wall=wall,
                width=width, peak_mib=peak / 1024,
                estimate_mib=size * depth * rounded * 8 / 2 ** 20)


def oneshot_section(args):
    print(f"== one-shot dressed CI, one thread, best of {args.repeats} (load average {os.getloadavg()[0]:.1f}, "
          f"shared machine) ==", flush=True)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    for name in args.molecules:
        for size in args.sizes:
            code = (f"import sys, json; sys.path.insert(0, {HERE!r}); import dressed_ci; "
                    f"print(json.dumps(dressed_ci.oneshot_measure({name!r}, {size}, "
                    f"{args.budget_mb}, {args.w_min}, {args.w_max}, {args.depth}, "
                    f"{args.repeats})))")
            out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                 text=True)
            if out.returncode:
                print(out.stdout, out.stderr)
                continue
            m = json.loads(out.stdout.strip().splitlines()[-1])
            fci = m["e_fci"]
            print(f"{name} N={size}: E_var-FCI {1e3 * (m['e_var'] - fci):.3f} mEh, "
                  f"E_var+PT2-FCI {1e3 * (m['e_var'] + m['delta_exact'] - fci):.3f} mEh, "
                  f"E_dressed-FCI {1e3 * (m['e_dressed'] - fci):.3f} mEh "
                  f"(w={m['width']}, d={args.depth}, {m['iters']} iters, converged "
                  f"{m['converged']})", flush=True)
            rel = abs(m["cKc_sketch"] - m["delta"]) / abs(m["delta"])
            print(f"  sketch pass {m['t_sketch']:.2f} s, {m['ext'] / m['t_sketch']:.3g} "
                  f"externals/s; exact PT2 {m['t_exact']:.2f} s, "
                  f"{m['ext_exact'] / m['t_exact']:.3g} externals/s: ratio "
                  f"{m['t_sketch'] / m['t_exact']:.2f} (target <= 2); c^T K c rel. error "
                  f"{rel:.1e}; Davidson {m['t_davidson']:.2f} s, call {m['wall']:.2f} s",
                  flush=True)
            print(f"  peak added {m['peak_mib']:.0f} MiB vs sketch tables "
                  f"{m['estimate_mib']:.0f} MiB: {m['peak_mib'] / m['estimate_mib']:.2f}x "
                  f"(target <= 1.5)", flush=True)


# ---------------------------------------------------------------- hybrid form

def write_core(path, alpha, beta, c, e_var):
    with open(path, "wb") as f:
        f.write(struct.pack("<q", len(alpha)))
        f.write(np.asarray(alpha, dtype="<u8").tobytes())
        f.write(np.asarray(beta, dtype="<u8").tobytes())
        f.write(np.asarray(c, dtype="<f8").tobytes())
        f.write(struct.pack("<d", e_var))


def parse_fields(line):
    return dict(kv.split("=", 1) for kv in line.split()[1:])


def hybrid_section(args):
    import velnor_core as vc
    from integral_file import save_integral_file
    from pt2 import space

    fe = vc.fast_expansion
    exe = args.exe or os.path.join(HERE, "..", "build", "bench", "bench",
                                   "bench_dressed_ci_hybrid")
    if not os.path.exists(exe):
        sys.exit(f"{exe} not found: build the target bench_dressed_ci_hybrid first")
    print(f"== hybrid dressed CI (load average {os.getloadavg()[0]:.1f}, shared machine) ==",
          flush=True)
    for name in args.molecules:
        for size in args.sizes:
            mol, alpha, beta, c, e_var = space(name, size)
            e_fci = mol.fci_energy - mol.e_core
            cfg = fe.PT2Config()
            cfg.verbose = 0
            cfg.eps_hc_filter = 0.0
            t0 = time.perf_counter()
            pt2 = fe.compute_pt2_exact_for_experiment(alpha, beta, c, e_var, mol.h1, mol.eri,
                                                      mol.n_orb, cfg).delta_pt2
            t_pt2 = time.perf_counter() - t0
            print(f"{name} N={size}: E_var-FCI {1e3 * (e_var - e_fci):.3f} mEh, "
                  f"E_var+PT2-FCI {1e3 * (e_var + pt2 - e_fci):.3f} mEh (exact PT2 "
                  f"{t_pt2:.2f} s)", flush=True)
            with tempfile.TemporaryDirectory() as tmp:
                ints = os.path.join(tmp, "integrals.bin")
                core = os.path.join(tmp, "core.bin")
                save_integral_file(ints, mol.n_orb, mol.n_alpha, mol.n_beta, mol.e_core, mol.h1,
                                   mol.eri)
                write_core(core, alpha, beta, c, e_var)
                cmd = [exe, ints, core, "--threads", ",".join(map(str, args.threads)),
                       "--width", str(args.width), "--depth", str(args.depth), "--eps",
                       str(args.eps), "--q", str(args.q)]
                env = dict(os.environ, OMP_NUM_THREADS=str(max(args.threads)))
                out = subprocess.run(cmd, capture_output=True, text=True, env=env)
            if out.returncode:
                print(out.stdout, out.stderr)
                continue
            actions = {}
            for line in out.stdout.splitlines():
                if args.log:
                    print("  | " + line)
                if line.startswith("RESULT"):
                    f = parse_fields(line)
                    e_d = float(f["E_dressed"])
                    print(f"  {f['mode']:8s} E_dressed-FCI {1e3 * (e_d - e_fci):.3f} mEh "
                          f"(iters {f['iters']}, converged {f['converged']}), total "
                          f"{float(f['wall']):.2f} s, preparation {float(f['prep']):.2f} s, "
                          f"peak {float(f['peak_mib']):.0f} MiB vs estimate "
                          f"{float(f['estimate_mib']):.0f} MiB: {float(f['ratio']):.2f}x "
                          f"(target <= 1.5)", flush=True)
                elif line.startswith("ACTION"):
                    f = parse_fields(line)
                    actions[(f["mode"], int(f["threads"]))] = f
                    print(f"  {f['mode']:8s} {f['threads']} threads: build {float(f['build']):.4f} s, "
                          f"query {float(f['query']):.4f} s per action, speed-up "
                          f"{float(f['speedup']):.2f} ({float(f['per_thread']):.2f} per thread, "
                          f"target >= 0.6)", flush=True)
            for t in args.threads:
                p, o = actions.get(("psf", t)), actions.get(("onthefly", t))
                if p and o:
                    ratio = (float(o["build"]) + float(o["query"])) / (
                        float(p["build"]) + float(p["query"]))
                    print(f"  {t} threads: stored-entry actions {ratio:.1f}x faster than "
                          f"on-the-fly (target >= 3)", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--section", choices=["oneshot", "hybrid"], default="oneshot")
    ap.add_argument("--molecules", nargs="+", default=["h2o_631g"])
    ap.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")],
                    default=[1000, 10000, 100000])
    ap.add_argument("--threads", type=lambda s: [int(x) for x in s.split(",")],
                    default=[1, 2, 4, 8])
    ap.add_argument("--width", type=int, default=1 << 18)
    ap.add_argument("--depth", type=int, default=5)
    ap.add_argument("--eps", type=float, default=1e-5)
    ap.add_argument("--q", type=float, default=1.0)
    ap.add_argument("--exe", default=None)
    ap.add_argument("--budget-mb", type=float, default=256.0,
                    help="one-shot: memory budget of the per-determinant sketches")
    ap.add_argument("--w-min", type=int, default=64)
    ap.add_argument("--w-max", type=int, default=1024)
    ap.add_argument("--repeats", type=int, default=3,
                    help="one-shot: best of this many sketch passes and exact PT2 runs")
    ap.add_argument("--log", action="store_true", help="echo the executable's output")
    args = ap.parse_args()
    if args.section == "oneshot":
        oneshot_section(args)
    elif args.section == "hybrid":
        hybrid_section(args)


if __name__ == "__main__":
    main()
