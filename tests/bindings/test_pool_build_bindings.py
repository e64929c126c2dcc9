"""pool_build of every width from Python."""
import os

import pytest

import velnor_core as vc
from interpreter_lock import ran_during_call
from molecules import molecule
from widths import WIDTHS, det, det_class, det_ints, width_function


def ints(mol):
    return mol.h1.tolist(), mol.eri.tolist()


def reference(mol, k=1):
    return det(k, (1 << mol.n_alpha) - 1, (1 << mol.n_beta) - 1)


def test_registration_order_and_names():
    names = list(vars(vc))
    pool_names = [n for n in names if n.startswith("pool_build")]
    assert pool_names == ["pool_build", "pool_build_64"] + [f"pool_build_{64 * k}"
                                                            for k in WIDTHS[1:]]
    first = names.index("pool_build")
    assert names[first:first + 9] == pool_names
    assert names.index("evaluate_S2_128") < first < names.index("diagonalize_subspace_davidson")
    assert vc.pool_build is not vc.pool_build_64
    assert vc.pool_build_64.__name__ == "pool_build_64"
    assert vc.pool_build.__module__ == "velnor_core"


@pytest.mark.parametrize("k", WIDTHS)
def test_signature(k):
    d = f"velnor_core.{det_class(k).__name__}"
    doc = width_function("pool_build", k).__doc__
    assert doc.startswith(f"pool_build{'' if k == 1 else f'_{64 * k}'}("
                          f"initial_pool: collections.abc.Sequence[{d}], initial_coeff: ")
    assert f"cache: collections.abc.Mapping[tuple[{d}, {d}], " in doc
    assert ("cache_file: str, max_rounds: typing.SupportsInt | typing.SupportsIndex = 2, "
            "threshold_decay: typing.SupportsFloat | typing.SupportsIndex = 0.5, "
            "attentive_orbitals: collections.abc.Sequence[typing.SupportsInt | "
            "typing.SupportsIndex] = [], verbosity: typing.SupportsInt | typing.SupportsIndex = 1, "
            "screening_mode: str = 'hb', e0: typing.SupportsFloat | typing.SupportsIndex = 0.0, "
            "strategy_factor: typing.SupportsInt | typing.SupportsIndex = -1) -> "
            f"tuple[list[{d}], float]") in doc


def pool_set(pool):
    return {det_ints(d) for d in pool}


@pytest.fixture(scope="module")
def one_word_pool():
    mol = molecule("h2o_sto3g")
    h1, eri = ints(mol)
    pool, thr = vc.pool_build([reference(mol)], [1.0], mol.n_orb, h1, eri, 0.05, 60, {}, "",
                              verbosity=0)
    return pool_set(pool), thr


@pytest.mark.parametrize("k", WIDTHS)
def test_every_width_builds_the_same_pool(k, one_word_pool):
    mol = molecule("h2o_sto3g")
    h1, eri = ints(mol)
    f = width_function("pool_build", k)
    pool, thr = f([reference(mol, k)], [1.0], mol.n_orb, h1, eri, 0.05, 60, {}, "", verbosity=0)
    assert isinstance(thr, float)
    assert all(isinstance(d, det_class(k)) for d in pool)
    assert (pool_set(pool), thr) == one_word_pool


def test_required_arguments_only_and_explicit_defaults(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    mol = molecule("h2o_sto3g")
    h1, eri = ints(mol)
    ref = reference(mol)
    args = ([ref], [1.0], mol.n_orb, h1, eri, 0.05, 60, {}, "cache/some_file.bin")
    pool, thr = vc.pool_build(*args)
    assert "[PoolBuild]" in capfd.readouterr().out
    explicit = vc.pool_build_64(
        initial_pool=[ref], initial_coeff=[1.0], n_orb=mol.n_orb, h1=h1, eri=eri, threshold=0.05,
        target_size=60, cache={}, cache_file="", max_rounds=2, threshold_decay=0.5,
        attentive_orbitals=[], verbosity=0, screening_mode="hb", e0=0.0, strategy_factor=-1)
    assert capfd.readouterr().out == ""
    assert (pool_set(pool), thr) == (pool_set(explicit[0]), explicit[1])
    assert os.listdir(tmp_path) == []
    # Every pool member keeps the electron counts and stays within n_orb.
    for a, b in pool_set(pool):
        assert (bin(a).count("1"), bin(b).count("1")) == (mol.n_alpha, mol.n_beta)
        assert max(a, b) < 1 << mol.n_orb
    assert det_ints(ref) in pool_set(pool)
    assert len(pool) >= 60
    assert thr <= 0.05


def test_target_reached_by_the_initial_pool():
    mol = molecule("lih_sto3g")
    h1, eri = ints(mol)
    ref = reference(mol)
    other = vc.Determinant(0b101, 0b11)
    pool, thr = vc.pool_build([ref, other, ref], [], mol.n_orb, h1, eri, 0.3, 2, {}, "",
                              verbosity=0)
    assert sorted(det_ints(d) for d in pool) == sorted([det_ints(ref), det_ints(other)])
    assert thr == 0.3


@pytest.mark.parametrize("mode", ["hb-pt2", "uniform", "something else"])
def test_other_screening_modes_run(mode):
    mol = molecule("lih_sto3g")
    h1, eri = ints(mol)
    pool, thr = vc.pool_build([reference(mol)], [1.0], mol.n_orb, h1, eri, 0.05, 30, {}, "",
                              screening_mode=mode, e0=-7.8, verbosity=0)
    assert det_ints(reference(mol)) in pool_set(pool)
    assert len(pool) > 1


def test_attentive_orbitals_limit_the_pool():
    mol = molecule("h2o_sto3g")
    h1, eri = ints(mol)
    attentive = [3, 4, 5, 6]
    pool, _ = vc.pool_build([reference(mol)], [1.0], mol.n_orb, h1, eri, 1e-3, 500, {}, "",
                            attentive_orbitals=attentive, verbosity=0)
    frozen = sum(1 << p for p in range(mol.n_orb) if p not in attentive)
    ref_a, ref_b = det_ints(reference(mol))
    assert len(pool) > 1
    for a, b in pool_set(pool):
        assert (a & frozen, b & frozen) == (ref_a & frozen, ref_b & frozen)


def test_argument_errors():
    mol = molecule("h2_sto3g")
    h1, eri = ints(mol)
    ref = reference(mol)
    base = dict(initial_pool=[ref], initial_coeff=[1.0], n_orb=2, h1=h1, eri=eri, threshold=0.1,
                target_size=4, cache={}, cache_file="", verbosity=0)
    cases = [
        (dict(h1=[h1[0]]), "h1"),
        (dict(eri=eri[:-1]), "eri"),
        (dict(n_orb=3), "n_orb"),
        (dict(initial_pool=[vc.Determinant(4, 1)]), "initial_pool\\[0\\]"),
        (dict(initial_coeff=[1.0, 0.5]), "initial_coeff"),
        (dict(attentive_orbitals=[2]), "attentive_orbitals"),
        (dict(attentive_orbitals=[1, 1]), "attentive_orbitals"),
        (dict(attentive_orbitals=[-1]), "attentive_orbitals"),
    ]
    for change, match in cases:
        with pytest.raises(ValueError, match=match):
            vc.pool_build(**{**base, **change})
    for change in (dict(target_size=-1), dict(n_orb=2.0), dict(cache=None), dict(cache_file=None),
                   dict(initial_pool=[vc.Determinant128([3, 0], [3, 0])]),
                   dict(attentive_orbitals=[0.5])):
        with pytest.raises(TypeError):
            vc.pool_build(**{**base, **change})
    with pytest.raises(TypeError):
        vc.pool_build_128(**base)


def test_pool_build_holds_the_interpreter_lock():
    mol = molecule("h2o_sto3g")
    h1, eri = ints(mol)
    assert not ran_during_call(vc.pool_build, [reference(mol)], [1.0], mol.n_orb, h1, eri, 1e-4,
                               400, {}, "", verbosity=0)
