"""Whether the semistochastic PT2's standard error holds: on fixed spaces,
the spread of the estimates over many seed pairs against the standard error
each run reports, and the estimates against the deterministic PT2 they
estimate.

Spaces (grown once by run_expansion from Hartree-Fock with default options
until the round that reaches --size-c2 / --size-n2 determinants, and kept in
--cache): C2/cc-pVTZ with the 1s orbitals frozen (the integrals of
bench/pt2_headline.py; 100000 ends at 142,128 determinants) and N2/cc-pVDZ at
2.118 bohr with two frozen orbitals (50000 ends at 121,716). PT2 options: those of the
`ExpansionConfig.fast_pt2` preset. The deterministic PT2 is the same options
with eps_deterministic = eps_hc_filter: every pair at or above the screening
threshold summed exactly, the quantity the sampled estimate is unbiased for.
For --seeds seed pairs (stochastic_seed, sketch_seed) each run gives an
estimate and its reported standard error.

    PYTHONPATH=build/dev/python OMP_NUM_THREADS=4 python3 bench/pt2_error_bars.py \\
        [--systems c2,n2] [--seeds 24] [--cache /tmp/c2_ccpvtz]

Targets: the reported standard error (root mean square over the seeds)
matches the spread of the estimates within a factor 1.5, and at least 90% of
the estimates lie within 2 reported standard errors of the deterministic PT2.
"""
import argparse
import json
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pt2_headline  # noqa: E402

N2_BOHR = 2.118 * 0.52917721092


def n2_integrals(cache):
    path = os.path.join(cache, "n2_ccpvdz_fc.npz")
    if os.path.exists(path):
        return path
    import numpy as np

    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    import molecules

    molecules.SYSTEMS.setdefault("n2_ccpvdz", ("N 0 0 0; N 0 0 %.8f" % N2_BOHR, "cc-pvdz", 0, 2))
    m = molecules.molecule("n2_ccpvdz")
    os.makedirs(cache, exist_ok=True)
    np.savez(path, h1=m.h1, eri=m.eri, n_orb=m.n_orb, n_elec=m.n_alpha, e_core=m.e_core)
    return path


CHILD = r"""
import json, os, sys
import numpy as np
import velnor_core as vc
fe = vc.fast_expansion
what, ints, space = sys.argv[1], sys.argv[2], sys.argv[3]
z = np.load(ints)
n, ne = int(z["n_orb"]), int(z["n_elec"])
if what == "space":
    cfg = fe.ExpansionConfig()
    cfg.max_n_dets, cfg.verbose = int(sys.argv[4]), 0
    hf = np.array([(1 << ne) - 1], dtype=np.uint64)
    r = fe.run_expansion(hf, hf, np.array([1.0]), z["h1"], z["eri"], n, cfg)
    a, b = r.get_alpha_beta()
    np.savez(space, alpha=np.asarray(a, dtype=np.uint64), beta=np.asarray(b, dtype=np.uint64),
             c=np.asarray(r.get_coefficients()), e_var=r.energy_var)
    print("RESULT " + json.dumps(dict(n=len(a))))
    sys.exit()
s = np.load(space)
p = fe.ExpansionConfig.fast_pt2(max_n_dets=1).pt2_config
p.verbose = 0
args = (s["alpha"], s["beta"], s["c"], float(s["e_var"]), z["h1"], z["eri"], n)
if what == "exact":
    p.eps_deterministic = p.eps_hc_filter
    r = fe.compute_pt2(*args, p)
    print("RESULT " + json.dumps(dict(delta=r.delta_pt2, time=r.time_seconds)))
else:
    out = []
    for k in range(int(sys.argv[4])):
        p.stochastic_seed, p.sketch_seed = 12345 + 7 * k, 42 + k
        r = fe.compute_pt2(*args, p)
        out.append((r.delta_pt2, r.sampling_error_estimate, r.time_seconds))
    print("RESULT " + json.dumps(out))
"""


def child(*argv):
    out = subprocess.run([sys.executable, "-c", CHILD, *map(str, argv)], capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out[out.rindex("RESULT ") + 7:].splitlines()[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--systems", default="c2,n2")
    ap.add_argument("--seeds", type=int, default=24)
    ap.add_argument("--size-c2", type=int, default=100000)
    ap.add_argument("--size-n2", type=int, default=50000)
    ap.add_argument("--cache", default="/tmp/c2_ccpvtz")
    a = ap.parse_args()
    print(f"threads {os.environ.get('OMP_NUM_THREADS', 'all')}, load average "
          f"{os.getloadavg()[0]:.1f} (shared machine)", flush=True)
    for name in a.systems.split(","):
        ints = (pt2_headline.integrals("fc", a.cache) if name == "c2" else n2_integrals(a.cache))
        size = getattr(a, f"size_{name}")
        space = os.path.join(a.cache, f"{name}_space_{size}.npz")
        if not os.path.exists(space):
            child("space", ints, space, size)
        exact = child("exact", ints, space)
        runs = child("sampled", ints, space, a.seeds)
        est = [x for x, _, _ in runs]
        se = [s for _, s, _ in runs]
        mean = sum(est) / len(est)
        sd = math.sqrt(sum((x - mean) ** 2 for x in est) / (len(est) - 1))
        rms = math.sqrt(sum(s * s for s in se) / len(se))
        within = sum(abs(x - exact["delta"]) <= 2 * s for x, s in zip(est, se)) / len(est)
        import numpy as np

        n_dets = len(np.load(space)["c"])
        print(f"\n{name}: {n_dets} determinants; deterministic PT2 {exact['delta']:.8f} Eh "
              f"in {exact['time']:.1f} s; {len(est)} seed pairs, "
              f"{sum(t for _, _, t in runs) / len(runs):.1f} s per sampled run", flush=True)
        print(f"  mean {mean:.8f}, (mean - deterministic) / (sd / sqrt(n)) "
              f"{(mean - exact['delta']) / (sd / math.sqrt(len(est))):+.2f}")
        print(f"  spread of the estimates (sd) {1e3 * sd:.4f} mEh, reported standard error "
              f"(rms) {1e3 * rms:.4f} mEh, ratio {rms / sd:.2f} (target within 1/1.5 .. 1.5)")
        print(f"  within 2 reported standard errors of the deterministic PT2: {100 * within:.0f}% "
              f"(target at least 90%)", flush=True)


if __name__ == "__main__":
    main()
