"""Iterative workflow against PySCF's FCI and selected CI: time to 1 and 0.1 mEh.

For each molecule (frozen-core integrals from tests/molecules.py) this times
PySCF's FCI and its selected CI (`fci.SCI`, default settings) with the same
thread count, then runs the C++ benchmark `bench_iterative_workflow`: the
workflow with its default parameters from the Hartree-Fock determinant until
the core set holds `--fraction` of the full space. From the energies of the
iterations it reports when the energy first came within 1 mEh and 0.1 mEh of
the FCI energy, with the determinants used, as ratios to PySCF's FCI.

Build the executable first:
    cmake -S . -B build/bench -G Ninja -DVELNOR_BUILD_BENCH=ON
    cmake --build build/bench --target bench_iterative_workflow
then run
    OMP_NUM_THREADS=8 python3 bench/iterative_workflow.py [--molecules h2o_631g c2_631g]

Targets: within 1 mEh in at most 0.2x PySCF's FCI time, with at most 2% of the
full space's determinants; no iteration's energy below the FCI energy.
"""

import argparse
import math
import os
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import molecules  # noqa: E402


def write_integrals(path, m):
    with open(path, "wb") as f:
        f.write(struct.pack("<iii", m.n_orb, m.n_alpha, m.n_beta))
        f.write(np.ascontiguousarray(m.h1, dtype="<f8").tobytes())
        f.write(np.ascontiguousarray(m.eri, dtype="<f8").tobytes())


def run_engine(exe, m, max_final_dets, threads):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "integrals.bin")
        write_integrals(path, m)
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        out = subprocess.run([exe, path, str(max_final_dets)], env=env, check=True,
                             capture_output=True, text=True).stdout
    rows = []
    final = None
    for line in out.splitlines():
        fields = dict(kv.split("=") for kv in line.split() if "=" in kv)
        if line.startswith("iteration="):
            rows.append(fields)
        elif line.startswith("final"):
            final = fields
    return rows, final


def pyscf_fci(m, break_symmetry=False):
    """PySCF's FCI energy and wall time; optionally from the Hartree-Fock
    determinant plus a little noise, which does not keep the solver in the
    spatial symmetry of its start."""
    from pyscf import fci

    solver = fci.direct_spin1.FCI()
    solver.conv_tol = 1e-10
    solver.max_cycle = 300
    ci0 = None
    if break_symmetry:
        ci0 = 1e-2 * np.random.default_rng(7).standard_normal(
            (math.comb(m.n_orb, m.n_alpha), math.comb(m.n_orb, m.n_beta)))
        ci0[0, 0] = 1.0
        ci0 /= np.linalg.norm(ci0)
    t0 = time.perf_counter()
    e, _ = solver.kernel(m.h1, m.eri4, m.n_orb, (m.n_alpha, m.n_beta), ecore=m.e_core, ci0=ci0)
    return e, time.perf_counter() - t0


def first_within(rows, e_fci_el, tol):
    for r in rows:
        if float(r["energy"]) - e_fci_el <= tol:
            return r
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecules", nargs="*", default=["h2o_631g", "c2_631g"],
                    choices=sorted(molecules.SYSTEMS))
    ap.add_argument("--fraction", type=float, default=0.02,
                    help="max_final_dets as a fraction of the full space")
    ap.add_argument("--no-sci", action="store_true", help="skip PySCF's selected CI")
    ap.add_argument("--exe", default=os.path.join("build", "bench", "bench", "bench_iterative_workflow"))
    args = ap.parse_args()
    if not os.path.exists(args.exe):
        sys.exit(f"{args.exe} not found; build it as described at the top of this script")

    from pyscf import fci, lib

    threads = lib.num_threads()
    for name in args.molecules:
        m = molecules.molecule(name)
        space = math.comb(m.n_orb, m.n_alpha) * math.comb(m.n_orb, m.n_beta)
        print(f"\n{name}: {m.n_orb} orbitals, {m.n_alpha}+{m.n_beta} electrons, "
              f"{space} determinants, {threads} threads", flush=True)

        e_fci, t_fci = pyscf_fci(m)
        print(f"PySCF FCI:          {t_fci:9.3f} s  E = {e_fci:.8f}", flush=True)

        sci = None
        if not args.no_sci:
            t0 = time.perf_counter()
            e_sci, civec = fci.SCI().kernel(m.h1, m.eri4, m.n_orb, (m.n_alpha, m.n_beta),
                                            ecore=m.e_core)
            sci = (e_sci, time.perf_counter() - t0, civec.shape[0] * civec.shape[1])

        max_final = max(1, int(args.fraction * space))
        rows, final = run_engine(args.exe, m, max_final, threads)
        lowest_engine = min(float(r["energy"]) for r in rows + [final]) + m.e_core
        if lowest_engine < e_fci - 1e-6:
            # PySCF's start (the lowest diagonal element) keeps the solver in
            # one spatial symmetry; the ground state lies in another one.
            e_broken, t_broken = pyscf_fci(m, break_symmetry=True)
            print(f"PySCF FCI from a symmetry-broken start: {t_broken:9.3f} s  E = {e_broken:.8f}"
                  f" (the default start above found a state of another symmetry; the errors"
                  f" below are taken from this energy, the time ratios from the default one)",
                  flush=True)
            e_fci = min(e_fci, e_broken)
        e_fci_el = e_fci - m.e_core
        if sci is not None:
            e_sci, t_sci, n_sci = sci
            print(f"PySCF selected CI:  {t_sci:9.3f} s = {t_sci / t_fci:.3f} x PySCF FCI time, "
                  f"E - E_FCI = {(e_sci - e_fci) * 1e3:.4f} mEh, {n_sci} determinants "
                  f"({100.0 * n_sci / space:.2f}%)", flush=True)
        print(f"velnor workflow (max_final_dets {max_final}):")
        print("  iter  raw dets   seconds   E - E_FCI (mEh)")
        lowest = math.inf
        for r in rows:
            err = float(r["energy"]) - e_fci_el
            lowest = min(lowest, err)
            print(f"  {int(r['iteration']):4d} {int(r['raw_dets']):9d} {float(r['seconds']):9.3f}"
                  f"   {err * 1e3:12.6f}")
        final_err = float(final["energy"]) - e_fci_el
        lowest = min(lowest, final_err)
        print(f"  final {int(final['dets'])} determinants, {float(final['seconds']):.3f} s "
              f"({float(final['cpu_seconds']):.1f} CPU s, peak {float(final['peak_mib']):.0f} MiB), "
              f"E - E_FCI = {final_err * 1e3:.6f} mEh")
        for label, tol in (("1 mEh", 1e-3), ("0.1 mEh", 1e-4)):
            hit = first_within(rows, e_fci_el, tol)
            if hit is None:
                print(f"  {label:>7}: not reached")
                continue
            t, n = float(hit["seconds"]), int(hit["raw_dets"])
            print(f"  {label:>7}: {t:9.3f} s = {t / t_fci:.3f} x PySCF FCI time, "
                  f"{n} determinants = {100.0 * n / space:.3f}% of the space")
        hit = first_within(rows, e_fci_el, 1e-3)
        ok_time = hit is not None and float(hit["seconds"]) <= 0.2 * t_fci
        ok_dets = hit is not None and int(hit["raw_dets"]) <= 0.02 * space
        ok_bound = lowest >= -1e-8
        print(f"  targets: 1 mEh within 0.2x FCI time {'met' if ok_time else 'MISSED'}, "
              f"within 2% of the space {'met' if ok_dets else 'MISSED'}, "
              f"never below FCI {'met' if ok_bound else 'MISSED'}", flush=True)


if __name__ == "__main__":
    main()
