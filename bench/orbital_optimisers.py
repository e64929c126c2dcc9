"""Orbital optimisers (BFGS, approximate Newton) against PySCF's CASSCF.

N2/cc-pVDZ (R = 1.0977 A) from RHF orbitals, CAS(6,6) (400 determinants) and
CAS(8,8) (4900 determinants), the core doubly occupied and all 28 orbitals
rotated. Each run is a child process with OMP_NUM_THREADS (and PySCF's thread
count) set, at 1 thread and at all threads. Reported per run: wall time to
convergence, iterations (PySCF: macro iterations), the energy difference to
PySCF's CASSCF, the profile split of the BFGS run, and the engine's peak memory
(growth of the process's peak resident set during the call, integrals not
returned) against the estimate the optimiser checks (five n^4 integral arrays,
T + 1 packed two-body densities, three m x m matrices, the connection lists and
the diagonaliser's sparse Hamiltonian).

    PYTHONPATH=build/dev/python python3 bench/orbital_optimisers.py [--cases 6 8] [--threads 1 8]

Targets: the same energy within 1e-6 Eh; BFGS at most 2x PySCF's time at equal
threads; peak memory within 1.2x of the estimate. The engine runs use
davidson_tol 1e-9, grad_tol 1e-5, energy_tol 1e-10 and, for BFGS, bfgs_damp
0.01 (the row "bfgs default" keeps every other default, bfgs_damp 1e-3
included). The machine load (os.getloadavg) is printed with the figures.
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

ATOM = "N 0 0 0; N 0 0 1.0977"
BASIS = "cc-pvdz"
ENGINE = dict(davidson_tol=1e-9, grad_tol=1e-5, energy_tol=1e-10, max_iter=200)
RUNS = {
    "pyscf": None,
    "bfgs": dict(ENGINE, bfgs_damp=0.01),
    "bfgs default": dict(max_iter=200, davidson_tol=1e-9),
    "newton": ENGINE,
}


def integrals(path):
    from pyscf import ao2mo, gto, scf

    mol = gto.M(atom=ATOM, basis=BASIS, verbose=0)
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


def connected_pairs(alphas, betas):
    """Pairs i >= j of determinants within a double excitation of each other."""
    a = np.asarray(alphas, dtype=np.uint64)
    b = np.asarray(betas, dtype=np.uint64)
    total = 0
    for i in range(len(a)):
        d = np.bitwise_count(a[: i + 1] ^ a[i]) + np.bitwise_count(b[: i + 1] ^ b[i])
        total += int(np.count_nonzero(d <= 4))
    return total


def estimate_bytes(n, threads, pairs):
    """The optimiser's own estimate (orbital_optimizer_memory_bytes)."""
    L = n * n * (n * n + 1) // 2
    m = n * (n - 1) // 2
    return 8 * (5 * n ** 4 + (threads + 1) * L + 3 * m * m) + pairs * (4 + 2 * 12)


def child(run, n_cas, path, threads):
    """One run in this process; prints a JSON record."""
    z = np.load(path)
    n_elec = int(z["n_elec"])
    n_core = (n_elec - n_cas) // 2
    if run == "pyscf":
        from pyscf import gto, lib, mcscf, scf

        lib.num_threads(threads)
        mol = gto.M(atom=ATOM, basis=BASIS, verbose=0)
        mf = scf.RHF(mol).run(conv_tol=1e-12)
        mc = mcscf.CASSCF(mf, n_cas, n_cas)
        mc.conv_tol = 1e-10
        mc.conv_tol_grad = 1e-5
        macro = []
        mc.callback = lambda env: macro.append(env["imacro"])
        t0 = time.perf_counter()
        e = mc.kernel()[0]
        print(json.dumps(dict(time=time.perf_counter() - t0, iterations=len(macro), energy=e,
                              converged=bool(mc.converged))))
        return
    import velnor_core as vc

    h1, eri = z["h1"].tolist(), z["eri"].tolist()
    n = len(h1)
    core = (1 << n_core) - 1
    strings = [core | sum(1 << a for a in c)
               for c in itertools.combinations(range(n_core, n_core + n_cas), n_cas // 2)]
    dets = [vc.Determinant(a, b) for a in strings for b in strings]
    pairs = connected_pairs([d.alpha for d in dets], [d.beta for d in dets])
    f = vc.orbital_approx_newton_optimize if run == "newton" else vc.orbital_bfgs_optimize
    with open("/proc/self/clear_refs", "w") as cr:
        cr.write("5")
    rss0 = memory_kib("VmRSS")
    t0 = time.perf_counter()
    r = f(dets, [], h1, eri, n, rotate_integrals=False, **RUNS[run])
    elapsed = time.perf_counter() - t0
    peak = memory_kib("VmHWM") - rss0
    sys.stdout.flush()
    print(json.dumps(dict(time=elapsed, iterations=r[6], energy=r[4] + float(z["e_nuc"]),
                          converged=r[5], grad_norm=r[3], peak_mib=peak / 1024,
                          estimate_mib=estimate_bytes(n, threads, pairs) / 2 ** 20)))


def run_child(run, n_cas, path, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", run, str(n_cas), path,
                          str(threads)], env=env, capture_output=True, text=True, check=True)
    record = json.loads(out.stdout.strip().splitlines()[-1])
    profile = re.search(r"\[OrbOpt Profile\] .*", out.stdout)
    record["profile"] = profile.group(0) if profile else ""
    return record


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", type=int, nargs="+", default=[6, 8])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count()])
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        run, n_cas, path, threads = args.child
        child(run, int(n_cas), path, int(threads))
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "n2.npz")
        integrals(path)
        print(f"N2/{BASIS}, 28 orbitals; load average {os.getloadavg()}")
        for n_cas in args.cases:
            for threads in args.threads:
                records = {run: run_child(run, n_cas, path, threads) for run in RUNS}
                ref = records["pyscf"]
                print(f"\nCAS({n_cas},{n_cas}), {threads} thread(s), "
                      f"load {os.getloadavg()[0]:.1f}")
                for run, rec in records.items():
                    line = (f"  {run:13s} {rec['time']:8.2f} s  {rec['iterations']:4d} it  "
                            f"E - E_pyscf = {rec['energy'] - ref['energy']:+.2e}  "
                            f"converged {rec['converged']}")
                    if run != "pyscf":
                        line += (f"  time/pyscf {rec['time'] / ref['time']:.2f}  peak "
                                 f"{rec['peak_mib']:.1f} MiB / estimate "
                                 f"{rec['estimate_mib']:.1f} MiB = "
                                 f"{rec['peak_mib'] / rec['estimate_mib']:.2f}")
                    print(line)
                    if rec.get("profile"):
                        print("      " + rec["profile"])


if __name__ == "__main__":
    main()
