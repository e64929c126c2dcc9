"""Sketch-based dressed CI (fast_expansion.compute_dressed_ci) against dense
references from PySCF's FCI Hamiltonian: the exact-space limit of a wide
sketch, exact partitioning reaching the FCI energy, the exported couplings,
the result view and the refusal of bad input."""
import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule
from fast_expansion.test_corrections import args, bad_inputs, core, full_space

fe = vc.fast_expansion


def dressed_config(**fields):
    cfg = fe.DressedCIConfig()
    cfg.verbose = 0
    cfg.davidson_params.verbose = 0
    cfg.davidson_params.residual_tol = 1e-9
    cfg.davidson_params.energy_tol = 1e-12
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


@pytest.mark.parametrize("name,size", [("lih_sto3g", 12), ("h2o_sto3g", 60)])
def test_wide_sketch_is_the_exact_dressing(name, size):
    _, _, H = full_space(name)
    idx, c, e_var = core(name, size)
    a = args(name, size)
    r = fe.compute_dressed_ci(*a, dressed_config(sketch_width=1 << 16, sketch_depth=3,
                                                 compute_exact_K=True,
                                                 export_external_data=True))
    q = np.setdiff1d(np.arange(len(H)), idx)
    num = H[np.ix_(q, idx)] @ c
    assert r.delta_pt2 == pytest.approx(np.sum(num ** 2 / (e_var - np.diag(H)[q])), abs=1e-12)
    assert r.variance_ext == pytest.approx(np.sum(num ** 2), abs=1e-12)
    assert r.n_external_below_energy == 0 and r.n_intruder_skipped == 0
    assert r.cKc_exact == pytest.approx(r.delta_pt2, abs=1e-12)
    assert r.cKc_sketch == pytest.approx(r.delta_pt2, abs=1e-10)

    K = r.K_exact_matrix
    assert K.shape == (size, size) and r.K_sketch_matrix.shape == (size, size)
    assert np.array_equal(K, K.T) and np.all(np.diag(K) <= 0)
    dressed = np.linalg.eigh(H[np.ix_(idx, idx)] + K)
    assert r.energy_dressed == pytest.approx(dressed[0][0], abs=1e-6)
    assert abs(np.dot(r.coefficients_dressed, dressed[1][:, 0])) == pytest.approx(1, abs=1e-6)
    assert r.energy_improvement == r.energy_dressed - (e_var + r.delta_pt2)

    # The export is a coordinate list of the couplings: blocks of one external
    # each, core indices ascending inside a block; it rebuilds K.
    ext, cix, hia, haa = (r.coupling_ext_idx, r.coupling_core_idx, r.coupling_H_ia,
                          r.external_H_aa)
    assert ext.dtype == np.int32 and cix.dtype == np.int32 and hia.dtype == np.float64
    assert len(ext) == len(cix) == len(hia) and len(haa) == r.n_external
    assert np.array_equal(np.unique(ext), np.arange(len(haa))) and np.all(np.diff(ext) >= 0)
    same = np.diff(ext) == 0
    assert np.all(np.diff(cix)[same] > 0)
    C = np.zeros((len(haa), size))
    C[ext, cix] = hia
    assert np.allclose(C.T @ (C / (e_var - haa)[:, None]), K, atol=1e-13)

    # PT2 of the dressed vector from the exported couplings.
    cd = np.asarray(r.coefficients_dressed)
    n_a = C @ cd
    assert r.cKc_dressed == pytest.approx(np.sum(n_a ** 2 / (e_var - haa)), abs=1e-12)
    assert r.energy_var_dressed == r.energy_dressed - r.cKc_dressed
    assert r.energy_var_dressed == pytest.approx(cd @ H[np.ix_(idx, idx)] @ cd, abs=1e-7)
    assert r.delta_pt2_dressed == pytest.approx(
        np.sum(n_a ** 2 / (r.energy_var_dressed - haa)), abs=1e-12)


def test_exact_partitioning_reaches_fci():
    # Core: the whole space but three high-diagonal determinants pairwise more
    # than a double excitation apart; E := energy_dressed converges to FCI.
    name = "h4_chain_sto3g"
    mol = molecule(name)
    alpha, beta, H = full_space(name)
    bits = lambda x: bin(int(x)).count("1")
    outside = []
    for j in np.argsort(-np.diag(H), kind="stable"):
        if all(bits(alpha[j] ^ alpha[k]) + bits(beta[j] ^ beta[k]) > 4 for k in outside):
            outside.append(j)
        if len(outside) == 3:
            break
    idx = np.setdiff1d(np.arange(len(H)), outside)
    w, v = np.linalg.eigh(H[np.ix_(idx, idx)])
    e_fci = mol.fci_energy - mol.e_core
    e = w[0]
    assert e - e_fci > 1e-4
    for _ in range(40):
        r = fe.compute_dressed_ci(alpha[idx], beta[idx], v[:, 0], e, mol.h1, mol.eri, mol.n_orb,
                                  dressed_config(sketch_width=256, sketch_depth=3))
        assert 1 <= r.n_external <= 3
        done = abs(r.energy_dressed - e) < 1e-11
        e = r.energy_dressed
        if done:
            break
    assert e == pytest.approx(e_fci, abs=1e-8)


def test_default_view_log_lines_and_options(capfd):
    a = args("lih_sto3g", 12)
    cfg = fe.DressedCIConfig()
    cfg.davidson_params.verbose = 0
    capfd.readouterr()
    r = fe.compute_dressed_ci(*a, cfg)
    out = capfd.readouterr().out
    assert out.startswith("[DressedCI] Starting sketch-based Dressed CI\n")
    for line in ("  Core dets:     12\n", "  Sketch:        w=10000, d=5\n",
                 "  Sketch memory: 7.5 MB\n", "\n  --- Results ---\n", "  Intruder:      0\n"):
        assert line in out
    assert "\r" not in out and "Auto-tune" not in out and "K matrix" not in out
    assert "PT2 on dressed:" in out and "Exported" not in out
    # what the sketches take: the width rounded up to a power of two
    assert r.sketch_memory_mb == 5 * 12 * 16384 * 8 / 2 ** 20
    for name, dtype in [("K_exact_matrix", np.float64), ("K_sketch_matrix", np.float64),
                        ("external_H_aa", np.float64), ("coupling_H_ia", np.float64),
                        ("coupling_ext_idx", np.int32), ("coupling_core_idx", np.int32)]:
        x = getattr(r, name)
        assert x.shape == (0,) and x.dtype == dtype, name
    assert r.energy_var == a[3] and r.davidson_converged and r.cKc_dressed != 0
    with pytest.raises(AttributeError):
        r.energy_dressed = 0.0
    with pytest.raises(TypeError):
        fe.DressedCIResult()

    # Silent run, solver zeros meaning 500 and 40, a budget below w_min, no
    # dressed-vector stage: the record's own copy is tuned, the caller's not.
    cfg = dressed_config(memory_budget_mb=1e-3, auto_tune_w_min=300, compute_pt2_dressed=False)
    cfg.davidson_params.max_iter = 0
    cfg.davidson_params.max_subspace = 0
    r2 = fe.compute_dressed_ci(*a, cfg)
    assert capfd.readouterr().out == ""
    assert r2.sketch_memory_mb == 0
    assert r2.davidson_converged or r2.davidson_iters == 500
    assert r2.cKc_dressed == 0 and r2.time_pt2_dressed == 0
    assert r2.delta_pt2 == r.delta_pt2 and r2.n_external == r.n_external
    assert cfg.sketch_width == 10000 and cfg.davidson_params.max_iter == 0
    cfg.verbose = 1
    fe.compute_dressed_ci(*a, cfg)
    out = capfd.readouterr().out
    assert "[DressedCI] Auto-tune: N_core=12, budget=0.001 MB → w=300\n" in out
    assert "Below E_var" not in out

    # A reference energy above part of the external space: those externals
    # are counted and reported (their sketch entries use |E - H_aa|).
    r3 = fe.compute_dressed_ci(*a[:3], a[3] + 1.0, *a[4:], cfg)
    below = r3.n_external_below_energy
    assert 0 < below < r3.n_external
    assert f"  Below E_var:   {below} externals" in capfd.readouterr().out


def test_bad_input_is_refused():
    good, cases = bad_inputs()
    f = fe.compute_dressed_ci
    for key, value, exc, text in cases:
        with pytest.raises(exc, match=text):
            f(**dict(good, **{key: value}))
    empty = np.zeros(0, dtype=np.uint64)
    more = dict(good, alpha=good["alpha"].copy())
    more["alpha"][0] |= np.uint64(1) << np.uint64(good["n_orb"] - 1)
    twice = dict(good, alpha=good["alpha"][[0, 1, 0]], beta=good["beta"][[0, 1, 0]])
    for kw, text in [
        (dict(good, alpha=empty, beta=empty, coefficients=np.zeros(0)), "alpha"),
        (dict(good, energy_var=float("inf")), "energy_var"),
        (more, "electrons"),
        (twice, "lists a determinant twice: entries 0 and 2"),
        (dict(good, config=dressed_config(sketch_depth=0)), "sketch_depth"),
        (dict(good, config=dressed_config(sketch_width=(1 << 40) + 1)), "sketch_width"),
        (dict(good, config=dressed_config(intruder_threshold=-1e-9)), "intruder_threshold"),
        (dict(good, config=dressed_config(intruder_threshold=float("nan"))),
         "intruder_threshold"),
    ]:
        with pytest.raises(ValueError, match=text):
            f(**kw)
    cfg = dressed_config()
    cfg.davidson_params.n_states = 0
    with pytest.raises(ValueError, match="n_states"):
        f(**good, config=cfg)
    cfg = dressed_config()
    cfg.davidson_params.max_iter = -1  # 0 means 500; below is refused
    with pytest.raises(ValueError, match="davidson_params.max_iter must be at least 0, got -1"):
        f(**good, config=cfg)
    with pytest.raises(TypeError):
        f(**good, config=None)
    with pytest.raises(TypeError):
        f(**good, config=fe.PT2Config())
