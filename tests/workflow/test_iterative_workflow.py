"""The iterative workflow on molecules, against PySCF's FCI energies."""
import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule

pytestmark = pytest.mark.skipif(not hasattr(vc, "iterative_workflow_cpp_np"),
                                reason="workflow entry points not built")


def hartree_fock(mol):
    return vc.Determinant((1 << mol.n_alpha) - 1, (1 << mol.n_beta) - 1)


def run(mol, params):
    return vc.iterative_workflow_cpp_np(mol.h1, mol.eri, mol.n_alpha, mol.n_beta, mol.n_orb,
                                        mol.name, [hartree_fock(mol)], [1.0], mol.e_core, params)


def space_size(mol):
    from math import comb
    return comb(mol.n_orb, mol.n_alpha) * comb(mol.n_orb, mol.n_beta)


@pytest.mark.parametrize("name", ["lih_sto3g", "h2o_sto3g", "beh2_sto3g", "ch2_triplet_sto3g",
                                  "o2_triplet_sto3g"])
def test_schedule_over_the_whole_space_gives_the_fci_energy(name):
    mol = molecule(name)
    full = space_size(mol)
    p = vc.IterativeWorkflowParams()
    # Every pool determinant is kept by the groups; the last stages hold the
    # whole space (the determinants the Hamiltonian connects to the reference).
    p.core_set_schedule = [30, 150, full, full]
    p.keep_ratio = 1.0
    p.num_groups = 4
    p.max_rounds = 0
    p.threshold_decay = 0.1
    p.verbosity = 0
    r = run(mol, p)
    assert r.success
    assert r.final_energy == pytest.approx(mol.fci_energy, abs=1e-8)
    assert r.iteration_history[-1].stop_reason == "schedule_exhausted"
    assert all(i.raw_energy >= mol.fci_energy - 1e-9 for i in r.iteration_history)
    assert np.linalg.norm(r.final_coeffs) == pytest.approx(1.0, abs=1e-10)


@pytest.mark.slow
def test_default_parameters_on_h2o_631g(tmp_path):
    mol = molecule("h2o_631g")  # 12 orbitals, 4 + 4 electrons: 245025 determinants
    p = vc.IterativeWorkflowParams()
    p.max_final_dets = 3000
    p.verbosity = 0
    p.save_period = 1
    p.save_initial = True
    p.output_dir = str(tmp_path)
    r = run(mol, p)
    assert r.success
    error = r.final_energy - mol.fci_energy
    assert -1e-8 <= error < 5e-3

    h = r.iteration_history
    assert r.total_iterations == len(h)
    assert [i.iteration for i in h] == list(range(1, len(h) + 1))
    assert [i.stop_reason for i in h[:-1]] == [""] * (len(h) - 1)
    assert h[-1].stop_reason == "max_final_dets" and h[-1].core_set_size_after >= 3000
    assert all(i.core_set_size_after < 3000 for i in h[:-1])
    for prev, cur in zip(h, h[1:]):
        assert cur.core_set_size_before == prev.core_set_size_after
        assert cur.energy_change == pytest.approx(cur.raw_energy - prev.raw_energy, abs=1e-12)
    assert all(i.raw_energy >= mol.fci_energy - 1e-8 for i in h)
    assert len(r.final_dets) == h[-1].core_set_size_after == len(r.final_coeffs)

    # One archive per iteration holding the core set kept by that iteration.
    with np.load(tmp_path / "iter_-01.npz") as f:
        assert f["dets"].tolist() == [[(1 << mol.n_alpha) - 1, (1 << mol.n_beta) - 1]]
        assert f["coeffs"].tolist() == [1.0]
    for i in h:
        with np.load(tmp_path / f"iter_{i.iteration:03d}.npz") as f:
            assert f["dets"].shape == (i.core_set_size_after, 2)
            assert np.array_equal(f["dets"], f["core_set"])
            assert np.linalg.norm(f["coeffs"]) == pytest.approx(1.0)
            assert "pool" not in f.files
    with np.load(tmp_path / f"iter_{h[-1].iteration:03d}.npz") as f:
        assert f["dets"].tolist() == [[d.alpha, d.beta] for d in r.final_dets]
