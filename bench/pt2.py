"""PT2 and EN-PT3 corrections on selected spaces, against the exact PT2 and
PySCF's FCI energy, with the bias of the default sampling and the measured
false-positive rate of the core filter.

The spaces are either the largest determinants of PySCF's FCI vector (default,
H2O/6-31G with frozen core), re-solved in their own span by
diagonalize_subspace_davidson, or (--space expansion, for molecules whose FCI
is out of reach, such as c2_ccpvdz) the space run_expansion grows from
Hartree-Fock to the given size. Each space is built once and handed to fresh
processes with OMP_NUM_THREADS set: compute_pt2 runs with its defaults at
each thread count (wall and CPU seconds, the memory of its tables of
externals), the exact hash-table PT2 at the same eps_hc_filter, EN-PT3 on the
smallest FCI space. Peak RSS is the measuring process's maximum resident size.

Bias table (--bias-sizes, default the smallest size): compute_pt2 with its
default sampling and eps_hc_filter 0 over --seeds stochastic and sketch seeds:
mean, standard error of the mean, exact PT2 (eps_hc_filter 0), the deviation
in standard errors, and the root-mean-square of the reported sampling standard
error against the spread of the runs. Then the core filter's measured
false-positive rate at the default bloom_fp_rate: the genuine externals (the
excitations of nonzero coupling outside the core, which the exact PT2's hash
set tells) a fully deterministic run refuses, over all of them (an external
reached from several core determinants counts once per pair).

    python3 bench/pt2.py [--molecule h2o_631g] [--space fci|expansion]
                         [--sizes 10000,30000,100000] [--threads 1,8]
                         [--bias-sizes 10000] [--seeds 20] [--space-dir DIR]
    python3 bench/pt2.py --molecule c2_ccpvdz --space expansion --sizes 80000 \\
                         --bias-sizes 10240 --space-dir /tmp/c2_spaces

--space-dir keeps the spaces and reuses them in later runs: molecules with
degenerate orbitals (C2, N2, O2, LiH) get other orbitals, and so other spaces,
from one PySCF run to the next, and two builds compare only on one space.

Target: the core filter keeps the PT2 time (C2/cc-pVDZ, 8*10^4 determinants)
within 5% of the previous filter's; compare CPU seconds of two builds run back
to back on the same spaces on a loaded machine.
"""
import argparse
import json
import math
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

EXTRA_SYSTEMS = {"c2_ccpvdz": ("C 0 0 0; C 0 0 1.2425", "cc-pvdz", 0, 2)}


def load_molecule(name):
    import molecules

    if name in EXTRA_SYSTEMS:
        molecules.SYSTEMS.setdefault(name, EXTRA_SYSTEMS[name])
    return molecules.molecule(name)


def build_space(name, kind, size, path):
    import numpy as np

    import pt2_spaces

    mol = load_molecule(name)
    if kind == "fci":
        alpha, beta, c, e_var = pt2_spaces.leading_space(mol, size, tol=1e-8)
        e_fci = mol.fci_energy - mol.e_core
    else:
        alpha, beta, c, e_var = pt2_spaces.expansion_space(mol, size)
        e_fci = float("nan")
    np.savez(path, alpha=alpha, beta=beta, c=c, e_var=e_var, e_fci=e_fci, h1=mol.h1, eri=mol.eri,
             n_orb=mol.n_orb, n_alpha=mol.n_alpha, n_beta=mol.n_beta)


def load_args(path):
    import numpy as np

    z = np.load(path)
    return z, (z["alpha"], z["beta"], z["c"], float(z["e_var"]), z["h1"], z["eri"],
               int(z["n_orb"]))


def pt2_config(**fields):
    import velnor_core as vc

    cfg = vc.fast_expansion.PT2Config()
    cfg.verbose = 0
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def measure(path, what):
    import velnor_core as vc

    fe = vc.fast_expansion
    z, args = load_args(path)
    t0, c0 = time.perf_counter(), cpu_seconds()
    if what == "sketch":
        r = fe.compute_pt2(*args, pt2_config(sketch_width=1 << 20))
        out = {"delta": r.delta_pt2, "sketch_mb": r.sketch_memory_mb,
               "bloom_mb": r.bloom_memory_mb,
               "se": getattr(r, "sampling_error_estimate", float("nan"))}
    elif what == "exact":
        r = fe.compute_pt2_exact_for_experiment(*args, pt2_config())
        out = {"delta": r.delta_pt2, "externals": r.n_unique_external_est}
    else:
        p = fe.PT3Config()
        p.verbose = 0
        r = fe.compute_enpt3(*args, p)
        out = {"delta": r.delta_pt2, "delta_pt3": r.delta_pt3, "pass1": r.time_pass1,
               "pass2": r.time_pass2, "externals": r.n_external}
    out["time"] = time.perf_counter() - t0
    out["cpu"] = cpu_seconds() - c0
    out["e_var"] = float(z["e_var"])
    out["e_fci"] = float(z["e_fci"])
    out["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return out


def bias(path, seeds):
    """Default sampling against the exact PT2 (eps_hc_filter 0), and the core
    filter's false positives at the default rate."""
    import velnor_core as vc

    fe = vc.fast_expansion
    _, args = load_args(path)
    exact = fe.compute_pt2_exact_for_experiment(*args, pt2_config(eps_hc_filter=0.0))
    base = fe.PT2Config()
    values, reported = [], []
    for s in range(seeds):
        r = fe.compute_pt2(*args, pt2_config(eps_hc_filter=0.0, sketch_seed=base.sketch_seed + s,
                                             stochastic_seed=base.stochastic_seed + 7 * s))
        values.append(r.delta_pt2)
        reported.append(getattr(r, "sampling_error_estimate", float("nan")))
    det = fe.compute_pt2(*args, pt2_config(eps_hc_filter=0.0, norm_target=0.0,
                                           deterministic_fraction=0.0, n_deterministic=0))
    # The candidates are the excitations of nonzero coupling; those outside the
    # core (the exact route's hash set tells them) are summed, skipped as
    # intruders or refused by the filter.
    genuine = exact.n_pairs_processed + exact.n_intruder_skipped
    return {"exact": exact.delta_pt2, "values": values, "reported": reported,
            "false": genuine - det.n_pairs_processed - det.n_intruder_skipped,
            "genuine": genuine, "rate": base.bloom_fp_rate,
            "externals": exact.n_unique_external_est}


def run(path, what, threads, seeds=0):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    call = f"pt2.bias({path!r}, {seeds})" if what == "bias" else f"pt2.measure({path!r}, {what!r})"
    code = f"import sys, json; sys.path.insert(0, {HERE!r}); import pt2; print(json.dumps({call}))"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def timings(path, size, threads, smallest, has_fci):
    exact = run(path, "exact", max(threads))
    line = f"N={size}: exact PT2 {exact['delta']:.8f} in {exact['time']:.2f}s, {exact['rss_mb']:.0f} MB"
    if has_fci:
        var_err = exact["e_var"] - exact["e_fci"]
        pt2_err = exact["e_var"] + exact["delta"] - exact["e_fci"]
        line += (f"; E_var-FCI {1e3 * var_err:.3f} mEh, E_var+PT2-FCI {1e3 * pt2_err:.3f} mEh "
                 f"(ratio {pt2_err / var_err:.3f})")
    print(line, flush=True)
    t1 = None
    for t in threads:
        s = run(path, "sketch", t)
        t1 = t1 or s["time"]
        rel = abs(s["delta"] - exact["delta"]) / abs(exact["delta"])
        accounted = s["sketch_mb"] + s["bloom_mb"]
        print(f"  sketch {t} threads: {s['delta']:.8f} (rel. error {rel:.2e}, reported s.e. "
              f"{s['se']:.2e}) in {s['time']:.2f}s wall, {s['cpu']:.2f}s CPU, speed-up "
              f"{t1 / s['time']:.2f}, vs exact {exact['time'] / s['time']:.2f}x; RSS "
              f"{s['rss_mb']:.0f} MB, tables {accounted:.0f} MB", flush=True)
    if smallest and has_fci:
        for t in threads:
            p = run(path, "pt3", t)
            print(f"  EN-PT3 {t} threads: dE3 {p['delta_pt3']:.8f}, pass 1 "
                  f"{p['pass1']:.2f}s, pass 2 {p['pass2']:.2f}s, {p['externals']} externals, "
                  f"RSS {p['rss_mb']:.0f} MB", flush=True)


def bias_table(rows, seeds):
    print(f"\nBias of the default sampling (eps_hc_filter 0, {seeds} seeds) and the core "
          f"filter's false positives:")
    print(f"{'N':>8} {'exact':>14} {'mean':>14} {'std. error':>11} {'(mean-exact)/se':>16} "
          f"{'mean/exact-1':>13} {'rms s.e./sd':>12} {'filter FP rate':>15} {'configured':>11}")
    for size, b in rows:
        v = b["values"]
        mean = sum(v) / len(v)
        sd = math.sqrt(sum((x - mean) ** 2 for x in v) / (len(v) - 1)) if len(v) > 1 else 0.0
        se = sd / math.sqrt(len(v))
        rms = math.sqrt(sum(x * x for x in b["reported"]) / len(v))
        fp = b["false"] / b["genuine"] if b["genuine"] else 0.0
        dev = (mean - b["exact"]) / se if se > 0 else float("nan")
        print(f"{size:>8} {b['exact']:>14.8f} {mean:>14.8f} {se:>11.2e} {dev:>16.2f} "
              f"{mean / b['exact'] - 1:>+13.2%} "
              f"{(rms / sd if sd > 0 else float('nan')):>12.2f} {fp:>15.2e} {b['rate']:>11.0e}"
              f"   ({b['false']} of {b['genuine']} candidates, {b['externals']:.0f} externals)",
              flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--molecule", default="h2o_631g")
    ap.add_argument("--space", choices=["fci", "expansion"], default="fci")
    ap.add_argument("--sizes", default="10000,30000,100000")
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--bias-sizes", default="")
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--space-dir", default="")
    a = ap.parse_args()
    threads = [int(t) for t in a.threads.split(",")]
    sizes = [int(s) for s in a.sizes.split(",") if s]
    bias_sizes = [int(s) for s in a.bias_sizes.split(",") if s] or sizes[:1]
    print(f"molecule {a.molecule} ({a.space} spaces), load average {os.getloadavg()[0]:.1f} "
          f"(shared machine)", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        folder = a.space_dir or tmp
        os.makedirs(folder, exist_ok=True)

        def space(size):
            path = os.path.join(folder, f"{a.molecule}_{a.space}_{size}.npz")
            if not os.path.exists(path):
                build_space(a.molecule, a.space, size, path)
            return path

        for size in sizes:
            timings(space(size), size, threads, size == min(sizes), a.space == "fci")
        rows = [(size, run(space(size), "bias", max(threads), a.seeds)) for size in bias_sizes]
        bias_table(rows, a.seeds)


if __name__ == "__main__":
    main()
