"""Sequence-of-floats arguments (integrals, densities, coefficients): a
contiguous float64 array is copied in one pass, and every entry gives the same
result, bit for bit, as for the list of its values. Every other form is
converted as a sequence, so it is accepted or refused exactly as before."""
import array
import math
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import velnor_core as vc
from engine_threads import engine_threads
from molecules import molecule
from widths import det, tail, width_function

# H2O/STO-3G: 7 orbitals, 5 electrons of each spin.
HF, S1, S2 = 0b0011111, 0b0101111, 0b1001111
ALPHAS = [HF, S1, HF, S1, S2]
BETAS = [HF, HF, S1, S1, HF]
COEFFS = np.array([0.97, 0.15, 0.15, 0.05, 0.02])


@pytest.fixture(scope="module")
def s():
    mol = molecule("h2o_sto3g")
    n = mol.n_orb
    gamma = np.diag(np.r_[np.ones(5), np.zeros(n - 5)]).reshape(-1)
    rng = np.random.default_rng(7)
    return SimpleNamespace(
        n=n, h1=mol.h1.tolist(), eri=mol.eri, c=COEFFS, gamma=gamma,
        Gamma=rng.normal(scale=0.01, size=n**4), amplitudes=rng.normal(scale=0.01, size=n**4),
        dets={k: [det(k, a, b) for a, b in zip(ALPHAS, BETAS)] for k in (1, 2, 8)})


# entry -> call(s, k, F): F gives the form of every float sequence passed.
# Entries with deterministic results only: zarn's groups, the workflow's start
# vectors and the start of a solve of three or more determinants without a
# guess are random (the finite-difference gradient therefore runs on two
# determinants, which are solved in closed form).
ENTRIES = {
    "compute_H_ij": lambda s, k, F: width_function("compute_H_ij", k)(
        s.dets[k][0], s.dets[k][3], s.h1, F(s.eri)),
    "evaluate_ci_energy": lambda s, k, F: vc.evaluate_ci_energy(
        ALPHAS, BETAS, F(s.c), s.h1, F(s.eri), s.n),
    "evaluate_S2": lambda s, k, F: vc.evaluate_S2(ALPHAS, BETAS, F(s.c)),
    "diagonalize_subspace_davidson": lambda s, k, F: width_function(
        "diagonalize_subspace_davidson", k)(s.dets[k], s.h1, F(s.eri), {}, False, 50, 1e-8,
                                            0, s.n, F(s.c)),
    "select_top_k_dets": lambda s, k, F: width_function("select_top_k_dets", k)(
        s.dets[k], F(s.c), 3),
    "pool_build": lambda s, k, F: width_function("pool_build", k)(
        s.dets[k][:1], F(s.c[:1]), s.n, s.h1, F(s.eri), 1e-3, 40, {}, "", verbosity=0),
    "compute_orbital_gradient": lambda s, k, F: width_function("compute_orbital_gradient", k)(
        s.dets[k], F(s.c), s.h1, F(s.eri), s.n, 10),
    "orbital_gradient": lambda s, k, F: width_function("orbital_gradient", k)(
        s.dets[k], F(s.c), s.h1, F(s.eri), s.n),
    "orbital_approx_newton_step": lambda s, k, F: width_function(
        "orbital_approx_newton_step", k)(s.dets[k], F(s.c), s.h1, F(s.eri), s.n),
    "orbital_bfgs_optimize": lambda s, k, F: width_function("orbital_bfgs_optimize", k)(
        s.dets[k], F(s.c), s.h1, F(s.eri), s.n, max_iter=2),
    "transform_integrals": lambda s, k, F: vc.transform_integrals(
        s.h1, F(s.eri), np.linalg.qr(np.arange(1.0, s.n**2 + 1).reshape(s.n, s.n))[0]),
    "compute_fd_gradient_parallel": lambda s, k, F: vc.compute_fd_gradient_parallel(
        s.dets[1][:2], s.h1, F(s.eri), {}, F(np.full(21, 0.01)), [0, 4], s.n, 10),
    "energy_from_rdm": lambda s, k, F: vc.energy_from_rdm(
        F(s.gamma), F(s.Gamma), s.h1, F(s.eri), 1.5, s.n),
    "contract_4rdm_cumulant": lambda s, k, F: vc.contract_4rdm_cumulant(
        F(s.Gamma), F(s.amplitudes), 0, 1, 2, 3, s.n),
    "compute_3rdm_cumulant_spin_resolved": lambda s, k, F: vc.compute_3rdm_cumulant_spin_resolved(
        F(s.gamma), F(s.gamma), F(s.Gamma), F(s.Gamma), F(s.Gamma), s.n),
    "compute_2rdm_spin_resolved": lambda s, k, F: vc.compute_2rdm_spin_resolved(
        s.dets[1], F(s.c), s.n),
}
MULTI_WIDTH = {"compute_H_ij", "diagonalize_subspace_davidson", "select_top_k_dets", "pool_build",
               "compute_orbital_gradient", "orbital_gradient", "orbital_approx_newton_step",
               "orbital_bfgs_optimize"}
CASES = [(name, k) for name in ENTRIES for k in ((1, 2, 8) if name in MULTI_WIDTH else (1,))]


def comparable(result):
    """The result with arrays as (dtype, shape, bytes), floats by their bits
    and determinants by their strings."""
    if isinstance(result, np.ndarray):
        return ("array", result.dtype.str, result.shape, result.tobytes())
    if isinstance(result, (list, tuple)):
        return type(result)(comparable(r) for r in result)
    if isinstance(result, float):
        return ("float", result.hex())
    if hasattr(result, "alpha"):
        return (result.alpha, result.beta)
    return result


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name, k", CASES, ids=[f"{n}{tail(k)}" for n, k in CASES])
def test_array_and_list_give_the_same_result(s, name, k, threads):
    call = ENTRIES[name]
    with engine_threads(threads):
        from_list = call(s, k, lambda a: np.asarray(a).tolist())
        from_array = call(s, k, np.ascontiguousarray)
    assert comparable(from_array) == comparable(from_list)


def strided(values):
    wide = np.zeros(2 * values.size)
    wide[::2] = values
    return wide[::2]


class Doubled(np.ndarray):
    """An array whose items are read through its own __getitem__."""

    def __getitem__(self, i):
        return 2 * np.asarray(self)[i]


def memory_map(values, path):
    m = np.memmap(path, dtype=np.float64, mode="w+", shape=values.shape)
    m[:] = values
    return m


# form name -> (form of the integrals, the values the entry must read)
FORMS = {
    "list": (lambda e, tmp: e.tolist(), lambda e: e),
    "tuple": (lambda e, tmp: tuple(e.tolist()), lambda e: e),
    "generator": (lambda e, tmp: (x for x in e.tolist()), lambda e: e),
    "list of numpy scalars": (lambda e, tmp: list(e), lambda e: e),
    "read-only array": (lambda e, tmp: np.frombuffer(e.tobytes()), lambda e: e),
    "strided array": (lambda e, tmp: strided(e), lambda e: e),
    "reversed view": (lambda e, tmp: e[::-1].copy()[::-1], lambda e: e),
    "big-endian array": (lambda e, tmp: e.astype(">f8"), lambda e: e),
    "float32 array": (lambda e, tmp: e.astype(np.float32), lambda e: e.astype(np.float32)),
    "int64 array": (lambda e, tmp: (1e3 * e).astype(np.int64), lambda e: (1e3 * e).astype(np.int64)),
    "memory map": (lambda e, tmp: memory_map(e, tmp / "eri.bin"), lambda e: e),
    "array.array d": (lambda e, tmp: array.array("d", e), lambda e: e),
    "array.array f": (lambda e, tmp: array.array("f", e), lambda e: e.astype(np.float32)),
    "memoryview": (lambda e, tmp: memoryview(e.copy()), lambda e: e),
    "subclass reading its items": (lambda e, tmp: e.copy().view(Doubled), lambda e: 2 * e),
}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("form", list(FORMS))
def test_other_forms_are_converted_as_sequences(s, form, threads, tmp_path):
    make, values = FORMS[form]
    d1, d2 = s.dets[1][0], s.dets[1][3]
    with engine_threads(threads):
        got = vc.compute_H_ij(d1, d2, s.h1, make(s.eri, tmp_path))
        expected = vc.compute_H_ij(d1, d2, s.h1, [float(x) for x in values(s.eri)])
        assert got.hex() == expected.hex()
        e_got, c_got = vc.diagonalize_subspace_davidson(
            s.dets[1], s.h1, make(s.eri, tmp_path), {}, False, 50, 1e-8, 0, s.n, list(s.c))
        e_ref, c_ref = vc.diagonalize_subspace_davidson(
            s.dets[1], s.h1, [float(x) for x in values(s.eri)], {}, False, 50, 1e-8, 0, s.n,
            list(s.c))
        assert (e_got, c_got) == (e_ref, c_ref)


def masked(values, index):
    out = np.ma.MaskedArray(values.copy())
    out[index] = np.ma.masked
    return out


# (integrals, exception, message or None): refused as the sequence conversion
# refuses them; sizes and values are checked the same way for every form.
REFUSED = [
    pytest.param(lambda e: e.reshape(7, 7, 7, 7), TypeError, "incompatible function arguments",
                 id="4-D array"),
    pytest.param(lambda e: e.reshape(-1, 1), TypeError, "incompatible function arguments",
                 id="column array"),
    pytest.param(lambda e: np.array(1.0), TypeError, None, id="0-D array"),
    pytest.param(lambda e: e.tobytes(), TypeError, "incompatible function arguments", id="bytes"),
    pytest.param(lambda e: "e" * e.size, TypeError, "incompatible function arguments", id="str"),
    pytest.param(lambda e: None, TypeError, "incompatible function arguments", id="None"),
    pytest.param(lambda e: {0: 1.0}, TypeError, "incompatible function arguments", id="dict"),
    pytest.param(lambda e: e.astype(str), TypeError, "incompatible function arguments",
                 id="text array"),
    pytest.param(lambda e: memoryview(e.reshape(49, 49).copy()), NotImplementedError, None,
                 id="2-D memoryview"),
    pytest.param(lambda e: e[:-1].copy(), ValueError,
                 "eri must hold n_orb^4 = 2401 values for n_orb = 7, got 2400", id="short array"),
    pytest.param(lambda e: e[:-1].tolist(), ValueError,
                 "eri must hold n_orb^4 = 2401 values for n_orb = 7, got 2400", id="short list"),
    pytest.param(lambda e: np.zeros(0), ValueError,
                 "eri must hold n_orb^4 = 2401 values for n_orb = 7, got 0", id="empty array"),
    pytest.param(lambda e: memoryview(e.tobytes()), ValueError,
                 "eri must hold n_orb^4 = 2401 values for n_orb = 7, got 19208",
                 id="memoryview of bytes"),
    pytest.param(lambda e: np.where(np.arange(e.size) == 9, math.inf, e), ValueError,
                 "eri[9] must be finite, got inf", id="array with inf"),
    pytest.param(lambda e: masked(e, 3), ValueError, "eri[3] must be finite, got nan",
                 id="masked array"),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("make, error, message", REFUSED)
def test_refusals_are_unchanged(s, make, error, message, threads):
    entries = [lambda eri: vc.compute_H_ij(s.dets[1][0], s.dets[1][1], s.h1, eri),
               lambda eri: vc.orbital_gradient_128(s.dets[2], s.c, s.h1, eri, s.n)]
    with engine_threads(threads), warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a masked item read as NaN
        for entry in entries:
            with pytest.raises(error) as info:
                entry(make(s.eri))
            if message:
                assert message in str(info.value)
