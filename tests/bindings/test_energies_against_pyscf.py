"""Energies, <S^2> and matrix elements against PySCF's exact (FCI) results.

PySCF and the engine share the phase convention: a determinant is its alpha
creators (ascending) followed by its beta creators (ascending), so PySCF's
FCI coefficients ci[ia, ib] are the engine's coefficients unchanged.
"""
import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule

CLOSED = ["h2_sto3g", "lih_sto3g", "h2o_sto3g"]
TRIPLETS = ["ch2_triplet_sto3g", pytest.param("o2_triplet_sto3g", marks=pytest.mark.slow)]


@pytest.mark.parametrize("name", CLOSED + TRIPLETS)
def test_fci_vector_energy_and_s2(name):
    mol = molecule(name)
    alpha, beta, c = mol.fci_expansion()
    e = vc.evaluate_ci_energy(alpha, beta, c, mol.h1, mol.eri, mol.n_orb)
    assert e + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-9)
    assert vc.evaluate_S2(alpha, beta, c) == pytest.approx(mol.fci_s2(), abs=1e-9)
    # The two-word form sees the same expansion.
    two = lambda s: [[int(x), 0] for x in s]  # noqa: E731
    assert vc.evaluate_S2_128(two(alpha), two(beta), c) == pytest.approx(mol.fci_s2(), abs=1e-9)


def test_triplet_s2_is_two():
    mol = molecule("ch2_triplet_sto3g")
    alpha, beta, c = mol.fci_expansion()
    assert vc.evaluate_S2(alpha, beta, c) == pytest.approx(2.0, abs=1e-8)


def test_matrix_elements_equal_pyscf_hamiltonian():
    """Columns of PySCF's FCI Hamiltonian against compute_H_ij in every class."""
    from pyscf import fci

    mol = molecule("lih_sto3g")
    n, nelec = mol.n_orb, (mol.n_alpha, mol.n_beta)
    _, _, sa, sb = mol.fci()
    h2 = fci.direct_spin1.absorb_h1e(mol.h1, mol.eri4, n, nelec, 0.5)
    h1, eri = mol.h1.tolist(), mol.eri.tolist()
    dets = [(int(a), int(b)) for a in sa for b in sb]
    rng = np.random.default_rng(1)
    kets = rng.choice(len(dets), 12, replace=False)
    for k in kets:
        unit = np.zeros(len(dets))
        unit[k] = 1.0
        column = fci.direct_spin1.contract_2e(h2, unit.reshape(len(sa), len(sb)), n, nelec).ravel()
        ket = vc.Determinant(*dets[k])
        for i in np.nonzero(np.abs(column) > 1e-14)[0]:
            assert vc.compute_H_ij(vc.Determinant(*dets[i]), ket, h1, eri) == \
                pytest.approx(column[i], abs=1e-10)
        for i in rng.choice(len(dets), 20, replace=False):
            assert vc.compute_H_ij(vc.Determinant(*dets[i]), ket, h1, eri) == \
                pytest.approx(column[i], abs=1e-10)
