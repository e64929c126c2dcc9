"""Start vectors of the fast expansion's Davidson solver, and run_expansion's
cost, measured side by side with a baseline build.

Part 1: products and time of `davidson_solve_matfree` (one state, default
tolerances) to convergence on two spaces, the full C2/STO-3G space at 1.2425 A
(44,100 determinants) and the final space of a `run_expansion` on C2/6-31G (two
1s frozen, max_n_dets 20000), for each start: none, three random vectors, and
the Hartree-Fock unit vector; with the energy error against the lowest
eigenvalue of the space (a residual-checked block solve of PySCF's FCI
Hamiltonian for the full space, Lanczos for the other). Then the solves without
a start and from the Hartree-Fock vector on the full space, alternated
--repeats times per build: median seconds and their ratio.

Part 2: `run_expansion` on C2/6-31G from the Hartree-Fock determinant, to
20,000 determinants (at one and at two states) and until a round changes the
energy by less than 0.1 mEh (expansion_energy_tol 1e-4, about 690,000
determinants): wall time, summed Davidson iterations and E_var, repeated,
alternating the two builds.

Part 3: a bond scan of C2/STO-3G (full space, 1.2 to 2.0 A): the solves without
a start at one and two states and from the Hartree-Fock vector at one state,
errors against the block solve's roots, iterations, seconds and `converged`;
and the sparse solver's solve without a start (`run_expansion` with
evaluate_only, use_sparse_update and no_warm_start).

    OMP_NUM_THREADS=4 python3 bench/davidson_starts.py --new build/release/python \\
        --baseline /path/to/old/build [--repeats 3] [--dense] [--only-scan] [--only-cost]

Part 4 (with --dense): `davidson_solve_dense` on 80 random dense symmetric matrices
(1 to 700 dimensions, seeded), at 1 to 3 states, max_subspace n_states + 1, + 3 and
40, energy_tol 1e-12 and 1e-7, without a start, from random vectors and from one
random vector: the solves that report convergence with a wrong eigenvalue (off by more
than 1e-6, or 1e-5 at energy_tol 1e-7, relative to max(1, |lowest eigenvalue|)).

Part 5: N2/STO-3G at 2.2 A over its full space (14,400 determinants), whose
second root is the M_s = 0 component of a triplet of another symmetry than the
singlet ground state: the solves without a start at one to three states, with
their errors against the block solve's roots. With --only-cost, Part 1's
alternated solves and Part 5 alone.

Each build runs in its own process (PYTHONPATH set to the folder that holds its
module). Targets: no start takes at most 2x the time of the Hartree-Fock unit
vector on C2/STO-3G at 1.2425 A and reaches the lowest eigenvalue at every bond
length; run_expansion's cost stays within noise. The machine may be shared: the
load is printed.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")


def save_integrals(name, path):
    """PySCF's orbitals of C2 hold degenerate pairs whose rotation can differ
    between processes: every process reads the same integrals from one file."""
    import numpy as np

    sys.path.insert(0, TESTS)
    import molecules

    if name not in molecules.SYSTEMS:  # "c2_sto3g_at_<R>": C2/STO-3G at R angstrom
        molecules.SYSTEMS[name] = (f"C 0 0 0; C 0 0 {name.rsplit('_', 1)[1]}", "sto-3g", 0, 0)
    m = molecules.molecule(name)
    np.savez(path, h1=m.h1, eri=m.eri, n=[m.n_orb, m.n_alpha, m.n_beta])
    return path


def integrals(path):
    import types

    import numpy as np

    f = np.load(path)
    n_orb, n_alpha, n_beta = (int(x) for x in f["n"])
    return types.SimpleNamespace(h1=f["h1"], eri=f["eri"], n_orb=n_orb, n_alpha=n_alpha,
                                 n_beta=n_beta, eri4=f["eri"].reshape((n_orb,) * 4))


def worker(task):
    """Runs in the child: one measurement, printed as JSON on the last line."""
    import re
    import time

    import numpy as np

    import velnor_core as vc

    fe = vc.fast_expansion

    def captured(fn):
        # The solver's log goes to the process's standard output.
        with tempfile.TemporaryFile(mode="w+") as tmp:
            sys.stdout.flush()
            saved = os.dup(1)
            os.dup2(tmp.fileno(), 1)
            try:
                out = fn()
            finally:
                sys.stdout.flush()
                os.dup2(saved, 1)
                os.close(saved)
            tmp.seek(0)
            return out, tmp.read()

    if task["kind"] == "dense":
        print(json.dumps(dense_sweep(fe)))
        return
    mol = integrals(task["integrals"])
    if task["kind"] == "solve":
        space = np.load(task["space"])
        alpha, beta = space["alpha"], space["beta"]
        p = fe.DavidsonParams()
        p.verbose = 2
        p.n_states = task.get("n_states", 1)
        args = [alpha, beta, mol.h1, mol.eri, mol.n_orb, p]
        if task["start"] == "hf":
            g = np.zeros((1, len(alpha)))
            hf = np.flatnonzero((alpha == (1 << mol.n_alpha) - 1) & (beta == (1 << mol.n_beta) - 1))
            g[0, hf[0]] = 1.0
            args.append(g)
        elif task["start"].startswith("random"):
            args.append(np.random.default_rng(int(task["start"][6:])).normal(size=(1, len(alpha))))
        t = time.perf_counter()
        r, log = captured(lambda: fe.davidson_solve_matfree(*args))
        seconds = time.perf_counter() - t
        ks = [int(k) for k in re.findall(r"Davidson iter +\d+ .* k = (\d+)", log)]
        products = ks[0] + sum(max(0, b - a) for a, b in zip(ks, ks[1:])) if ks else 0
        print(json.dumps(dict(energy=r.eigenvalues[0], energies=list(r.eigenvalues),
                              iters=r.n_iters, products=products, converged=r.converged,
                              seconds=seconds)))
    elif task["kind"] == "sparse":
        space = np.load(task["space"])
        c = fe.ExpansionConfig()
        c.verbose = 1
        c.evaluate_only = c.use_sparse_update = c.no_warm_start = True
        n = len(space["alpha"])
        t = time.perf_counter()
        r, log = captured(lambda: fe.run_expansion(space["alpha"], space["beta"],
                                                   np.full(n, n ** -0.5), mol.h1, mol.eri,
                                                   mol.n_orb, c))
        seconds = time.perf_counter() - t
        line = re.search(r"Sparse-Davidson (converged|did NOT).*\[(\d+) full \+ (\d+) sparse",
                         log)
        print(json.dumps(dict(energy=r.energy_var, seconds=seconds,
                              converged=line is not None and line.group(1) == "converged",
                              full=int(line.group(2)) if line else 0,
                              sparse=int(line.group(3)) if line else 0)))
    else:
        c = fe.ExpansionConfig()
        c.max_n_dets = task["max_n_dets"]
        c.expansion_energy_tol = task["energy_tol"]
        c.davidson_params.n_states = task.get("n_states", 1)
        c.verbose = 1
        a = np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64)
        b = np.array([(1 << mol.n_beta) - 1], dtype=np.uint64)
        t = time.perf_counter()
        r, log = captured(lambda: fe.run_expansion(a, b, np.array([1.0]), mol.h1, mol.eri,
                                                   mol.n_orb, c))
        seconds = time.perf_counter() - t
        iters = sum(int(k) for k in re.findall(r"Davidson: E = \S+, iters=(\d+)", log))
        if task.get("save"):
            al, be = r.get_alpha_beta()
            np.savez(task["save"], alpha=al, beta=be)
        print(json.dumps(dict(energy=r.energy_var, iters=iters, seconds=seconds,
                              n_dets=int(r.ndets_history[-1]), rounds=r.n_rounds)))


def dense_sweep(fe):
    import numpy as np

    cases, wrong, unconverged = 0, [], 0
    for seed in range(80):
        rng = np.random.default_rng(seed)
        n = int(rng.integers(1, 700))
        H = rng.normal(scale=rng.choice([0.01, 0.1, 1.0]), size=(n, n))
        H = H + H.T + np.diag(rng.normal(size=n) * rng.choice([0.1, 1, 10]))
        w = np.linalg.eigvalsh(H)
        diag = np.diag(H).copy()
        for ns in (1, 2, 3):
            if ns > n:
                continue
            for sub in (ns + 1, ns + 3, 40):
                for etol in (1e-12, 1e-7):
                    p = fe.DavidsonParams()
                    p.n_states, p.verbose, p.max_subspace = ns, 0, sub
                    p.residual_tol, p.energy_tol, p.max_iter = 1e-8, etol, 3000
                    for start in ("none", "random", "one random"):
                        args = [H, diag, p]
                        if start != "none":
                            args.append(rng.normal(size=(ns if start == "random" else 1, n)))
                        r = fe.davidson_solve_dense(*args)
                        cases += 1
                        if not r.converged:
                            unconverged += 1
                            continue
                        err = np.abs(np.array(r.eigenvalues) - w[:ns]).max()
                        if err > (1e-6 if etol < 1e-9 else 1e-5) * max(1.0, abs(w[0])):
                            wrong.append(dict(seed=seed, n=n, n_states=ns, max_subspace=sub,
                                              energy_tol=etol, start=start, error=float(err),
                                              residual=r.residual_norm))
    return dict(cases=cases, wrong=wrong, unconverged=unconverged)


def run(path, task):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
    out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def full_space_file(ints_file, path):
    """The whole determinant space of the integrals, as alpha and beta arrays."""
    import numpy as np
    from pyscf import fci

    m = integrals(ints_file)
    sa = fci.cistring.make_strings(range(m.n_orb), m.n_alpha)
    sb = fci.cistring.make_strings(range(m.n_orb), m.n_beta)
    ia, ib = np.indices((len(sa), len(sb))).reshape(2, -1)
    np.savez(path, alpha=np.asarray(sa, dtype=np.uint64)[ia],
             beta=np.asarray(sb, dtype=np.uint64)[ib])
    return path


def lowest_eigenvalues(space_file, ints_file, full):
    """The lowest electronic energies of a space: the four of a residual-checked
    block solve for a full space, the lowest from Lanczos for another."""
    import numpy as np
    import scipy.sparse.linalg as sla

    sys.path.insert(0, TESTS)
    from molecules import block_solve_roots

    mol = integrals(ints_file)
    if full:
        return block_solve_roots(mol)
    import velnor_core as vc

    fe = vc.fast_expansion
    s = np.load(space_file)
    a, b = s["alpha"], s["beta"]
    op = sla.LinearOperator((len(a), len(a)), dtype=float,
                            matvec=lambda v: fe.matvec_matfree(
                                a, b, np.ascontiguousarray(v, dtype=float).ravel(), mol.h1,
                                mol.eri, mol.n_orb))
    v0 = np.random.default_rng(0).normal(size=len(a))
    return sla.eigsh(op, k=1, which="SA", tol=1e-12, v0=v0)[0]


def bond_scan(builds, tmp):
    print("\nPart 3: C2/STO-3G bond scan, full space; error (mEh) against the block solve's "
          "roots, iterations, seconds")
    for bond in ["1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9", "2.0"]:
        name = "c2_sto3g_at_" + bond
        ints = save_integrals(name, os.path.join(tmp, name + "_integrals.npz"))
        space = full_space_file(ints, os.path.join(tmp, name + ".npz"))
        exact = lowest_eigenvalues(space, ints, True)
        print(f"R = {bond} A: roots {', '.join(f'{e:.6f}' for e in exact[:3])} Eh")
        for label, path in builds:
            cells = []
            for start, n_states in [("none", 1), ("none", 2), ("hf", 1)]:
                r = run(path, dict(kind="solve", integrals=ints, space=space, start=start,
                                   n_states=n_states))
                err = "/".join(f"{1000 * (e - x):+.4f}" for e, x in zip(r["energies"], exact))
                cells.append(f"{start}@{n_states}: {err} ({r['iters']} it, {r['seconds']:.2f}s"
                             f"{'' if r['converged'] else ', NOT converged'})")
            r = run(path, dict(kind="sparse", integrals=ints, space=space))
            cells.append(f"sparse: {1000 * (r['energy'] - exact[0]):+.4f} ({r['full']} full + "
                         f"{r['sparse']} sparse, {r['seconds']:.2f}s"
                         f"{'' if r['converged'] else ', NOT converged'})")
            print(f"  {label:8s} " + " | ".join(cells))


def alternated_cost(builds, ints, space, repeats):
    import numpy as np

    print(f"c2_sto3g, alternated {repeats} times: median seconds")
    seconds = {(label, start): [] for label, _ in builds for start in ("none", "hf")}
    for rep in range(repeats):
        for label, path in builds:
            for start in ("none", "hf"):
                seconds[label, start].append(
                    run(path, dict(kind="solve", integrals=ints, space=space,
                                   start=start))["seconds"])
    for label, _ in builds:
        none, hf = (float(np.median(seconds[label, s])) for s in ("none", "hf"))
        print(f"  {label:8s} none {none:6.2f}s  hf {hf:6.2f}s  ratio {none / hf:.2f}")


def other_symmetries(builds, tmp):
    """Part 5: N2/STO-3G at 2.2 A, whose second root is a triplet's M_s = 0
    component of another symmetry than the singlet ground state: the solve
    without a start at one to three states."""
    print("\nPart 5: N2/STO-3G at 2.2 A, full space, no start; errors (mEh) against the "
          "block solve's roots")
    ints = save_integrals("n2_220_sto3g", os.path.join(tmp, "n2_integrals.npz"))
    space = full_space_file(ints, os.path.join(tmp, "n2.npz"))
    exact = lowest_eigenvalues(space, ints, True)
    print(f"roots {', '.join(f'{e:.6f}' for e in exact[:3])} Eh")
    for label, path in builds:
        cells = []
        for n_states in (1, 2, 3):
            r = run(path, dict(kind="solve", integrals=ints, space=space, start="none",
                               n_states=n_states))
            err = "/".join(f"{1000 * (e - x):+.4f}" for e, x in zip(r["energies"], exact))
            cells.append(f"{n_states}: {err} ({r['iters']} it, {r['products']} products, "
                         f"{r['seconds']:.2f}s{'' if r['converged'] else ', NOT converged'})")
        print(f"  {label:8s} " + " | ".join(cells))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker")
    ap.add_argument("--new", default=os.path.join(HERE, "..", "build", "release", "python"))
    ap.add_argument("--baseline", required=False)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--dense", action="store_true")
    ap.add_argument("--only-scan", action="store_true", help="Part 3 alone")
    ap.add_argument("--only-cost", action="store_true",
                    help="Part 1's alternated solves alone, then Part 5")
    args = ap.parse_args()
    if args.worker:
        return worker(json.loads(args.worker))
    import numpy as np

    builds = [("new", args.new)] + ([("baseline", args.baseline)] if args.baseline else [])
    print(f"threads={os.environ.get('OMP_NUM_THREADS', 'all')} load={os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as tmp:
        if args.only_scan:
            bond_scan(builds, tmp)
            return
        ints = {name: save_integrals(name, os.path.join(tmp, name + "_integrals.npz"))
                for name in ("c2_sto3g", "c2_631g")}
        spaces = {"c2_sto3g": full_space_file(ints["c2_sto3g"],
                                              os.path.join(tmp, "c2_sto3g.npz"))}
        if args.only_cost:
            alternated_cost(builds, ints["c2_sto3g"], spaces["c2_sto3g"], args.repeats)
            other_symmetries(builds, tmp)
            return
        spaces["c2_631g"] = os.path.join(tmp, "c2_631g.npz")
        run(args.new, dict(kind="expansion", max_n_dets=20000, energy_tol=1e-6,
                           integrals=ints["c2_631g"], save=spaces["c2_631g"]))
        print("\nPart 1: one solve per start; products, iterations, seconds, error against "
              "the lowest eigenvalue")
        for name, space in spaces.items():
            exact = lowest_eigenvalues(space, ints[name], name == "c2_sto3g")[0]
            print(f"{name} space ({len(np.load(space)['alpha'])} determinants)")
            for label, path in builds:
                for start in ["none", "random1", "random2", "random3", "hf"]:
                    r = run(path, dict(kind="solve", integrals=ints[name], space=space,
                                       start=start))
                    print(f"  {label:8s} {start:8s} products={r['products']:4d} "
                          f"iters={r['iters']:4d} {r['seconds']:7.2f}s "
                          f"error={1000 * (r['energy'] - exact):+11.6f} mEh "
                          f"converged={r['converged']}")
        alternated_cost(builds, ints["c2_sto3g"], spaces["c2_sto3g"], args.repeats)
        print("\nPart 2: run_expansion on C2/6-31G, alternating builds")
        for cap, tol, n_states, what in [
                (20000, 1e-6, 1, "to 20,000 determinants"),
                (20000, 1e-6, 2, "to 20,000 determinants at two states"),
                (10 ** 7, 1e-4, 1, "until a round changes E by < 0.1 mEh")]:
            print(what)
            for rep in range(args.repeats):
                for label, path in builds:
                    r = run(path, dict(kind="expansion", max_n_dets=cap, energy_tol=tol,
                                       n_states=n_states, integrals=ints["c2_631g"]))
                    print(f"  {label:8s} run {rep}: {r['seconds']:6.2f}s rounds={r['rounds']} "
                          f"dets={r['n_dets']} Davidson iterations={r['iters']} "
                          f"E_var={r['energy']:.8f}")
        bond_scan(builds, tmp)
        other_symmetries(builds, tmp)
        if args.dense:
            print("\nPart 4: random dense matrices, wrong eigenvalues reported as converged")
            for label, path in builds:
                r = run(path, dict(kind="dense"))
                print(f"  {label:8s} {len(r['wrong'])} of {r['cases']} solves "
                      f"({r['unconverged']} not converged)")
                for case in r["wrong"][:8]:
                    print("    ", case)


if __name__ == "__main__":
    main()
