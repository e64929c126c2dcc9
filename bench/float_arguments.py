"""Integrals given to a list-typed entry as a NumPy array: one compute_H_ij call.

Times one compute_H_ij call (the diagonal element of a 10 + 10 electron
determinant, whose own work is negligible) with eri, n_orb^4 values, given as
  - a C-contiguous float64 array, copied through its buffer in one pass;
  - a strided view of the same values, which is converted item by item through
    Python floats (the path every array took before the one-pass copy);
  - a list of the same values (eri.tolist(), built beforehand);
and NumPy's own copy of the array (numpy.copy), the memory-speed floor. Prints
seconds per call and the ratio to numpy.copy. Target: the contiguous array
within 3x of numpy.copy at 80 orbitals.

    PYTHONPATH=build/dev/python python3 bench/float_arguments.py [--orbitals 40 80]
                                                                [--repeats 3] [--no-list]
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from timing import best_time  # noqa: E402

import velnor_core as vc  # noqa: E402


def strided_copy(values):
    """A view with stride 2 holding the values (not C-contiguous)."""
    wide = np.empty(2 * values.size)
    wide[::2] = values
    return wide[::2]


def measure(n, repeats, with_list):
    """Best seconds per call of each form, keyed by form, with numpy.copy."""
    eri = np.random.default_rng(0).random(n**4)
    h1 = np.zeros((n, n)).tolist()
    width = (n + 63) // 64
    occupied = (1 << 10) - 1
    if width == 1:
        det, hij = vc.Determinant(occupied, occupied), vc.compute_H_ij
    else:
        words = [occupied] + [0] * (width - 1)
        det = getattr(vc, f"Determinant{64 * width}")(words, words)
        hij = getattr(vc, f"compute_H_ij_{64 * width}")

    forms = {"contiguous array": eri, "strided array": strided_copy(eri)}
    if with_list:
        forms["list"] = eri.tolist()
    times = {"numpy.copy": best_time(lambda: np.copy(eri), repeats)[0]}
    energies = set()
    for name, values in forms.items():
        times[name], energy = best_time(lambda: hij(det, det, h1, values), repeats)
        energies.add(energy)

    print(f"n_orb = {n}: {n**4} values ({8 * n**4 / 2**20:.0f} MiB), best of {repeats}")
    for name, t in times.items():
        print(f"  {name:18s} {t:9.4f} s  {t / times['numpy.copy']:8.1f}x numpy.copy")
    if len(energies) != 1:
        print(f"  MISMATCH: the forms gave {sorted(energies)}")
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orbitals", type=int, nargs="+", default=[40, 80])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--no-list", action="store_true", help="skip the list form")
    args = parser.parse_args()
    for n in args.orbitals:
        times = measure(n, args.repeats, not args.no_list)
        if n == 80:
            ratio = times["contiguous array"] / times["numpy.copy"]
            print(f"  target (contiguous array within 3x numpy.copy): "
                  f"{'met' if ratio <= 3 else 'MISSED'} ({ratio:.1f}x)")


if __name__ == "__main__":
    main()
