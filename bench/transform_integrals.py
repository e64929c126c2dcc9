"""Integral transformation: full and attentive-block routes against NumPy and PySCF.

For each system the same integrals and the same rotation go through
  - velnor_core.transform_integrals, full route (empty attentive list) and block
    route (rotation among k attentive orbitals), both including the conversion
    of the Python lists;
  - numpy.einsum (optimize=True) of the four-index transform;
  - pyscf.ao2mo.incore.full on the 8-fold packed integrals;
and the pure C++ timings of benchmark_transform_integrals(n, k) on synthetic
integrals of the same size. Prints milliseconds and ratios (peer / engine).

usage: python3 bench/transform_integrals.py [--repeat R] [--sizes N ...]
"""
import argparse
import os
import time

import numpy as np
from pyscf import ao2mo, gto, scf

import velnor_core as vc


def best_ms(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best * 1e3


def molecular_integrals(atom, basis):
    mol = gto.M(atom=atom, basis=basis, verbose=0)
    mf = scf.RHF(mol).run(conv_tol=1e-9)
    mo = mf.mo_coeff
    n = mo.shape[1]
    h1 = mo.T @ mf.get_hcore() @ mo
    eri = ao2mo.restore(1, ao2mo.kernel(mol, mo), n)
    return h1, eri


def random_integrals(n, seed=0):
    rng = np.random.default_rng(seed)
    h1 = rng.normal(size=(n, n))
    h1 = h1 + h1.T
    g = rng.normal(scale=0.1, size=(n,) * 4)
    g = g + g.transpose(1, 0, 2, 3)
    g = g + g.transpose(0, 1, 3, 2)
    g = g + g.transpose(2, 3, 0, 1)
    return h1, g


def rotation(n, orbitals, seed=1):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(len(orbitals), len(orbitals))))
    u = np.eye(n)
    u[np.ix_(orbitals, orbitals)] = q
    return u


def run_case(label, h1, eri4, repeat):
    n = h1.shape[0]
    k = max(1, n // 4)
    attentive = list(range(n - k, n))
    u_full = rotation(n, list(range(n)))
    u_block = rotation(n, attentive)
    h1_list, eri_list = h1.tolist(), eri4.reshape(-1).tolist()
    eri8 = ao2mo.restore(8, eri4, n)

    def engine(u, att):
        return vc.transform_integrals(h1_list, eri_list, u.tolist(), att)

    def numpy_full(u):
        return np.einsum("pqrs,pa,qb,rc,sd->abcd", eri4, u, u, u, u, optimize=True)

    def pyscf_full(u):
        return ao2mo.incore.full(eri8, u, compact=False)

    # Same result on every route.
    _, g = engine(u_block, attentive)
    ref = numpy_full(u_block).reshape(-1)
    assert np.allclose(g, ref, atol=1e-10), "block route disagrees with einsum"
    _, g = engine(u_full, [])
    assert np.allclose(g, pyscf_full(u_full).reshape(-1), atol=1e-10), "full route disagrees"

    t_full = best_ms(lambda: engine(u_full, []), repeat)
    t_block = best_ms(lambda: engine(u_block, attentive), repeat)
    t_np = best_ms(lambda: numpy_full(u_full), repeat)
    t_pyscf = best_ms(lambda: pyscf_full(u_full), repeat)
    c_full, c_block = vc.benchmark_transform_integrals(n, k, repeat)
    print(f"{label:<24} n={n:3d} k={k:3d} | API full {t_full:9.2f} ms  block {t_block:9.2f} ms | "
          f"C++ full {c_full:8.2f} ms  block {c_block:8.2f} ms | einsum {t_np:9.2f} ms  "
          f"ao2mo {t_pyscf:8.2f} ms")
    print(f"{'':<24} ratios: einsum/API-full {t_np / t_full:6.2f}  ao2mo/API-full "
          f"{t_pyscf / t_full:6.2f}  einsum/C++-full {t_np / c_full:6.2f}  ao2mo/C++-full "
          f"{t_pyscf / c_full:6.2f}  C++ full/block {c_full / max(c_block, 1e-9):6.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="*", default=[40, 60],
                        help="orbital counts of the random-integral cases")
    args = parser.parse_args()
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')} "
          f"cpus={os.cpu_count()}")
    cases = [
        ("H2O cc-pVDZ", *molecular_integrals(
            "O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587", "cc-pvdz")),
        ("N2 cc-pVDZ", *molecular_integrals("N 0 0 0; N 0 0 1.1", "cc-pvdz")),
    ]
    for n in args.sizes:
        cases.append((f"random", *random_integrals(n)))
    for label, h1, eri4 in cases:
        run_case(label, h1, eri4, args.repeat)


if __name__ == "__main__":
    main()
