"""davidson_utils kernels against NumPy peers, 1-8 threads.

Python side (this script; each thread count runs in its own process, with
OMP_NUM_THREADS set before the module loads):
  - grouping (`groupby_argsort`) and warm-start matching (`sorted_merge_match`)
    of 10^6 and 10^7 determinants against NumPy (`np.lexsort` plus boundaries;
    `np.lexsort` plus `np.searchsorted` on packed keys). The native time comes
    from the C++ benchmark below; here the whole call is timed, so the
    result-building time is the difference;
  - TailFloat of 10^8 entries, with and without the threshold search, against
    NumPy's `astype(float32)` and head selection; peak memory of one call in a
    fresh process against input + output.
C++ side (`bench_davidson_utils`, run when built): native argsort, grouping and
matching per thread count, adjacency against `build_alpha_topology` on one
thread, the manifest of 10^6 groups.

Build and run:
    cmake -S . -B build/bench -G Ninja -DVELNOR_BUILD_BENCH=ON
    cmake --build build/bench --target bench_davidson_utils
    PYTHONPATH=build/dev/python python3 bench/davidson_utils.py [--sizes 1000000,10000000]
        [--threads 1,2,4,8] [--tailfloat 100000000]

Targets: argsort speed-up >= 0.4x threads at 10^7; grouping and matching faster
than NumPy on 8 threads; adjacency within 2x of build_alpha_topology; packing
>= 2e7 items/s; one-pass TailFloat within 1.5x of NumPy, peak memory <= input +
1.2x output.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(f, *args, **kwargs):
    t0 = time.perf_counter()
    out = f(*args, **kwargs)
    return time.perf_counter() - t0, out


def determinants(n, seed=1):
    """n determinants over about n / 100 alpha strings and 20000 beta strings
    of 8 electrons in 32 orbitals (strings below 2^32, so NumPy can pack a
    determinant into one 64-bit key)."""
    rng = np.random.default_rng(seed)

    def pool(m):
        out = set()
        while len(out) < m:
            occ = rng.permuted(np.tile(np.arange(32), (m, 1)), axis=1)[:, :8]
            out.update((np.uint64(1) << occ.astype(np.uint64)).sum(axis=1).tolist())
        return np.array(sorted(out)[:m], np.uint64)

    pa, pb = pool(n // 100 + 1), pool(20000)
    return pa[rng.integers(0, pa.size, n)], pb[rng.integers(0, pb.size, n)]


def numpy_grouping(keys, partners):
    order = np.lexsort((partners, keys))
    sk = keys[order]
    starts = np.flatnonzero(np.r_[True, sk[1:] != sk[:-1]])
    return order, starts


def numpy_matching(ws_a, ws_b, ws_c, main_a, main_b):
    ws_key = (ws_a << np.uint64(32)) | ws_b
    main_key = (main_a << np.uint64(32)) | main_b
    order = np.argsort(ws_key, kind="stable")
    sk = ws_key[order]
    pos = np.minimum(np.searchsorted(sk, main_key), sk.size - 1)
    hit = sk[pos] == main_key
    out = np.where(hit, ws_c[order[pos]], 0.0)
    return out, int(hit.sum())


def worker_sorting(n):
    from velnor_core import davidson_utils as du

    alpha, beta = determinants(n)
    keep = np.arange(n) % 10 != 0
    ws_a, ws_b, ws_c = alpha[keep], beta[keep], np.ones(int(keep.sum()))
    rows = {}
    rows["groupby"], g = timed(du.groupby_argsort, alpha, beta, False)
    rows["numpy_group"], _ = timed(numpy_grouping, alpha, beta)
    rows["match"], m = timed(du.sorted_merge_match, ws_a, ws_b, ws_c, alpha, beta, False)
    rows["numpy_match"], _ = timed(numpy_matching, ws_a, ws_b, ws_c, alpha, beta)
    rows["groups"] = g["n_groups"]
    return rows


def worker_tailfloat(n, search, peak_only):
    from velnor_core import davidson_utils as du

    # a head of n / 1000 large entries over a small tail; with search the tail
    # carries about 10% of the squared norm, so the threshold is lowered
    rng = np.random.default_rng(2)
    v = rng.normal(size=n) * (1e-4 if search else 1e-5)
    v[rng.integers(0, n, n // 1000)] = 0.01 if search else 1.0
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    if peak_only:
        c = du.tailfloat_compress(v)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        out_bytes = c["v32"].nbytes + c["head_idx"].nbytes + c["head_corr"].nbytes
        return {"output": out_bytes, "extra": peak - base, "K": c["K"]}
    t_ours, c = timed(du.tailfloat_compress, v)

    def numpy_peer():
        v32 = v.astype(np.float32)
        head = np.flatnonzero(np.abs(v) > 0.001)
        return v32, head, v[head] - v32[head].astype(np.float64)

    t_np, _ = timed(numpy_peer)
    t_back, _ = timed(du.tailfloat_decompress, c["v32"], c["head_idx"], c["head_corr"])
    return {"ours": t_ours, "numpy": t_np, "decompress": t_back, "K": c["K"]}


def run_worker(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--worker"] + args, env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1000000,10000000")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--tailfloat", type=int, default=100000000)
    ap.add_argument("--exe", default=os.path.join("build", "bench", "bench", "bench_davidson_utils"))
    ap.add_argument("--no-cpp", action="store_true")
    ap.add_argument("--worker", nargs="*")
    args = ap.parse_args()
    if args.worker is not None:
        kind = args.worker[0]
        if kind == "sorting":
            print(json.dumps(worker_sorting(int(args.worker[1]))))
        else:
            print(json.dumps(worker_tailfloat(int(args.worker[1]), args.worker[2] == "1",
                                              args.worker[3] == "1")))
        return

    print(f"load average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores "
          "(shared machine: wall times rise with the load)")
    threads = [int(t) for t in args.threads.split(",")]
    print(f"\n{'n':>10} {'threads':>7} {'groups':>8} {'groupby_s':>10} {'numpy_s':>8} {'ratio':>6}"
          f" {'match_s':>8} {'numpy_s':>8} {'ratio':>6}")
    for n in [int(x) for x in args.sizes.split(",")]:
        for t in threads:
            r = run_worker(["sorting", str(n)], t)
            print(f"{n:>10} {t:>7} {r['groups']:>8} {r['groupby']:>10.3f} {r['numpy_group']:>8.3f}"
                  f" {r['numpy_group'] / r['groupby']:>6.2f} {r['match']:>8.3f}"
                  f" {r['numpy_match']:>8.3f} {r['numpy_match'] / r['match']:>6.2f}")
    print("(ratio = NumPy time / engine time; > 1 means the engine is faster; engine times"
          " include building the Python result)")

    n = args.tailfloat
    print(f"\nTailFloat, {n} entries (one thread):")
    for search in (0, 1):
        r = run_worker(["tailfloat", str(n), str(search), "0"], 1)
        m = run_worker(["tailfloat", str(n), str(search), "1"], 1)
        label = "with search" if search else "one pass"
        print(f"  {label:<12} compress {r['ours']:.3f} s, NumPy astype+head {r['numpy']:.3f} s"
              f" (x{r['ours'] / r['numpy']:.2f}, target <= 1.5 for one pass), decompress"
              f" {r['decompress']:.3f} s, K = {r['K']}; peak memory above the input"
              f" {m['extra'] / 2**20:.0f} MiB vs 1.2 x output = {1.2 * m['output'] / 2**20:.0f} MiB")

    if not args.no_cpp:
        if os.path.exists(args.exe):
            print("\nNative kernels (C++):")
            sys.stdout.flush()
            subprocess.run([args.exe, "--sizes", args.sizes, "--threads", args.threads], check=True)
        else:
            print(f"\n{args.exe} not built; native times not measured")


if __name__ == "__main__":
    main()
