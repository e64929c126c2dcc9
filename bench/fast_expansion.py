"""run_expansion from Hartree-Fock against PySCF's FCI and selected CI.

For each molecule (tests/molecules.py; default H2O/6-31G and the same molecule
with both bonds doubled, oxygen 1s frozen, 245025 determinants) the script

- times PySCF's FCI on the integrals and PySCF's selected CI (`fci.SCI`) with
  its selection cutoff tightened (x0.3 per try) until it lies within 1 mEh of
  FCI (the time of that last run is reported), on the same thread count;
- runs `run_expansion` from the Hartree-Fock determinant with a default
  `pt2_config` and a log file, and reads from the log the round at which E_var
  first lies within 1 mEh of FCI (run time when that round's solve ended: its
  "Total:" less its PT2 and dressed stages) and E_var + PT2 within 0.1 mEh, above
  or below (run time at the end of that round); the E_var figure also from a run
  without PT2;
- checks that no round energy lies below FCI.

With --n2 it also runs N2/cc-pVDZ at 2.118 bohr with two frozen orbitals:
checks E_HF = -108.949378, then runs up to --n2-max-dets determinants and
prints per-round times and E_var + PT2 against the literature FCI energy
-109.278339 Eh; --threads runs it once per thread count.

    OMP_NUM_THREADS=8 PYTHONPATH=build/dev/python python3 bench/fast_expansion.py \
        [--molecules h2o_631g h2o_stretched_631g] [--n2] [--threads 1,8]

With --baseline DIR it instead runs `run_expansion` from Hartree-Fock on
C2/6-31G (two frozen orbitals) to --max-dets (default 200000) without PT2,
with the defaults (connection cache) and with `use_connection_cache` False,
once per build and --threads entry, alternating this build (PYTHONPATH) and
the one in DIR, each run a child process on the same integrals: whole-run
time, the time of the cache builds and of the Davidson solves read from the
log, the final energy and size, and the speed-ups against DIR (targets: 2x
with the cache, 3x without, energies within 1e-6 Eh).

    OMP_NUM_THREADS=8 PYTHONPATH=build/dev/python python3 bench/fast_expansion.py \
        --baseline /path/to/old/build --threads 1,8 [--repeats 1]

Targets: within 1 mEh (E_var) in at most 0.1x PySCF's FCI time and no slower
than selected CI at 1 mEh; within 0.1 mEh (E_var + PT2) in at most 0.2x the FCI
time; never below FCI. N2: E_var + PT2 within 0.3 mEh of -109.278339 with at
most 10^6 determinants. The machine may be shared: the load is printed.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
import molecules  # noqa: E402
from iterative_workflow import molecule_and_fci  # noqa: E402

import velnor_core as vc  # noqa: E402

fe = vc.fast_expansion
N2_FCI = -109.278339
N2_HF = -108.949378
molecules.SYSTEMS.setdefault("n2_ccpvdz", ("N 0 0 0; N 0 0 %.8f" % (2.118 * 0.52917721092),
                                           "cc-pvdz", 0, 2))

ROUND = re.compile(r"\[FE Round (\d+)\] (Davidson: E = (\S+),|PT2: .*E_var\+PT2 = (\S+), "
                   r"time=([\d.]+)s|DressedCI.*time=([\d.]+)s|Round: .*Total: ([\d.]+)s)")


def parse_log(text):
    """Per round: dict(E, E_pt2, total, var_total) from the log lines; var_total
    is the run time at which the round's E_var was known (the round's end less
    its PT2 and dressed stages)."""
    rounds = {}
    for m in ROUND.finditer(text):
        r = rounds.setdefault(int(m.group(1)), {"after_var": 0.0})
        if m.group(3):
            r["E"] = float(m.group(3))
        elif m.group(4):
            r["E_pt2"] = float(m.group(4))
            r["after_var"] += float(m.group(5))
        elif m.group(6):
            r["after_var"] += float(m.group(6))
        elif m.group(7):
            r["total"] = float(m.group(7))
            r["var_total"] = r["total"] - r["after_var"]
    return [rounds[k] for k in sorted(rounds)]


def expansion_config(max_dets, with_pt2, cache=True):
    c = fe.ExpansionConfig()
    c.max_n_dets = max_dets
    c.use_connection_cache = cache
    c.verbose = 1
    if with_pt2:
        p = fe.PT2Config()  # default screening: eps_hc_filter 1e-5, adaptive to 3%
        p.verbose = 0
        c.pt2_config = p
    return c


def run(mol, max_dets, h1, eri, with_pt2=True, cache=True):
    """(result, per-round log entries, wall seconds, whether PT2 ran)."""
    a = np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64)
    b = np.array([(1 << mol.n_beta) - 1], dtype=np.uint64)
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "run.log")
        try:
            cfg = expansion_config(max_dets, with_pt2, cache)
            cfg.log_file = log
            fd = os.dup(1)
            with open(os.devnull, "w") as null:
                os.dup2(null.fileno(), 1)
                try:
                    t0 = time.perf_counter()
                    r = fe.run_expansion(a, b, np.array([1.0]), h1, eri, mol.n_orb, cfg)
                    wall = time.perf_counter() - t0
                finally:
                    os.dup2(fd, 1)
                    os.close(fd)
        except ValueError as e:
            if with_pt2 and "pt2_config" in str(e):
                print("(this build has no PT2 stage: E_var only)")
                return run(mol, max_dets, h1, eri, with_pt2=False, cache=cache)
            raise
        with open(log) as f:
            rounds = parse_log(f.read())
    return r, rounds, wall, with_pt2


def sci_within(mol, e_fci, tolerance):
    """PySCF's selected CI, cutoff tightened until within tolerance: (time,
    energy, determinants, cutoff) of the last run."""
    from pyscf import fci

    cutoff = 1e-3
    while True:
        solver = fci.SCI()
        solver.select_cutoff = cutoff
        solver.ci_coeff_cutoff = cutoff
        t0 = time.perf_counter()
        e, civec = solver.kernel(mol.h1, mol.eri4, mol.n_orb, (mol.n_alpha, mol.n_beta),
                                 ecore=mol.e_core)
        t = time.perf_counter() - t0
        if e - e_fci < tolerance or cutoff < 1e-8:
            return t, e, civec.shape[0] * civec.shape[1], cutoff
        cutoff *= 0.3


def first(rounds, key, e_ref, tolerance, e_core):
    """The first round whose energy lies within tolerance of e_ref on either side."""
    for i, r in enumerate(rounds):
        if key in r and abs(r[key] + e_core - e_ref) < tolerance:
            return i, r
    return None, None


def compare(name, max_dets, no_sci):
    mol, _, e_fci, t_fci = molecule_and_fci(name)
    t_sci = None
    if not no_sci:
        t_sci, e_sci, n_sci, cut = sci_within(mol, e_fci, 1e-3)
        print(f"PySCF selected CI at cutoff {cut:.1e}: {t_sci:.2f} s "
              f"({t_sci / t_fci:.3f} x FCI), {1e3 * (e_sci - e_fci):+.4f} mEh, "
              f"{n_sci} determinants", flush=True)
    r, rounds, wall, pt2 = run(mol, max_dets, mol.h1, mol.eri)
    plain = run(mol, max_dets, mol.h1, mol.eri, with_pt2=False) if pt2 else None
    print(f"run_expansion: {r.n_rounds} rounds, {len(r.get_coefficients())} determinants, "
          f"E_var = {r.energy_var + mol.e_core:.10f} ({1e3 * (r.energy_var + mol.e_core - e_fci):+.4f}"
          f" mEh), wall {wall:.2f} s{' with PT2' if pt2 else ''}"
          + (f", {plain[2]:.2f} s without" if plain else ""), flush=True)
    lowest = min(x["E"] for x in rounds) + mol.e_core
    print(f"lowest round energy - FCI: {1e3 * (lowest - e_fci):+.6f} mEh "
          f"({'above' if lowest >= e_fci - 1e-8 else 'BELOW'} FCI)")
    runs = [("with PT2", r, rounds)] if pt2 else []
    runs += [("without PT2", plain[0], plain[1])] if plain else [("without PT2", r, rounds)]
    for label, res, rr in runs:
        i, hit = first(rr, "E", e_fci, 1e-3, mol.e_core)
        if hit is None:
            print(f"E_var within 1 mEh ({label}): not reached")
            continue
        ratio = hit["var_total"] / t_fci
        line = (f"E_var within 1 mEh ({label}): round {i}, {hit['var_total']:.2f} s, "
                f"{res.ndets_history[i]} determinants, time / FCI = {ratio:.3f} "
                f"(target <= 0.1 {'ok' if ratio <= 0.1 else 'MISSED'})")
        if t_sci is not None:
            line += (f", time / selected CI = {hit['var_total'] / t_sci:.3f} "
                     f"(target <= 1 {'ok' if hit['var_total'] <= t_sci else 'MISSED'})")
        print(line)
    key = "E_pt2" if pt2 else "E"
    i, hit = first(rounds, key, e_fci, 1e-4, mol.e_core)
    label = "E_var + PT2" if pt2 else "E_var"
    if hit is None:
        print(f"{label} within 0.1 mEh: not reached")
    else:
        ratio = hit["total"] / t_fci
        print(f"{label} within 0.1 mEh: round {i}, {hit['total']:.2f} s, "
              f"{r.ndets_history[i]} determinants, time / FCI = {ratio:.3f} "
              f"(target <= 0.2 {'ok' if ratio <= 0.2 else 'MISSED'})")


def n2(max_dets, threads):
    if threads:
        for t in threads:
            env = dict(os.environ, OMP_NUM_THREADS=str(t))
            print(f"\n--- N2/cc-pVDZ on {t} threads", flush=True)
            subprocess.run([sys.executable, __file__, "--molecules", "--n2", "--no-sci",
                            "--n2-max-dets", str(max_dets)], env=env, check=True)
        return
    from pyscf import gto, scf

    atom, basis, _, _ = molecules.SYSTEMS["n2_ccpvdz"]
    mf = scf.RHF(gto.M(atom=atom, basis=basis, verbose=0)).run(conv_tol=1e-11)
    print(f"\nN2/cc-pVDZ: E_HF = {mf.e_tot:.6f} (expected {N2_HF}; "
          f"{'ok' if abs(mf.e_tot - N2_HF) < 2e-6 else 'MISMATCH'})", flush=True)
    mol = molecules.molecule("n2_ccpvdz")
    # on-the-fly products: a connection cache of 10^6 determinants in 26
    # orbitals would take tens of GB
    r, rounds, wall, pt2 = run(mol, max_dets, mol.h1, mol.eri, cache=False)
    for i, x in enumerate(rounds):
        e = x["E"] + mol.e_core
        line = f"round {i}: {r.ndets_history[i]} dets, E_var = {e:.6f}, total {x.get('total', 0):.2f} s"
        if "E_pt2" in x:
            line += f", E_var+PT2 = {x['E_pt2'] + mol.e_core:.6f} " \
                    f"({1e3 * (x['E_pt2'] + mol.e_core - N2_FCI):+.3f} mEh vs literature FCI)"
        print(line, flush=True)
    last = rounds[-1]
    final = last.get("E_pt2", last["E"]) + mol.e_core
    print(f"final: {1e3 * (final - N2_FCI):+.3f} mEh from {N2_FCI} with "
          f"{len(r.get_coefficients())} determinants (target |.| <= 0.3 mEh, <= 1e6 dets: "
          f"{'ok' if abs(final - N2_FCI) <= 3e-4 and len(r.get_coefficients()) <= 10**6 else 'MISSED'})"
          f", wall {wall:.1f} s")


STAGES = re.compile(r"\[FE Round \d+\] (?:ConnCache: .* ([\d.]+)s$|Davidson: .*time=([\d.]+)s)",
                    re.M)


def side_by_side_worker(task):
    """One run_expansion in this process's build: prints a JSON line."""
    data = np.load(task["integrals"])
    n_orb, n_alpha, n_beta = (int(x) for x in data["sizes"])
    cfg = fe.ExpansionConfig()
    cfg.max_n_dets = task["max_dets"]
    cfg.use_connection_cache = task["cache"]
    cfg.verbose = 1
    a = np.array([(1 << n_alpha) - 1], dtype=np.uint64)
    b = np.array([(1 << n_beta) - 1], dtype=np.uint64)
    with tempfile.TemporaryDirectory() as tmp:
        cfg.log_file = os.path.join(tmp, "run.log")
        fd = os.dup(1)
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
            try:
                t0 = time.perf_counter()
                r = fe.run_expansion(a, b, np.array([1.0]), data["h1"], data["eri"], n_orb, cfg)
                wall = time.perf_counter() - t0
            finally:
                os.dup2(fd, 1)
                os.close(fd)
        with open(cfg.log_file) as f:
            log = f.read()
    cache = sum(float(m.group(1)) for m in STAGES.finditer(log) if m.group(1))
    dav = sum(float(m.group(2)) for m in STAGES.finditer(log) if m.group(2))
    print(json.dumps({"wall": wall, "cache": cache, "davidson": dav, "E": r.energy_var,
                      "n_dets": len(r.get_coefficients()), "rounds": r.n_rounds}))


def side_by_side(baseline, max_dets, threads, repeats):
    mol = molecules.molecule("c2_631g")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "c2.npz")
        np.savez(path, h1=mol.h1, eri=mol.eri, sizes=np.array([mol.n_orb, mol.n_alpha, mol.n_beta]))
        builds = [("new", os.environ.get("PYTHONPATH", "")), ("baseline", baseline)]
        print(f"C2/6-31G, 2 frozen orbitals, run_expansion to {max_dets} determinants, no PT2; "
              f"load average {os.getloadavg()}", flush=True)
        for t in threads:
            for cache in (True, False):
                best = {}
                for _ in range(repeats):
                    for name, pp in builds:
                        env = dict(os.environ, PYTHONPATH=pp, OMP_NUM_THREADS=str(t))
                        task = {"integrals": path, "max_dets": max_dets, "cache": cache}
                        out = subprocess.run([sys.executable, __file__, "--worker",
                                              json.dumps(task)], env=env, capture_output=True,
                                             text=True, check=True)
                        res = json.loads(out.stdout.strip().splitlines()[-1])
                        if name not in best or res["wall"] < best[name]["wall"]:
                            best[name] = res
                new, old = best["new"], best["baseline"]
                label = "defaults (cache)" if cache else "use_connection_cache False"
                for name, res in (("new", new), ("baseline", old)):
                    print(f"  {t} threads, {label:27s} {name:8s}: {res['wall']:7.2f} s "
                          f"(cache builds {res['cache']:6.2f} s, Davidson {res['davidson']:6.2f} s), "
                          f"{res['rounds']} rounds, {res['n_dets']} dets, E_var = {res['E']:.10f}",
                          flush=True)
                target = 2.0 if cache else 3.0
                speed = old["wall"] / new["wall"]
                print(f"  {t} threads, {label:27s} speed-up {speed:.2f}x (target >= {target:.0f}x "
                      f"{'ok' if speed >= target else 'MISSED'}), |dE| = {abs(new['E'] - old['E']):.1e} "
                      f"({'ok' if abs(new['E'] - old['E']) <= 1e-6 else 'MISSED'})", flush=True)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        side_by_side_worker(json.loads(sys.argv[2]))
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecules", nargs="*", default=["h2o_631g", "h2o_stretched_631g"],
                    choices=sorted(molecules.SYSTEMS))
    ap.add_argument("--max-dets", type=int, default=200000)
    ap.add_argument("--no-sci", action="store_true")
    ap.add_argument("--n2", action="store_true")
    ap.add_argument("--n2-max-dets", type=int, default=1000000)
    ap.add_argument("--threads", default="", help="N2 (or --baseline) thread counts, e.g. 1,8")
    ap.add_argument("--baseline", help="folder of an older build: C2 side by side with it")
    ap.add_argument("--repeats", type=int, default=1)
    args = ap.parse_args()
    if args.baseline:
        threads = [int(t) for t in args.threads.split(",") if t] or [int(os.environ.get(
            "OMP_NUM_THREADS", os.cpu_count()))]
        side_by_side(args.baseline, args.max_dets, threads, args.repeats)
        return
    from pyscf import lib

    print(f"threads: {lib.num_threads()}, load average: {os.getloadavg()}")
    for name in args.molecules:
        compare(name, args.max_dets, args.no_sci)
    if args.n2:
        n2(args.n2_max_dets, [int(t) for t in args.threads.split(",") if t])


if __name__ == "__main__":
    main()
