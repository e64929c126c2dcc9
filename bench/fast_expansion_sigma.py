"""Fast-expansion products and Davidson against PySCF on the same integrals.

Full space (default H2O/6-31G frozen core, 245025 determinants; add c2_631g for
3.3M), in this build and, with --baseline DIR, in the build in DIR too (each
in a child process, alternately, the faster of two runs): seconds per product
of `matvec_row_sliced` over a prebuilt ABIndex and of `matvec_matfree` (which
builds its index and
diagonal on every call; the builds are timed apart), against
`pyscf.fci.direct_spin1.contract_2e` with `absorb_h1e` and prebuilt link
indices; `davidson_solve_matfree` against PySCF's FCI kernel, here and on the
complete CAS(10,10) list of N2/cc-pVDZ (63504 determinants). The C++
executable `bench_fast_expansion_sigma` then times every internal mode, the
connection cache and its memory, the row-slice speed-up and sparse against
plain Davidson on the same space.

Selected space: the string product space of a `pyscf.fci.selected_ci` run on
N2/cc-pVDZ (frozen core), `matvec_row_sliced` against `selected_ci.contract_2e`
over the same determinants.

Build the executable first:
    cmake -S . -B build/bench -G Ninja -DVELNOR_BUILD_BENCH=ON
    cmake --build build/bench --target bench_fast_expansion_sigma
then run
    OMP_NUM_THREADS=8 PYTHONPATH=build/dev/python python3 bench/fast_expansion_sigma.py \
        [--baseline /path/to/old/build] [--no-cas] [--no-selected] [--no-cpp]

Targets (same threads as PySCF): matvec_row_sliced <= 2.5x PySCF per product
on the full space, cache <= 1.5x where it fits; faster than
selected_ci.contract_2e on the selected space; row-slice speed-up >= 0.6x
threads; davidson_solve_matfree within 1e-8 of FCI in <= 3x PySCF's time; cache
memory <= 1.1x (12 nnz + 8 N).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import molecules  # noqa: E402
from integral_file import save_integral_file  # noqa: E402
from timing import best_time  # noqa: E402


def full_space_times(mol, repeats):
    """Seconds of this process's build and of PySCF on the full space of mol."""
    import velnor_core as vc
    from pyscf import fci
    from pyscf.fci import cistring, direct_spin1

    fe = vc.fast_expansion
    nelec = (mol.n_alpha, mol.n_beta)
    sa = np.asarray(cistring.make_strings(range(mol.n_orb), mol.n_alpha), dtype=np.uint64)
    sb = np.asarray(cistring.make_strings(range(mol.n_orb), mol.n_beta), dtype=np.uint64)
    alpha, beta = np.repeat(sa, len(sb)), np.tile(sb, len(sa))
    n = len(alpha)
    v = np.random.default_rng(0).normal(size=n)
    h2e = direct_spin1.absorb_h1e(mol.h1, mol.eri4, mol.n_orb, nelec, 0.5)
    link = (cistring.gen_linkstr_index_trilidx(range(mol.n_orb), mol.n_alpha),
            cistring.gen_linkstr_index_trilidx(range(mol.n_orb), mol.n_beta))
    out = {"n": n}
    out["pyscf_hv"], ref = best_time(lambda: direct_spin1.contract_2e(
        h2e, v.reshape(len(sa), len(sb)), mol.n_orb, nelec, link_index=link).reshape(-1), repeats)
    out["diag"], diag = best_time(lambda: fe.compute_diagonals(alpha, beta, mol.h1, mol.eri, mol.n_orb), 1)
    index = fe.ABIndex()
    out["index"], _ = best_time(lambda: index.build(alpha, beta, mol.n_orb), 1)
    out["row_sliced"], s = best_time(lambda: fe.matvec_row_sliced(
        index, alpha, beta, v, diag, mol.h1, mol.eri, mol.n_orb, 0, n), repeats)
    out["row_sliced_err"] = float(np.max(np.abs(s - ref)))
    t_mf, s = best_time(lambda: fe.matvec_matfree(alpha, beta, v, mol.h1, mol.eri, mol.n_orb), repeats)
    out["matfree"] = t_mf - out["index"] - out["diag"]
    out["matfree_err"] = float(np.max(np.abs(s - ref)))
    out.update(solve_times(alpha, beta, mol.h1, mol.eri4, mol.n_orb, nelec))
    return out


def solve_times(alpha, beta, h1, eri4, n_orb, nelec):
    """davidson_solve_matfree against PySCF's FCI on a complete space."""
    import velnor_core as vc
    from pyscf import fci

    fe = vc.fast_expansion
    solver = fci.direct_spin1.FCI()
    solver.conv_tol = 1e-10
    t0 = time.perf_counter()
    e_fci, _ = solver.kernel(h1, eri4, n_orb, nelec)
    t_fci = time.perf_counter() - t0
    params = fe.DavidsonParams()
    params.verbose = 0
    params.residual_tol = 1e-5
    params.energy_tol = 1e-10
    t0 = time.perf_counter()
    res = fe.davidson_solve_matfree(alpha, beta, h1, eri4.reshape(-1), n_orb, params)
    return {"pyscf_fci": t_fci, "davidson": time.perf_counter() - t0, "iters": res.n_iters,
            "davidson_err": abs(res.eigenvalues[0] - e_fci)}


def cas_times():
    """davidson_solve_matfree on the complete CAS(10,10) list of N2/cc-pVDZ
    (RHF orbitals, the ten around the Fermi level) against PySCF's FCI on the
    same active-space integrals."""
    from pyscf import gto, mcscf, scf
    from pyscf.fci import cistring

    mol = gto.M(atom="N 0 0 0; N 0 0 1.098", basis="cc-pvdz", verbose=0)
    mf = scf.RHF(mol).run(conv_tol=1e-11)
    cas = mcscf.CASCI(mf, 10, 10)
    h1, _ = cas.get_h1eff()
    from pyscf import ao2mo
    eri4 = np.ascontiguousarray(ao2mo.restore(1, cas.get_h2eff(), 10))
    sa = np.asarray(cistring.make_strings(range(10), 5), dtype=np.uint64)
    alpha, beta = np.repeat(sa, len(sa)), np.tile(sa, len(sa))
    out = {"n": len(alpha)}
    out.update(solve_times(alpha, beta, np.ascontiguousarray(h1), eri4, 10, (5, 5)))
    return out


def worker(task):
    if task["kind"] == "full":
        print(json.dumps(full_space_times(molecules.molecule(task["molecule"]), task["repeats"])))
    else:
        print(json.dumps(cas_times()))


def in_build(path, task):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
    out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], env=env,
                         capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def side_by_side(builds, task):
    """The task in each build, alternately, twice; the faster of the two runs."""
    best = {}
    for _ in range(2):
        for name, path in builds:
            r = in_build(path, task)
            if name not in best or r.get("davidson", 0) + r.get("row_sliced", 0) < \
                    best[name].get("davidson", 0) + best[name].get("row_sliced", 0):
                best[name] = r
    return best


def report_full(mol, builds, repeats, exe, cpp):
    print(f"{mol.name}: {mol.n_orb} orbitals, ({mol.n_alpha}, {mol.n_beta}) electrons", flush=True)
    best = side_by_side(builds, {"kind": "full", "molecule": mol.name, "repeats": repeats})
    for name, r in best.items():
        print(f"  [{name}] N={r['n']}: pyscf contract_2e {r['pyscf_hv']:.4f} s; builds: ABIndex "
              f"{r['index']:.3f} s, diagonal {r['diag']:.3f} s", flush=True)
        print(f"  [{name}] matvec_row_sliced {r['row_sliced']:.4f} s/product, "
              f"{r['row_sliced'] / r['pyscf_hv']:.2f}x pyscf (target <= 2.5x), "
              f"max|diff| {r['row_sliced_err']:.1e}")
        print(f"  [{name}] matvec_matfree ~{r['matfree']:.4f} s/product, "
              f"{r['matfree'] / r['pyscf_hv']:.2f}x pyscf, max|diff| {r['matfree_err']:.1e}")
        print(f"  [{name}] davidson_solve_matfree {r['davidson']:.2f} s ({r['iters']} iterations) vs "
              f"pyscf FCI {r['pyscf_fci']:.2f} s: {r['davidson'] / r['pyscf_fci']:.2f}x "
              f"(target <= 3x), |E - E_fci| = {r['davidson_err']:.1e}", flush=True)
    if "baseline" in best:
        new, old = best["new"], best["baseline"]
        print(f"  speed-up against the baseline: row_sliced {old['row_sliced'] / new['row_sliced']:.2f}x, "
              f"matfree {old['matfree'] / new['matfree']:.2f}x, davidson "
              f"{old['davidson'] / new['davidson']:.2f}x", flush=True)

    if cpp:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "integrals.bin")
            save_integral_file(path, mol.n_orb, mol.n_alpha, mol.n_beta, mol.e_core, mol.h1, mol.eri)
            out = subprocess.run([exe, path, str(repeats)], capture_output=True, text=True)
            t_py = best["new"]["pyscf_hv"]
            for line in out.stdout.splitlines():
                print("  [C++] " + line, flush=True)
                if line.startswith("mode "):
                    sec = float(line.split()[2])
                    print(f"        ratio to pyscf {sec / t_py:.2f}x", flush=True)
            if out.returncode:
                print(out.stderr)


def report_cas(builds):
    print("N2/cc-pVDZ CAS(10,10), 63504 determinants:", flush=True)
    best = side_by_side(builds, {"kind": "cas"})
    for name, r in best.items():
        print(f"  [{name}] davidson_solve_matfree {r['davidson']:.2f} s ({r['iters']} iterations) vs "
              f"pyscf FCI {r['pyscf_fci']:.2f} s: {r['davidson'] / r['pyscf_fci']:.2f}x, "
              f"|E - E_fci| = {r['davidson_err']:.1e}", flush=True)


def selected_space(repeats):
    import velnor_core as vc
    from pyscf import ao2mo, gto, scf
    from pyscf.fci import direct_spin1, selected_ci

    fe = vc.fast_expansion
    mol = gto.M(atom="N 0 0 0; N 0 0 1.098", basis="cc-pvdz", verbose=0)
    mf = scf.RHF(mol).run()
    mo = mf.mo_coeff[:, 2:]
    hcore = mf.mo_coeff.T @ mf.get_hcore() @ mf.mo_coeff
    eri_all = ao2mo.restore(1, ao2mo.kernel(mol, mf.mo_coeff), mf.mo_coeff.shape[1])
    fc, act = slice(0, 2), slice(2, None)
    h1 = (hcore + 2 * np.einsum("iipq->pq", eri_all[fc, fc]) - np.einsum("ipqi->pq", eri_all[fc, :, :, fc]))[act, act]
    eri4 = np.ascontiguousarray(eri_all[act, act, act, act])
    norb = mo.shape[1]
    nelec = (mol.nelec[0] - 2, mol.nelec[1] - 2)
    sci = selected_ci.SCI()
    t0 = time.perf_counter()
    e, c = sci.kernel(h1, eri4, norb, nelec)
    print(f"N2/cc-pVDZ selected CI: {time.perf_counter() - t0:.1f} s, E = {e:.8f}", flush=True)
    sa, sb = c._strs
    alpha = np.repeat(np.asarray(sa, dtype=np.uint64), len(sb))
    beta = np.tile(np.asarray(sb, dtype=np.uint64), len(sa))
    n = len(alpha)
    print(f"  string product space: {len(sa)} x {len(sb)} = {n} determinants", flush=True)
    h2e = direct_spin1.absorb_h1e(h1, eri4, norb, nelec, 0.5)
    link = selected_ci._all_linkstr_index(c._strs, norb, nelec)
    v = np.random.default_rng(1).normal(size=n)
    civ = selected_ci._as_SCIvector(v.reshape(len(sa), len(sb)), c._strs)
    t_py, ref = best_time(lambda: np.asarray(
        selected_ci.contract_2e(h2e, civ, norb, nelec, link)).reshape(-1), repeats)
    print(f"  selected_ci.contract_2e {t_py:.4f} s/product  {n / t_py:.3e} dets/s", flush=True)
    eri = eri4.reshape(-1)
    diag = fe.compute_diagonals(alpha, beta, h1, eri, norb)
    index = fe.ABIndex()
    t_index, _ = best_time(lambda: index.build(alpha, beta, norb), 1)
    t_rs, s = best_time(lambda: fe.matvec_row_sliced(
        index, alpha, beta, v, diag, h1, eri, norb, 0, n), repeats)
    print(f"  matvec_row_sliced       {t_rs:.4f} s/product  {n / t_rs:.3e} dets/s  ratio "
          f"{t_rs / t_py:.2f}x  (index build {t_index:.2f} s)  max|diff| {np.max(np.abs(s - ref)):.1e}",
          flush=True)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        worker(json.loads(sys.argv[2]))
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecules", nargs="*", default=["h2o_631g"])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--exe", default=os.path.join("build", "bench", "bench", "bench_fast_expansion_sigma"))
    ap.add_argument("--no-cpp", action="store_true")
    ap.add_argument("--no-selected", action="store_true")
    ap.add_argument("--no-cas", action="store_true")
    ap.add_argument("--baseline", help="folder of an older build, run side by side")
    args = ap.parse_args()
    from pyscf import lib

    print(f"threads: {lib.num_threads()} (OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}), "
          f"load average {os.getloadavg()}")
    builds = [("new", os.environ.get("PYTHONPATH", ""))]
    if args.baseline:
        builds.append(("baseline", args.baseline))
    cpp = not args.no_cpp and os.path.exists(args.exe)
    if not args.no_cpp and not cpp:
        print(f"{args.exe} not found; internal modes skipped")
    for name in args.molecules:
        report_full(molecules.molecule(name), builds, args.repeats, args.exe, cpp)
    if not args.no_cas:
        report_cas(builds)
    if not args.no_selected:
        selected_space(args.repeats)


if __name__ == "__main__":
    main()
