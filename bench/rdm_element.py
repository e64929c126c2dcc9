"""Single density elements by cumulant partitions (compute_rdm_element_cumulant2).

Sections:
  * h2o: the full-CI 1- and 2-body densities of H2O/STO-3G (7 orbitals); one
    element of m = 3 .. 14 operators per list (creators alpha 0..6 then beta
    0..6, annihilators the same in reverse order), as in the reported hang
    (12 operators took 3 s, 13 took 43 s, 14 did not finish). For each m:
    wall and CPU seconds of one call and, up to --plain-max operators, the
    seconds of the plain partition sum (the same expansion recomputing every
    partial sum, in Python, from the tests) as the reference peer, with the
    largest difference.
  * dense: random dense blocks of 14 orbitals, where no block is negligible
    and nothing prunes: elements of one spin and of mixed spins up to the
    largest the limit allows (14 operators of one spin, the worst case), to
    show the time at the stated limit.

Targets: the common sizes (up to 8 operators) below 1 ms per call on H2O;
every allowed element below 5 s on one core (the limit is 3e8 block
evaluations). The machine's load average is printed first; compare CPU
seconds on a busy machine.

    PYTHONPATH=build/dev/python python3 bench/rdm_element.py [--plain-max 8]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "orbitals"))

import numpy as np  # noqa: E402

import velnor_core as vc  # noqa: E402
from test_rdm_cumulant4 import plain_partition_sum  # noqa: E402


def timed(f):
    w, c = time.perf_counter(), time.process_time()
    value = f()
    return value, time.perf_counter() - w, time.process_time() - c


def h2o_section(plain_max):
    from molecules import molecule

    mol = molecule("h2o_sto3g")
    a, b, c = mol.fci_expansion()
    dets = [vc.Determinant(int(x), int(y)) for x, y in zip(a, b)]
    n = mol.n_orb
    ga, gb = vc.compute_1rdm_spin_resolved(dets, c.tolist(), n)
    gaa, gab, gbb = vc.compute_2rdm_spin_resolved(dets, c.tolist(), n)
    args = (ga, gb, gaa, gab, gbb, n)
    shaped = [np.reshape(ga, (n, n)), np.reshape(gb, (n, n))] + [
        np.reshape(x, (n,) * 4) for x in (gaa, gab, gbb)]
    print(f"H2O/STO-3G full-CI densities, {n} orbitals")
    print(f"{'m':>3} {'wall s':>9} {'cpu s':>9} {'plain s':>9} {'max diff':>9}")
    for m in range(3, 2 * n + 1):
        ops = [(k % n, k // n) for k in range(m)]
        ann = ops[::-1]
        calls = max(1, 200 // m**2)
        value, wall, cpu = timed(lambda: [vc.compute_rdm_element_cumulant2(ops, ann, *args)
                                          for _ in range(calls)][-1])
        line = f"{m:>3} {wall / calls:>9.2e} {cpu / calls:>9.2e}"
        if m <= plain_max:
            ref, pwall, _ = timed(lambda: plain_partition_sum(ops, ann, *shaped))
            line += f" {pwall:>9.2e} {abs(ref - value):>9.1e}"
        print(line, flush=True)


def dense_section():
    n = 14
    rng = np.random.default_rng(1)
    args = [rng.normal(size=n * n).tolist() for _ in range(2)] + [
        rng.normal(size=n**4).tolist() for _ in range(3)] + [n]
    print(f"\nRandom dense blocks, {n} orbitals (nothing pruned)")
    print(f"{'spins':>10} {'wall s':>9} {'cpu s':>9}")
    for alpha, beta in [(8, 0), (10, 0), (12, 0), (6, 6), (13, 0), (7, 7), (14, 0)]:
        ops = [(k, 0) for k in range(alpha)] + [(k, 1) for k in range(beta)]
        _, wall, cpu = timed(lambda: vc.compute_rdm_element_cumulant2(ops, ops[::-1], *args))
        print(f"{f'{alpha}a+{beta}b':>10} {wall:>9.3f} {cpu:>9.3f}", flush=True)
    ops = [(k % n, 0) for k in range(15)]
    try:
        vc.compute_rdm_element_cumulant2(ops, ops, *args)
    except ValueError as e:
        print(f"15 operators of one spin: refused: {e}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plain-max", type=int, default=8,
                    help="largest element also summed by the plain Python reference")
    ap.add_argument("--sections", default="h2o,dense", help="comma-separated: h2o, dense")
    opts = ap.parse_args()
    print(f"load average: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    sections = opts.sections.split(",")
    if "h2o" in sections:
        h2o_section(opts.plain_max)
    if "dense" in sections:
        dense_section()


if __name__ == "__main__":
    main()
