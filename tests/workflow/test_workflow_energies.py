"""Workflow energies against PySCF's FCI, through the Python entry points."""
import os

import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule
from workflow_runs import array_form, full_space_params, list_form, params, reference, run_molecule

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FULL_SPACE_SYSTEMS = [
    # closed shell
    "h2_sto3g", "h4_chain_sto3g", "lih_sto3g", "h2o_sto3g", "beh2_sto3g", "n2_stretched_sto3g",
    # open shell (triplets)
    "ch2_triplet_sto3g", "o2_triplet_sto3g",
]


@pytest.mark.parametrize("name", FULL_SPACE_SYSTEMS)
def test_schedule_reaching_the_full_space_gives_fci(name):
    mol = molecule(name)
    form = list_form(64) if name == "h4_chain_sto3g" else array_form(64)
    eri = mol.eri.tolist() if form is list_form(64) else mol.eri
    r = run_molecule(form, mol, 64, full_space_params(mol.n_orb, mol.n_alpha, mol.n_beta), eri=eri)
    assert r.success
    assert r.final_energy == pytest.approx(mol.fci_energy, abs=1e-8)
    assert r.iteration_history[-1].stop_reason == "schedule_exhausted"
    assert all(h.raw_energy > mol.fci_energy - 1e-9 for h in r.iteration_history)
    coeffs = np.array(r.final_coeffs)
    assert len(coeffs) == len(r.final_dets)
    assert np.linalg.norm(coeffs) == pytest.approx(1.0, abs=1e-9)
    # The energy of the returned expansion, recomputed by the element code.
    alpha = [d.alpha for d in r.final_dets]
    beta = [d.beta for d in r.final_dets]
    e = vc.evaluate_ci_energy(alpha, beta, r.final_coeffs, mol.h1.tolist(), mol.eri.tolist(),
                              mol.n_orb)
    assert e + mol.e_core == pytest.approx(r.final_energy, abs=1e-8)


def test_open_shell_with_high_spin_reference_and_several_initial_determinants():
    mol = molecule("o2_triplet_sto3g")  # 9 alpha, 7 beta
    ref = reference(64, mol.n_alpha, mol.n_beta)
    # A second start determinant: beta electron 6 -> 7.
    other = vc.Determinant(ref.alpha, (ref.beta & ~(1 << 6)) | (1 << 7))
    r = run_molecule(array_form(64), mol, 64,
                     full_space_params(mol.n_orb, mol.n_alpha, mol.n_beta),
                     initial_dets=[ref, other, ref], initial_coeffs=[0.9, 0.1, 0.5])
    assert r.iteration_history[0].core_set_size_before == 2  # the repeated one counted once
    assert r.final_energy == pytest.approx(mol.fci_energy, abs=1e-8)


def test_run_that_stops_changing_ends_with_no_progress(capfd):
    """H2O/STO-3G: the reference connects to 133 determinants, so a max_final_dets
    of 200 is never met and, without a stagnation limit, the run once repeated the
    same iteration up to max_iterations. It ends as soon as an iteration changes
    neither the core set nor the pool, at the FCI energy."""
    mol = molecule("h2o_sto3g")
    r = run_molecule(array_form(64), mol, 64, params(max_final_dets=200, verbosity=1))
    out = capfd.readouterr().out
    assert r.success
    history = r.iteration_history
    assert len(history) < 20
    assert [h.stop_reason for h in history] == [""] * (len(history) - 1) + ["no_progress"]
    last, before = history[-1], history[-2]
    assert last.core_set_size_before == last.core_set_size_after == 133
    assert last.actual_pool_size == before.actual_pool_size
    stops = [line for line in out.splitlines() if line.startswith("[C++] ") and "stopping" in line]
    assert stops == ["[C++] Core set and pool unchanged, stopping."]
    assert r.final_energy == pytest.approx(mol.fci_energy, abs=1e-8)


def test_h2o_631g_default_options_reach_a_few_mEh_and_stay_above_fci(tmp_path):
    """H2O/6-31G, frozen core: 245025 determinants, through the list form. Default
    options with a limit of 3000 determinants; archives of the start and after every
    iteration."""
    mol = molecule("h2o_631g")
    p = params(max_final_dets=3000, save_period=1, save_initial=True, output_dir=str(tmp_path))
    r = run_molecule(list_form(64), mol, 64, p, h1=mol.h1.tolist(), eri=mol.eri.tolist())
    assert r.success
    error = r.final_energy - mol.fci_energy
    assert -1e-8 < error < 3e-3
    history = r.iteration_history
    assert [h.iteration for h in history] == list(range(1, len(history) + 1))
    assert r.total_iterations == len(history)
    assert [h.stop_reason for h in history] == [""] * (len(history) - 1) + ["max_final_dets"]
    assert history[-1].core_set_size_after >= 3000
    assert all(h.core_set_size_after < 3000 for h in history[:-1])
    for before, after in zip(history, history[1:]):
        assert after.core_set_size_before == before.core_set_size_after
        assert after.energy_change == pytest.approx(after.raw_energy - before.raw_energy, abs=1e-12)
    assert all(h.raw_energy > mol.fci_energy - 1e-8 for h in history)
    assert len(r.final_dets) == history[-1].core_set_size_after

    # The start, then one archive per iteration holding that iteration's core set.
    names = sorted(os.listdir(tmp_path))
    assert names == ["iter_-01.npz"] + [f"iter_{i:03d}.npz" for i in range(1, len(history) + 1)]
    with np.load(tmp_path / "iter_-01.npz") as z:
        assert z["dets"].tolist() == [[(1 << mol.n_alpha) - 1, (1 << mol.n_beta) - 1]]
        assert z["coeffs"].tolist() == [1.0]
        assert "pool" not in z.files
    names = names[1:]
    for h in history:
        with np.load(tmp_path / f"iter_{h.iteration:03d}.npz") as z:
            assert z["core_set"].shape == (h.core_set_size_after, 2)
            assert np.array_equal(z["core_set"], z["dets"])
    with np.load(tmp_path / names[-1]) as z:
        dets = z["dets"]
    assert [(int(a), int(b)) for a, b in dets] == [(d.alpha, d.beta) for d in r.final_dets]


def test_bundled_molecule_matches_its_generator():
    """data/h2o_631g_fc.npz holds the integrals of tests/molecules.py's H2O/6-31G
    and their FCI energy (orbital signs aside, which leave energies unchanged)."""
    mol = molecule("h2o_631g")
    with np.load(os.path.join(ROOT, "data", "h2o_631g_fc.npz")) as z:
        assert (int(z["n_orb"]), int(z["n_alpha"]), int(z["n_beta"])) == (
            mol.n_orb, mol.n_alpha, mol.n_beta)
        assert float(z["e_core"]) == pytest.approx(mol.e_core, abs=1e-8)
        assert float(z["e_fci"]) == pytest.approx(mol.fci_energy, abs=1e-7)
        assert np.allclose(np.abs(np.diag(z["h1"])), np.abs(np.diag(mol.h1)), atol=1e-7)
        assert z["eri"].shape == (mol.n_orb ** 4,)
