"""PySCF's CASSCF with velnor_pyscf's solvers, side by side with PySCF's own.

    PYTHONPATH=build/dev/python python3 bench/pyscf_fcisolvers.py complete [--threads 1,8]
        [--repeat 2]
    PYTHONPATH=build/dev/python python3 bench/pyscf_fcisolvers.py selected [--threads 8]
        [--max-dets 100000] [--reference-dets 400000] [--fixed-space]

complete: N2/cc-pVDZ at 1.0977 A, CASSCF(10,10) (63,504 determinants) from RHF
orbitals with PySCF's FCI solver and with CASSolver, alternately, each run a
child process with OMP_NUM_THREADS set (PySCF and the engine take the same
count). Both solvers and CASSCF at the same settings (fcisolver.conv_tol 1e-10,
mc.conv_tol 1e-10). Prints wall times, macro iterations, solver calls and the
final energies. Targets: CASSolver's CASSCF within 1.2x of PySCF's time, the
same energy within 1e-9 Eh.

selected: N2/cc-pVTZ at 1.0977 A, CASSCF(10,26) (4.3e9 determinants; one CI
vector of PySCF's FCI would take 34 GB, beyond this machine's memory) with
SCISolver at --max-dets, from RHF orbitals: per macro iteration the energy, its
change, the orbital gradient norm (at its last micro iteration), the
determinants, the share of them new to the space and the time; then the final
energy with PT2, and a CASCI at the final orbitals with --reference-dets and
its PT2; the peak memory of the child (ru_maxrss). --fixed-space also runs the
CASSCF with reselect False.
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def n2(basis):
    from pyscf import gto, scf

    mol = gto.M(atom="N 0 0 0; N 0 0 1.0977", basis=basis, verbose=0)
    return scf.RHF(mol).run(conv_tol=1e-12)


def counted(solver, names):
    """Wraps the named methods of solver to count their calls and time."""
    counts = {}

    for name in names:
        method = getattr(solver, name, None)
        if method is None:
            continue
        counts[name] = [0, 0.0]

        def wrapper(*args, _method=method, _name=name, **kwargs):
            t0 = time.perf_counter()
            out = _method(*args, **kwargs)
            counts[_name][0] += 1
            counts[_name][1] += time.perf_counter() - t0
            return out

        setattr(solver, name, wrapper)
    return counts


def peak_memory_gib():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20


def child_complete(solver_name):
    from pyscf import lib, mcscf

    from velnor_pyscf import CASSolver

    mf = n2("cc-pvdz")
    mc = mcscf.CASSCF(mf, 10, 10)
    if solver_name == "engine":
        mc.fcisolver = CASSolver(mf.mol)
    mc.fcisolver.conv_tol = 1e-10
    mc.conv_tol = 1e-10
    macros = set()
    mc.callback = lambda env: macros.add(env["imacro"])
    counts = counted(mc.fcisolver, ["kernel", "approx_kernel", "contract_2e", "make_rdm12"])
    t0 = time.perf_counter()
    mc.kernel()
    return dict(seconds=time.perf_counter() - t0, e_tot=mc.e_tot, converged=bool(mc.converged),
                macro=len(macros), calls=counts, threads=lib.num_threads(),
                peak_gib=peak_memory_gib())


def child_selected(max_dets, reference_dets, reselect):
    import numpy as np
    from pyscf import lib, mcscf

    from velnor_pyscf import SCISolver

    mf = n2("cc-pvtz")
    mc = mcscf.CASSCF(mf, 26, 10)
    solver = SCISolver(mf.mol, max_n_dets=max_dets, compute_pt2=True)
    solver.reselect = reselect
    mc.fcisolver = solver
    mc.conv_tol, mc.conv_tol_grad = 1e-7, 1e-4
    mc.max_cycle_macro = 40
    # the callback comes after every micro iteration; the last one of a macro
    # iteration holds its CASCI
    macros = {}
    t_start = time.perf_counter()

    def callback(env):
        macros[env["imacro"]] = dict(e_tot=env["e_tot"], grad=float(env["norm_gorb"]),
                                     space=env["fcivec"].space, pt2=solver.pt2,
                                     at=time.perf_counter())

    mc.callback = callback
    mc.kernel()
    total = time.perf_counter() - t_start
    history, previous, t_prev = [], None, t_start
    for imacro in sorted(macros):
        m = macros[imacro]
        new = 1.0 if previous is None else \
            float(np.mean(previous["space"].positions_of(m["space"]) < 0))
        history.append(dict(macro=imacro, e_tot=m["e_tot"],
                            de=None if previous is None else m["e_tot"] - previous["e_tot"],
                            grad=m["grad"], dets=len(m["space"]), new_share=new,
                            seconds=m["at"] - t_prev))
        previous, t_prev = m, m["at"]
    out = dict(seconds=total, e_tot=mc.e_tot, converged=bool(mc.converged),
               e_tot_pt2=solver.e_tot_pt2, pt2_error=solver.pt2_error, dets=len(mc.ci),
               history=history, threads=lib.num_threads(), reselect=reselect)
    # a larger variational space at the final orbitals
    ref = SCISolver(mf.mol, max_n_dets=reference_dets, compute_pt2=True)
    ci = mcscf.CASCI(mf, 26, 10)
    ci.fcisolver = ref
    t0 = time.perf_counter()
    ci.kernel(mc.mo_coeff)
    out.update(reference=dict(dets=len(ci.ci), e_tot=ci.e_tot, e_tot_pt2=ref.e_tot_pt2,
                              pt2_error=ref.pt2_error, seconds=time.perf_counter() - t0))
    out["peak_gib"] = peak_memory_gib()
    return out


def run_child(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child"] + args,
                          env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-3000:])
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    return lines[-1]["result"]


def complete(args):
    for threads in args.threads:
        runs = {"pyscf": [], "engine": []}
        for _ in range(args.repeat):
            for name in ("pyscf", "engine"):
                runs[name].append(run_child(["complete", name], threads))
                r = runs[name][-1]
                calls = ", ".join(f"{k} {n} ({t:.1f} s)" for k, (n, t) in r["calls"].items())
                print(f"[{threads} threads, load {os.getloadavg()[0]:.1f}] {name:6s} "
                      f"{r['seconds']:7.1f} s, {r['macro']} macro, E = {r['e_tot']:.12f}, "
                      f"converged {r['converged']}; {calls}", flush=True)
        best = {k: min(r["seconds"] for r in v) for k, v in runs.items()}
        de = max(abs(a["e_tot"] - b["e_tot"]) for a in runs["pyscf"] for b in runs["engine"])
        print(f"[{threads} threads] best: PySCF {best['pyscf']:.1f} s, CASSolver "
              f"{best['engine']:.1f} s, ratio {best['engine'] / best['pyscf']:.2f} "
              f"(target <= 1.2); |dE| = {de:.1e} Eh (target <= 1e-9)", flush=True)


def selected(args):
    modes = [True, False] if args.fixed_space else [True]
    for threads in args.threads:
        for reselect in modes:
            r = run_child(["selected", str(args.max_dets), str(args.reference_dets),
                           str(int(reselect))], threads)
            print(f"[{threads} threads] SCISolver max_n_dets {args.max_dets}, reselect "
                  f"{reselect}: CASSCF(10,26) converged {r['converged']} in "
                  f"{len(r['history'])} macro iterations, {r['seconds']:.0f} s, peak "
                  f"{r['peak_gib']:.2f} GiB")
            print("  macro  E_tot (Eh)          dE         |g_orb|   dets     new    "
                  "seconds")
            for h in r["history"]:
                de = "" if h["de"] is None else f"{h['de']:+.2e}"
                print(f"  {h['macro']:5d}  {h['e_tot']:.10f}  {de:>10s}  {h['grad']:.2e}  "
                      f"{h['dets']:7d}  {h['new_share']:5.1%}  {h['seconds']:7.1f}")
            ref = r["reference"]
            print(f"  final: E = {r['e_tot']:.10f}, with PT2 {r['e_tot_pt2']:.10f} "
                  f"(+- {r['pt2_error']:.1e}), {r['dets']} determinants")
            print(f"  CASCI at the final orbitals, {ref['dets']} determinants: E = "
                  f"{ref['e_tot']:.10f}, with PT2 {ref['e_tot_pt2']:.10f} "
                  f"(+- {ref['pt2_error']:.1e}), {ref['seconds']:.0f} s", flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        part = sys.argv[2]
        if part == "complete":
            result = child_complete(sys.argv[3])
        else:
            result = child_selected(int(sys.argv[3]), int(sys.argv[4]), bool(int(sys.argv[5])))
        print(json.dumps({"result": result}))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("part", choices=["complete", "selected"])
    parser.add_argument("--threads", type=lambda s: [int(x) for x in s.split(",")],
                        default=None)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--max-dets", type=int, default=100000)
    parser.add_argument("--reference-dets", type=int, default=400000)
    parser.add_argument("--fixed-space", action="store_true")
    args = parser.parse_args()
    if args.threads is None:
        args.threads = [1, 8] if args.part == "complete" else [8]
    (complete if args.part == "complete" else selected)(args)


if __name__ == "__main__":
    main()
