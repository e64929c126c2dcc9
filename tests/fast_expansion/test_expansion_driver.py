"""The fast-expansion driver (run_expansion, run_expansion_phased and the
_128 forms) against PySCF's FCI and dense diagonalisation."""
import functools

import numpy as np
import pytest

import velnor_core as vc
from engine_threads import engine_threads
from molecules import dense_hamiltonian, embedded_integrals, molecule

fe = vc.fast_expansion


def hf(mol, wide=False):
    a = (1 << mol.n_alpha) - 1
    b = (1 << mol.n_beta) - 1
    if wide:
        return (np.array([[a, 0]], dtype=np.uint64), np.array([[b, 0]], dtype=np.uint64))
    return np.array([a], dtype=np.uint64), np.array([b], dtype=np.uint64)


def filled(record, **fields):
    for k, v in fields.items():
        setattr(record, k, v)
    return record


def config(wide=False, **options):
    c = fe.ExpansionConfig128() if wide else fe.ExpansionConfig()
    c.davidson_params.residual_tol = 1e-8
    c.davidson_params.energy_tol = 1e-12
    return filled(c, **{**dict(verbose=0, growth_factor=4.0, threshold=1e-4,
                               expansion_energy_tol=1e-10), **options})


def run(mol, wide=False, **options):
    a, b = hf(mol, wide)
    f = fe.run_expansion_128 if wide else fe.run_expansion
    return f(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, config(wide, **options))


def check_histories(r):
    n = r.n_rounds
    assert n == len(r.energy_history) == len(r.ndets_history) == len(r.pt2_history)
    assert len(r.variance_ext_history) == len(r.screening_error_history) == n
    assert r.sampling_error_history == [0.0] * n
    assert r.pt2_history == [0.0] * n and r.variance_ext_history == [0.0] * n
    assert r.dressed_energy_history == [] and r.dressed_pt2_energy_history == []
    assert r.energy_history[-1] == r.energy_var
    assert r.ndets_history[-1] == len(r.get_coefficients())


@functools.lru_cache(maxsize=None)
def full_space(name):
    return dense_hamiltonian(molecule(name))


# closed shell, open shell (triplet), and a stretched multireference case
@pytest.mark.parametrize("name", ["h2o_sto3g", "lih_sto3g", "o2_triplet_sto3g",
                                  "n2_stretched_sto3g"])
def test_reaches_fci_from_hf(name):
    mol = molecule(name)
    r = run(mol)
    e = r.energy_var + mol.e_core
    assert abs(e - mol.fci_energy) < 1e-8
    assert e > mol.fci_energy - 1e-9
    check_histories(r)
    # variational: every round's energy at or above FCI, and non-increasing
    eh = np.array(r.energy_history) + mol.e_core
    assert np.all(eh > mol.fci_energy - 1e-9)
    assert np.all(np.diff(eh) < 1e-9)
    c = r.get_coefficients()
    assert abs(np.linalg.norm(c) - 1.0) < 1e-10
    assert np.array_equal(r.get_U_total(), np.eye(mol.n_orb))
    assert np.array_equal(r.get_h1_optimized(), mol.h1)
    assert np.array_equal(r.get_eri_optimized(), mol.eri)
    # the returned determinants are distinct, in determinant order, within n_orb
    a, b = r.get_alpha_beta()
    keys = list(zip(a.tolist(), b.tolist()))
    assert keys == sorted(keys) and len(set(keys)) == len(keys)
    assert max(a.max(), b.max()) < (1 << mol.n_orb)


def test_runs_repeat_at_a_given_thread_count():
    """Three runs at 2 and at 4 threads give the same energies, sizes and
    determinants, bit for bit: the pool builds, products and dot products of
    this size run in parallel."""
    mol = molecule("c2_631g")
    for threads in (2, 4):
        runs = []
        with engine_threads(threads):
            for _ in range(3):
                r = run(mol, max_n_dets=10000, growth_factor=5.0, threshold=1e-3)
                a, b = r.get_alpha_beta()
                runs.append((r.energy_history, r.ndets_history, np.asarray(a), np.asarray(b),
                             np.asarray(r.get_coefficients())))
        assert runs[0][1][-1] >= 10000 and len(runs[0][1]) >= 3
        for other in runs[1:]:
            assert other[0] == runs[0][0] and other[1] == runs[0][1], threads
            for x, y in zip(other[2:], runs[0][2:]):
                assert np.array_equal(x, y), threads


def test_wide_form_equals_plain_form():
    mol = molecule("h2o_sto3g")
    plain = run(mol)
    wide = run(mol, wide=True)
    assert wide.energy_var == pytest.approx(plain.energy_var, abs=1e-10)
    assert list(wide.ndets_history) == list(plain.ndets_history)
    a, b = wide.get_alpha_beta()
    pa, pb = plain.get_alpha_beta()
    assert a.shape == (len(pa), 2) and not a[:, 1].any() and not b[:, 1].any()
    assert np.array_equal(a[:, 0], pa) and np.array_equal(b[:, 0], pb)
    assert np.allclose(np.abs(wide.get_coefficients()), np.abs(plain.get_coefficients()),
                       atol=1e-7)
    a, b = hf(mol, wide=True)
    phased = fe.run_expansion_phased_128(a, b, [1.0], mol.h1, mol.eri, mol.n_orb, [config(True)])
    assert phased.energy_var == pytest.approx(wide.energy_var, abs=1e-12)
    assert phased.n_rounds == wide.n_rounds


def test_entries_release_the_interpreter_lock():
    from interpreter_lock import released_in_some_call
    mol = molecule("h2o_sto3g")
    a, b = hf(mol)
    # A run of a few milliseconds: on a busy machine one call may end before
    # the waiting thread is scheduled.
    assert released_in_some_call(fe.run_expansion, a, b, [1.0], mol.h1, mol.eri, mol.n_orb,
                                 config(), tries=20)
    assert released_in_some_call(fe.run_expansion_phased, a, b, [1.0], mol.h1, mol.eri,
                                 mol.n_orb, [config()], tries=20)


def test_correlation_mode_without_coefficients_reaches_fci():
    mol = molecule("lih_sto3g")
    a, b = hf(mol)
    r = fe.run_expansion(a, b, np.array([]), mol.h1, mol.eri, mol.n_orb,
                         config(screening_mode="mi"))
    assert abs(r.energy_var + mol.e_core - mol.fci_energy) < 1e-8


@pytest.mark.slow
def test_wide_form_beyond_64_orbitals():
    # H2O/STO-3G placed on orbitals 60..66 of 70: strings cross the word boundary
    mol = molecule("h2o_sto3g")
    n = 70
    h1, eri = embedded_integrals(mol, n, first=60)
    a = sum(1 << (60 + p) for p in range(mol.n_alpha))
    b = sum(1 << (60 + p) for p in range(mol.n_beta))
    alpha = np.array([[a & (2**64 - 1), a >> 64]], dtype=np.uint64)
    beta = np.array([[b & (2**64 - 1), b >> 64]], dtype=np.uint64)
    r = fe.run_expansion_128(alpha, beta, np.array([1.0]), h1, eri, n, config(True))
    assert abs(r.energy_var + mol.e_core - mol.fci_energy) < 1e-8
    assert r.get_alpha_beta()[0].shape[1] == 2


# Every product and solver choice of the round reaches the same FCI energy.
@pytest.mark.parametrize("options", [
    dict(use_connection_cache=False),
    dict(use_connection_cache=False, symmetric_sigma=False),
    dict(use_connection_cache=False, symmetric_sigma=False, davidson_block_size=2),
    dict(use_connection_cache=False, use_dual_order=True, symmetric_sigma=False,
         davidson_block_size=2),
    dict(use_morton_sort=True),
    dict(no_warm_start=True),
    dict(perturbative_warmstart=True),
    dict(backend="gpu"),
    dict(screening_mode="mi"),
    dict(screening_mode="heat_bath_pt2"),
    dict(strict_target_size=True),
    dict(use_sparse_update=True, sparse_min_active=50, sparse_final_full_matvec=True),
], ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_round_options_reach_fci(options):
    mol = molecule("h2o_sto3g")
    r = run(mol, **options)
    assert abs(r.energy_var + mol.e_core - mol.fci_energy) < 1e-8


def test_evaluate_only_equals_dense_diagonalisation():
    mol = molecule("h2o_sto3g")
    alpha, beta, H = full_space("h2o_sto3g")
    rng = np.random.default_rng(5)
    idx = rng.choice(len(H), size=60, replace=False)
    idx = np.union1d(idx, [int(np.argmin(np.diag(H)))])
    w, v = np.linalg.eigh(H[np.ix_(idx, idx)])
    for coeffs in (np.array([]), np.ones(len(idx))):
        r = fe.run_expansion(alpha[idx], beta[idx], coeffs, mol.h1, mol.eri, mol.n_orb,
                             config(evaluate_only=True))
        assert r.n_rounds == 1 and len(r.get_coefficients()) == len(idx)
        assert r.energy_var == pytest.approx(w[0], abs=1e-9)
    # the result's arrays start a new run unchanged
    a, b = r.get_alpha_beta()
    again = fe.run_expansion(a, b, r.get_coefficients(), mol.h1, mol.eri, mol.n_orb,
                             config(evaluate_only=True, davidson_params=fe.DavidsonParams()))
    assert again.energy_var == pytest.approx(w[0], abs=1e-9)
    # the eigenvector, mapped back to the dense order
    pos = {(int(x), int(y)): i for i, (x, y) in enumerate(zip(alpha[idx], beta[idx]))}
    c = np.zeros(len(idx))
    for x, y, ci in zip(a, b, r.get_coefficients()):
        c[pos[(int(x), int(y))]] = ci
    assert abs(abs(c @ v[:, 0]) - 1.0) < 1e-8


def test_phased_single_phase_equals_run_expansion():
    mol = molecule("lih_sto3g")
    a, b = hf(mol)
    cfg = config()
    one = fe.run_expansion(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, cfg)
    ph = fe.run_expansion_phased(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, (cfg,))
    assert ph.energy_var == ph.energy_history[-1] == pytest.approx(one.energy_var, abs=1e-12)
    assert ph.n_rounds == one.n_rounds and list(ph.ndets_history) == list(one.ndets_history)
    assert ph.ffm_wall_time == 0.0
    assert np.array_equal(ph.get_alpha_beta()[0], one.get_alpha_beta()[0])
    assert np.array_equal(ph.get_U_total(), np.eye(mol.n_orb))


def test_phased_chains_phases_and_handles_no_phase(capfd):
    mol = molecule("h2o_sto3g")
    a, b = hf(mol)
    first = config(max_expansion_rounds=1)
    second = config(max_expansion_rounds=2)
    ph = fe.run_expansion_phased(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb,
                                 [first, second])
    out = capfd.readouterr().out
    assert "[FE] ========== Phase 1 / 2 ==========" in out
    assert "[FE] ========== Phase 2 / 2 ==========" in out
    assert ph.n_rounds == 3 and len(ph.energy_history) == 3
    # the second phase starts from the first phase's space: no smaller space follows
    assert list(ph.ndets_history) == sorted(ph.ndets_history)
    assert np.array_equal(ph.get_h1_optimized(), mol.h1)

    none = fe.run_expansion_phased(a, b, np.array([0.5]), mol.h1, mol.eri, mol.n_orb, [])
    assert capfd.readouterr().out == ""
    assert none.n_rounds == 0 and none.energy_var == 0.0 and none.energy_history == []
    assert np.array_equal(none.get_alpha_beta()[0], a)
    assert np.array_equal(none.get_coefficients(), [0.5])
    assert np.array_equal(none.get_U_total(), np.eye(mol.n_orb))
    assert np.array_equal(none.get_eri_optimized(), mol.eri)


def test_phase_configs_as_generator_equal_list():
    mol = molecule("h2_sto3g")
    a, b = hf(mol)
    cfgs = [config(max_expansion_rounds=1), config()]
    r1 = fe.run_expansion_phased(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, cfgs)
    r2 = fe.run_expansion_phased(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb,
                                 (c for c in cfgs))
    assert r1.energy_history == r2.energy_history


# (options, expected rounds or None, message in the log or None)
STOP_RULES = [
    (dict(max_expansion_rounds=0), 0, None),
    (dict(max_expansion_rounds=1), 1, None),
    (dict(evaluate_only=True), 1, "[FE] Evaluate-only: done after 1 round."),
    (dict(expansion_energy_tol=10.0), 2, "[FE] Energy converged: |dE| = "),
    (dict(max_n_dets=50, growth_factor=2.0), None, "[FE] Size limit reached: "),
    (dict(expansion_energy_tol=0.0), None, "[FE] Space converged, no more dets to add."),
]


@pytest.mark.parametrize("options,rounds,message", STOP_RULES)
def test_stop_rules(options, rounds, message, capfd):
    mol = molecule("h2o_sto3g")
    r = run(mol, verbose=1, **options)
    out = capfd.readouterr().out
    if rounds is not None:
        assert r.n_rounds == rounds
    if message:
        assert message in out
    assert f"[FE] Done: {r.n_rounds} rounds, " in out
    if r.n_rounds == 0:
        assert r.energy_var == 0.0 and np.array_equal(r.get_coefficients(), [1.0])
        assert np.array_equal(r.get_U_total(), np.eye(mol.n_orb))
    if "max_n_dets" in options:
        assert r.ndets_history[-1] >= 50 and all(n < 50 for n in r.ndets_history[:-1])


def test_pool_build_only(capfd):
    mol = molecule("h2o_sto3g")
    r = run(mol, verbose=1, pool_build_only=True)
    out = capfd.readouterr().out
    assert r.energy_history == [0.0] and r.energy_var == 0.0 and r.n_rounds == 1
    assert r.pt2_history == [] and r.dressed_energy_history == []
    c = r.get_coefficients()
    assert len(c) == r.ndets_history[0] > 1 and c[0] == 1.0 and not c[1:].any()
    assert "Pool-build-only complete" in out and "Round:" not in out
    assert "[FE] Done: 1 rounds" in out


def test_round_lines_and_quiet_run(capfd):
    mol = molecule("lih_sto3g")
    r = run(mol, verbose=1, max_expansion_rounds=2)
    out = capfd.readouterr().out
    for text in ("Fast Expansion: iterative Velnor expansion loop", "[FE Round 0] Expanding: 1",
                 "[FE Round 0] Sort (alpha): ", "[FE Round 0] ABIndex: ",
                 "[FE Round 0] ConnCache: ", "[FE Round 0] Davidson: E = ", "[FE Round 1] dE = ",
                 "[FE Round 1] Round: ", "RSS: "):
        assert text in out, text
    quiet = run(mol, max_expansion_rounds=2)
    assert capfd.readouterr().out == ""
    assert quiet.energy_history == pytest.approx(r.energy_history, abs=1e-12)


def test_config_is_copied_and_defaults_apply():
    mol = molecule("h2_sto3g")
    a, b = hf(mol)
    cfg = config()
    r = fe.run_expansion(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, cfg)
    cfg.max_expansion_rounds = 0
    assert r.n_rounds >= 1
    d = fe.run_expansion(a, b, [1.0], mol.h1, mol.eri.reshape((2,) * 4), mol.n_orb)
    assert d.energy_var + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-8)


def _bad_inputs():
    mol = molecule("h2_sto3g")
    a, b = hf(mol)
    n = mol.n_orb
    c = np.array([1.0])
    ok = dict(alpha=a, beta=b, coefficients=c, h1=mol.h1, eri=mol.eri, n_orb=n)
    bad_cfg = config()
    bad_cfg.growth_factor = 0.0
    zero_max = config()
    zero_max.max_n_dets = 0
    evaluate = config(evaluate_only=True)
    deep = config(dressed_energy=True, pt2_config=pt2_config(sketch_depth=9))
    no_sc = config(dressed_energy=True, pt2_config=pt2_config(), dressed_sc_max_iter=0)
    no_iter = config()
    no_iter.davidson_params.max_iter = 0
    return ok, [
        (dict(beta=np.array([1, 1], dtype=np.uint64)), ValueError, "beta"),
        (dict(coefficients=np.array([1.0, 0.0])), ValueError, "coefficients"),
        (dict(alpha=a.reshape(1, 1)), ValueError, "incorrect number of dimensions"),
        (dict(n_orb=0), ValueError, "n_orb"),
        (dict(n_orb=65), ValueError, "n_orb"),
        (dict(h1=np.eye(3)), ValueError, "h1"),
        (dict(eri=mol.eri[:-1]), ValueError, "eri"),
        (dict(alpha=np.array([1 << 2], dtype=np.uint64)), ValueError, "n_orb"),
        (dict(alpha=np.array([1, 3], dtype=np.uint64), beta=np.array([1, 1], dtype=np.uint64),
              coefficients=np.array([1.0, 0.0])), ValueError, "electrons"),
        (dict(alpha=np.array([1, 1], dtype=np.uint64), beta=np.array([1, 1], dtype=np.uint64),
              coefficients=np.array([1.0, 0.0]), config=evaluate), ValueError, "twice"),
        (dict(config=bad_cfg), ValueError, "growth_factor"),
        (dict(config=zero_max), ValueError, "max_n_dets"),
        (dict(config=deep), ValueError, "pt2_config.sketch_depth"),
        (dict(config=no_sc), ValueError, "dressed_sc_max_iter"),
        (dict(config=no_iter), ValueError, "config.davidson_params.max_iter must be at least 1"),
        (dict(alpha=a.astype(np.int64)), TypeError, None),
        (dict(config=None), TypeError, None),
    ]


@pytest.mark.parametrize("case", range(17))
def test_bad_inputs_are_refused(case):
    ok, cases = _bad_inputs()
    change, error, text = cases[case]
    args = {**ok, **change}
    with pytest.raises(error) as info:
        fe.run_expansion(**args)
    if text:
        assert text in str(info.value)
    if text in ("growth_factor", "max_n_dets", "dressed_sc_max_iter") or \
            "davidson_params" in (text or ""):
        # every phase is checked before the first one runs
        cfgs = [config(), change["config"]]
        with pytest.raises(error, match="phase_configs\\[1\\]"):
            fe.run_expansion_phased(*(args[k] for k in list(ok)), cfgs)


def test_wide_entries_refuse_one_dimensional_strings():
    mol = molecule("h2_sto3g")
    a, b = hf(mol)
    with pytest.raises(ValueError, match="incorrect number of dimensions: 1; expected 2"):
        fe.run_expansion_128(a, b, [1.0], mol.h1, mol.eri, mol.n_orb, config(True))
    with pytest.raises(ValueError, match="shape"):
        fe.run_expansion_phased_128(np.zeros((1, 3), np.uint64), np.zeros((1, 3), np.uint64),
                                    [1.0], mol.h1, mol.eri, mol.n_orb, [config(True)])


def test_checkpoints_round_trip_and_resume(tmp_path):
    from fast_expansion.checkpoint_files import (integrals_file_bytes, read_integrals_file,
                                                 read_round_file, round_file_bytes)
    mol = molecule("h2o_sto3g")
    r = run(mol, max_expansion_rounds=2, checkpoint_dir=str(tmp_path), checkpoint_round_offset=5)
    assert r.n_rounds == 2
    for k in (5, 6):
        rf = read_round_file(tmp_path / f"checkpoint_round_{k}.bin")
        assert rf.round == k and rf.words == 1
        assert rf.energy == r.energy_history[k - 5]
        assert len(rf.coefficients) == r.ndets_history[k - 5]
        assert (tmp_path / f"checkpoint_round_{k}.bin").stat().st_size == \
            round_file_bytes(len(rf.coefficients), 1)
        e = vc.evaluate_ci_energy(rf.alpha.tolist(), rf.beta.tolist(), rf.coefficients.tolist(),
                                  mol.h1.tolist(), mol.eri.tolist(), mol.n_orb)
        assert e == pytest.approx(rf.energy, abs=1e-9)
    last = read_round_file(tmp_path / "checkpoint_round_6.bin")
    a, b = r.get_alpha_beta()
    assert np.array_equal(last.alpha, a) and np.array_equal(last.beta, b)
    assert np.array_equal(last.coefficients, r.get_coefficients())
    ints = read_integrals_file(tmp_path / "checkpoint_integrals.bin")
    assert ints.round == 6 and ints.n_orb == mol.n_orb
    assert (tmp_path / "checkpoint_integrals.bin").stat().st_size == \
        integrals_file_bytes(mol.n_orb)
    assert np.array_equal(ints.h1, mol.h1) and np.array_equal(ints.eri, mol.eri)
    assert np.array_equal(ints.U_total, np.eye(mol.n_orb))
    # resuming from the files reaches the FCI energy
    resumed = fe.run_expansion(last.alpha, last.beta, last.coefficients, ints.h1, ints.eri,
                               ints.n_orb, config())
    assert abs(resumed.energy_var + mol.e_core - mol.fci_energy) < 1e-8


def test_pool_build_only_writes_one_round_file(tmp_path):
    from fast_expansion.checkpoint_files import read_round_file
    mol = molecule("h2o_sto3g")
    r = run(mol, pool_build_only=True, checkpoint_dir=str(tmp_path))
    rf = read_round_file(tmp_path / "checkpoint_round_0.bin")
    assert rf.energy == 0.0 and np.array_equal(rf.coefficients, r.get_coefficients())
    assert not (tmp_path / "checkpoint_integrals.bin").exists()


def test_log_file_holds_the_run(tmp_path, capfd):
    mol = molecule("lih_sto3g")
    log = tmp_path / "run.log"
    run(mol, verbose=1, max_expansion_rounds=2, log_file=str(log))
    out = capfd.readouterr().out
    assert log.read_text() == out and "[FE] Done: 2 rounds" in out
    # standard output after the run is not logged: a later quiet run logs nothing anywhere
    run(mol)
    assert capfd.readouterr().out == "" and log.read_text() == out


def test_two_concurrent_runs_keep_their_logs_apart(tmp_path):
    import threading
    mols = [molecule("h2o_sto3g"), molecule("lih_sto3g")]
    results, errors = {}, []

    def work(i):
        try:
            results[i] = run(mols[i], verbose=1, log_file=str(tmp_path / f"{i}.log"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for i, mol in enumerate(mols):
        text = (tmp_path / f"{i}.log").read_text()
        assert text.count("Fast Expansion: iterative Velnor expansion loop") == 1
        assert f"n_orb = {mol.n_orb}," in text
        assert text.count("[FE] Done: ") == 1
        assert f"E_var = {results[i].energy_var:.10f}" in text


def pt2_config(**fields):
    return filled(fe.PT2Config(), **{"verbose": 0, **fields})


def test_deterministic_pt2_of_the_last_round_is_the_exact_pt2():
    mol = molecule("h2o_sto3g")
    # every core determinant deterministic, no screening, a sketch without collisions
    cfg = pt2_config(norm_target=0.0, deterministic_fraction=0.0, n_deterministic=0,
                     eps_hc_filter=0.0, screening_error_target=0.0, sketch_width=1 << 20,
                     bloom_fp_rate=1e-12)
    r = run(mol, max_expansion_rounds=2, growth_factor=2.0, pt2_config=cfg)
    assert r.n_rounds == 2 and len(r.pt2_history) == 2
    a, b = r.get_alpha_beta()
    exact = fe.compute_pt2_exact_for_experiment(a, b, r.get_coefficients(), r.energy_var,
                                                mol.h1, mol.eri, mol.n_orb, cfg)
    assert exact.delta_pt2 < -1e-6
    assert r.pt2_history[-1] == pytest.approx(exact.delta_pt2, rel=1e-9)
    assert r.variance_ext_history[-1] == pytest.approx(exact.variance_ext, rel=1e-9)
    # E_var + PT2 lies nearer FCI than E_var in both rounds
    for e, d in zip(r.energy_history, r.pt2_history):
        assert abs(e + d + mol.e_core - mol.fci_energy) < abs(e + mol.e_core - mol.fci_energy)


def test_adaptive_pt2_records_every_round(capfd):
    """One PT2 run per round; the second starts from the threshold the
    first's screening estimate set."""
    mol = molecule("h2o_sto3g")
    cfg = pt2_config(eps_hc_filter=1e-3, screening_error_target=0.05)
    r = run(mol, verbose=1, max_expansion_rounds=2, growth_factor=1.5, pt2_config=cfg)
    out = capfd.readouterr().out
    n = r.n_rounds
    assert len(r.pt2_history) == len(r.variance_ext_history) == len(r.screening_error_history) == n
    assert all(d < 0 for d in r.pt2_history) and all(e >= 0 for e in r.screening_error_history)
    assert n == 2
    lines = [line for line in out.splitlines() if line.startswith("[PT2 adaptive] eps=")]
    assert len(lines) == n and "[FE Round 0] PT2: " in out
    assert lines[0].startswith("[PT2 adaptive] eps=1.0e-03,")
    if ", next eps=" in lines[0]:
        assert lines[1].startswith("[PT2 adaptive] eps=" + lines[0].split(", next eps=")[1] + ",")
    assert cfg.eps_hc_filter == 1e-3  # the caller's record is not changed


def test_sampled_pt2_reports_its_standard_error(capfd):
    """Rounds above 100 determinants sample part of the space: their standard
    error is recorded and printed beside the screening estimate; fully
    deterministic rounds record 0."""
    mol = molecule("h2o_sto3g")
    cfg = pt2_config(eps_hc_filter=0.0, screening_error_target=0.0, sketch_width=1 << 16)
    r = run(mol, verbose=1, max_n_dets=300, growth_factor=3.0, pt2_config=cfg)
    out = capfd.readouterr().out
    assert len(r.sampling_error_history) == r.n_rounds
    sampled = [i for i, n in enumerate(r.ndets_history) if n > 100]
    assert sampled and len(sampled) < r.n_rounds
    for i, (n, se) in enumerate(zip(r.ndets_history, r.sampling_error_history)):
        line = f"[FE Round {i}] PT2 screen err: 0.000e+00 Ha (0.00%), sampling s.e.: "
        assert (se > 0) == (i in sampled) and (line in out) == (i in sampled), i


@pytest.mark.parametrize("stop", [dict(max_n_dets=60), dict(max_expansion_rounds=2)])
def test_pt2_in_the_final_round_only(stop, capfd):
    """With pt2_final_round_only the PT2 runs in the round that ends the run
    alone (by the size limit or the round limit): the earlier rounds push 0.0
    and print no PT2 line, the last holds the PT2 of the final space."""
    mol = molecule("h2o_sto3g")
    cfg = pt2_config(eps_hc_filter=0.0, screening_error_target=0.0, norm_target=0.0,
                     deterministic_fraction=0.0, n_deterministic=0)
    r = run(mol, verbose=1, growth_factor=3.0, pt2_config=cfg, pt2_final_round_only=True, **stop)
    out = capfd.readouterr().out
    n = r.n_rounds
    assert n >= 2
    assert list(r.pt2_history[:-1]) == [0.0] * (n - 1) and r.pt2_history[-1] < 0
    assert out.count("] PT2: ΔE = ") == 1 and f"[FE Round {n - 1}] PT2: " in out
    a, b = r.get_alpha_beta()
    direct = fe.compute_pt2(a, b, r.get_coefficients(), r.energy_var, mol.h1, mol.eri,
                            mol.n_orb, cfg)
    assert r.pt2_history[-1] == pytest.approx(direct.delta_pt2, rel=1e-10)


@pytest.mark.parametrize("wide", [False, True])
def test_fast_pt2_preset(wide):
    """The preset: its options, and a run with it whose E_var + PT2 lies far
    nearer FCI than E_var."""
    cls = fe.ExpansionConfig128 if wide else fe.ExpansionConfig
    c = cls.fast_pt2(max_n_dets=3000)
    assert c.max_n_dets == 3000 and c.pt2_final_round_only
    p = c.pt2_config
    assert (p.eps_hc_filter, p.eps_deterministic, p.screening_error_target, p.norm_target,
            p.stochastic_fraction, p.n_batches) == (1e-6, 1e-5, 0.0, 0.9, 0.01, 16)
    with pytest.raises(ValueError, match="max_n_dets"):
        cls.fast_pt2(max_n_dets=0)
    mol = molecule("h2o_631g")
    c.verbose = 0
    a, b = hf(mol, wide)
    f = fe.run_expansion_128 if wide else fe.run_expansion
    r = f(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, c)
    var_err = r.energy_var + mol.e_core - mol.fci_energy
    assert r.ndets_history[-1] >= 3000 and list(r.pt2_history[:-1]) == [0.0] * (r.n_rounds - 1)
    assert abs(var_err + r.pt2_history[-1]) < 0.1 * var_err


def test_self_consistent_dressed_stage(capfd):
    mol = molecule("h2o_sto3g")
    cfg = pt2_config(eps_hc_filter=0.0, screening_error_target=0.0, sketch_width=1 << 16)
    r = run(mol, verbose=1, growth_factor=2.0, pt2_config=cfg, dressed_energy=True,
            dressed_sc_max_iter=3, dressed_sc_energy_tol=1e-9)
    out = capfd.readouterr().out
    n = r.n_rounds
    assert len(r.dressed_energy_history) == n and r.dressed_pt2_energy_history == \
        r.dressed_energy_history
    assert "[FE Round 0] DressedCI SC iter 0: E_ref=" in out
    assert "[FE Round 0] DressedCI SC iter 1: " in out
    assert "[FE Round 0] DressedCI(hybrid): E = " in out
    e_fci = mol.fci_energy - mol.e_core
    # the dressing lowers a truncated space's energy towards FCI ...
    assert r.ndets_history[0] < r.ndets_history[-1]
    assert abs(r.dressed_energy_history[0] - e_fci) < abs(r.energy_history[0] - e_fci)
    # ... and vanishes once the space holds every determinant that H connects to
    # it (the symmetry-allowed part of the full space)
    assert r.ndets_history[-1] == r.ndets_history[-2]
    assert r.dressed_energy_history[-1] == pytest.approx(r.energy_history[-1], abs=1e-8)
    assert abs(r.energy_var - e_fci) < 1e-8
    # the committed (dressed) coefficients still describe the ground state
    c = r.get_coefficients()
    assert abs(np.linalg.norm(c) - 1.0) < 1e-6


def test_single_hybrid_call_prints_no_iteration_lines(capfd):
    mol = molecule("lih_sto3g")
    cfg = pt2_config(eps_hc_filter=0.0, screening_error_target=0.0, sketch_width=1 << 16)
    r = run(mol, verbose=1, max_expansion_rounds=1, pt2_config=cfg, dressed_energy=True,
            dressed_sc_max_iter=1)
    out = capfd.readouterr().out
    assert len(r.dressed_energy_history) == 1
    assert "SC iter" not in out and "SC converged" not in out
    assert "[FE Round 0] DressedCI(hybrid): E = " in out


def rotated(h1, eri, U):
    n = h1.shape[0]
    g = eri.reshape((n,) * 4)
    g = np.einsum("pqrs,pi,qj,rk,sl->ijkl", g, U, U, U, U, optimize=True)
    return U.T @ h1 @ U, g.reshape(-1)


def test_orbital_optimisation_rotates_integrals_and_keeps_one_basis(tmp_path, capfd):
    from fast_expansion.checkpoint_files import read_integrals_file, read_round_file
    mol = molecule("h2o_sto3g")
    r = run(mol, verbose=1, max_expansion_rounds=2, growth_factor=3.0, threshold=3e-2,
            orbital_optimization=True, orbital_opt_max_iter=5, checkpoint_dir=str(tmp_path))
    out = capfd.readouterr().out
    assert "[FE Round 0] OrbOpt: " in out and "  [Callback Profile] " in out
    U = r.get_U_total()
    n = mol.n_orb
    assert np.allclose(U.T @ U, np.eye(n), atol=1e-10)
    assert not np.allclose(U, np.eye(n), atol=1e-6)
    h1, eri = rotated(mol.h1, mol.eri, U)
    assert np.allclose(r.get_h1_optimized(), h1, atol=1e-9)
    assert np.allclose(r.get_eri_optimized(), eri, atol=1e-9)
    # coefficients, energy and integrals belong to one basis
    a, b = r.get_alpha_beta()
    e = vc.evaluate_ci_energy(a.tolist(), b.tolist(), r.get_coefficients().tolist(),
                              r.get_h1_optimized().tolist(), r.get_eri_optimized().tolist(), n)
    assert e == pytest.approx(r.energy_var, abs=1e-9)
    # and so do the checkpoint files of the last round
    rf = read_round_file(tmp_path / f"checkpoint_round_{r.n_rounds - 1}.bin")
    ints = read_integrals_file(tmp_path / "checkpoint_integrals.bin")
    assert np.allclose(ints.U_total, U, atol=0) and np.array_equal(ints.h1, r.get_h1_optimized())
    e = vc.evaluate_ci_energy(rf.alpha.tolist(), rf.beta.tolist(), rf.coefficients.tolist(),
                              ints.h1.tolist(), ints.eri.tolist(), n)
    assert e == pytest.approx(rf.energy, abs=1e-9)
    # the rotated orbitals lower the energy of a truncated space
    plain = run(mol, max_expansion_rounds=2, growth_factor=3.0, threshold=3e-2)
    assert list(plain.ndets_history)[0] == list(r.ndets_history)[0]
    assert r.energy_history[0] < plain.energy_history[0] - 1e-6


def test_quiet_orbital_stage_prints_nothing(capfd):
    mol = molecule("lih_sto3g")
    options = dict(max_expansion_rounds=1, growth_factor=2.0, orbital_optimization=True,
                   orbital_opt_max_iter=3)
    loud = run(mol, verbose=1, **options)
    out = capfd.readouterr().out
    assert "  Davidson converged in " in out and "  [OrbOpt Profile] " in out
    quiet = run(mol, verbose=0, **options)
    assert capfd.readouterr() == ("", "")
    assert quiet.energy_var == pytest.approx(loud.energy_var, abs=1e-12)
    assert np.array_equal(quiet.get_U_total(), loud.get_U_total())


def test_orbital_optimised_full_space_stays_at_fci_and_phases_compose():
    mol = molecule("lih_sto3g")
    a, b = hf(mol)
    first = config(orbital_optimization=True, orbital_opt_max_iter=3, max_expansion_rounds=1,
                   growth_factor=2.0)
    second = config()
    ph = fe.run_expansion_phased(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb,
                                 [first, second])
    one = fe.run_expansion(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, first)
    # the second phase keeps the first phase's orbitals
    assert np.allclose(ph.get_U_total(), one.get_U_total(), atol=1e-12)
    assert np.allclose(ph.get_h1_optimized(), one.get_h1_optimized(), atol=1e-12)
    # FCI energy does not depend on the orbitals
    assert abs(ph.energy_var + mol.e_core - mol.fci_energy) < 1e-8


def dressed_config(**fields):
    return filled(fe.DressedCIConfig(), **{"verbose": 0, "sketch_width": 1 << 14, **fields})


@pytest.mark.parametrize("with_pt2", [True, False])
def test_one_shot_dressed_stage(with_pt2, capfd):
    mol = molecule("h2o_sto3g")
    r = run(mol, verbose=1, max_expansion_rounds=2, growth_factor=2.0, dressed_energy=True,
            dressed_ci_config=dressed_config(compute_pt2_dressed=with_pt2))
    out = capfd.readouterr().out
    n = r.n_rounds
    assert n == 2 and len(r.dressed_energy_history) == len(r.dressed_pt2_energy_history) == n
    assert "[FE Round 1] DressedCI: E_dressed = " in out and "hybrid" not in out
    e_fci = mol.fci_energy - mol.e_core
    for e_var, e_d, e_dp in zip(r.energy_history, r.dressed_energy_history,
                                r.dressed_pt2_energy_history):
        assert e_d < e_var and abs(e_d - e_fci) < abs(e_var - e_fci)
        if with_pt2:
            assert e_dp != e_d and abs(e_dp - e_fci) < abs(e_var - e_fci)
        else:
            # without the dressed vector's PT2 the entry is the dressed energy, never 0.0
            assert e_dp == e_d


def test_hybrid_form_wins_over_one_shot(capfd):
    mol = molecule("lih_sto3g")
    r = run(mol, verbose=1, max_expansion_rounds=1, dressed_energy=True,
            pt2_config=pt2_config(eps_hc_filter=0.0, screening_error_target=0.0),
            dressed_ci_config=dressed_config())
    out = capfd.readouterr().out
    assert len(r.dressed_energy_history) == 1
    assert "DressedCI(hybrid)" in out and "DressedCI: E_dressed" not in out
