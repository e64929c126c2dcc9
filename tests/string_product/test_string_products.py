"""The string path of lists laid out over a grid of strings: products,
Davidson, densities and the expansion's rounds, against PySCF on the same
vectors padded to the full space, in any order and with a determinant short
of or beyond a complete grid."""
import re

import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule

fe = vc.fast_expansion


def full_grid(mol):
    from pyscf import fci

    sa = np.asarray(fci.cistring.make_strings(range(mol.n_orb), mol.n_alpha), dtype=np.uint64)
    sb = np.asarray(fci.cistring.make_strings(range(mol.n_orb), mol.n_beta), dtype=np.uint64)
    ia, ib = np.indices((len(sa), len(sb))).reshape(2, -1)
    return sa, sb, ia, ib


def lists(mol):
    """(name, row and column positions on PySCF's grid) of the cases: the grid in
    PySCF's order and shuffled; the complete active space of the strings that
    keep orbital 0 occupied, shuffled, with one determinant dropped, and with
    one beyond it (orbital 0 empty in its alpha string)."""
    sa, sb, ia, ib = full_grid(mol)
    rng = np.random.default_rng(3)
    cas = np.flatnonzero((sa[ia] & 1) & (sb[ib] & 1))
    beyond = np.flatnonzero(((sa[ia] & 1) == 0) & ((sb[ib] & 1) == 1))[:1]
    cases = {
        "full": np.arange(len(ia)),
        "full shuffled": rng.permutation(len(ia)),
        "cas shuffled": rng.permutation(cas),
        "cas less one": rng.permutation(cas)[1:],
        "cas and one more": rng.permutation(np.concatenate([cas, beyond])),
    }
    return {k: (ia[v], ib[v]) for k, v in cases.items()}


def padded_reference(mol, rows, cols, v):
    """PySCF's H v on the full grid for v on the listed cells (zero elsewhere),
    read at the listed cells."""
    from pyscf.fci import direct_spin1

    sa, sb, _, _ = full_grid(mol)
    grid = np.zeros((len(sa), len(sb)))
    grid[rows, cols] = v
    nelec = (mol.n_alpha, mol.n_beta)
    h2 = direct_spin1.absorb_h1e(mol.h1, mol.eri4, mol.n_orb, nelec, 0.5)
    return direct_spin1.contract_2e(h2, grid, mol.n_orb, nelec)[rows, cols]


@pytest.mark.parametrize("name", ["h2o_sto3g", "ch2_triplet_sto3g"])
def test_products_equal_pyscf_on_grids_in_any_order(name):
    mol = molecule(name)
    sa, sb, _, _ = full_grid(mol)
    for case, (rows, cols) in lists(mol).items():
        alpha, beta = sa[rows], sb[cols]
        n = len(alpha)
        v = np.random.default_rng(5).normal(size=n)
        ref = padded_reference(mol, rows, cols, v)
        sigma = fe.matvec_matfree(alpha, beta, v, mol.h1, mol.eri, mol.n_orb)
        assert np.max(np.abs(sigma - ref)) < 1e-11, case
        index = fe.ABIndex()
        index.build(alpha, beta, mol.n_orb)
        diag = fe.compute_diagonals(alpha, beta, mol.h1, mol.eri, mol.n_orb)
        args = (alpha, beta, v, diag, mol.h1, mol.eri, mol.n_orb)
        k = n // 3 + 1
        joined = np.concatenate([fe.matvec_row_sliced(index, *args, 0, k),
                                 fe.matvec_row_sliced(index, *args, k, n)])
        assert np.max(np.abs(joined - ref)) < 1e-11, case


def test_davidson_over_a_shuffled_grid_reaches_fci():
    mol = molecule("h2o_sto3g")
    sa, sb, ia, ib = full_grid(mol)
    order = np.random.default_rng(2).permutation(len(ia))
    alpha, beta = sa[ia[order]], sb[ib[order]]
    params = fe.DavidsonParams()
    params.verbose = 0
    params.residual_tol = 1e-8
    params.energy_tol = 1e-12
    res = fe.davidson_solve_matfree(alpha, beta, mol.h1, mol.eri, mol.n_orb, params)
    assert res.converged
    assert res.eigenvalues[0] + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-9)
    _, ci, _, _ = mol.fci()
    overlap = abs(np.dot(res.eigenvectors[0], ci[ia[order], ib[order]]))
    assert overlap == pytest.approx(1.0, abs=1e-7)


def test_densities_of_grids_in_any_order_equal_pyscf():
    from pyscf import fci

    mol = molecule("h2o_sto3g")
    n, nelec = mol.n_orb, (mol.n_alpha, mol.n_beta)
    sa, sb, _, _ = full_grid(mol)
    for case, (rows, cols) in lists(mol).items():
        c = np.random.default_rng(8).normal(size=len(rows))
        grid = np.zeros((len(sa), len(sb)))
        grid[rows, cols] = c
        (g1a, g1b), (g2aa, g2ab, g2bb) = fci.direct_spin1.make_rdm12s(grid, n, nelec)
        dets = [vc.Determinant(int(a), int(b)) for a, b in zip(sa[rows], sb[cols])]
        mine = [np.reshape(x, (n, n)) for x in vc.compute_1rdm_spin_resolved(dets, c, n)]
        for m, ref in zip(mine, (g1a.T, g1b.T)):
            assert np.max(np.abs(m - ref)) < 1e-11, case
        mine = [np.reshape(x, (n,) * 4) for x in vc.compute_2rdm_spin_resolved(dets, c, n)]
        for m, ref in zip(mine, (g2aa, g2ab, g2bb)):
            assert np.max(np.abs(m - ref.transpose(0, 2, 1, 3))) < 1e-11, case


def test_expansion_round_over_a_complete_grid_takes_the_string_product(capfd):
    mol = molecule("lih_sto3g")
    sa, sb, ia, ib = full_grid(mol)
    order = np.random.default_rng(4).permutation(len(ia))
    cfg = fe.ExpansionConfig()
    cfg.verbose = 1
    cfg.evaluate_only = True
    cfg.davidson_params.residual_tol = 1e-8
    cfg.davidson_params.energy_tol = 1e-12
    c = np.zeros(len(ia))
    c[np.flatnonzero(order == 0)] = 1.0
    r = fe.run_expansion(sa[ia[order]], sb[ib[order]], c, mol.h1, mol.eri, mol.n_orb, cfg)
    out = capfd.readouterr().out
    assert re.search(rf"\[FE Round 0\] Matvec: string product \({len(sa)} x {len(sb)} strings\)",
                     out), out
    assert "ConnCache:" not in out
    assert r.energy_var + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-9)
