"""Orbital optimisers (BFGS, approximate Newton) against PySCF's CASSCF.

CAS lists from RHF orbitals, the core doubly occupied and all orbitals
rotated: LiH CAS(2,2), H2O CAS(4,4), N2 CAS(6,6) and HF CAS(4,4) in 6-31G,
CO CAS(6,6) in cc-pVDZ, and N2 CAS(6,6), CAS(8,8) and (at 1.1 A) CAS(10,10)
in cc-pVDZ. Each run is a
child process with OMP_NUM_THREADS (and PySCF's thread count) set. The engine
runs with the Python defaults of both optimisers (the integrals not returned);
PySCF's CASSCF with conv_tol 1e-10 and conv_tol_grad 1e-5, with its own FCI
solver ("pyscf") and with the engine as its solver ("adapter", the
EngineCASSolver of examples/pyscf_casscf_solver.py). Reported per run:
wall time, iterations (PySCF: macro iterations), the energy difference to
PySCF's CASSCF (a negative one is a lower stationary point), convergence, the
final gradient norm, the time ratio to PySCF, the profile split of the BFGS
run, and the peak memory of each run (growth of the process's peak resident
set during the call).

    PYTHONPATH=build/dev/python python3 bench/orbital_optimisers.py [--systems co h2o] [--threads 1 2]

Targets: CO/cc-pVDZ CAS(6,6) BFGS at most 0.5x PySCF's time at equal threads;
N2/cc-pVDZ CAS(10,10) at 1.1 A, both optimisers at or below PySCF's time at 1
and 8 threads, and the adapter's whole CASSCF within 1.2x of PySCF's; every run converged at PySCF's energy within 1e-6 Eh or below; BFGS within
about 1.5x the iterations of approximate Newton. The machine load (os.getloadavg) is printed with the figures.
"""
import argparse
import itertools
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

# name -> (atom, basis, CAS orbitals = CAS electrons)
SYSTEMS = {
    "lih": ("Li 0 0 0; H 0 0 1.6", "6-31g", 2),
    "h2o": ("O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587", "6-31g", 4),
    "n2": ("N 0 0 0; N 0 0 1.0977", "6-31g", 6),
    "hf": ("H 0 0 0; F 0 0 0.917", "6-31g", 4),
    "co": ("C 0 0 0; O 0 0 1.128", "cc-pvdz", 6),
    "n2dz6": ("N 0 0 0; N 0 0 1.0977", "cc-pvdz", 6),
    "n2dz8": ("N 0 0 0; N 0 0 1.0977", "cc-pvdz", 8),
    "n2dz10": ("N 0 0 0; N 0 0 1.1", "cc-pvdz", 10),
}
RUNS = ["pyscf", "adapter", "bfgs", "newton"]


def integrals(system, path):
    from pyscf import ao2mo, gto, scf

    atom, basis, _ = SYSTEMS[system]
    mol = gto.M(atom=atom, basis=basis, verbose=0)
    mf = scf.RHF(mol).run(conv_tol=1e-12)
    mo = mf.mo_coeff
    n = mo.shape[1]
    h1 = mo.T @ mf.get_hcore() @ mo
    eri = ao2mo.restore(1, ao2mo.kernel(mol, mo), n).reshape(-1)
    np.savez(path, h1=h1, eri=eri, e_nuc=mol.energy_nuc(), n_elec=mol.nelectron)


def memory_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Resets the peak resident set to the current one (kiB, returned)."""
    with open("/proc/self/clear_refs", "w") as cr:
        cr.write("5")
    return memory_kib("VmRSS")


def child(run, system, path, threads):
    """One run in this process; prints a JSON record."""
    z = np.load(path)
    n_cas = SYSTEMS[system][2]
    n_core = (int(z["n_elec"]) - n_cas) // 2
    if run in ("pyscf", "adapter"):
        from pyscf import gto, lib, mcscf, scf

        lib.num_threads(threads)
        atom, basis, _ = SYSTEMS[system]
        mol = gto.M(atom=atom, basis=basis, verbose=0)
        mf = scf.RHF(mol).run(conv_tol=1e-12)
        mc = mcscf.CASSCF(mf, n_cas, n_cas)
        if run == "adapter":
            sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                            "examples"))
            from pyscf_casscf_solver import EngineCASSolver

            mc.fcisolver = EngineCASSolver()
        mc.conv_tol = 1e-10
        mc.conv_tol_grad = 1e-5
        macro = []
        mc.callback = lambda env: macro.append(env["imacro"])
        rss0 = reset_peak()
        t0 = time.perf_counter()
        e = mc.kernel()[0]
        elapsed = time.perf_counter() - t0
        print(json.dumps(dict(time=elapsed, iterations=len(macro), energy=e,
                              converged=bool(mc.converged),
                              peak_mib=(memory_kib("VmHWM") - rss0) / 1024)))
        return
    import velnor_core as vc

    h1, eri = z["h1"].tolist(), z["eri"].tolist()
    n = len(h1)
    core = (1 << n_core) - 1
    strings = [core | sum(1 << a for a in c)
               for c in itertools.combinations(range(n_core, n_core + n_cas), n_cas // 2)]
    dets = [vc.Determinant(a, b) for a in strings for b in strings]
    f = vc.orbital_approx_newton_optimize if run == "newton" else vc.orbital_bfgs_optimize
    rss0 = reset_peak()
    t0 = time.perf_counter()
    r = f(dets, [], h1, eri, n, rotate_integrals=False)
    elapsed = time.perf_counter() - t0
    peak = memory_kib("VmHWM") - rss0
    sys.stdout.flush()
    print(json.dumps(dict(time=elapsed, iterations=r[6], energy=r[4] + float(z["e_nuc"]),
                          converged=r[5], grad_norm=r[3], peak_mib=peak / 1024)))


def run_child(run, system, path, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", run, system, path, str(threads)],
                         env=env, capture_output=True, text=True, check=True)
    record = json.loads(out.stdout.strip().splitlines()[-1])
    profile = re.search(r"\[OrbOpt Profile\] .*", out.stdout)
    record["profile"] = profile.group(0) if profile else ""
    return record


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--systems", nargs="+", default=list(SYSTEMS), choices=list(SYSTEMS))
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        run, system, path, threads = args.child
        child(run, system, path, int(threads))
        return
    print(f"load average {os.getloadavg()}")
    with tempfile.TemporaryDirectory() as tmp:
        for system in args.systems:
            atom, basis, n_cas = SYSTEMS[system]
            path = os.path.join(tmp, f"{system}.npz")
            integrals(system, path)
            n = len(np.load(path)["h1"])
            for threads in args.threads:
                records = {run: run_child(run, system, path, threads) for run in RUNS}
                ref = records["pyscf"]
                print(f"\n{system} {basis} CAS({n_cas},{n_cas}), {n} orbitals, {threads} thread(s), "
                      f"load {os.getloadavg()[0]:.1f}")
                for run, rec in records.items():
                    line = (f"  {run:7s} {rec['time']:8.3f} s  {rec['iterations']:4d} it  "
                            f"E - E_pyscf = {rec['energy'] - ref['energy']:+.2e}  "
                            f"converged {rec['converged']}  peak {rec['peak_mib']:.1f} MiB")
                    if run != "pyscf":
                        if "grad_norm" in rec:
                            line += f"  |g| {rec['grad_norm']:.1e}"
                        line += f"  time/pyscf {rec['time'] / ref['time']:.2f}"
                    print(line)
                    if rec.get("profile"):
                        print("          " + rec["profile"])
                b, a = records["bfgs"]["iterations"], records["newton"]["iterations"]
                print(f"  iterations bfgs / newton = {b / max(a, 1):.2f}")


if __name__ == "__main__":
    main()
