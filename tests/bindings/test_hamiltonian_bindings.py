import os
import re

import numpy as np
import pytest

import velnor_core as vc
from engine_threads import engine_threads
from molecules import random_integrals

WIDTHS = [1, 2, 3, 4, 5, 6, 7, 8]


def det_class(k):
    return vc.Determinant if k == 1 else getattr(vc, f"Determinant{64 * k}")


def words(k, bits):
    w = [0] * k
    for p in bits:
        w[p // 64] |= 1 << (p % 64)
    return w[0] if k == 1 else w


def make(k, alpha_bits=(), beta_bits=()):
    return det_class(k)(words(k, alpha_bits), words(k, beta_bits))


def hij_name(k):
    return "compute_H_ij" if k == 1 else f"compute_H_ij_{64 * k}"


def bits(word):
    return [p for p in range(64) if word >> p & 1]


@pytest.fixture(scope="module")
def ints6():
    h1, eri = random_integrals(6, seed=3)
    return h1.tolist(), eri.tolist()


def test_registration_order():
    names = list(vars(vc))
    start = names.index("generate_excitations_512") + 1
    expected = ["extract_mol_name", "load_or_create_Hij_cache", "compute_H_ij", "pair_key",
                "load_or_create_Hij_cache_64", "compute_H_ij_64"]
    for k in WIDTHS[1:]:
        expected += [f"load_or_create_Hij_cache_{64 * k}", f"compute_H_ij_{64 * k}"]
    expected += ["evaluate_ci_energy", "compute_S2_ij", "compute_S2_ij_64", "compute_S2_ij_128",
                 "evaluate_S2", "evaluate_S2_128"]
    assert names[start:start + len(expected)] == expected
    assert vc.compute_H_ij is not vc.compute_H_ij_64
    assert vc.load_or_create_Hij_cache is not vc.load_or_create_Hij_cache_64


def test_docstrings():
    assert (
        "\nEvaluate CI energy given determinants and coefficients.\n\nComputes E = Σ_ij c_i c_j "
        "⟨D_i|H|D_j⟩ using Slater-Condon rules.\nOpenMP parallelized for efficiency.\n\nArgs:\n"
        "    dets_alpha: Alpha bitstrings for each determinant\n    dets_beta: Beta bitstrings for "
        "each determinant\n    coeffs: CI coefficients\n    h1: One-body integrals (n_orb x n_orb, "
        "as vector<vector>)\n    eri: Two-body integrals (flattened n_orb^4)\n    n_orb: Number of "
        "orbitals\n\nReturns:\n    CI energy (float)\n") in vc.evaluate_ci_energy.__doc__
    assert vc.compute_S2_ij.__doc__.rstrip("\n").endswith(
        "\n⟨det_i|S²|det_j⟩ for 64-bit spinful fermion determinants.")
    assert "For a pure spin eigenstate: ⟨S²⟩ = S(S+1), so S=0 ⇒ 0, triplet ⇒ 2, etc." in \
        vc.evaluate_S2.__doc__
    assert vc.evaluate_S2_128.__doc__.rstrip("\n").endswith(
        "128-bit version of evaluate_S2 (alpha/beta are lists of array<uint64_t,2>; used when "
        "n_orb > 64).")
    for f in (vc.compute_S2_ij_64, vc.compute_H_ij, vc.pair_key, vc.load_or_create_Hij_cache_128):
        assert f.__doc__.count("\n") <= 1  # signature line only


def test_elements_agree_across_widths_and_directions(ints6):
    h1, eri = ints6
    rng = np.random.default_rng(0)
    for _ in range(60):
        a = [sorted(rng.choice(6, 3, replace=False)) for _ in range(2)]
        b = [sorted(rng.choice(6, 2, replace=False)) for _ in range(2)]
        values = [getattr(vc, hij_name(k))(make(k, a[0], b[0]), make(k, a[1], b[1]), h1, eri)
                  for k in WIDTHS]
        assert values == [values[0]] * len(WIDTHS)
        assert vc.compute_H_ij_64(make(1, a[0], b[0]), make(1, a[1], b[1]), h1, eri) == values[0]
        # Symmetric integrals give a symmetric matrix.
        back = vc.compute_H_ij(make(1, a[1], b[1]), make(1, a[0], b[0]), h1, eri)
        assert back == pytest.approx(values[0], abs=1e-12)


def test_argument_forms(ints6):
    h1, eri = ints6
    d1, d2 = make(1, [0, 1], [0]), make(1, [0, 2], [0])
    ref = vc.compute_H_ij(d1, d2, h1, eri)
    assert vc.compute_H_ij(det_j=d2, det_i=d1, h1=h1, eri=eri) == ref
    assert vc.compute_H_ij(d1, d2, tuple(map(tuple, h1)), tuple(eri)) == ref
    assert vc.compute_H_ij(d1, d2, np.array(h1), np.array(eri)) == ref

    alpha = np.array([0b011, 0b101], dtype=np.uint64)
    beta = np.array([0b001, 0b001], dtype=np.uint64)
    coeffs = np.array([0.8, 0.6])
    e = vc.evaluate_ci_energy(alpha, beta, coeffs, h1, eri, np.int64(6))
    e_kw = vc.evaluate_ci_energy(dets_alpha=list(map(int, alpha)), dets_beta=list(map(int, beta)),
                                 coeffs=list(coeffs), h1=h1, eri=eri, n_orb=6)
    assert e == pytest.approx(e_kw, abs=1e-14)
    h00 = vc.compute_H_ij(d1, d1, h1, eri)
    h11 = vc.compute_H_ij(d2, d2, h1, eri)
    assert e == pytest.approx(0.64 * h00 + 0.36 * h11 + 2 * 0.48 * ref, abs=1e-12)


@pytest.mark.parametrize("call", [
    lambda h1, eri: vc.compute_H_ij(make(2, [0]), make(2, [1]), h1, eri),
    lambda h1, eri: vc.compute_H_ij_128(make(1, [0]), make(1, [1]), h1, eri),
    lambda h1, eri: vc.compute_H_ij(None, make(1, [1]), h1, eri),
    lambda h1, eri: vc.compute_H_ij(make(1, [0]), make(1, [1]), h1, "eri"),
    lambda h1, eri: vc.evaluate_ci_energy([1], [1], [1.0], h1, eri, 6.0),
    lambda h1, eri: vc.evaluate_ci_energy([-1], [1], [1.0], h1, eri, 6),
    lambda h1, eri: vc.evaluate_ci_energy([1], [1], [1.0], h1, eri, 2**31),
    lambda h1, eri: vc.compute_S2_ij(make(1, [0]), None),
    lambda h1, eri: vc.compute_S2_ij_128(make(1, [0]), make(1, [0])),
    lambda h1, eri: vc.evaluate_S2_128([[1]], [[1, 0]], [1.0]),
    lambda h1, eri: vc.evaluate_S2_128([[1, 0, 0]], [[1, 0]], [1.0]),
    lambda h1, eri: vc.generate_excitations(None, 4),
    lambda h1, eri: vc.generate_excitations_128(make(1, [0]), 4),
    lambda h1, eri: vc.generate_excitations(make(1, [0]), 4.0),
    lambda h1, eri: vc.pair_key(make(2, [0]), make(2, [1])),
    lambda h1, eri: vc.pair_key(None, make(1, [1])),
    lambda h1, eri: vc.load_or_create_Hij_cache("H2O", 10.0, 24),
    lambda h1, eri: vc.load_or_create_Hij_cache("H2O", 2**31, 24),
])
def test_unconvertible_arguments_raise_type_error(ints6, call):
    with pytest.raises(TypeError):
        call(*ints6)


@pytest.mark.parametrize("call, fragment", [
    (lambda h1, eri: vc.compute_H_ij(make(1, [0]), make(1, [1]), h1[:5], eri), "h1"),
    (lambda h1, eri: vc.compute_H_ij(make(1, [0]), make(1, [1]), [r[:5] for r in h1], eri), "h1"),
    (lambda h1, eri: vc.compute_H_ij(make(1, [0]), make(1, [1]), h1, eri[:-1]), "eri"),
    (lambda h1, eri: vc.compute_H_ij(make(1, [0]), make(1, [6]), h1, eri), "det_j"),
    (lambda h1, eri: vc.compute_H_ij(make(1, [63]), make(1, [0]), h1, eri), "det_i"),
    (lambda h1, eri: vc.compute_H_ij_512(make(8, [], [511]), make(8, [], [0]), h1, eri), "det_i"),
    (lambda h1, eri: vc.compute_H_ij(make(1, [0]), make(1, [1]), [], []), "det_i"),
    (lambda h1, eri: vc.evaluate_ci_energy([1, 2], [1], [1.0, 1.0], h1, eri, 6), "same length"),
    (lambda h1, eri: vc.evaluate_ci_energy([1, 2], [1, 2], [1.0], h1, eri, 6), "same length"),
    (lambda h1, eri: vc.evaluate_ci_energy([1], [1], [1.0], h1, eri, 5), "n_orb"),
    (lambda h1, eri: vc.evaluate_ci_energy([1], [1], [1.0], h1, eri, 0), "n_orb"),
    (lambda h1, eri: vc.evaluate_ci_energy([1], [1], [1.0], h1, eri[:100], 6), "eri"),
    (lambda h1, eri: vc.evaluate_ci_energy([1 << 6], [1], [1.0], h1, eri, 6), "dets_alpha"),
    (lambda h1, eri: vc.evaluate_ci_energy([1], [1 << 63], [1.0], h1, eri, 6), "dets_beta"),
    (lambda h1, eri: vc.evaluate_S2([1, 2], [2], [1.0, 1.0]), "same length"),
    (lambda h1, eri: vc.evaluate_S2([1], [2], [1.0, 1.0]), "same length"),
    (lambda h1, eri: vc.evaluate_S2_128([[1, 0]], [[2, 0]], []), "same length"),
    (lambda h1, eri: vc.generate_excitations(make(1, [0]), 65), "n_orb"),
    (lambda h1, eri: vc.generate_excitations_128(make(2, [0]), 129), "n_orb"),
    (lambda h1, eri: vc.generate_excitations_512(make(8, [0]), 513), "n_orb"),
])
def test_bad_sizes_raise_value_error(ints6, call, fragment):
    with pytest.raises(ValueError, match=fragment):
        call(*ints6)


def determinant_parameters():
    """(function, its (name, annotation) parameters, index of a determinant
    parameter) for every module function whose signature takes determinants."""
    cases = []
    for name in sorted(dir(vc)):
        f = getattr(vc, name)
        if isinstance(f, type) or not callable(f):
            continue
        for line in (f.__doc__ or "").splitlines():
            if not line.startswith(name + "("):
                continue
            params = re.findall(r"(\w+): ((?:[^,\[\]]|\[[^\]]*(?:\[[^\]]*\][^\]]*)*\])+)",
                                line.split(") ->")[0][len(name) + 1:])
            for i, (_, annotation) in enumerate(params):
                # Determinants are unhashable, so no mapping keyed by them
                # reaches a function.
                if "Determinant" in annotation and "Mapping" not in annotation:
                    cases.append((name, params, i))
    return cases


def argument_of(annotation, det):
    """A value that converts for the annotation; determinants are `det`."""
    if annotation.startswith("collections.abc.Mapping"):
        return {}
    if "Determinant" in annotation:
        return [det] if annotation.startswith("collections.abc.Sequence") else det
    if "IterativeWorkflowParams" in annotation:
        return vc.IterativeWorkflowParams()
    if annotation.startswith("collections.abc.Sequence[collections.abc.Sequence"):
        return [[0.0]]
    if annotation.startswith("collections.abc.Sequence"):
        return [0]
    return {"str": "x", "bool": False, "object": np.zeros(1)}.get(annotation, 0)


DETERMINANT_PARAMETERS = determinant_parameters()


def test_every_function_taking_determinants_is_in_the_table():
    names = {name for name, _, _ in DETERMINANT_PARAMETERS}
    assert {"pair_key", "compute_S2_ij", "compute_S2_ij_128", "compute_H_ij_512",
            "compute_6rdm_spin_resolved", "run_zarn", "iterative_workflow_cpp_np_512"} <= names
    assert len(names) > 100


@pytest.mark.parametrize("name,params,target", DETERMINANT_PARAMETERS,
                         ids=[f"{n}-{p[i][0]}" for n, p, i in DETERMINANT_PARAMETERS])
def test_uninitialised_determinant_is_refused(name, params, target):
    """An instance made without __init__ holds no value: every function that
    takes determinants refuses it in every determinant parameter, before the
    engine runs, and leaves it empty."""
    cls = getattr(vc, re.search(r"velnor_core\.(Determinant\d*)", params[target][1]).group(1))
    empty = cls.__new__(cls)
    good = make(1 if cls is vc.Determinant else int(cls.__name__[len("Determinant"):]) // 64)
    # Arguments convert in order, so those after the empty one are not read.
    required = max([i for i, (_, a) in enumerate(params) if " = " not in a] + [target])
    args = [argument_of(a.split(" = ")[0], empty if i == target else good)
            for i, (_, a) in enumerate(params[:required + 1])]
    with pytest.raises(TypeError, match="holds no value"):
        getattr(vc, name)(*args)
    with pytest.raises(TypeError, match="holds no value"):
        repr(empty)


def test_s2_elements_and_expansions():
    assert vc.compute_S2_ij(make(1, [0], [1]), make(1, [1], [0])) == -1.0
    assert vc.compute_S2_ij_64(make(1, [0, 1], [2]), make(1, [1, 2], [0])) == 1.0
    assert vc.compute_S2_ij(make(1, [], [0]), make(1, [], [0])) == 0.75
    # Across the word boundary: alpha 63 <-> beta 64, with orbital 10 doubly occupied.
    a = make(2, [10, 63], [10, 64])
    b = make(2, [10, 64], [10, 63])
    assert vc.compute_S2_ij_128(a, b) == -1.0
    assert vc.evaluate_S2([1, 2], [2, 1], [1.0, 1.0]) == 0.0
    assert vc.evaluate_S2(np.array([1, 2], dtype=np.uint64), [2, 1], np.array([1.0, -1.0])) == 4.0
    assert vc.evaluate_S2([], [], []) == 0.0
    # Across the word boundary: the singlet and the Sz = 0 triplet combinations.
    s = vc.evaluate_S2_128([a.alpha, b.alpha], [a.beta, b.beta], [2**-0.5, 2**-0.5])
    assert s == pytest.approx(0.0, abs=1e-14)
    s = vc.evaluate_S2_128([tuple(a.alpha), tuple(b.alpha)], [a.beta, b.beta], [1.0, -1.0])
    assert s == pytest.approx(4.0, abs=1e-14)


def test_generate_excitations_binding():
    d = make(1, [0, 1])
    out = vc.generate_excitations(det=d, n_orb=4)
    assert [bits(e.alpha) for e in out] == [[1, 2], [1, 3], [0, 2], [0, 3], [2, 3]]
    assert all(e.beta == 0 for e in out)
    assert all(type(e) is vc.Determinant for e in out)
    assert vc.generate_excitations(d, 4) == out
    assert vc.generate_excitations_64(d, 4) == out
    assert vc.generate_excitations(d, 0) == [] and vc.generate_excitations(d, -5) == []
    assert vc.generate_excitations(d, 64)  # the full capacity is allowed
    # Results are independent objects.
    out[0].alpha = 0
    assert d.alpha == 0b11 and out[1].alpha == 0b1010
    d.alpha = 0b111
    assert out[2].alpha == 0b101
    # Every width gives the same sequence.
    ref = [(bits(e.alpha), bits(e.beta)) for e in vc.generate_excitations(make(1, [0, 2], [1]), 5)]
    for k in WIDTHS[1:]:
        got = getattr(vc, f"generate_excitations_{64 * k}")(make(k, [0, 2], [1]), 5)
        assert type(got[0]) is det_class(k)
        assert [(bits(e.alpha[0]), bits(e.beta[0])) for e in got] == ref
    # 63 -> 64 in two words.
    last = vc.generate_excitations_128(make(2, [63]), 65)[-1]
    assert last.alpha == [0, 1]


EXCITATION_FUNCTIONS = [("generate_excitations", 1), ("generate_excitations_64", 1)] + [
    (f"generate_excitations_{64 * k}", k) for k in WIDTHS[1:]]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name, k", EXCITATION_FUNCTIONS, ids=[n for n, _ in EXCITATION_FUNCTIONS])
def test_generate_excitations_refuses_orbitals_at_or_beyond_n_orb(name, k, threads):
    f = getattr(vc, name)
    n_orb = 5
    # At n_orb, at the end of the first word, in the second word, in the last orbital.
    outside = sorted({n_orb, 63, 64 * k - 1} | ({64} if k > 1 else set()))
    with engine_threads(threads):
        for p in outside:
            for alpha, beta in (([0, 2, p], [1]), ([0, 2], [1, p])):
                with pytest.raises(ValueError,
                                   match=r"^det occupies an orbital at or beyond n_orb = 5$"):
                    f(make(k, alpha, beta), n_orb)
        # Within n_orb: 2*3 + 1*3 alpha, 1*4 beta and 2*3*1*4 mixed excitations.
        got = f(make(k, [0, 4], [1]), n_orb)
        assert len(got) == 37
        one_word = vc.generate_excitations(vc.Determinant(0b10001, 0b10), n_orb)
        assert [(e.alpha, e.beta) for e in got] == [
            (words(k, bits(e.alpha)), words(k, bits(e.beta))) for e in one_word]
        # The width's last orbital lies within the full capacity.
        assert len(f(make(k, [64 * k - 1]), 64 * k)) == 64 * k - 1
        # No orbitals: nothing to list, whatever det holds.
        assert f(make(k, [0, 64 * k - 1], [3]), 0) == []


def test_cache_records(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("cache")
    with open("cache/H2O_10_24.bin", "wb") as f:
        f.write(b"not a cache")
    cache, path = vc.load_or_create_Hij_cache("H2O", 10, 24)
    assert cache == {} and path == "cache/H2O_10_24.bin"
    with open("cache/H2O_10_24.bin", "rb") as f:
        assert f.read() == b"not a cache"
    cases = [
        (("H2O", 10, 24, ""), "/H2O_10_24.bin"),
        (("H2O", 10, 24, "cache/"), "cache//H2O_10_24.bin"),
        (("", 10, 24, "cache"), "cache/_10_24.bin"),
        (("H2O", -1, 0, "cache"), "cache/H2O_-1_0.bin"),
        (("a/b c", -2**31, 2**31 - 1, "x"), "x/a/b c_-2147483648_2147483647.bin"),
        ((b"H2O", 10, 24, "cache"), "cache/H2O_10_24.bin"),
    ]
    for args, expected in cases:
        for k in WIDTHS:
            name = "load_or_create_Hij_cache" if k == 1 else f"load_or_create_Hij_cache_{64 * k}"
            assert getattr(vc, name)(*args) == ({}, expected)
    assert vc.load_or_create_Hij_cache("H2O", 10, 24, cache_dir="") == ({}, "/H2O_10_24.bin")
    assert vc.load_or_create_Hij_cache_64("H2O", 10, 24) == ({}, "cache/H2O_10_24.bin")
    assert not os.path.exists("x")
    first = vc.load_or_create_Hij_cache("H2O", 10, 24)[0]
    assert first is not vc.load_or_create_Hij_cache("H2O", 10, 24)[0]

    class Index:
        def __index__(self):
            return 7

    assert vc.load_or_create_Hij_cache("m", Index(), 3)[1] == "cache/m_7_3.bin"
    with pytest.raises(UnicodeDecodeError):
        vc.load_or_create_Hij_cache(b"\xff", 1, 1)


def test_pair_key_and_mol_name():
    a = make(1, [1], [0])
    b = make(1, [0], [5])
    assert vc.pair_key(a, b) == vc.pair_key(b, a) == (b, a)
    key = vc.pair_key(d1=a, d2=a)
    assert key == (a, a) and key[0] is not a and key[1] is not a
    key[0].alpha = 0
    assert a.alpha == 2
    assert vc.extract_mol_name("") == "unknown"
    assert vc.extract_mol_name(b"") == "unknown"
    for s in (" ", "H 0 0 0; H 0 0 0.74", "anything"):
        assert vc.extract_mol_name(atom_str=s) == "molecule"


@pytest.mark.skipif(not os.path.exists("/proc/meminfo"), reason="needs /proc/meminfo")
def test_excitation_list_beyond_memory_is_refused_before_allocating():
    # 256 + 256 electrons in 512 orbitals: about 4.3e9 alpha-beta doubles.
    d = vc.generate_reference_det_512(256, 256)
    with pytest.raises(RuntimeError, match="generate_excitations needs an estimated"):
        vc.generate_excitations_512(d, 512)
