"""transform_integrals and benchmark_transform_integrals against NumPy on PySCF integrals."""
import numpy as np
import pytest

import velnor_core as vc
from interpreter_lock import ran_during_call
from molecules import molecule


def rotation(n, orbitals, seed):
    """A random orthogonal rotation among `orbitals`, identity elsewhere."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(len(orbitals), len(orbitals))))
    u = np.eye(n)
    u[np.ix_(orbitals, orbitals)] = q
    return u


def einsum_transform(h1, eri, u):
    n = h1.shape[0]
    g = eri.reshape((n,) * 4)
    g = np.einsum("pqrs,pa,qb,rc,sd->abcd", g, u, u, u, u, optimize=True)
    return u.T @ h1 @ u, g.reshape(-1)


def run(h1, eri, u, attentive=None):
    args = (h1.tolist(), eri.tolist(), u.tolist())
    h, g = vc.transform_integrals(*args) if attentive is None else vc.transform_integrals(
        *args, attentive)
    return np.array(h), np.array(g)


@pytest.mark.parametrize("name", ["h2o_sto3g", "lih_sto3g"])
def test_full_route_matches_einsum(name):
    mol = molecule(name)
    n = mol.n_orb
    u = rotation(n, list(range(n)), seed=1)
    h_ref, g_ref = einsum_transform(mol.h1, mol.eri, u)
    for attentive in (None, [], list(range(n))[::-1]):
        h, g = run(mol.h1, mol.eri, u, attentive)
        np.testing.assert_allclose(h, h_ref, atol=1e-12)
        np.testing.assert_allclose(g, g_ref, atol=1e-12)


@pytest.mark.parametrize("attentive", [[3], [6, 1, 4], [0, 1, 2, 3, 4, 5]])
def test_block_route_matches_einsum(attentive):
    mol = molecule("h2o_sto3g")
    u = rotation(mol.n_orb, attentive, seed=len(attentive))
    h_ref, g_ref = einsum_transform(mol.h1, mol.eri, u)
    h, g = run(mol.h1, mol.eri, u, attentive)
    np.testing.assert_allclose(h, h_ref, atol=1e-12)
    np.testing.assert_allclose(g, g_ref, atol=1e-12)


def test_rotation_reaching_outside_the_attentive_orbitals_is_applied_in_full():
    mol = molecule("h2o_sto3g")
    u = rotation(mol.n_orb, [1, 2, 5], seed=3)
    h_ref, g_ref = einsum_transform(mol.h1, mol.eri, u)
    h, g = run(mol.h1, mol.eri, u, [1, 2])
    np.testing.assert_allclose(h, h_ref, atol=1e-12)
    np.testing.assert_allclose(g, g_ref, atol=1e-12)


def test_reference_energy_invariant_under_occupied_rotation():
    mol = molecule("h2o_sto3g")
    occ = list(range(mol.n_alpha))
    ref = vc.generate_reference_det(mol.n_alpha, mol.n_beta)
    e0 = vc.compute_H_ij(ref, ref, mol.h1.tolist(), mol.eri.tolist())
    # Occupied block only, by the block route and by the full route.
    u = rotation(mol.n_orb, occ, seed=7)
    for attentive in (occ, []):
        h, g = run(mol.h1, mol.eri, u, attentive)
        assert vc.compute_H_ij(ref, ref, h.tolist(), g.tolist()) == pytest.approx(e0, abs=1e-10)
    # Mixing occupied and virtual orbitals changes it.
    h, g = run(mol.h1, mol.eri, rotation(mol.n_orb, [3, 4, 5, 6], seed=8))
    assert abs(vc.compute_H_ij(ref, ref, h.tolist(), g.tolist()) - e0) > 1e-3


def test_fci_energy_invariant_under_any_rotation():
    """h1 and eri must be rotated in the same basis whatever the attentive list says."""
    from pyscf import fci

    mol = molecule("lih_sto3g")
    n, nelec = mol.n_orb, (mol.n_alpha, mol.n_beta)
    u = rotation(n, list(range(n)), seed=9)
    h, g = run(mol.h1, mol.eri, u, [0, 2])
    e, _ = fci.direct_spin1.FCI().kernel(h, g.reshape((n,) * 4), n, nelec, ecore=mol.e_core,
                                         conv_tol=1e-12)
    assert e == pytest.approx(mol.fci_energy, abs=1e-9)


def test_identity_one_orbital_and_empty():
    mol = molecule("h2_sto3g")
    n = mol.n_orb
    for attentive in ([], [1]):
        h, g = run(mol.h1, mol.eri, np.eye(n), attentive)
        np.testing.assert_allclose(h, mol.h1, atol=1e-15)
        np.testing.assert_allclose(g, mol.eri, atol=1e-15)
    h, g = vc.transform_integrals([[2.0]], [3.0], [[-0.5]])
    assert h == [[0.5]] and g == pytest.approx([3.0 / 16])
    assert vc.transform_integrals([], [], []) == ([], [])


def test_keywords_and_default():
    h, g = vc.transform_integrals(U=[[1.0]], eri=[2.0], h1=[[1.0]])
    assert (h, g) == ([[1.0]], [2.0])
    assert not hasattr(vc, "transform_integrals_64")
    assert vc.transform_integrals.__doc__.startswith("transform_integrals(h1")
    assert "attentive_orbitals: collections.abc.Sequence" in vc.transform_integrals.__doc__
    assert vc.transform_integrals.__doc__.rstrip().endswith("= []) -> tuple[list[list[float]], list[float]]")


H2 = np.eye(2).tolist()
ERI2 = [0.0] * 16


@pytest.mark.parametrize("args, match", [
    (([[1.0, 0.0]], [0.0], [[1.0]]), "h1"),
    ((H2, [0.0] * 15, H2), "eri"),
    ((H2, ERI2, [[1.0]]), "U"),
    ((H2, ERI2, [[1.0, 0.0], [0.0]]), "U"),
    ((H2, ERI2, H2, [2]), "attentive_orbitals"),
    ((H2, ERI2, H2, [-1]), "attentive_orbitals"),
    ((H2, ERI2, H2, [1, 1]), "attentive_orbitals"),
    (([[1.0]], [1.0], []), "U"),
])
def test_bad_sizes_raise_value_error(args, match):
    with pytest.raises(ValueError, match=match):
        vc.transform_integrals(*args)


def test_unconvertible_arguments_raise_type_error():
    with pytest.raises(TypeError):
        vc.transform_integrals(H2, ERI2, H2, [0.5])
    with pytest.raises(TypeError):
        vc.transform_integrals(H2, ERI2)


@pytest.mark.parametrize("n, k", [(0, 0), (6, 0), (6, -2), (6, 3), (6, 6), (6, 9)])
def test_benchmark_returns_two_times(n, k):
    full_ms, block_ms = vc.benchmark_transform_integrals(n, k, 2)
    assert isinstance(full_ms, float) and isinstance(block_ms, float)
    assert full_ms >= 0.0 and block_ms >= 0.0


def test_benchmark_arguments():
    assert len(vc.benchmark_transform_integrals(n=3, k=1)) == 2
    assert vc.benchmark_transform_integrals.__doc__.endswith(
        "Benchmark pure C++ ERI transform. Returns (full_ms, bd_ms).\n")
    assert "n_runs: typing.SupportsInt | typing.SupportsIndex = 10" in (
        vc.benchmark_transform_integrals.__doc__)
    with pytest.raises(ValueError, match="n must be at least 0"):
        vc.benchmark_transform_integrals(-1, 2)
    for runs in (0, -3):
        with pytest.raises(ValueError, match="n_runs"):
            vc.benchmark_transform_integrals(4, 2, runs)
    # 400 orbitals: n^4 beyond 32 bits and far beyond the memory; refused up front.
    with pytest.raises(RuntimeError, match="benchmark_transform_integrals"):
        vc.benchmark_transform_integrals(400, 2, 1)


def test_transformation_lets_other_threads_run_and_the_benchmark_does_not():
    n = 24
    h1 = np.eye(n).tolist()
    eri = [0.1] * n**4
    assert ran_during_call(vc.transform_integrals, h1, eri, rotation(n, list(range(n)), 2).tolist())
    assert not ran_during_call(vc.benchmark_transform_integrals, 24, 6, 3)
