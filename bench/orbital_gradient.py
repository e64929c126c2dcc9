"""Exact orbital gradient and finite-difference gradient: time, threads, memory.

A CASCI vector of PySCF (N2/cc-pVDZ at RHF orbitals, 28 orbitals; CAS(8,8) with
4900 and CAS(10,10) with 63504 determinants, the other occupied orbitals
doubly occupied in every determinant) goes through
  - velnor_core.compute_orbital_gradient over all 28 orbitals; the time of the
    same call with an empty determinant list (argument conversion only) is
    subtracted to give the engine's own time;
  - the peer: PySCF's fci.direct_spin1.make_rdm12 on the same vector, the full
    one- and two-body densities with the core terms, and the generalized Fock
    matrix F_pq = sum_r g_pr h_qr + sum_rst d_prst (qr|st) in NumPy;
on 1, 2, 4 and all threads (one child process per thread count, each with
OMP_NUM_THREADS set), with the CPU time of the engine call beside its wall time
(cpu/wall: the cores it kept busy, the speed-up an idle machine would give).
Peak resident growth of the first call (free heap memory returned to the
system before it) is compared with an estimate: the memory the engine sizes
its threads by, T (3m^4 + m^2) + 4m^4 doubles over the m orbitals that some
determinant occupies (core and active ones), plus the converted arguments
(n^4 + n^2 doubles of integrals, 24 bytes per determinant and coefficient) and
the alpha and beta string indices (about 40 bytes per determinant). Then
compute_fd_gradient_parallel on the CAS(8,8) list for 1 .. 16 active indices,
on 1 and all threads.

Targets: pair-pass speed-up >= 0.6x the cores (measured on the 63504-determinant
case, where the pair pass dominates); within 3x of the peer at 4900 determinants;
peak memory within 1.2x of the estimate; finite-difference speed-up over the
points >= 0.6x the cores.

usage: PYTHONPATH=build/dev/python python3 bench/orbital_gradient.py
           [--threads 1,2,4,8] [--repeat 3] [--fd-indices 1,2,4,8,16] [--skip-large]
"""
import argparse
import ctypes
import itertools
import json
import os
import subprocess
import sys
import time

import numpy as np

ATOM = "N 0 0 0; N 0 0 1.10"
BASIS = "cc-pvdz"
CASES = {"cas8": (8, 8), "cas10": (10, 10)}


def system(case):
    from pyscf import ao2mo, fci, gto, mcscf, scf

    mol = gto.M(atom=ATOM, basis=BASIS, verbose=0)
    mf = scf.RHF(mol).run(conv_tol=1e-10)
    ncas, nelecas = CASES[case]
    mc = mcscf.CASCI(mf, ncas, nelecas)
    mc.fcisolver.conv_tol = 1e-10
    mc.kernel()
    mo = mf.mo_coeff
    n = mo.shape[1]
    h1 = mo.T @ mf.get_hcore() @ mo
    eri = ao2mo.restore(1, ao2mo.kernel(mol, mo), n)
    ncore = mc.ncore
    na, nb = mc.nelecas
    sa = fci.cistring.make_strings(range(ncas), na)
    sb = fci.cistring.make_strings(range(ncas), nb)
    core = (1 << ncore) - 1
    ci = np.asarray(mc.ci)
    return dict(h1=h1, eri=eri, n=n, ncore=ncore, ncas=ncas, nelecas=(na, nb), ci=ci,
                alpha=[core | (int(a) << ncore) for a in sa],
                beta=[core | (int(b) << ncore) for b in sb])


def peer_fock(s):
    """make_rdm12 plus the full densities and the generalized Fock matrix."""
    from pyscf import fci

    n, ncore, ncas = s["n"], s["ncore"], s["ncas"]
    casdm1, casdm2 = fci.direct_spin1.make_rdm12(s["ci"], ncas, s["nelecas"])
    act = slice(ncore, ncore + ncas)
    c = np.arange(ncore)
    dm1 = np.zeros((n, n))
    dm1[c, c] = 2.0
    dm1[act, act] = casdm1
    dm2 = np.zeros((n, n, n, n))
    dm2[act, act, act, act] = casdm2
    for i in range(ncore):
        for j in range(ncore):
            dm2[i, i, j, j] += 4.0
            dm2[i, j, j, i] -= 2.0
        dm2[i, i, act, act] = dm2[act, act, i, i] = 2.0 * casdm1
        dm2[i, act, act, i] = dm2[act, i, i, act] = -casdm1
    F = dm1 @ s["h1"].T + np.einsum("prst,qrst->pq", dm2, s["eri"], optimize=True)
    return 2.0 * (F - F.T), np.diag(F).copy()


def best(fn, repeat):
    t_best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        t_best = min(t_best, time.perf_counter() - t0)
    return t_best, out


def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def worker(args):
    """One thread count: engine and peer timings, engine peak memory."""
    import velnor_core as vc

    s = system(args.case)
    n = s["n"]
    ci = s["ci"]
    dets = [vc.Determinant(a, b) for a in s["alpha"] for b in s["beta"]]
    coeffs = ci.reshape(-1).tolist()
    h1, eri = s["h1"].tolist(), s["eri"].reshape(-1).tolist()
    out = {"case": args.case, "threads": int(os.environ.get("OMP_NUM_THREADS", "0")),
           "n_dets": len(dets), "n": n}
    if args.part == "gradient":
        # Peak resident growth of the first call: free heap memory goes back to
        # the system and the kernel's high-water mark is reset first.
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        rss0 = status_kib("VmRSS")
        vc.compute_orbital_gradient(dets, coeffs, h1, eri, n, 0)
        out["peak_mib"] = (status_kib("VmHWM") - rss0) / 1024
        t_conv, _ = best(lambda: vc.compute_orbital_gradient([], [], h1, eri, n, 0), args.repeat)
        t_call, (g, d) = best(lambda: vc.compute_orbital_gradient(dets, coeffs, h1, eri, n, 0),
                              args.repeat)
        c0 = os.times()
        w0 = time.perf_counter()
        vc.compute_orbital_gradient(dets, coeffs, h1, eri, n, 0)
        w1 = time.perf_counter()
        c1 = os.times()
        out["cpu_per_wall"] = (c1.user + c1.system - c0.user - c0.system) / (w1 - w0)
        out["engine_s"] = t_call - t_conv
        out["call_s"] = t_call
        out["m"] = s["ncore"] + s["ncas"]
        t_peer, (g_ref, d_ref) = best(lambda: peer_fock(s), args.repeat)
        out["peer_s"] = t_peer
        out["max_diff"] = float(max(np.abs(np.array(g) - g_ref).max(),
                                    np.abs(np.array(d) - d_ref).max()))
    else:
        m_max = max(args.fd_indices)
        pairs = list(itertools.combinations(range(n), 2))
        # Rotations that mix occupied and empty orbitals, where the energy moves.
        nocc = s["ncore"] + s["ncas"]
        wanted = [t for t, (i, j) in enumerate(pairs) if i < nocc <= j][:m_max]
        x = [0.0] * len(pairs)
        out["fd_s"] = {}
        out["fd_cpu"] = {}
        for m in args.fd_indices:
            c0 = os.times()
            t, _ = best(lambda: vc.compute_fd_gradient_parallel(dets, h1, eri, {}, x, wanted[:m], n,
                                                                0, davidson_tol=1e-8), 1)
            c1 = os.times()
            out["fd_s"][m] = t
            out["fd_cpu"][m] = (c1.user + c1.system - c0.user - c0.system) / t
    print(json.dumps(out))


def run(case, part, threads, args):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--case", case, "--part", part,
           "--repeat", str(args.repeat), "--fd-indices", ",".join(map(str, args.fd_indices))]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", default="1,2,4,{}".format(os.cpu_count()))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--fd-indices", default="1,2,4,8,16")
    ap.add_argument("--skip-large", action="store_true", help="only the CAS(8,8) case")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--case", default="cas8", help=argparse.SUPPRESS)
    ap.add_argument("--part", default="gradient", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.fd_indices = [int(v) for v in str(args.fd_indices).split(",")]
    if args.worker:
        worker(args)
        return
    threads = sorted({int(v) for v in args.threads.split(",")})
    with open("/proc/loadavg") as f:
        print(f"cores {os.cpu_count()}, load average {f.read().split()[0]} "
              "(thread scaling next to other jobs says little)")
    print(f"{ATOM} / {BASIS}, RHF orbitals; times are the best of {args.repeat}")

    print("\ncompute_orbital_gradient (engine = call - argument conversion) vs PySCF make_rdm12 "
          "+ NumPy Fock")
    print(f"{'case':>6} {'dets':>6} {'n':>3} {'m':>3} {'T':>3} {'engine s':>9} {'call s':>8} "
          f"{'peer s':>8} {'peer/eng':>8} {'speed-up':>8} {'cpu/wall':>8} {'peak MiB':>9} "
          f"{'est MiB':>8} {'peak/est':>8} {'max |diff|':>10}")
    for case in (["cas8"] if args.skip_large else ["cas8", "cas10"]):
        base = None
        for t in threads:
            r = run(case, "gradient", t, args)
            base = base or r["engine_s"]
            m4, n_orb = r["m"] ** 4, r["n"]
            est = ((t * (3 * m4 + r["m"] ** 2) + 4 * m4 + n_orb ** 4 + n_orb ** 2) * 8
                   + 64 * r["n_dets"]) / 2**20
            print(f"{case:>6} {r['n_dets']:>6} {r['n']:>3} {r['m']:>3} {t:>3} {r['engine_s']:>9.4f} "
                  f"{r['call_s']:>8.4f} {r['peer_s']:>8.4f} {r['peer_s'] / r['engine_s']:>8.2f} "
                  f"{base / r['engine_s']:>8.2f} {r['cpu_per_wall']:>8.2f} {r['peak_mib']:>9.2f} "
                  f"{est:>8.2f} {r['peak_mib'] / est:>8.2f} {r['max_diff']:>10.2e}")

    print("\ncompute_fd_gradient_parallel on the CAS(8,8) list: seconds by active indices")
    fd = {t: run("cas8", "fd", t, args) for t in (threads[0], threads[-1])}
    print(f"{'indices':>7} " + " ".join(f"{'T=' + str(t):>9}" for t in fd) +
          f" {'speed-up':>9} {'cpu/wall':>9}")
    for m in args.fd_indices:
        times = [fd[t]["fd_s"][str(m)] for t in fd]
        print(f"{m:>7} " + " ".join(f"{v:>9.3f}" for v in times) +
              f" {times[0] / times[-1]:>9.2f} {fd[threads[-1]]['fd_cpu'][str(m)]:>9.2f}")


if __name__ == "__main__":
    main()
