"""C2/cc-pVTZ E_var + PT2 against the time it takes: run_expansion with the
`ExpansionConfig.fast_pt2` preset against the previous build's defaults with
PT2 in every round.

C2 at R = 1.24253 A in cc-pVTZ from PySCF's RHF orbitals, all electrons (60
orbitals, 6 + 6 electrons) and with the two 1s orbitals frozen. The references
are extrapolations of E_var against E_PT2 over the largest spaces: -75.80898
Eh all electrons (+-0.2 mEh), -75.78513 Eh frozen core. The integrals are
computed once and kept in --cache (C2's degenerate orbitals make every PySCF
run a slightly different basis, so both builds must read the same file).

For each case and --threads entry, every run is a child process with
OMP_NUM_THREADS set; builds alternate (the previous build first) on the same
integrals:
- this build: `ExpansionConfig.fast_pt2(max_n_dets=N)` for every N of
  --sizes-ae / --sizes-fc; the PT2 runs in the round that reaches N, so each N
  is one point: its E_var + PT2 (with the reported standard error) and the
  run's wall time;
- --baseline DIR (a `pip install --target DIR` of the previous build):
  `ExpansionConfig()` with `pt2_config = PT2Config()` (PT2 in every round) and
  the largest N; each round is a point at the time its round line reports.
The time to within 1 mEh (and 0.5 mEh) is the first point that lies within it,
above or below the reference. Peak RSS is the child's maximum resident size.

    PYTHONPATH=build/dev/python python3 bench/pt2_headline.py --threads 1,4 \\
        [--baseline DIR] [--cases ae,fc] [--sizes-ae 100000,300000]
        [--sizes-fc 150000] [--eps-hc-filter E] [--cache /tmp/c2_tz]

--eps-hc-filter above 0 replaces the preset's PT2 screening threshold (1e-6).

Targets: all electrons within 1 mEh in at most 180 s on 1 thread and 60 s on
4; frozen core within 1 mEh in at most 90 s on 1 thread. The machine may be
shared: the load average is printed beside every run.
"""
import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = {"ae": -75.80898, "fc": -75.78513}
FROZEN = {"ae": 0, "fc": 2}
ROUND = re.compile(r"\[FE Round (\d+)\] (PT2: .*E_var\+PT2 = (\S+), time=([\d.]+)s"
                   r"|Round: .*Total: ([\d.]+)s)")


def integrals(case, cache):
    path = os.path.join(cache, f"c2_ccpvtz_{case}.npz")
    if os.path.exists(path):
        return path
    import numpy as np
    from pyscf import ao2mo, gto, scf

    mol = gto.M(atom="C 0 0 0; C 0 0 1.24253", basis="cc-pvtz", verbose=0)
    mf = scf.RHF(mol).run(conv_tol=1e-11)
    mo = mf.mo_coeff
    hcore = mo.T @ mf.get_hcore() @ mo
    eri = ao2mo.restore(1, ao2mo.kernel(mol, mo), mo.shape[1])
    e_core = float(mol.energy_nuc())
    nf = FROZEN[case]
    if nf:
        fc, act = slice(0, nf), slice(nf, mo.shape[1])
        j = np.einsum("iipq->pq", eri[fc, fc])
        k = np.einsum("ipqi->pq", eri[fc, :, :, fc])
        e_core += (2.0 * np.trace(hcore[fc, fc]) + 2.0 * np.einsum("iijj->", eri[fc, fc, fc, fc])
                   - np.einsum("ijji->", eri[fc, fc, fc, fc]))
        hcore = (hcore + 2.0 * j - k)[act, act]
        eri = eri[act, act, act, act]
    n = hcore.shape[0]
    os.makedirs(cache, exist_ok=True)
    np.savez(path, h1=np.ascontiguousarray(hcore), eri=np.ascontiguousarray(eri).reshape(-1),
             n_orb=n, n_elec=mol.nelec[0] - nf, e_core=e_core)
    return path


CHILD = r"""
import json, resource, sys, time
import numpy as np
import velnor_core as vc
fe = vc.fast_expansion
z = np.load(sys.argv[1])
n, ne, size, preset = int(z["n_orb"]), int(z["n_elec"]), int(sys.argv[2]), sys.argv[3] == "preset"
if preset:
    cfg = fe.ExpansionConfig.fast_pt2(max_n_dets=size)
    if float(sys.argv[4]) > 0:
        p = cfg.pt2_config
        p.eps_hc_filter = float(sys.argv[4])
        cfg.pt2_config = p
else:
    cfg = fe.ExpansionConfig()
    cfg.max_n_dets = size
    cfg.pt2_config = fe.PT2Config()
cfg.verbose = 1
hf = np.array([(1 << ne) - 1], dtype=np.uint64)
t0 = time.perf_counter()
r = fe.run_expansion(hf, hf, np.array([1.0]), z["h1"], z["eri"], n, cfg)
wall = time.perf_counter() - t0
se = list(r.sampling_error_history) if hasattr(r, "sampling_error_history") else []
print("RESULT " + json.dumps(dict(wall=wall, e_core=float(z["e_core"]), n=list(r.ndets_history),
      se=se, rss_mb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)))
"""


def run(path_dir, ints, size, threads, preset, eps=0.0):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    if path_dir:
        env["PYTHONPATH"] = path_dir
    load = os.getloadavg()[0]
    out = subprocess.run([sys.executable, "-c", CHILD, ints, str(size),
                          "preset" if preset else "defaults", str(eps)], env=env, capture_output=True,
                         text=True, check=True).stdout
    res = json.loads(out[out.rindex("RESULT ") + 7:].splitlines()[0])
    points, pending, pt2_seconds = [], {}, 0.0
    for m in ROUND.finditer(out):
        r = int(m.group(1))
        if m.group(3):
            pending[r] = float(m.group(3)) + res["e_core"]
            pt2_seconds += float(m.group(4))
        elif r in pending:
            points.append((r, float(m.group(5)), pending.pop(r)))
    res["points"] = points
    res["pt2_seconds"] = pt2_seconds
    res["load"] = load
    return res


def first_within(points, ref, tol):
    for _, t, e in points:
        if abs(e - ref) <= tol:
            return t
    return None


def fmt(t):
    return "not reached" if t is None else f"{t:.1f} s"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,4")
    ap.add_argument("--cases", default="ae,fc")
    ap.add_argument("--sizes-ae", default="300000")
    ap.add_argument("--sizes-fc", default="150000")
    ap.add_argument("--eps-hc-filter", type=float, default=0.0)
    ap.add_argument("--baseline", default="")
    ap.add_argument("--cache", default="/tmp/c2_ccpvtz")
    a = ap.parse_args()
    here = os.environ.get("PYTHONPATH", "")
    for case in a.cases.split(","):
        ints = integrals(case, a.cache)
        ref = REFERENCE[case]
        sizes = [int(s) for s in getattr(a, f"sizes_{case}").split(",") if s]
        for threads in [int(t) for t in a.threads.split(",")]:
            print(f"\n== C2/cc-pVTZ {'all electrons' if case == 'ae' else 'frozen core'}, "
                  f"{threads} thread(s), reference {ref:.5f} Eh", flush=True)
            rows = {}
            if a.baseline:
                b = run(a.baseline, ints, max(sizes), threads, False)
                for r, t, e in b["points"]:
                    print(f"  previous build, round {r}: {b['n'][r]} dets, E_var+PT2 {e:.6f} "
                          f"({1e3 * (e - ref):+.3f} mEh) at {t:.1f} s", flush=True)
                print(f"  previous build: PT2 {b['pt2_seconds']:.1f} s of the run", flush=True)
                rows["previous build (defaults, PT2 every round)"] = (b["points"], b)
            points = []
            eps_text = f", eps_hc_filter {a.eps_hc_filter:g}" if a.eps_hc_filter > 0 else ""
            for size in sizes:
                p = run(here, ints, size, threads, True, a.eps_hc_filter)
                r, t, e = p["points"][-1]
                se = p["se"][-1] if p["se"] else 0.0
                print(f"  fast_pt2(max_n_dets={size}){eps_text}: {p['n'][-1]} dets, E_var+PT2 {e:.6f} "
                      f"+- {1e3 * se:.3f} mEh ({1e3 * (e - ref):+.3f} mEh) in {p['wall']:.1f} s "
                      f"(PT2 {p['pt2_seconds']:.1f} s), "
                      f"peak RSS {p['rss_mb']:.0f} MB, load {p['load']:.1f}", flush=True)
                points.append((r, p["wall"], e))
            rows["fast_pt2 preset" + eps_text] = (sorted(points, key=lambda x: x[1]), None)
            for name, (pts, _) in rows.items():
                print(f"  {name}: within 1 mEh {fmt(first_within(pts, ref, 1e-3))}, "
                      f"within 0.5 mEh {fmt(first_within(pts, ref, 5e-4))}", flush=True)


if __name__ == "__main__":
    main()
