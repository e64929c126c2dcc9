"""Python-side overhead of the fast_expansion submodule: option copies and result views.

Sections (each runs when the entry points it needs are in the build, else it says so):
  1. Record copy into a call: run_expansion on one determinant with
     max_expansion_rounds = 0 (no round runs), once with a default ExpansionConfig and
     once with a fully populated one (pt2_config and dressed_ci_config set, a 1000-entry
     sparse_K_schedule); the difference is the cost of copying the record in.
     Target: below 20 us per call.
  2. Sub-record and list copies that need no entry point: assigning and reading
     pt2_config / dressed_ci_config, assigning and reading a 1000-entry schedule, and a
     10^5-entry schedule read against list.copy() / ndarray.tolist() of the same values.
  3. Large result views against numpy.copy / tolist() of the same data:
     ExpansionResult.get_eri_optimized at n_orb 30..80 (run_expansion with no round
     returns the given integrals), DressedCIResult.K_exact_matrix at N_core 2000
     (compute_dressed_ci with compute_exact_K), coefficients_dressed as a list.
     Target: within 1.5x of NumPy.
Prints microseconds or milliseconds per call and ratios (view / NumPy).

usage: python3 bench/fast_expansion_api_overhead.py [--repeat R] [--orbitals 30 50 80]
       [--n-core 2000] [--skip-dressed]
"""
import argparse
import os
import time

import numpy as np

import velnor_core as vc

fe = vc.fast_expansion


def best_seconds(fn, repeat, inner=1):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        best = min(best, (time.perf_counter() - t0) / inner)
    return best


def populated_config():
    config = fe.ExpansionConfig()
    config.screening_mode = "heat_bath_pt2"
    config.checkpoint_dir = "/tmp/velnor_bench_checkpoints"
    config.log_file = "/tmp/velnor_bench.log"
    config.sparse_K_schedule = list(range(1000, 2000))
    pt2 = fe.PT2Config()
    pt2.sketch_save_path = "/tmp/velnor_bench_sketch"
    config.pt2_config = pt2
    config.dressed_ci_config = fe.DressedCIConfig()
    return config


def one_determinant_system(n_orb):
    rng = np.random.default_rng(n_orb)
    h1 = rng.normal(size=(n_orb, n_orb))
    h1 = 0.5 * (h1 + h1.T)
    eri = rng.normal(scale=0.01, size=n_orb**4)
    alpha = np.array([0b11], dtype=np.uint64)
    beta = np.array([0b11], dtype=np.uint64)
    coeffs = np.array([1.0])
    return alpha, beta, coeffs, h1, eri


def record_copy_section(repeat):
    print("1. Record copy into a call (target < 20 us per call)")
    if not hasattr(fe, "run_expansion"):
        print("   not measured: run_expansion is not in this build yet")
        return
    alpha, beta, coeffs, h1, eri = one_determinant_system(4)
    for name, config in (("default", fe.ExpansionConfig()), ("populated", populated_config())):
        config.max_expansion_rounds = 0
        config.verbose = 0
        if config.dressed_ci_config is not None:
            dressed = config.dressed_ci_config
            dressed.verbose = 0
            config.dressed_ci_config = dressed
        t = best_seconds(lambda: fe.run_expansion(alpha, beta, coeffs, h1, eri.ravel(), 4, config),
                         repeat, inner=200)
        print(f"   run_expansion, {name:9s} config: {t * 1e6:8.2f} us per call")


def sub_record_section(repeat):
    print("2. Copies without an entry point")
    config = fe.ExpansionConfig()
    pt2 = fe.PT2Config()
    pt2.sketch_save_path = "/tmp/velnor_bench_sketch"
    dressed = fe.DressedCIConfig()
    schedule = list(range(1000))
    rows = [
        ("assign pt2_config", lambda: setattr(config, "pt2_config", pt2)),
        ("read pt2_config", lambda: config.pt2_config),
        ("assign dressed_ci_config", lambda: setattr(config, "dressed_ci_config", dressed)),
        ("read dressed_ci_config", lambda: config.dressed_ci_config),
        ("assign 1000-entry schedule", lambda: setattr(config, "sparse_K_schedule", schedule)),
    ]
    config.pt2_config = pt2
    config.dressed_ci_config = dressed
    for label, fn in rows:
        print(f"   {label:28s} {best_seconds(fn, repeat, inner=2000) * 1e6:8.2f} us")
    values = np.arange(100000, dtype=np.uint64)
    config.sparse_K_schedule = values.tolist()
    as_list = values.tolist()
    t_view = best_seconds(lambda: config.sparse_K_schedule, repeat, inner=5)
    t_list = best_seconds(lambda: as_list.copy(), repeat, inner=5)
    t_tolist = best_seconds(lambda: values.tolist(), repeat, inner=5)
    print(f"   10^5-entry list read: {t_view * 1e3:.3f} ms; list.copy {t_list * 1e3:.3f} ms; "
          f"tolist {t_tolist * 1e3:.3f} ms; ratio to tolist {t_view / t_tolist:.2f}x")


def result_view_section(repeat, orbitals, n_core, skip_dressed):
    print("3. Large result views (target within 1.5x of NumPy)")
    if hasattr(fe, "run_expansion"):
        for n_orb in orbitals:
            alpha, beta, coeffs, h1, eri = one_determinant_system(n_orb)
            config = fe.ExpansionConfig()
            config.max_expansion_rounds = 0
            config.verbose = 0
            result = fe.run_expansion(alpha, beta, coeffs, h1, eri, n_orb, config)
            reference = result.get_eri_optimized()
            t_view = best_seconds(result.get_eri_optimized, repeat)
            t_numpy = best_seconds(lambda: np.copy(reference), repeat)
            print(f"   get_eri_optimized n_orb {n_orb:3d} ({reference.nbytes / 2**20:8.1f} MiB): "
                  f"{t_view * 1e3:8.2f} ms, numpy.copy {t_numpy * 1e3:8.2f} ms, "
                  f"ratio {t_view / t_numpy:.2f}x")
            del result, reference
    else:
        print("   get_eri_optimized: not measured, run_expansion is not in this build yet")
    if skip_dressed:
        return
    if not hasattr(fe, "compute_dressed_ci"):
        print("   K_exact_matrix, coefficients_dressed: not measured, compute_dressed_ci is not "
              "in this build yet")
        return
    # n_core determinants of 4 + 4 electrons in 12 orbitals.
    from itertools import combinations
    strings = [sum(1 << p for p in occ) for occ in combinations(range(12), 4)]
    pairs = [(a, b) for a in strings for b in strings][:n_core]
    alpha = np.array([a for a, _ in pairs], dtype=np.uint64)
    beta = np.array([b for _, b in pairs], dtype=np.uint64)
    rng = np.random.default_rng(1)
    coeffs = rng.normal(size=len(pairs))
    coeffs /= np.linalg.norm(coeffs)
    _, _, _, h1, eri = one_determinant_system(12)
    config = fe.DressedCIConfig()
    config.compute_exact_K = True
    config.verbose = 0
    result = fe.compute_dressed_ci(alpha, beta, coeffs, -1.0, h1, eri, 12, config)
    k = result.K_exact_matrix
    t_view = best_seconds(lambda: result.K_exact_matrix, repeat)
    t_numpy = best_seconds(lambda: np.copy(k), repeat)
    print(f"   K_exact_matrix N_core {k.shape[0]}: {t_view * 1e3:.2f} ms, numpy.copy "
          f"{t_numpy * 1e3:.2f} ms, ratio {t_view / t_numpy:.2f}x")
    c = np.array(result.coefficients_dressed)
    t_view = best_seconds(lambda: result.coefficients_dressed, repeat)
    t_list = best_seconds(lambda: c.tolist(), repeat)
    print(f"   coefficients_dressed ({c.size} values): {t_view * 1e3:.3f} ms, tolist "
          f"{t_list * 1e3:.3f} ms, ratio {t_view / t_list:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--orbitals", type=int, nargs="+", default=[30, 50, 80])
    parser.add_argument("--n-core", type=int, default=2000)
    parser.add_argument("--skip-dressed", action="store_true")
    args = parser.parse_args()
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"cpus {os.cpu_count()}")
    record_copy_section(args.repeat)
    sub_record_section(args.repeat)
    result_view_section(args.repeat, args.orbitals, args.n_core, args.skip_dressed)


if __name__ == "__main__":
    main()
