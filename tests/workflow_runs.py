"""Helpers of the workflow tests: option records, determinants and the entry
points of every width."""
from __future__ import annotations

from math import comb

import velnor_core as vc

BITS = [64 * k for k in range(1, 9)]


def det_class(bits: int):
    return vc.Determinant if bits == 64 else getattr(vc, f"Determinant{bits}")


def result_class(bits: int):
    return vc.IterativeWorkflowResult if bits == 64 else getattr(vc, f"IterativeWorkflowResult{bits}")


def list_form(bits: int):
    return vc.iterative_workflow_cpp if bits == 64 else getattr(vc, f"iterative_workflow_cpp_{bits}")


def array_form(bits: int):
    return vc.iterative_workflow_cpp_np if bits == 64 else getattr(vc, f"iterative_workflow_cpp_np_{bits}")


def occupied(bits: int, orbitals):
    """Spin string of the given orbitals: an int for one word, else a word list."""
    k = bits // 64
    words = [0] * k
    for p in orbitals:
        words[p // 64] |= 1 << (p % 64)
    return words[0] if k == 1 else words


def det(bits: int, alpha, beta):
    return det_class(bits)(occupied(bits, alpha), occupied(bits, beta))


def reference(bits: int, n_alpha: int, n_beta: int, first: int = 0):
    """The lowest n_alpha and n_beta orbitals from `first` on."""
    return det(bits, range(first, first + n_alpha), range(first, first + n_beta))


def params(**options):
    """Options with verbosity 0 and the given fields set."""
    p = vc.IterativeWorkflowParams()
    p.verbosity = 0
    for name, value in options.items():
        setattr(p, name, value)
    return p


def full_space_params(n_orb: int, n_alpha: int, n_beta: int, **options):
    """Options whose core sets grow by four up to the whole space and keep it for
    a few more iterations; every zarn group may keep all its determinants. Pools
    that cannot reach their target (determinants that no excitation path reaches)
    lower their threshold by 0.1 per round down to its floor."""
    space = comb(n_orb, n_alpha) * comb(n_orb, n_beta)
    sizes = [10]
    while sizes[-1] < space:
        sizes.append(min(space, 4 * sizes[-1]))
    options.setdefault("threshold_decay", 0.1)
    return params(core_set_schedule=sizes + [space] * 3, keep_ratio=1.0, **options)


def run_molecule(form, mol, bits: int, p, **overrides):
    """Runs `form` on a tests/molecules.py molecule from its reference determinant."""
    args = dict(h1=mol.h1, eri=mol.eri, n_alpha=mol.n_alpha, n_beta=mol.n_beta, n_orb=mol.n_orb,
                system_name=mol.name, initial_dets=[reference(bits, mol.n_alpha, mol.n_beta)],
                initial_coeffs=None, nuclear_repulsion=mol.e_core)
    args.update(overrides)
    if args["initial_coeffs"] is None:
        args["initial_coeffs"] = [1.0] * len(args["initial_dets"])
    return form(**args, params=p)
