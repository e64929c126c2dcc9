import copy
import pickle
import re

import numpy as np
import pytest

import velnor_core as vc

WIDTHS = [1, 2, 3, 4, 5, 6, 7, 8]


def det_class(k):
    return vc.Determinant if k == 1 else getattr(vc, f"Determinant{64 * k}")


def make(k, alpha_bits=(), beta_bits=()):
    def words(bits):
        w = [0] * k
        for p in bits:
            w[p // 64] |= 1 << (p % 64)
        return w[0] if k == 1 else w

    return det_class(k)(words(alpha_bits), words(beta_bits))


def test_module_docstring_and_attribute_order():
    assert vc.__doc__ == ("Velnor core: Determinant, Hamiltonian, Screening, Zarn, Orbital "
                          "Optimization, Fast Expansion, Iterative Workflow")
    # The width families only (not, e.g., generate_excitations_heatbath).
    names = [n for n in vars(vc)
             if re.fullmatch(r"(Determinant|generate_reference_det|generate_excitations)_?\d*", n)]
    expected = ["Determinant", "generate_reference_det", "generate_excitations", "Determinant64",
                "generate_reference_det_64", "generate_excitations_64"]
    for k in WIDTHS[1:]:
        expected += [f"Determinant{64 * k}", f"generate_reference_det_{64 * k}",
                     f"generate_excitations_{64 * k}"]
    assert names == expected


def test_determinant64_is_the_same_class():
    assert vc.Determinant64 is vc.Determinant
    assert vc.Determinant64.__name__ == "Determinant"
    assert vc.Determinant.__module__ == "velnor_core"
    assert vc.generate_reference_det is not vc.generate_reference_det_64
    assert vc.generate_reference_det(2, 1) == vc.generate_reference_det_64(2, 1)


def test_construction_and_fields_one_word():
    d = vc.Determinant(11, 7)
    assert (d.alpha, d.beta) == (11, 7)
    assert vc.Determinant(2**64 - 1, 0).alpha == 2**64 - 1
    assert vc.Determinant(True, False).alpha == 1
    assert vc.Determinant(np.uint64(5), 0).alpha == 5
    for bad in (-1, 2**64, 1.0, "a", None):
        with pytest.raises(TypeError):
            vc.Determinant(bad, 0)
    with pytest.raises(TypeError):
        vc.Determinant(alpha=1, beta=2)
    with pytest.raises(TypeError):
        vc.Determinant(1)


def test_construction_and_fields_multiword():
    d = vc.Determinant128([1, 2], [3, 4])
    assert d.alpha == [1, 2] and d.beta == [3, 4]
    assert vc.Determinant128((1, 2), range(2)).beta == [0, 1]
    assert vc.Determinant128((x for x in (1, 2)), [0, 0]).alpha == [1, 2]
    for bad in ([1, 2, 3], [1], "ab", [1, 2.0], iter([1, 2])):
        with pytest.raises(TypeError):
            vc.Determinant128(bad, [0, 0])
    a = d.alpha
    a[0] = 99
    assert d.alpha == [1, 2]
    d.alpha = [5, 6]
    assert d.alpha == [5, 6] and d.beta == [3, 4]
    for bad in ([7], [7, -1]):
        with pytest.raises(TypeError):
            d.alpha = bad
    assert d.alpha == [5, 6]


def test_second_init_and_foreign_attributes():
    d = vc.Determinant(1, 2)
    assert d.__init__(5, 6) is None
    assert d.alpha == 1
    with pytest.raises(AttributeError):
        d.other = 1


def test_equality_and_no_hash_or_order():
    assert vc.Determinant(1, 2) == vc.Determinant64(1, 2)
    assert vc.Determinant(1, 2) != vc.Determinant(2, 1)
    d = vc.Determinant(1, 2)
    for other in (vc.Determinant128([1, 0], [2, 0]), 5, None, (1, 2)):
        assert not (d == other)
        assert d != other
    x, y = make(8, [0], [511]), make(8, [0], [510])
    assert x != y
    for k in WIDTHS:
        with pytest.raises(TypeError):
            hash(make(k))
        with pytest.raises(TypeError):
            {make(k)}
    with pytest.raises(TypeError):
        vc.Determinant(1, 2) < vc.Determinant(2, 1)
    with pytest.raises(TypeError):
        sorted([vc.Determinant(1, 2), vc.Determinant(2, 1)])


def test_repr_layout():
    r = repr(vc.Determinant(1, 0))
    assert r == "Determinant(alpha=" + "0" * 63 + "1, beta=" + "0" * 64 + ")"
    assert repr(vc.Determinant(1 << 63, 0)).startswith("Determinant(alpha=1" + "0" * 63)
    assert str(vc.Determinant(2**64 - 1, 0)) == repr(vc.Determinant(2**64 - 1, 0))
    assert "1" * 64 in repr(vc.Determinant(2**64 - 1, 0))
    r = repr(make(2, [0]))
    assert r.startswith("Determinant128(alpha=" + "0" * 63 + "1|" + "0" * 64 + ", beta=")
    r = repr(make(2, [64]))
    assert r.startswith("Determinant128(alpha=" + "0" * 64 + "|" + "0" * 63 + "1, beta=")
    lengths = [len(repr(make(k, [0, 5], [3]))) for k in WIDTHS]
    assert lengths == [154, 287, 417, 547, 677, 807, 937, 1067]

    class Sub(vc.Determinant256):
        pass

    assert repr(Sub([0] * 4, [0] * 4)).startswith("Determinant256(alpha=")


@pytest.mark.parametrize("k", WIDTHS)
def test_pickle_copy_deepcopy_round_trip(k):
    d = make(k, [0, 63, 64 * k - 1], [1, 64 * k - 2])
    for clone in (pickle.loads(pickle.dumps(d)), copy.copy(d), copy.deepcopy(d)):
        assert clone == d and clone is not d


def test_getstate_forms():
    assert vc.Determinant(2**64 - 1, 3).__getstate__() == (2**64 - 1, 3)
    assert vc.Determinant128([1, 2], [3, 4]).__getstate__() == ([1, 2], [3, 4])


def test_setstate_errors_one_word():
    def empty():
        return vc.Determinant.__new__(vc.Determinant)

    for state in ((1, 2, 3), ()):
        with pytest.raises(RuntimeError, match="^Invalid state for Determinant$"):
            empty().__setstate__(state)
    with pytest.raises(TypeError):
        empty().__setstate__([1, 2])
    for state in ((-1, 0), (1.0, 0), (2**64, 0)):
        with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
            empty().__setstate__(state)
    e = empty()
    with pytest.raises(RuntimeError, match="<class 'float'>"):
        e.__setstate__((0, 1.5))


def test_setstate_errors_multiword():
    e = vc.Determinant128.__new__(vc.Determinant128)
    e.__setstate__(((1, 2), (3, 4)))
    assert e.alpha == [1, 2] and e.beta == [3, 4]
    for state in (([1], [0, 0]), ("ab", [0, 0])):
        with pytest.raises(RuntimeError, match="Unable to cast"):
            vc.Determinant128.__new__(vc.Determinant128).__setstate__(state)
    with pytest.raises(RuntimeError, match="^Invalid state$"):
        vc.Determinant128.__new__(vc.Determinant128).__setstate__(([0, 0], [0, 0], [0, 0]))
    state = vc.Determinant128([1, 2], [3, 4]).__getstate__()
    with pytest.raises(RuntimeError, match="Unable to cast"):
        vc.Determinant192.__new__(vc.Determinant192).__setstate__(state)


def test_setstate_on_existing_value_is_ignored():
    d = vc.Determinant(1, 2)
    assert d.__setstate__("garbage") is None
    d.__setstate__((7, 7))
    assert (d.alpha, d.beta) == (1, 2)


@pytest.mark.parametrize("k", [1, 2, 8])
def test_uninitialised_instance_is_refused(k):
    cls = det_class(k)
    u = cls.__new__(cls)
    for op in (repr, lambda x: x.alpha, lambda x: x.beta, lambda x: x.__getstate__(),
               lambda x: x == make(k), lambda x: make(k) == x):
        with pytest.raises(TypeError, match="holds no value"):
            op(u)
    with pytest.raises(RuntimeError):
        u.__setstate__((1.5, 0))
    with pytest.raises(TypeError, match="holds no value"):
        repr(u)


def test_reference_determinants():
    assert vc.generate_reference_det(2, 1) == vc.generate_reference_det(n_alpha=2, n_beta=1)
    d = vc.generate_reference_det(2, 1)
    assert type(d) is vc.Determinant and (d.alpha, d.beta) == (3, 1)
    d = vc.generate_reference_det_128(n_beta=1, n_alpha=70)
    assert d.alpha == [2**64 - 1, 2**6 - 1] and d.beta == [1, 0]
    assert vc.generate_reference_det(70, -1).alpha == 2**64 - 1
    assert vc.generate_reference_det(70, -1).beta == 0
    for bad in (2.0, 2**31):
        with pytest.raises(TypeError):
            vc.generate_reference_det(bad, 1)
    assert vc.generate_reference_det_512(512, 0).alpha == [2**64 - 1] * 8


def test_reimport_gives_the_same_module_object():
    import importlib
    import sys

    mod = sys.modules.pop("velnor_core")
    try:
        again = importlib.import_module("velnor_core")
        assert again is mod
        assert again.Determinant is vc.Determinant
    finally:
        sys.modules["velnor_core"] = mod


# Run in a child process, so that a wait for the interpreter lock cannot hang
# the test run: argv[1] is the module's folder, argv[2] the outcome file.
SUBINTERPRETER_IMPORT = """
import sys
import {runner}
code = (
    "import sys\\n"
    "sys.path.insert(0, %r)\\n"
    "try:\\n"
    "    import velnor_core\\n"
    "    outcome = 'imported'\\n"
    "except ImportError as e:\\n"
    "    outcome = 'ImportError: ' + str(e)\\n"
    "with open(%r, 'w') as f:\\n"
    "    f.write(outcome)\\n" % (sys.argv[1], sys.argv[2]))
if {main_first}:
    import velnor_core
{run}
"""


@pytest.mark.parametrize("runner,run", [
    ("_xxsubinterpreters", "_xxsubinterpreters.run_string(_xxsubinterpreters.create(), code)"),
    ("_testcapi", "_testcapi.run_in_subinterp(code)"),
], ids=["xxsubinterpreters", "testcapi"])
@pytest.mark.parametrize("main_first", [False, True])
def test_import_in_a_sub_interpreter_is_refused(tmp_path, runner, run, main_first):
    import os
    import subprocess
    import sys

    out = tmp_path / "outcome.txt"
    script = SUBINTERPRETER_IMPORT.format(runner=runner, run=run, main_first=main_first)
    subprocess.run([sys.executable, "-c", script, os.path.dirname(vc.__file__), str(out)],
                   check=True, timeout=60)
    assert out.read_text() == ("ImportError: velnor_core cannot be imported in a "
                               "sub-interpreter; import it in the main interpreter")


@pytest.mark.parametrize("k", [1, 2])
def test_uninitialised_instance_is_refused_by_module_functions(k):
    cls = det_class(k)
    u = cls.__new__(cls)
    suffix = "" if k == 1 else f"_{64 * k}"
    h1 = [[0.0, 0.0], [0.0, 0.0]]
    eri = [0.0] * 16
    with pytest.raises(TypeError, match="holds no value"):
        getattr(vc, "compute_H_ij" + suffix)(u, make(k), h1, eri)
    with pytest.raises(TypeError, match="holds no value"):
        getattr(vc, "generate_excitations" + suffix)(u, 2)
    # still empty afterwards: the failed call did not give it storage
    with pytest.raises(TypeError, match="holds no value"):
        repr(u)
