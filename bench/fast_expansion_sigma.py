"""Fast-expansion products and Davidson against PySCF on the same integrals.

Each case runs in child processes with OMP_NUM_THREADS set (PySCF follows it),
for every --threads entry, in this build and, with --baseline DIR, in the
build in DIR too (alternately, the faster of two runs):

- full space (default H2O/6-31G frozen core, 245025 determinants; add
  c2_631g for 3.3M) in PySCF's order: seconds per product of
  `matvec_row_sliced` over a prebuilt ABIndex and of `matvec_matfree`
  (which recognises the list and builds its diagonal on every call; the
  diagonal is timed apart and not counted) against
  `pyscf.fci.direct_spin1.contract_2e` with `absorb_h1e` and prebuilt link
  indices; `davidson_solve_matfree` against PySCF's FCI kernel;
- the complete CAS(10,10) list of N2/cc-pVDZ (63504 determinants, RHF
  orbitals): the same product and solver comparisons;
- memory: the growth of the peak resident set of a child that only runs
  `davidson_solve_matfree` (with the default basis of 40 vectors and with
  PySCF's 12), against one that only runs PySCF's FCI kernel, on both spaces;
- selected space (without --no-selected): the string product space of a
  `pyscf.fci.selected_ci` run on N2/cc-pVDZ (frozen core, 2322 x 2322 =
  5391684 determinants), one product of `matvec_row_sliced` and of
  `matvec_matfree` against `selected_ci.contract_2e` (the run itself once,
  in this process, or read from --selected-file; the children read its
  strings).

The C++ executable `bench_fast_expansion_sigma` then times every internal
mode on the full space (with --cpp).

Build the executable first:
    cmake -S . -B build/bench -G Ninja -DVELNOR_BUILD_BENCH=ON
    cmake --build build/bench --target bench_fast_expansion_sigma
then run
    PYTHONPATH=build/dev/python python3 bench/fast_expansion_sigma.py --threads 1 8 \\
        [--baseline /path/to/old/build] [--no-cas] [--no-selected] [--no-memory] [--cpp] \\
        [--selected-file selected.npz]

Targets (same threads as PySCF, at 1 and 8 threads): the products and
davidson_solve_matfree at or below PySCF's contract_2e and FCI kernel
(ratio <= 1) on the full space and the CAS list; the products on the
selected space at or below selected_ci.contract_2e; peak memory of the
solve no more than PySCF's FCI.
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
from timing import best_time, timed_with_peak  # noqa: E402


def full_strings(n_orb, n_alpha, n_beta):
    from pyscf.fci import cistring

    sa = np.asarray(cistring.make_strings(range(n_orb), n_alpha), dtype=np.uint64)
    sb = np.asarray(cistring.make_strings(range(n_orb), n_beta), dtype=np.uint64)
    return sa, sb


def cas_system():
    """(h1, eri4, n_orb, nelec) of the ten RHF orbitals around the Fermi level
    of N2/cc-pVDZ, with the core's field in h1."""
    from pyscf import ao2mo, gto, mcscf, scf

    mol = gto.M(atom="N 0 0 0; N 0 0 1.098", basis="cc-pvdz", verbose=0)
    mf = scf.RHF(mol).run(conv_tol=1e-11)
    cas = mcscf.CASCI(mf, 10, 10)
    h1, _ = cas.get_h1eff()
    eri4 = np.ascontiguousarray(ao2mo.restore(1, cas.get_h2eff(), 10))
    return np.ascontiguousarray(h1), eri4, 10, (5, 5)


def space_system(task):
    """(h1, eri4, n_orb, nelec, alpha strings, beta strings) of a task."""
    if task["space"] == "cas":
        h1, eri4, n_orb, nelec = cas_system()
    else:
        mol = molecules.molecule(task["space"])
        h1, eri4, n_orb, nelec = mol.h1, mol.eri4, mol.n_orb, (mol.n_alpha, mol.n_beta)
    sa, sb = full_strings(n_orb, *nelec)
    return h1, eri4, n_orb, nelec, sa, sb


def product_times(task):
    """Per-product seconds of this build and of PySCF on a complete space."""
    import velnor_core as vc
    from pyscf.fci import cistring, direct_spin1

    fe = vc.fast_expansion
    h1, eri4, n_orb, nelec, sa, sb = space_system(task)
    eri = eri4.reshape(-1)
    alpha, beta = np.repeat(sa, len(sb)), np.tile(sb, len(sa))
    n = len(alpha)
    repeats = task["repeats"]
    v = np.random.default_rng(0).normal(size=n)
    h2e = direct_spin1.absorb_h1e(h1, eri4, n_orb, nelec, 0.5)
    link = (cistring.gen_linkstr_index_trilidx(range(n_orb), nelec[0]),
            cistring.gen_linkstr_index_trilidx(range(n_orb), nelec[1]))
    out = {"n": n}
    out["pyscf_hv"], ref = best_time(lambda: direct_spin1.contract_2e(
        h2e, v.reshape(len(sa), len(sb)), n_orb, nelec, link_index=link).reshape(-1), repeats)
    out["diag"], diag = best_time(lambda: fe.compute_diagonals(alpha, beta, h1, eri, n_orb), 1)
    index = fe.ABIndex()
    index.build(alpha, beta, n_orb)
    out["row_sliced"], s = best_time(lambda: fe.matvec_row_sliced(
        index, alpha, beta, v, diag, h1, eri, n_orb, 0, n), repeats)
    out["row_sliced_err"] = float(np.max(np.abs(s - ref)))
    t_mf, s = best_time(lambda: fe.matvec_matfree(alpha, beta, v, h1, eri, n_orb), repeats)
    out["matfree"] = t_mf - out["diag"]
    out["matfree_err"] = float(np.max(np.abs(s - ref)))
    out.update(solve_times(alpha, beta, h1, eri4, n_orb, nelec))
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
    t0 = time.perf_counter()
    res = fe.davidson_solve_matfree(alpha, beta, h1, eri4.reshape(-1), n_orb, davidson_params())
    return {"pyscf_fci": t_fci, "davidson": time.perf_counter() - t0, "iters": res.n_iters,
            "davidson_err": abs(res.eigenvalues[0] - e_fci)}


def davidson_params():
    import velnor_core as vc

    params = vc.fast_expansion.DavidsonParams()
    params.verbose = 0
    params.residual_tol = 1e-5
    params.energy_tol = 1e-10
    return params


def memory_peak(task):
    """Peak resident growth (MiB) and seconds of one solver alone on a space."""
    h1, eri4, n_orb, nelec, sa, sb = space_system(task)
    if task["solver"] == "pyscf":
        from pyscf import fci

        solver = fci.direct_spin1.FCI()
        solver.conv_tol = 1e-10
        t, _, peak = timed_with_peak(lambda: solver.kernel(h1, eri4, n_orb, nelec))
    else:
        import velnor_core as vc

        alpha, beta = np.repeat(sa, len(sb)), np.tile(sb, len(sa))
        eri = eri4.reshape(-1)
        params = davidson_params()
        params.max_subspace = task.get("max_subspace", params.max_subspace)
        t, _, peak = timed_with_peak(lambda: vc.fast_expansion.davidson_solve_matfree(
            alpha, beta, h1, eri, n_orb, params))
    return {"peak_mib": peak / 2 ** 20, "time": t}


def selected_times(task):
    """One product on the selected space against selected_ci.contract_2e."""
    import velnor_core as vc
    from pyscf.fci import direct_spin1, selected_ci

    fe = vc.fast_expansion
    z = np.load(task["path"])
    h1, eri4, norb = z["h1"], z["eri4"], int(z["norb"])
    nelec = (int(z["nelec"][0]), int(z["nelec"][1]))
    sa, sb = z["sa"], z["sb"]
    strs = (sa.astype(np.int64), sb.astype(np.int64))
    alpha = np.repeat(sa.astype(np.uint64), len(sb))
    beta = np.tile(sb.astype(np.uint64), len(sa))
    n = len(alpha)
    h2e = direct_spin1.absorb_h1e(h1, eri4, norb, nelec, 0.5)
    link = selected_ci._all_linkstr_index(strs, norb, nelec)
    v = np.random.default_rng(1).normal(size=n)
    civ = selected_ci._as_SCIvector(v.reshape(len(sa), len(sb)), strs)
    out = {"n": n, "na": len(sa), "nb": len(sb)}
    out["pyscf_hv"], ref = best_time(lambda: np.asarray(
        selected_ci.contract_2e(h2e, civ, norb, nelec, link)).reshape(-1), 1)
    eri = eri4.reshape(-1)
    diag = fe.compute_diagonals(alpha, beta, h1, eri, norb)
    index = fe.ABIndex()
    index.build(alpha, beta, norb)
    out["row_sliced"], s = best_time(lambda: fe.matvec_row_sliced(
        index, alpha, beta, v, diag, h1, eri, norb, 0, n), 1)
    out["row_sliced_err"] = float(np.max(np.abs(s - ref)))
    t0 = time.perf_counter()
    s = fe.matvec_matfree(alpha, beta, v, h1, eri, norb)
    out["matfree"] = time.perf_counter() - t0
    out["matfree_err"] = float(np.max(np.abs(s - ref)))
    return out


def write_selected_space(path):
    """Runs PySCF's selected CI on N2/cc-pVDZ (two frozen orbitals) and saves
    its integrals and strings to path."""
    from pyscf import ao2mo, gto, scf
    from pyscf.fci import selected_ci

    mol = gto.M(atom="N 0 0 0; N 0 0 1.098", basis="cc-pvdz", verbose=0)
    mf = scf.RHF(mol).run()
    hcore = mf.mo_coeff.T @ mf.get_hcore() @ mf.mo_coeff
    eri_all = ao2mo.restore(1, ao2mo.kernel(mol, mf.mo_coeff), mf.mo_coeff.shape[1])
    fc, act = slice(0, 2), slice(2, None)
    h1 = (hcore + 2 * np.einsum("iipq->pq", eri_all[fc, fc])
          - np.einsum("ipqi->pq", eri_all[fc, :, :, fc]))[act, act]
    eri4 = np.ascontiguousarray(eri_all[act, act, act, act])
    norb = eri4.shape[0]
    nelec = (mol.nelec[0] - 2, mol.nelec[1] - 2)
    t0 = time.perf_counter()
    e, c = selected_ci.SCI().kernel(h1, eri4, norb, nelec)
    print(f"N2/cc-pVDZ selected CI: {time.perf_counter() - t0:.1f} s, E = {e:.8f}", flush=True)
    sa, sb = c._strs
    np.savez(path, h1=np.ascontiguousarray(h1), eri4=eri4, norb=norb, nelec=np.array(nelec),
             sa=np.asarray(sa, dtype=np.uint64), sb=np.asarray(sb, dtype=np.uint64))


WORKERS = {"product": product_times, "memory": memory_peak, "selected": selected_times}


def in_build(path, task, threads):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(path), OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], env=env,
                         capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def side_by_side(builds, task, threads, runs=2, key=lambda r: r.get("davidson", 0)):
    """The task in each build, alternately, `runs` times; the faster run."""
    best = {}
    for _ in range(runs):
        for name, path in builds:
            r = in_build(path, task, threads)
            if name not in best or key(r) < key(best[name]):
                best[name] = r
    return best


def report_products(title, builds, task, threads):
    print(f"{title}, {threads} thread(s), load {os.getloadavg()[0]:.1f}:", flush=True)
    best = side_by_side(builds, task, threads,
                        key=lambda r: r["davidson"] + r["row_sliced"] + r["matfree"])
    for name, r in best.items():
        print(f"  [{name}] N={r['n']}: pyscf contract_2e {r['pyscf_hv']:.4f} s, "
              f"FCI kernel {r['pyscf_fci']:.2f} s; diagonal {r['diag']:.3f} s")
        print(f"  [{name}] matvec_row_sliced {r['row_sliced']:.4f} s/product = "
              f"{r['row_sliced'] / r['pyscf_hv']:.2f}x pyscf (target <= 1), "
              f"max|diff| {r['row_sliced_err']:.1e}")
        print(f"  [{name}] matvec_matfree {r['matfree']:.4f} s/product = "
              f"{r['matfree'] / r['pyscf_hv']:.2f}x pyscf (target <= 1), "
              f"max|diff| {r['matfree_err']:.1e}")
        print(f"  [{name}] davidson_solve_matfree {r['davidson']:.2f} s ({r['iters']} iterations)"
              f" = {r['davidson'] / r['pyscf_fci']:.2f}x pyscf FCI (target <= 1), "
              f"|E - E_fci| = {r['davidson_err']:.1e}", flush=True)
    if "baseline" in best:
        new, old = best["new"], best["baseline"]
        print(f"  speed-up against the baseline: row_sliced "
              f"{old['row_sliced'] / new['row_sliced']:.2f}x, matfree "
              f"{old['matfree'] / new['matfree']:.2f}x, davidson "
              f"{old['davidson'] / new['davidson']:.2f}x", flush=True)


def report_memory(title, space, threads):
    """Peak memory of the solve with the default basis (40 vectors) and with
    PySCF's 12, against PySCF's FCI."""
    here = os.environ.get("PYTHONPATH", "")
    ref = in_build(here, {"kind": "memory", "space": space, "solver": "pyscf"}, threads)
    for basis in (40, 12):
        eng = in_build(here, {"kind": "memory", "space": space, "solver": "engine",
                              "max_subspace": basis}, threads)
        print(f"{title}, {threads} thread(s): peak memory davidson_solve_matfree "
              f"(max_subspace {basis}) {eng['peak_mib']:.1f} MiB ({eng['time']:.2f} s), PySCF FCI "
              f"{ref['peak_mib']:.1f} MiB ({ref['time']:.2f} s): "
              f"{eng['peak_mib'] / max(ref['peak_mib'], 1e-9):.2f}x (target <= 1)", flush=True)


def report_selected(builds, path, threads):
    best = side_by_side(builds, {"kind": "selected", "path": path}, threads, runs=1,
                        key=lambda r: r["row_sliced"])
    for name, r in best.items():
        print(f"selected space {r['na']} x {r['nb']} = {r['n']}, {threads} thread(s) [{name}]: "
              f"selected_ci.contract_2e {r['pyscf_hv']:.2f} s; matvec_row_sliced "
              f"{r['row_sliced']:.2f} s = {r['row_sliced'] / r['pyscf_hv']:.2f}x (target <= 1), "
              f"max|diff| {r['row_sliced_err']:.1e}; matvec_matfree {r['matfree']:.2f} s = "
              f"{r['matfree'] / r['pyscf_hv']:.2f}x, max|diff| {r['matfree_err']:.1e}",
              flush=True)


def report_cpp(mol, exe, repeats):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "integrals.bin")
        save_integral_file(path, mol.n_orb, mol.n_alpha, mol.n_beta, mol.e_core, mol.h1, mol.eri)
        out = subprocess.run([exe, path, str(repeats)], capture_output=True, text=True)
        for line in out.stdout.splitlines():
            print("  [C++] " + line, flush=True)
        if out.returncode:
            print(out.stderr)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        task = json.loads(sys.argv[2])
        print(json.dumps(WORKERS[task["kind"]](task)))
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecules", nargs="*", default=["h2o_631g"])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--exe", default=os.path.join("build", "bench", "bench", "bench_fast_expansion_sigma"))
    ap.add_argument("--cpp", action="store_true", help="time the internal modes too")
    ap.add_argument("--no-selected", action="store_true")
    ap.add_argument("--no-cas", action="store_true")
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--baseline", help="folder of an older build, run side by side")
    ap.add_argument("--selected-file", help="the selected space's file: read when it exists, "
                    "else written by a new selected CI run")
    args = ap.parse_args()
    print(f"threads {args.threads}, load average {os.getloadavg()}", flush=True)
    builds = [("new", os.environ.get("PYTHONPATH", ""))]
    if args.baseline:
        builds.append(("baseline", args.baseline))
    spaces = [(molecules.molecule(m), m) for m in args.molecules]
    for threads in args.threads:
        for mol, name in spaces:
            report_products(f"{name}: {mol.n_orb} orbitals, ({mol.n_alpha}, {mol.n_beta}) "
                            f"electrons, full space", builds,
                            {"kind": "product", "space": name, "repeats": args.repeats}, threads)
        if not args.no_cas:
            report_products("N2/cc-pVDZ CAS(10,10), 63504 determinants", builds,
                            {"kind": "product", "space": "cas", "repeats": args.repeats}, threads)
        if not args.no_memory:
            for _, name in spaces:
                report_memory(f"{name} full space", name, threads)
            if not args.no_cas:
                report_memory("N2/cc-pVDZ CAS(10,10)", "cas", threads)
    if not args.no_selected:
        with tempfile.TemporaryDirectory() as tmp:
            path = args.selected_file or os.path.join(tmp, "selected.npz")
            if not os.path.exists(path):
                write_selected_space(path)
            for threads in args.threads:
                report_selected(builds, path, threads)
    if args.cpp:
        if os.path.exists(args.exe):
            for mol, _ in spaces:
                report_cpp(mol, args.exe, args.repeats)
        else:
            print(f"{args.exe} not found; internal modes skipped")


if __name__ == "__main__":
    main()
