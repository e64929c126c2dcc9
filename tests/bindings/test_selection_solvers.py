"""Subspace diagonalisation, top-k selection and zarn selection from Python."""
import os

import numpy as np
import pytest

import velnor_core as vc
from engine_threads import engine_threads
from interpreter_lock import ran_during_call
from molecules import molecule
from widths import WIDTHS, det, det_class, det_ints, dets, tail, width_function

FAMILIES = ["diagonalize_subspace_davidson", "select_top_k_dets", "run_zarn"]


def ints(mol):
    return mol.h1.tolist(), mol.eri.tolist()


def full_space(mol, k=1):
    alpha, beta, c = mol.fci_expansion()
    return dets(k, alpha, beta), c


# --- registration -----------------------------------------------------------

def test_registration_order_and_names():
    names = [n for n in vars(vc) if n.startswith(tuple(FAMILIES) + (
        "transform_integrals", "benchmark_transform_integrals", "compute_fd_gradient"))]
    expected = list(FAMILIES) + [f + "_64" for f in FAMILIES]
    for k in WIDTHS[1:]:
        expected += [f"{f}_{64 * k}" for f in FAMILIES]
    expected += ["transform_integrals", "benchmark_transform_integrals",
                 "compute_fd_gradient_parallel"]
    assert names == expected
    listed = list(vars(vc))
    assert listed.index("diagonalize_subspace_davidson") > listed.index("evaluate_S2_128")
    for f in FAMILIES:
        plain, w64 = getattr(vc, f), getattr(vc, f + "_64")
        assert plain is not w64
        assert (plain.__name__, w64.__name__) == (f, f + "_64")
        assert plain.__module__ == w64.__module__ == "velnor_core"


@pytest.mark.parametrize("k", WIDTHS)
def test_signatures_of_every_width(k):
    d = f"velnor_core.{det_class(k).__name__}"
    doc = width_function("diagonalize_subspace_davidson", k).__doc__
    assert f"dets: collections.abc.Sequence[{d}]" in doc
    assert f"cache: collections.abc.Mapping[tuple[{d}, {d}]" in doc
    assert "quantization: bool, max_iter: typing.SupportsInt | typing.SupportsIndex = 100, " in doc
    assert "tol: typing.SupportsFloat | typing.SupportsIndex = 0.001, " in doc
    assert "verbosity: typing.SupportsInt | typing.SupportsIndex = 0, " in doc
    assert "n_orb: typing.SupportsInt | typing.SupportsIndex = 0, " in doc
    assert "initial_guess: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] = [])" in doc
    assert doc.rstrip().endswith("-> tuple[float, list[float]]")

    doc = width_function("select_top_k_dets", k).__doc__
    assert f"core_set: collections.abc.Sequence[{d}] = [], keep_core: bool = True) -> list[{d}]" in doc

    doc = width_function("run_zarn", k).__doc__
    assert ("mol_name: str, n_elec: typing.SupportsInt | typing.SupportsIndex, "
            "n_orb: typing.SupportsInt | typing.SupportsIndex, group_sizes:") in doc
    assert ("quantization: bool = False, save_cache: bool = True, "
            f"external_core_dets: collections.abc.Sequence[{d}] = [], "
            "tol: typing.SupportsFloat | typing.SupportsIndex = 0.001, "
            "verbosity: typing.SupportsInt | typing.SupportsIndex = 1) -> "
            f"tuple[float, list[{d}], list[float]]") in doc


# --- subspace diagonalisation -----------------------------------------------

FULL_SPACE = ["h2_sto3g", "h4_chain_sto3g", "lih_sto3g", "h2o_sto3g", "beh2_sto3g",
              "ch2_triplet_sto3g", pytest.param("o2_triplet_sto3g", marks=pytest.mark.slow),
              pytest.param("n2_stretched_sto3g", marks=pytest.mark.slow)]


@pytest.mark.parametrize("name", FULL_SPACE)
def test_full_space_equals_fci(name):
    mol = molecule(name)
    space, c_fci = full_space(mol)
    h1, eri = ints(mol)
    e, c = vc.diagonalize_subspace_davidson(space, h1, eri, {}, False, max_iter=500, tol=1e-9,
                                            n_orb=mol.n_orb)
    assert e + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-8)
    assert len(c) == len(space)
    assert abs(np.dot(c, c_fci)) == pytest.approx(1.0, abs=1e-8)


@pytest.mark.parametrize("k", WIDTHS)
def test_every_width_solves_the_same_problem(k):
    mol = molecule("h4_chain_sto3g")
    space, _ = full_space(mol, k)
    h1, eri = ints(mol)
    f = width_function("diagonalize_subspace_davidson", k)
    e, c = f(space, h1, eri, {}, False, 300, 1e-9)
    assert e + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-8)
    # Only the required arguments: defaults max_iter 100, tol 1e-3, random start.
    e_default, c_default = f(dets=space, h1=h1, eri=eri, cache={}, quantization=False)
    assert e_default == pytest.approx(e, abs=1e-5)
    assert len(c_default) == len(space)
    if k == 1:
        e64, _ = vc.diagonalize_subspace_davidson_64(space, h1, eri, {}, False, 300, 1e-9)
        assert e64 == pytest.approx(e, abs=1e-10)


def test_small_lists_and_warm_start():
    mol = molecule("lih_sto3g")
    h1, eri = ints(mol)
    space, c_fci = full_space(mol)
    diag = vc.diagonalize_subspace_davidson
    assert diag([], h1, eri, {}, False) == (0.0, [])
    d0 = space[0]
    assert diag([d0], h1, eri, {}, False) == (vc.compute_H_ij(d0, d0, h1, eri), [1.0])
    pair = [space[0], space[7]]
    hm = np.array([[vc.compute_H_ij(a, b, h1, eri) for b in pair] for a in pair])
    e, c = diag(pair, h1, eri, {}, False)
    w, v = np.linalg.eigh(hm)
    assert e == pytest.approx(w[0], abs=1e-12)
    assert abs(np.dot(c, v[:, 0])) == pytest.approx(1.0, abs=1e-12)
    # The FCI vector as start: one step already gives the FCI energy.
    e, _ = diag(space, h1, eri, {}, False, max_iter=1, initial_guess=list(c_fci))
    assert e + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-9)
    # A start vector of the wrong length is ignored.
    e, c = diag(space, h1, eri, {}, False, 500, 1e-9, 0, 6, [1.0, 2.0])
    assert e + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-8)


def test_quantization_stays_close():
    mol = molecule("h2o_sto3g")
    space, _ = full_space(mol)
    h1, eri = ints(mol)
    e, _ = vc.diagonalize_subspace_davidson(space, h1, eri, {}, True, 500, 1e-9)
    assert e + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-5)


def test_diagonalize_argument_errors():
    mol = molecule("h2_sto3g")
    h1, eri = ints(mol)
    ref = vc.generate_reference_det(1, 1)
    diag = vc.diagonalize_subspace_davidson
    cases = [
        (([ref], [h1[0]], eri, {}, False), "h1"),
        (([ref], h1, eri[:-1], {}, False), "eri"),
        (([ref], h1, eri, {}, False, 100, 1e-3, 0, 3), "n_orb"),
        (([ref], h1, eri, {}, False, 100, 1e-3, 0, -1), "n_orb"),
        (([vc.Determinant(0b100, 1)], h1, eri, {}, False), "dets\\[0\\]"),
        (([ref, vc.Determinant(2, 2), ref], h1, eri, {}, False), "twice"),
        (([ref], h1, eri, {}, False, 0), "max_iter"),
        (([ref], [], [], {}, False), "orbital count"),
    ]
    for args, match in cases:
        with pytest.raises(ValueError, match=match):
            diag(*args)
    with pytest.raises(TypeError):
        diag([ref], h1, eri, {})  # quantization is required
    with pytest.raises(TypeError):
        diag([ref], h1, eri, None, False)
    with pytest.raises(TypeError):
        diag([ref], h1, eri, {1: 2.0}, False)
    with pytest.raises(TypeError):
        vc.diagonalize_subspace_davidson_128([ref], h1, eri, {}, False)


# LiH/STO-3G (6 orbitals): (alpha strings, beta strings, the first determinant
# whose electron counts differ from the first one's).
MIXED_COUNTS = [
    pytest.param([0b11, 0b1], [0b11, 0b11], 1, id="pair, an alpha electron fewer"),
    pytest.param([0b111, 0b11, 0b11], [0b1, 0b11, 0b101], 1, id="first of other spin"),
    pytest.param([0b11, 0b101, 0b111, 0b11], [0b11, 0b11, 0b1, 0b11], 2,
                 id="same total, other spin"),
    pytest.param([0b11, 0b101, 0b11, 0b11], [0b11, 0b11, 0b111, 0b1], 2,
                 id="extra beta electron, then one fewer"),
    pytest.param([0b11, 0b101, 0b110, 0b11000], [0b11, 0b11, 0b11, 0b100111], 3,
                 id="last one"),
]
DIAGONALISERS = [("diagonalize_subspace_davidson", k) for k in WIDTHS] + [
    ("diagonalize_subspace_davidson_64", 1)]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name, k", DIAGONALISERS, ids=[f"{n}{tail(k)}" for n, k in DIAGONALISERS])
@pytest.mark.parametrize("alphas, betas, first", MIXED_COUNTS)
def test_diagonalize_refuses_mixed_electron_counts(name, k, alphas, betas, first, threads):
    mol = molecule("lih_sto3g")
    h1, eri = ints(mol)
    f = getattr(vc, name + tail(k))
    space = dets(k, alphas, betas)
    a, b = bin(alphas[first]).count("1"), bin(betas[first]).count("1")
    a0, b0 = bin(alphas[0]).count("1"), bin(betas[0]).count("1")
    message = (rf"^dets\[{first}\] holds {a} alpha and {b} beta electrons, "
               rf"expected {a0} and {b0} like dets\[0\]$")
    with engine_threads(threads):
        with pytest.raises(ValueError, match=message):
            f(space, h1, eri, {}, False, 200, 1e-9, 0, mol.n_orb)
        # The determinants before it share their counts and are solved.
        e, c = f(space[:first], h1, eri, {}, False, 200, 1e-9, 0, mol.n_orb)
    hm = [[vc.compute_H_ij(p, q, h1, eri) for q in dets(1, alphas[:first], betas[:first])]
          for p in dets(1, alphas[:first], betas[:first])]
    assert e == pytest.approx(np.linalg.eigvalsh(hm)[0], abs=1e-9)
    assert len(c) == first


@pytest.mark.parametrize("k", [1, 2, 8])
def test_only_the_one_word_diagonaliser_lets_other_threads_run(k):
    mol = molecule("h4_chain_sto3g")
    space, _ = full_space(mol, k)
    h1, eri = ints(mol)
    # tol 0 never converges: the solver runs all its iterations.
    args = (space, h1, eri, {}, False, 20000, 0.0)
    assert ran_during_call(width_function("diagonalize_subspace_davidson", k), *args) == (k == 1)
    if k == 1:
        assert ran_during_call(vc.diagonalize_subspace_davidson_64, *args)


def test_selection_and_top_k_hold_the_interpreter_lock():
    mol = molecule("lih_sto3g")
    space, c = full_space(mol)
    h1, eri = ints(mol)
    assert not ran_during_call(vc.run_zarn, space, h1, eri, "", 0, mol.n_orb, [4, 2], [30, 20],
                               tol=1e-12, verbosity=0)
    many = space * 400
    assert not ran_during_call(vc.select_top_k_dets, many, list(c) * 400, 50)


# --- top-k selection ----------------------------------------------------------

@pytest.mark.parametrize("k", WIDTHS)
def test_top_k_selection_every_width(k):
    f = width_function("select_top_k_dets", k)
    pool = [det(k, 1 << i, 1 << (70 if k > 1 else 9) - i) for i in range(6)]
    coeffs = [0.1, -0.9, 0.3, 0.05, -0.5, 0.2]
    chosen = f(pool, coeffs, 2)
    assert sorted(det_ints(d) for d in chosen) == sorted(det_ints(pool[i]) for i in (1, 4))
    # Core first (keep_core defaults to True), then every candidate in list order.
    got = f(pool, coeffs, 10, [pool[2]])
    assert [det_ints(d) for d in got] == [det_ints(pool[i]) for i in (2, 0, 1, 3, 4, 5)]
    got = f(dets=pool, coeffs=coeffs, k=10, core_set=[pool[2]], keep_core=False)
    assert [det_ints(d) for d in got] == [det_ints(pool[i]) for i in (0, 1, 3, 4, 5)]
    assert f([], [], 3, [pool[0]]) == []
    assert f(pool, coeffs, 0, [pool[0]]) == []
    assert f(pool, coeffs, 3, pool, True) == []
    with pytest.raises(TypeError):
        f(pool, coeffs, -1)
    with pytest.raises(ValueError, match="coeffs"):
        f(pool, coeffs[:-1], 2)
    with pytest.raises(ValueError, match="coeffs"):
        f(pool, coeffs + [1.0], 2)
    other = vc.Determinant(1, 1) if k > 1 else vc.Determinant128([1, 0], [1, 0])
    with pytest.raises(TypeError):
        f([other], [1.0], 1)


def test_top_k_64_equals_plain():
    pool = [vc.Determinant(1 << i, 1) for i in range(5)]
    coeffs = [0.3, 0.1, -0.7, 0.2, 0.6]
    a = vc.select_top_k_dets(pool, coeffs, 2)
    b = vc.select_top_k_dets_64(pool, coeffs, 2)
    assert sorted(det_ints(d) for d in a) == sorted(det_ints(d) for d in b)


# --- zarn selection -----------------------------------------------------------

@pytest.mark.parametrize("k", WIDTHS)
def test_zarn_every_width(k, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    mol = molecule("lih_sto3g")
    h1, eri = ints(mol)
    space, _ = full_space(mol, k)
    ref = det(k, (1 << mol.n_alpha) - 1, (1 << mol.n_beta) - 1)
    f = width_function("run_zarn", k)
    e, sel, c = f(space, h1, eri, "LiH", 4, mol.n_orb, [3, 1], [20, 15], external_core_dets=[ref],
                  tol=1e-9, verbosity=0)
    assert capfd.readouterr().out == ""
    assert 1 < len(sel) == len(c) <= 16
    assert det_ints(ref) in {det_ints(d) for d in sel}
    assert e + mol.e_core >= mol.fci_energy - 1e-9
    e_check, _ = width_function("diagonalize_subspace_davidson", k)(sel, h1, eri, {}, False, 500,
                                                                    1e-10)
    assert e == pytest.approx(e_check, abs=1e-7)
    # Required arguments only: the selection talks (verbosity 1) and writes no file.
    e, sel, c = f(space, h1, eri, "", 0, mol.n_orb, [2], [10])
    assert "[Zarn] Final E=" in capfd.readouterr().out
    assert os.listdir(tmp_path) == []


def test_zarn_without_rounds_diagonalises_the_pool():
    mol = molecule("h2o_sto3g")
    h1, eri = ints(mol)
    space, _ = full_space(mol)
    for f in (vc.run_zarn, vc.run_zarn_64):
        e, sel, c = f(space, h1, eri, "H2O", 10, mol.n_orb, [], [], save_cache=False, tol=1e-9,
                      verbosity=0)
        assert e + mol.e_core == pytest.approx(mol.fci_energy, abs=1e-8)
        assert len(sel) == len(space)


def test_zarn_argument_errors():
    mol = molecule("h2_sto3g")
    h1, eri = ints(mol)
    space, _ = full_space(mol)
    run = vc.run_zarn
    cases = [
        ((space, h1, eri, "x", 2, 3, [1], [1]), "n_orb"),
        ((space, h1, eri[:5], "x", 2, 2, [1], [1]), "eri"),
        ((space, h1, eri, "x", 2, 2, [1, 2], [1]), "keep_sizes"),
        ((space, h1, eri, "x", 2, 2, [2, 0], [1, 1]), "m must be positive"),
        ((space, h1, eri, "x", 2, 2, [-1], [1]), "m must be positive"),
        (([vc.Determinant(4, 1)], h1, eri, "x", 2, 2, [1], [1]), "pool\\[0\\]"),
    ]
    for args, match in cases:
        with pytest.raises(ValueError, match=match):
            run(*args, verbosity=0)
    with pytest.raises(ValueError, match="external_core_dets"):
        run(space, h1, eri, "x", 2, 2, [1], [1], external_core_dets=[vc.Determinant(8, 1)])
    with pytest.raises(TypeError):
        run(space, h1, eri, "x", 2, 2.0, [1], [1])
    with pytest.raises(TypeError):
        vc.run_zarn_256(space, h1, eri, "x", 2, 2, [1], [1])
    with pytest.raises(TypeError):
        run(space, h1, eri, "x", 2, 2, [1], [1], external_core_dets=[vc.Determinant128([1, 0], [1, 0])])
