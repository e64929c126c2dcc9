"""The fast expansion used from several Python threads at once: a run's log
file holds that run's output only, and an index rebuilt in one thread never
gives another thread's product a half-built index."""
import threading

import numpy as np

import velnor_core as vc
from molecules import molecule

fe = vc.fast_expansion


def fci_space(mol):
    from pyscf import fci

    sa = np.asarray(fci.cistring.make_strings(range(mol.n_orb), mol.n_alpha), dtype=np.uint64)
    sb = np.asarray(fci.cistring.make_strings(range(mol.n_orb), mol.n_beta), dtype=np.uint64)
    return np.repeat(sa, len(sb)), np.tile(sb, len(sa))


def expansion_config(log_file):
    c = fe.ExpansionConfig()
    c.verbose, c.max_expansion_rounds, c.growth_factor, c.log_file = 1, 3, 3.0, log_file
    return c


def test_log_file_holds_only_its_runs_output(tmp_path, capfd):
    mol = molecule("h2o_sto3g")
    hf = (np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64),
          np.array([(1 << mol.n_beta) - 1], dtype=np.uint64), np.array([1.0]))
    alpha, beta = fci_space(mol)
    diag = fe.compute_diagonals(alpha, beta, mol.h1, mol.eri, mol.n_orb)
    core = np.argsort(diag)[:10]
    c = np.zeros(10)
    c[0] = 1.0
    pt2 = fe.PT2Config()
    pt2.verbose, pt2.sketch_width = 1, 4096

    def run(log):
        return fe.run_expansion(*hf, mol.h1, mol.eri, mol.n_orb, expansion_config(str(log)))

    # the run alone: what its log holds
    run(tmp_path / "alone.log")
    capfd.readouterr()

    started, running, stop, pt2_calls = (threading.Event(), threading.Event(),
                                         threading.Event(), [])

    def pt2_loop():
        while not stop.is_set():
            was_running = running.is_set()
            fe.compute_pt2(alpha[core], beta[core], c, float(diag[core[0]]), mol.h1, mol.eri,
                           mol.n_orb, pt2)
            started.set()
            if was_running and running.is_set():
                pt2_calls.append(1)  # a whole call during the run

    other = threading.Thread(target=pt2_loop)
    other.start()
    try:
        started.wait()
        for _ in range(20):  # until a PT2 call fell wholly inside a run
            running.set()
            run(tmp_path / "shared.log")
            running.clear()
            if pt2_calls:
                break
            (tmp_path / "shared.log").unlink()
    finally:
        stop.set()
        other.join()
    out = capfd.readouterr().out
    assert pt2_calls and "[SemiStochPT2]" in out  # the other thread's output reaches stdout
    shared = (tmp_path / "shared.log").read_text().splitlines()
    alone = (tmp_path / "alone.log").read_text().splitlines()
    assert not any("SemiStochPT2" in line for line in shared)
    assert len(shared) == len(alone) and shared[1:4] == alone[1:4]
    assert shared[-1].startswith("[FE] Done: ") and "[FE] Done" in out


def test_rebuilding_an_index_never_gives_a_half_built_one():
    mol = molecule("h2o_sto3g")
    alpha, beta = fci_space(mol)
    n = len(alpha)
    v = np.random.default_rng(2).normal(size=n)
    diag = fe.compute_diagonals(alpha, beta, mol.h1, mol.eri, mol.n_orb)
    args = (alpha, beta, v, diag, mol.h1, mol.eri, mol.n_orb, 0, n)
    index = fe.ABIndex()
    index.build(alpha, beta, mol.n_orb)
    reference = fe.matvec_row_sliced(index, *args)
    # the same determinants in another order: another index of the same size
    order = np.random.default_rng(3).permutation(n)
    stop = threading.Event()

    def rebuild():
        while not stop.is_set():
            index.build(alpha[order], beta[order], mol.n_orb)
            index.build(alpha, beta, mol.n_orb)

    builder = threading.Thread(target=rebuild)
    builder.start()
    outcomes = {"exact": 0, "refused": 0}
    try:
        for _ in range(400):
            try:
                product = fe.matvec_row_sliced(index, *args)
            except ValueError as e:
                assert "ab_index was not built from these" in str(e)
                outcomes["refused"] += 1
                continue
            assert np.array_equal(product, reference)
            outcomes["exact"] += 1
    finally:
        stop.set()
        builder.join()
    assert outcomes["exact"] > 0 and outcomes["refused"] > 0
