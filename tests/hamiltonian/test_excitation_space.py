"""Excitation-space matrices and the generalized Davidson solvers against
PySCF: every basis state is expanded in Python into a full-space FCI vector
B[:, k], so S = B^T B and H = B^T H_FCI B."""
import itertools

import numpy as np
import pytest

import velnor_core as vc
from molecules import cisd_energy, determinant_fock, molecule

SINGLE_A, SINGLE_B, DOUBLE_AA, DOUBLE_AB, DOUBLE_BB = range(5)


def apply_ops(alpha, beta, ops):
    """Apply (orbital, spin, create) operators right to left; alpha creators
    stand before beta creators, each spin ascending. Returns (alpha, beta, sign)
    or None."""
    sign = 1
    for orb, spin, create in reversed(ops):
        s = alpha if spin == 0 else beta
        occupied = (s >> orb) & 1
        if occupied == create:
            return None
        below = bin(s & ((1 << orb) - 1)).count("1") + (bin(alpha).count("1") if spin == 1 else 0)
        sign *= -1 if below % 2 else 1
        s ^= 1 << orb
        alpha, beta = (s, beta) if spin == 0 else (alpha, s)
    return alpha, beta, sign


def excite(alpha, beta, kind, idx):
    i, j, a, b = (int(x) for x in idx)
    if kind == SINGLE_A:
        ops = [(j, 0, 1), (i, 0, 0)]
    elif kind == SINGLE_B:
        ops = [(j, 1, 1), (i, 1, 0)]
    elif kind in (DOUBLE_AA, DOUBLE_BB):
        sp = 0 if kind == DOUBLE_AA else 1
        if i == j or a == b:
            return None
        ops = [(b, sp, 1), (j, sp, 0), (a, sp, 1), (i, sp, 0)]
    else:
        ops = [(b, 1, 1), (j, 1, 0), (a, 0, 1), (i, 0, 0)]
    return apply_ops(int(alpha), int(beta), ops)


def basis_vectors(mol, ref, exc_types, exc_indices):
    """Columns: the basis states as PySCF FCI vectors (flattened ci[ia, ib])."""
    from pyscf.fci import cistring
    ra, rb, rc = ref
    na = cistring.num_strings(mol.n_orb, mol.n_alpha)
    nb = cistring.num_strings(mol.n_orb, mol.n_beta)
    B = np.zeros((na * nb, len(exc_types) + 1))

    def add(col, alpha, beta, c):
        ia = cistring.str2addr(mol.n_orb, mol.n_alpha, alpha)
        ib = cistring.str2addr(mol.n_orb, mol.n_beta, beta)
        B[ia * nb + ib, col] += c

    for a, b, c in zip(ra, rb, rc):
        add(0, int(a), int(b), c)
    for k, (kind, idx) in enumerate(zip(exc_types, np.reshape(exc_indices, (-1, 4)))):
        for a, b, c in zip(ra, rb, rc):
            r = excite(a, b, kind, idx)
            if r is not None:
                add(k + 1, r[0], r[1], r[2] * c)
    return B


def fci_hamiltonian_on(mol, B):
    from pyscf import fci
    nelec = (mol.n_alpha, mol.n_beta)
    h2e = fci.direct_spin1.absorb_h1e(mol.h1, mol.eri4, mol.n_orb, nelec, 0.5)
    HB = np.column_stack([fci.direct_spin1.contract_2e(h2e, B[:, k], mol.n_orb, nelec).ravel()
                          for k in range(B.shape[1])])
    return B.T @ HB


def lowest_on_range(H, S):
    s, U = np.linalg.eigh(S)
    X = U[:, s > 1e-10] / np.sqrt(s[s > 1e-10])
    return np.linalg.eigvalsh(X.T @ H @ X)[0]


def fock(mol, ref_alpha, ref_beta):
    return determinant_fock(mol.h1, mol.eri4, ref_alpha, ref_beta)


def aufbau(n):
    return (1 << n) - 1


@pytest.fixture(scope="module")
def multi_reference_space():
    """LiH: four leading FCI determinants (the first listed twice, split), the
    60 best heat-bath excitations and a double that applies to no reference."""
    mol = molecule("lih_sto3g")
    sa, sb, c = mol.fci_expansion()
    top = np.argsort(-np.abs(c))[:4]
    ra, rb, rc = sa[top], sb[top], c[top]
    ra = np.append(ra, ra[0])
    rb = np.append(rb, rb[0])
    rc = np.append(rc, 0.25 * rc[0])
    rc[0] *= 0.75
    Fa, Fb = fock(mol, ra[0], rb[0])
    types, idx, count = vc.generate_excitations_heatbath(ra, rb, rc, mol.n_orb, Fa, Fb, mol.eri, 60)
    assert count == 60 and types.shape == (60,) and idx.shape == (60, 4)
    dead = next(r for r in itertools.permutations(range(mol.n_orb), 4)
                if all(excite(a, b, DOUBLE_AA, r) is None for a, b in zip(ra, rb)))
    types = np.append(types, np.int32(DOUBLE_AA))
    idx = np.vstack([idx, np.array([dead], dtype=np.int32)])
    B = basis_vectors(mol, (ra, rb, rc), types, idx)
    return mol, (ra, rb, rc), types, idx, B.T @ B, fci_hamiltonian_on(mol, B)


def test_builders_and_solvers_match_the_expanded_basis(multi_reference_space):
    mol, (ra, rb, rc), types, idx, S_ref, H_ref = multi_reference_space
    n_basis = len(types) + 1
    S = vc.build_S_direct(ra, rb, rc, types, idx, n_basis)
    assert S.shape == (n_basis, n_basis)
    np.testing.assert_allclose(S, S_ref, rtol=0, atol=1e-12)
    scale = max(1.0, np.abs(H_ref).max())
    for build in (vc.build_H_direct_excspace, vc.build_H_detspace):
        H = build(ra, rb, rc, types, idx, mol.h1, mol.eri, mol.n_orb, n_basis)
        np.testing.assert_allclose(H, H_ref, rtol=0, atol=1e-12 * scale, err_msg=build.__name__)
    # The inapplicable excitation leaves a zero row and column.
    assert not S[-1].any() and not S[:, -1].any()
    e_ref = lowest_on_range(H_ref, S_ref)
    H = vc.build_H_detspace(ra, rb, rc, types, idx, mol.h1, mol.eri, mol.n_orb, n_basis)
    e, v, info = vc.davidson_gep(H, S, max_iter=500, tol=1e-10)
    assert info["converged"] and set(info) == {"converged", "iterations", "residual_norm"}
    assert e == pytest.approx(e_ref, abs=1e-8)
    assert v.shape == (n_basis,) and v[0] >= 0 and v @ S @ v == pytest.approx(1.0, abs=1e-10)
    e, v, info = vc.matfree_davidson_gep(ra, rb, rc, types, idx, mol.h1, mol.eri, mol.n_orb, n_basis,
                                         max_iter=500, tol=1e-10)
    assert list(info) == ["converged", "iterations", "residual_norm", "h_diag_0"]
    assert info["converged"]
    assert e == pytest.approx(e_ref, abs=1e-8)
    assert info["h_diag_0"] == pytest.approx(H_ref[0, 0], abs=1e-12 * scale)
    assert v[0] >= 0 and v @ S_ref @ v == pytest.approx(1.0, abs=1e-10)


def test_rhf_singles_and_doubles_equal_pyscf_cisd():
    mol = molecule("h2o_631g")
    n, na = mol.n_orb, mol.n_alpha
    ref = np.array([aufbau(na)], dtype=np.uint64)
    Fa, Fb = fock(mol, ref[0], ref[0])
    types, idx, count = vc.generate_excitations_heatbath(ref, ref, [1.0], n, Fa, Fb, mol.eri, -1)
    nv = n - na
    assert count == 2 * na * nv + 2 * (na * (na - 1) // 2) * (nv * (nv - 1) // 2) + (na * nv) ** 2
    n_basis = count + 1
    S = vc.build_S_direct(ref, ref, [1.0], types, idx, n_basis)
    np.testing.assert_array_equal(S, np.eye(n_basis))
    H = vc.build_H_detspace(ref, ref, [1.0], types, idx, mol.h1, mol.eri, n, n_basis)

    e_cisd = cisd_energy(mol)

    e_dense, v, info = vc.davidson_gep(H, S, max_iter=500, tol=1e-10)
    assert info["converged"]
    assert e_dense == pytest.approx(e_cisd, abs=1e-8)
    e_mf, v, info = vc.matfree_davidson_gep(ref, ref, [1.0], types, idx, mol.h1, mol.eri, n, n_basis,
                                            max_iter=500, tol=1e-10)
    assert info["converged"]
    assert e_mf == pytest.approx(e_cisd, abs=1e-8)
    assert np.linalg.norm(v) == pytest.approx(1.0, abs=1e-10) and v[0] > 0


@pytest.mark.parametrize("s00, energy", [(1.0, 1.0), (0.0, -1.0)])
def test_dense_solve_starts_at_basis_state_0_unless_it_has_no_overlap(s00, energy):
    # Basis state 0 is an eigenvector: a start there stays there. Without
    # overlap the start is the smallest ratio H_ii / S_ii of the others.
    H = np.diag([1.0, -1.0, 0.5])
    S = np.diag([s00, 1.0, 1.0])
    e, v, info = vc.davidson_gep(H, S)
    assert info["converged"] and e == pytest.approx(energy, abs=1e-12)


def test_zero_basis_state_is_never_the_start():
    # All determinant energies positive (h1 shifted); the inapplicable last
    # excitation has d = 0 and used to be chosen as the start, ending at energy 0.
    mol = molecule("lih_sto3g")
    h1 = mol.h1 + 20.0 * np.eye(mol.n_orb)
    ref = np.array([aufbau(mol.n_alpha)], dtype=np.uint64)
    types = np.array([SINGLE_A, SINGLE_B, DOUBLE_AB, SINGLE_A], dtype=np.int32)
    idx = np.array([[0, 2, 0, 0], [1, 3, 0, 0], [0, 0, 2, 2], [5, 4, 0, 0]], dtype=np.int32)
    S = vc.build_S_direct(ref, ref, [1.0], types, idx, 5)
    H = vc.build_H_detspace(ref, ref, [1.0], types, idx, h1, mol.eri, mol.n_orb, 5)
    e_ref = lowest_on_range(H, S)
    assert e_ref > 1.0
    e, v, _ = vc.davidson_gep(H, S)
    assert e == pytest.approx(e_ref, abs=1e-8)
    e, v, _ = vc.matfree_davidson_gep(ref, ref, [1.0], types, idx, h1, mol.eri, mol.n_orb, 5, tol=1e-9)
    assert e == pytest.approx(e_ref, abs=1e-8)
    assert v[-1] == 0.0


@pytest.mark.parametrize("max_iter", [0, 1, 3])
def test_unconverged_exits_return_the_ritz_vector_of_their_energy(multi_reference_space, max_iter):
    mol, (ra, rb, rc), types, idx, S, H = multi_reference_space
    n_basis = len(types) + 1
    for e, v, info in (
            vc.davidson_gep(H, S, max_iter=max_iter),
            vc.matfree_davidson_gep(ra, rb, rc, types, idx, mol.h1, mol.eri, mol.n_orb, n_basis,
                                    max_iter=max_iter)):
        assert not info["converged"] and info["iterations"] == max_iter
        assert v @ S @ v == pytest.approx(1.0, abs=1e-10)
        assert v @ H @ v == pytest.approx(e, abs=1e-9)
        assert v[0] >= 0


@pytest.mark.parametrize("max_subspace", [1, 2, 3, 5])
def test_small_subspaces_restart_soundly(multi_reference_space, max_subspace):
    mol, (ra, rb, rc), types, idx, S, H = multi_reference_space
    n_basis = len(types) + 1
    e_ref = lowest_on_range(H, S)
    e, _, info = vc.davidson_gep(H, S, max_iter=3000, tol=1e-10, max_subspace=max_subspace)
    assert e == pytest.approx(e_ref, abs=1e-8) and info["converged"]
    e, _, info = vc.matfree_davidson_gep(ra, rb, rc, types, idx, mol.h1, mol.eri, mol.n_orb, n_basis,
                                         max_iter=3000, tol=1e-10, max_subspace=max_subspace)
    assert e == pytest.approx(e_ref, abs=1e-8) and info["converged"]


def test_alpha_adjacency_tables_and_brute_force():
    strings = np.array([0b011, 0b101, 0b110], dtype=np.uint64)
    cases = [(3, [[2, 1], [2, 0], [1, 0]]), (4, [[2, 1], [2, 0], [1, 0]])]
    for n_orb, expected in cases:
        offsets, indices = vc.build_alpha_adjacency(strings, n_orb)
        assert offsets.dtype == np.int32 and indices.dtype == np.int32
        assert [list(indices[offsets[i]:offsets[i + 1]]) for i in range(3)] == expected
    offsets, indices = vc.build_alpha_adjacency(np.array([], dtype=np.uint64), 4)
    assert list(offsets) == [0] and len(indices) == 0
    rng = np.random.default_rng(3)
    strings = np.unique(rng.integers(0, 1 << 8, size=120)).astype(np.uint64)
    offsets, indices = vc.build_alpha_adjacency(strings, 8)
    for i, s in enumerate(strings):
        brute = {j for j, t in enumerate(strings) if bin(int(s) ^ int(t)).count("1") == 2
                 and bin(int(s)).count("1") == bin(int(t)).count("1")}
        assert set(indices[offsets[i]:offsets[i + 1]]) == brute
    with pytest.raises(RuntimeError, match="alpha_strings must be a 1-D array"):
        vc.build_alpha_adjacency(np.zeros((2, 2), dtype=np.uint64), 4)


def test_array_forms_give_the_same_matrices(multi_reference_space):
    mol, (ra, rb, rc), types, idx, S_ref, H_ref = multi_reference_space
    n_basis = len(types) + 1
    base = vc.build_H_direct_excspace(ra, rb, rc, types, idx, mol.h1, mol.eri, mol.n_orb, n_basis)
    forms = [
        (list(map(int, ra)), list(map(int, rb)), types.astype(np.int64), idx.ravel(), mol.h1.ravel()),
        (ra, rb, list(map(int, types)), np.asfortranarray(idx), mol.h1),
    ]
    for a, b, t, i, h1 in forms:
        np.testing.assert_array_equal(
            vc.build_H_direct_excspace(a, b, rc, t, i, h1, mol.eri, mol.n_orb, n_basis), base)
    # The repeated determinant counts once, with its summed coefficient.
    assert vc.build_S_direct(ra, rb, rc, [], np.zeros(0, dtype=np.int32), 1)[0, 0] == \
        pytest.approx((rc[0] + rc[4]) ** 2 + np.sum(rc[1:4] ** 2), abs=1e-14)


def test_bad_input_is_refused():
    mol = molecule("lih_sto3g")
    n = mol.n_orb
    ref = np.array([aufbau(2)], dtype=np.uint64)
    types = np.array([SINGLE_A], dtype=np.int32)
    idx = np.array([[0, 3, 0, 0]], dtype=np.int32)
    good = dict(ref_alpha=ref, ref_beta=ref, ref_coeffs=[1.0], exc_types=types, exc_indices=idx,
                h1=mol.h1, eri=mol.eri, n_orb=n, n_basis=2)
    cases = [
        (dict(ref_beta=np.append(ref, ref)), "same length"),
        (dict(n_basis=3), "n_basis"),
        (dict(exc_indices=idx[:, :3]), "exc_indices"),
        (dict(n_orb=65), "n_orb"),
        (dict(eri=mol.eri[:-1]), "eri"),
        (dict(exc_indices=np.array([[0, n, 0, 0]], dtype=np.int32)), "exc_indices"),
        (dict(ref_alpha=np.array([aufbau(2) | (1 << n)], dtype=np.uint64)), "ref_alpha"),
        (dict(exc_types=[0.5]), "exc_types"),
        (dict(exc_types=np.array([1 << 40])), "exc_types"),
        (dict(ref_alpha=np.array([[3]], dtype=np.uint64)), "incorrect number of dimensions: 2"),
    ]
    for change, message in cases:
        for build in (vc.build_H_direct_excspace, vc.build_H_detspace):
            with pytest.raises(ValueError, match=message):
                build(**{**good, **change})
    with pytest.raises(ValueError, match="n_basis"):
        vc.matfree_davidson_gep(**{**good, "n_basis": 0})
    with pytest.raises(ValueError, match="exc_indices"):
        vc.matfree_davidson_gep(**{**good, "exc_indices": np.array([0, 3], dtype=np.int32)})
    with pytest.raises(TypeError):
        vc.matfree_davidson_gep(**{**good, "exc_types": types.astype(np.int64)})
    with pytest.raises(ValueError, match="square and same size"):
        vc.davidson_gep(np.eye(3), np.eye(4))
    # build_S_direct reads no integrals: indices up to 63 pass, 64 does not.
    far = np.array([[0, 63, 0, 0]], dtype=np.int32)
    assert vc.build_S_direct(ref, ref, [1.0], types, far, 2)[1, 1] == 1.0
    with pytest.raises(ValueError, match="exc_indices"):
        vc.build_S_direct(ref, ref, [1.0], types, far + 1, 2)
