"""Selected spaces for the correction tests and benchmarks: the leading
determinants of PySCF's FCI vector solved in their own span, and the space
run_expansion grows from Hartree-Fock. Spaces are (alpha, beta, c, E_var)
with E_var the electronic energy (no constant)."""
import numpy as np

import velnor_core as vc


def leading_fci(mol):
    """The FCI determinants of mol by decreasing |c|: (alpha, beta, c).
    Magnitudes equal to 10 decimals (spin and spatial partners) are ordered by
    their strings, so that a cut through them does not depend on rounding."""
    _, ci, sa, sb = mol.fci()
    ia, ib = np.indices(ci.shape).reshape(2, -1)
    order = np.lexsort((sb[ib], sa[ia], -np.round(np.abs(ci.ravel()), 10)))
    return sa[ia[order]], sb[ib[order]], ci.ravel()[order]


def leading_space(mol, size, tol=1e-12):
    """The `size` leading FCI determinants, solved in their span from the FCI
    coefficients."""
    alpha, beta, ci = (x[:size].copy() for x in leading_fci(mol))
    dets = [vc.Determinant(int(a), int(b)) for a, b in zip(alpha, beta)]
    e, c = vc.diagonalize_subspace_davidson(dets, mol.h1.tolist(), mol.eri.tolist(), {}, False,
                                            500, tol, n_orb=mol.n_orb,
                                            initial_guess=ci.tolist())
    return alpha, beta, np.asarray(c), float(e)


def expansion_space(mol, size):
    """The space run_expansion grows to `size` determinants (default options)."""
    fe = vc.fast_expansion
    cfg = fe.ExpansionConfig()
    cfg.max_n_dets, cfg.strict_target_size, cfg.verbose = size, True, 0
    hf_a = np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64)
    hf_b = np.array([(1 << mol.n_beta) - 1], dtype=np.uint64)
    r = fe.run_expansion(hf_a, hf_b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, cfg)
    alpha, beta = r.get_alpha_beta()
    return (np.asarray(alpha, dtype=np.uint64), np.asarray(beta, dtype=np.uint64),
            np.asarray(r.get_coefficients()), float(r.energy_var))
