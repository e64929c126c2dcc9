"""fast_expansion: diagonals, matrix-free products, row slices, group channels
and the Davidson entries against PySCF's FCI and numpy, and the argument checks."""
import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule, random_integrals

fe = vc.fast_expansion


def fci_space(mol):
    """The full determinant space in PySCF's order (ci[ia, ib] flattened)."""
    from pyscf import fci

    sa = np.asarray(fci.cistring.make_strings(range(mol.n_orb), mol.n_alpha), dtype=np.uint64)
    sb = np.asarray(fci.cistring.make_strings(range(mol.n_orb), mol.n_beta), dtype=np.uint64)
    return np.repeat(sa, len(sb)), np.tile(sb, len(sa)), len(sa), len(sb)


def pyscf_hv(mol, v, na, nb):
    from pyscf.fci import direct_spin1

    nelec = (mol.n_alpha, mol.n_beta)
    h2 = direct_spin1.absorb_h1e(mol.h1, mol.eri4, mol.n_orb, nelec, 0.5)
    return direct_spin1.contract_2e(h2, v.reshape(na, nb), mol.n_orb, nelec).reshape(-1)


@pytest.fixture(scope="module")
def h2o():
    mol = molecule("h2o_sto3g")
    alpha, beta, na, nb = fci_space(mol)
    return mol, alpha, beta, na, nb


def test_products_equal_pyscf_and_each_other(h2o, tmp_path):
    mol, alpha, beta, na, nb = h2o
    n = len(alpha)
    v = np.random.default_rng(1).normal(size=n)
    ref = pyscf_hv(mol, v, na, nb)
    sigma = fe.matvec_matfree(alpha, beta, v, mol.h1, mol.eri, mol.n_orb)
    assert np.max(np.abs(sigma - ref)) < 1e-10

    diag = fe.compute_diagonals(alpha, beta, mol.h1, mol.eri, mol.n_orb)
    index = fe.ABIndex()
    index.build(alpha, beta, mol.n_orb)
    path = str(tmp_path / "h2o.abix")
    index.save(path)
    loaded = fe.ABIndex.load(path)
    args = (alpha, beta, v, diag, mol.h1, mol.eri, mol.n_orb)
    k = n // 3
    joined = np.concatenate([fe.matvec_row_sliced(index, *args, 0, k),
                             fe.matvec_row_sliced(loaded, *args, k, n + 5)])
    assert np.max(np.abs(joined - ref)) < 1e-10
    assert fe.matvec_row_sliced(index, *args, n, n + 1).size == 0

    # diag v + channel 1 per alpha group + channel 2 per neighbouring pair
    # + channel 3 per beta group.
    total = diag * v
    groups_a = {a: np.flatnonzero(alpha == a) for a in np.unique(alpha)}
    groups_b = {b: np.flatnonzero(beta == b) for b in np.unique(beta)}
    for a, rows in groups_a.items():
        total[rows] += fe.matvec_same_alpha_group(int(a), beta[rows], v[rows], mol.h1, mol.eri,
                                                  mol.n_orb)
        for a2, rows2 in groups_a.items():
            if bin(int(a) ^ int(a2)).count("1") == 2:
                total[rows] += fe.matvec_mixed_pair(int(a), beta[rows], int(a2), beta[rows2],
                                                    v[rows2], mol.h1, mol.eri, mol.n_orb)
    for b, rows in groups_b.items():
        total[rows] += fe.matvec_same_beta_group(int(b), alpha[rows], v[rows], mol.h1, mol.eri,
                                                 mol.n_orb)
    assert np.max(np.abs(total - ref)) < 1e-10


@pytest.mark.parametrize("name,n_states", [("h2o_sto3g", 1), ("lih_sto3g", 2), ("h4_chain_sto3g", 3)])
def test_davidson_matfree_equals_pyscf_fci(name, n_states):
    from pyscf import fci

    mol = molecule(name)
    alpha, beta, _, _ = fci_space(mol)
    solver = fci.direct_spin1.FCI()
    solver.conv_tol = 1e-12
    solver.nroots = n_states
    e_ref, _ = solver.kernel(mol.h1, mol.eri4, mol.n_orb, (mol.n_alpha, mol.n_beta))
    params = fe.DavidsonParams()
    params.n_states = n_states
    params.residual_tol = 1e-8
    params.energy_tol = 0.0
    params.verbose = 0
    res = fe.davidson_solve_matfree(alpha, beta, mol.h1, mol.eri, mol.n_orb, params)
    assert isinstance(res, fe.DavidsonResult)
    assert res.converged and res.n_iters > 0 and res.ffm_wall_time == 0.0
    assert np.allclose(res.eigenvalues, np.atleast_1d(e_ref), atol=1e-8, rtol=0)
    vecs = np.asarray(res.eigenvectors)
    assert vecs.shape == (n_states, len(alpha))
    assert np.allclose(vecs @ vecs.T, np.eye(n_states), atol=1e-8)


def test_davidson_dense_equals_eigh():
    rng = np.random.default_rng(3)
    n = 50
    H = rng.normal(scale=0.05, size=(n, n))
    H = H + H.T + np.diag(np.arange(n) * 0.1)
    params = fe.DavidsonParams()
    params.n_states = 3
    params.residual_tol = 1e-10
    params.energy_tol = 0.0
    params.verbose = 0
    guess = np.eye(n)[:3]
    for kwargs in ({}, {"initial_guess": guess}):
        res = fe.davidson_solve_dense(H, np.diag(H).copy(), params, **kwargs)
        assert np.allclose(res.eigenvalues, np.linalg.eigvalsh(H)[:3], atol=1e-10, rtol=0)


def test_davidson_refuses_a_product_out_of_range():
    """Finite input whose products overflow: the residual norm is infinite, and
    the solve raises instead of reporting a result."""
    H = np.full((2, 2), 1e200)
    params = fe.DavidsonParams()
    params.verbose = 0
    with pytest.raises(RuntimeError, match="davidson_solve: iteration 1 .* not finite"):
        fe.davidson_solve_dense(H, np.diag(H).copy(), params, np.array([[1.0, 0.0]]))


def bad_input_cases():
    h1, eri = random_integrals(4, seed=2)
    a = np.array([0b0011, 0b0101], dtype=np.uint64)
    b = np.array([0b0011, 0b0011], dtype=np.uint64)
    bb = np.array([0b0011, 0b0101], dtype=np.uint64)  # a group's distinct strings
    v = np.ones(2)
    n = 4
    index = fe.ABIndex()
    index.build(a, b, n)
    other = fe.ABIndex()
    other.build(a[:1], b[:1], n)
    p = fe.DavidsonParams()
    many = fe.DavidsonParams()
    many.n_states = 3
    no_iter = fe.DavidsonParams()
    no_iter.max_iter = 0
    negative_iter = fe.DavidsonParams()
    negative_iter.max_iter = -1
    H = np.eye(2)
    # Determinant 2 repeats determinant 0.
    da = np.array([0b0011, 0b0101, 0b0011], dtype=np.uint64)
    db = np.array([0b0011, 0b0011, 0b0011], dtype=np.uint64)
    dv = np.ones(3)
    twice = "lists a determinant twice: entries 0 and 2"
    string_twice = "lists a spin string twice: entries 0 and 2"
    cases = [
        # (function, args, error, text in message)
        (fe.compute_diagonals, (a, b, h1, eri, 0), ValueError, "n_orb"),
        (fe.compute_diagonals, (a, b, h1, eri, 65), ValueError, "n_orb"),
        (fe.compute_diagonals, (a, b, h1[:3, :3], eri, n), ValueError, "h1"),
        (fe.compute_diagonals, (a, b, h1, eri[:-1], n), ValueError, "eri"),
        (fe.compute_diagonals, (a, b[:1], h1, eri, n), ValueError, "beta"),
        (fe.compute_diagonals, (a, np.array([1, 1 << 4], dtype=np.uint64), h1, eri, n),
         ValueError, "n_orb"),
        (fe.compute_diagonals, (a.astype(np.int64), b, h1, eri, n), TypeError, ""),
        (fe.matvec_matfree, (a, b, v[:1], h1, eri, n), ValueError, "v"),
        (fe.matvec_matfree, (a, np.array([0b0011, 0b0111], dtype=np.uint64), v, h1, eri, n),
         ValueError, "electrons"),
        (fe.matvec_row_sliced, (other, a, b, v, v, h1, eri, n, 0, 2), ValueError, "ab_index"),
        (fe.matvec_row_sliced, (index, a, b, v, v[:1], h1, eri, n, 0, 2), ValueError, "diag"),
        (fe.matvec_row_sliced, (None, a, b, v, v, h1, eri, n, 0, 2), TypeError, ""),
        (fe.davidson_solve_dense, (np.eye(3), np.ones(2)), ValueError, "H"),
        (fe.davidson_solve_dense, (H, np.ones(2), many), ValueError, "n_states"),
        (fe.davidson_solve_dense, (H, np.ones(2), p, np.ones((1, 1))), ValueError,
         "initial_guess"),
        (fe.davidson_solve_dense, (H, np.ones(2), None), TypeError, ""),
        (fe.davidson_solve_matfree, (a[:0], b[:0], h1, eri, n), ValueError, "alpha"),
        (fe.davidson_solve_dense, (H, np.ones(2), no_iter), ValueError, "params.max_iter"),
        (fe.davidson_solve_dense, (H, np.ones(2), negative_iter), ValueError, "params.max_iter"),
        (fe.davidson_solve_matfree, (a, b, h1, eri, n, no_iter), ValueError, "params.max_iter"),
        (fe.matvec_same_alpha_group, (3, bb, v[:1], h1, eri, n), ValueError, "v_group"),
        (fe.matvec_same_beta_group, (3, a, v, h1, eri, 2), ValueError, "n_orb"),
        (fe.matvec_mixed_pair, (0b0011, bb, 0b1100, bb, v, h1, eri, n), ValueError,
         "alpha_self"),
        (fe.matvec_mixed_pair, (0b0011, bb, 0b0101, bb, v[:1], h1, eri, n), ValueError,
         "v_partner"),
        # A repeated determinant in every product.
        (fe.matvec_matfree, (da, db, dv, h1, eri, n), ValueError, twice),
        (fe.ABIndex().build, (da, db, n), ValueError, twice),
        (fe.matvec_row_sliced, (index, da, db, dv, dv, h1, eri, n, 0, 3), ValueError, twice),
        (fe.davidson_solve_matfree, (da, db, h1, eri, n), ValueError, twice),
        (fe.matvec_same_alpha_group, (3, da, dv, h1, eri, n), ValueError,
         "sorted_betas " + string_twice),
        (fe.matvec_same_beta_group, (3, da, dv, h1, eri, n), ValueError,
         "sorted_alphas " + string_twice),
        (fe.matvec_mixed_pair, (0b0011, da, 0b0101, bb, v, h1, eri, n), ValueError,
         "betas_self " + string_twice),
        (fe.matvec_mixed_pair, (0b0011, bb, 0b0101, da, dv, h1, eri, n), ValueError,
         "betas_partner " + string_twice),
    ]
    return cases


@pytest.mark.parametrize("case", range(len(bad_input_cases())))
def test_bad_input_is_refused(case):
    func, args, error, text = bad_input_cases()[case]
    with pytest.raises(error, match=text or None):
        func(*args)


def test_index_file_errors(tmp_path):
    missing = str(tmp_path / "missing.abix")
    with pytest.raises(RuntimeError, match="ABIndex::load: cannot open"):
        fe.ABIndex.load(missing)
    bad = tmp_path / "bad.abix"
    bad.write_bytes(b"NOPE" + bytes(300))
    with pytest.raises(RuntimeError, match="ABIndex::load: invalid magic in"):
        fe.ABIndex.load(str(bad))
