"""Exact orbital gradient and finite-difference gradient from Python."""
import functools
import itertools

import numpy as np
import pytest
from scipy.linalg import expm

import velnor_core as vc
from interpreter_lock import ran_during_call
from molecules import molecule
from widths import WIDTHS, det, det_class, tail, width_function

H2O = "O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587"
N_CORE, N_CAS, N_CAS_ELEC = 3, 4, 4


def mo_integrals(mol, mo):
    from pyscf import ao2mo

    n = mo.shape[1]
    h1 = mo.T @ mol.intor("int1e_kin") @ mo + mo.T @ mol.intor("int1e_nuc") @ mo
    eri = ao2mo.restore(1, ao2mo.kernel(mol, mo), n).reshape(-1)
    return h1, eri


def cas_determinants(k=1, n_core=N_CORE, n_cas=N_CAS, n_elec=N_CAS_ELEC):
    """Core doubly occupied, n_elec/2 of each spin in the active orbitals."""
    core = (1 << n_core) - 1
    strings = [core | sum(1 << a for a in c)
               for c in itertools.combinations(range(n_core, n_core + n_cas), n_elec // 2)]
    return [det(k, a, b) for a in strings for b in strings]


@functools.lru_cache(maxsize=None)
def h2o_rhf():
    from pyscf import gto, scf

    mol = gto.M(atom=H2O, basis="sto-3g", verbose=0)
    mf = scf.RHF(mol).run(conv_tol=1e-12)
    return mol, mf


def ground_state(dets, h1, eri, guess=()):
    n = len(h1)
    return vc.diagonalize_subspace_davidson(dets, h1, eri, {}, False, 500, 1e-10, n_orb=n,
                                            initial_guess=list(guess))


@functools.lru_cache(maxsize=None)
def cas_system():
    """H2O/STO-3G at RHF orbitals, CAS(4,4) list and its normalised ground state."""
    mol, mf = h2o_rhf()
    h1, eri = mo_integrals(mol, mf.mo_coeff)
    h1, eri = h1.tolist(), eri.tolist()
    dets = cas_determinants()
    _, c = ground_state(dets, h1, eri)
    return h1, eri, dets, c


def gradient(k=1, attentive=None, n_elec=10, coeffs=None):
    h1, eri, _, c = cas_system()
    f = width_function("compute_orbital_gradient", k)
    args = (cas_determinants(k), list(c if coeffs is None else coeffs), h1, eri, len(h1), n_elec)
    g, d = f(*args) if attentive is None else f(*args, attentive)
    return np.array(g), np.array(d)


# --- analytic gradient against derivatives of the energy ---------------------

H_STEP = 1e-4


@functools.lru_cache(maxsize=None)
def displaced_energies():
    """Lowest eigenvalue at U = exp(+-h K_ij) for every pair i < j, K[i][j] = +h."""
    h1, eri, dets, c = cas_system()
    n = len(h1)
    out = {}
    for i, j in itertools.combinations(range(n), 2):
        K = np.zeros((n, n))
        K[i, j], K[j, i] = H_STEP, -H_STEP
        out[i, j] = [ground_state(dets, *vc.transform_integrals(h1, eri, expm(s * K).tolist()), c)[0]
                     for s in (1, -1)]
    return out


def test_central_differences_of_the_lowest_eigenvalue():
    g, _ = gradient()
    for (i, j), (e_plus, e_minus) in displaced_energies().items():
        assert (e_plus - e_minus) / (2 * H_STEP) == pytest.approx(g[j, i], abs=1e-6), (i, j)


def test_finite_difference_gradient_agrees_to_first_order():
    h1, eri, dets, c = cas_system()
    n = len(h1)
    g, _ = gradient()
    pairs = list(itertools.combinations(range(n), 2))
    eps = 1e-5
    fd = vc.compute_fd_gradient_parallel(dets, h1, eri, {}, [0.0] * len(pairs),
                                         list(range(len(pairs))), n, 10, eps=eps,
                                         davidson_tol=1e-10)
    e0 = ground_state(dets, h1, eri, c)[0]
    for t, (i, j) in enumerate(pairs):
        # Forward difference = gradient + eps/2 * second derivative + O(eps^2).
        e_plus, e_minus = displaced_energies()[i, j]
        curvature = (e_plus - 2 * e0 + e_minus) / H_STEP ** 2
        assert fd[t] == pytest.approx(g[j, i] + 0.5 * eps * curvature, abs=2e-6), (i, j)


# --- against PySCF's CASSCF ---------------------------------------------------

def test_pyscf_casscf_gradient_at_rhf_orbitals():
    from pyscf import mcscf

    mol, mf = h2o_rhf()
    mc = mcscf.CASSCF(mf, N_CAS, N_CAS_ELEC)
    mc.fcisolver.conv_tol = 1e-12
    ref = mc.unpack_uniq_var(mc.get_grad(mf.mo_coeff))
    g, _ = gradient()
    mask = mc.uniq_var_indices(len(g), N_CORE, N_CAS, None)
    rows, cols = np.nonzero(mask)
    assert len(rows) > 0
    np.testing.assert_allclose(ref[rows, cols], g[cols, rows] / 2, atol=1e-7)
    assert np.abs(g[rows, cols]).max() > 1e-3


def test_gradient_vanishes_at_converged_casscf_orbitals():
    from pyscf import lib, mcscf

    mol, mf = h2o_rhf()
    dets = cas_determinants()
    # Now and then PySCF's CASSCF heads for the stationary point of another CAS
    # root (0.4 Eh higher), converged or not, and a new SCF run in the same
    # process gives the same orbitals; the gradient here belongs to the lowest
    # root, so take a converged run whose CAS energy is the lowest eigenvalue,
    # later attempts starting from slightly rotated RHF orbitals.
    for attempt in range(8):
        K = np.random.default_rng(attempt).normal(scale=0.05 * (attempt > 0),
                                                  size=mf.mo_coeff.shape)
        mc = mcscf.CASSCF(mf, N_CAS, N_CAS_ELEC)
        mc.conv_tol, mc.conv_tol_grad = 1e-10, 1e-6
        mc.fcisolver.conv_tol = 1e-12
        with lib.with_omp_threads(1):  # its threads stall on a busy machine
            mc.kernel(mf.mo_coeff @ expm(K - K.T))
        if not mc.converged:
            continue
        h1, eri = mo_integrals(mol, mc.mo_coeff)
        h1, eri = h1.tolist(), eri.tolist()
        e, c = ground_state(dets, h1, eri)
        if abs(mc.e_tot - mol.energy_nuc() - e) < 1e-8:
            break
    else:
        pytest.fail("no CASSCF run converged to the lowest CAS root in 8 attempts")
    g, _ = vc.compute_orbital_gradient(dets, c, h1, eri, len(h1), 10)
    # Rotations within the active space are redundant; all others vanish.
    assert np.abs(g).max() < 1e-5


@pytest.mark.parametrize("name", ["lih_sto3g", "h2o_sto3g"])
def test_full_ci_vector_has_zero_gradient(name):
    mol = molecule(name)
    alpha, beta, c = mol.fci_expansion()
    dets = [vc.Determinant(int(a), int(b)) for a, b in zip(alpha, beta)]
    g, d = vc.compute_orbital_gradient(dets, list(c), mol.h1.tolist(), mol.eri.tolist(),
                                       mol.n_orb, 0)
    assert np.abs(g).max() < 1e-5
    # sum_p F_pp = E1 + 2 E2 = 2 E - tr(h1 gamma).
    from pyscf import fci

    gamma = fci.direct_spin1.make_rdm1(mol.fci()[1], mol.n_orb, (mol.n_alpha, mol.n_beta))
    e_elec = mol.fci_energy - mol.e_core
    assert sum(d) == pytest.approx(2 * e_elec - np.sum(mol.h1 * gamma), abs=1e-8)


# --- widths, defaults, invariants --------------------------------------------

def test_every_width_and_name_gives_the_same_result():
    g1, d1 = gradient()
    for k in WIDTHS:
        g, d = gradient(k, n_elec=-7)
        np.testing.assert_allclose(g, g1, atol=1e-12)
        np.testing.assert_allclose(d, d1, atol=1e-12)
    h1, eri, dets, c = cas_system()
    assert vc.compute_orbital_gradient_64(dets, c, h1, eri, 7, 10) == \
        vc.compute_orbital_gradient(dets, c, h1, eri, 7, 10, [])


def test_attentive_orbitals_and_scaling():
    g, d = gradient()
    attentive = [5, 1, 3]
    ga, da = gradient(attentive=attentive)
    inside = np.zeros(len(d), dtype=bool)
    inside[attentive] = True
    np.testing.assert_allclose(ga, np.where(np.outer(inside, inside), g, 0.0), atol=1e-11)
    np.testing.assert_allclose(da, np.where(inside, d, 0.0), atol=1e-11)
    c = np.array(cas_system()[3])
    gs, ds = gradient(coeffs=2.5 * c)
    np.testing.assert_allclose(gs, 6.25 * g, atol=1e-10)
    np.testing.assert_allclose(ds, 6.25 * d, atol=1e-10)


def test_empty_list_and_result_shape():
    h1, eri, dets, c = cas_system()
    assert vc.compute_orbital_gradient([], [], h1, eri, 7, 10) == ([], [])
    assert vc.compute_orbital_gradient_256([], [], [], [], 0, 0) == ([], [])
    g, d = vc.compute_orbital_gradient(dets[:1], [1.0], h1, eri, 7, 10)
    assert len(g) == 7 and all(len(row) == 7 for row in g) and len(d) == 7


def test_registration_order_names_and_signature():
    names = list(vars(vc))
    family = ["compute_orbital_gradient", "compute_orbital_gradient_64"] + \
        [f"compute_orbital_gradient_{64 * k}" for k in WIDTHS[1:]]
    first = names.index("compute_fd_gradient_parallel")
    assert names[first + 1:first + 1 + len(family)] == family
    assert vc.compute_orbital_gradient is not vc.compute_orbital_gradient_64
    assert vc.compute_orbital_gradient_64.__name__ == "compute_orbital_gradient_64"
    for k in WIDTHS:
        doc = width_function("compute_orbital_gradient", k).__doc__
        assert f"dets: collections.abc.Sequence[velnor_core.{det_class(k).__name__}]" in doc
        assert "n_elec: typing.SupportsInt | typing.SupportsIndex, attentive_orbitals: " \
            "collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] = []) -> " \
            "tuple[list[list[float]], list[float]]" in doc


def test_wrong_width_raises_type_error():
    h1, eri, dets, c = cas_system()
    with pytest.raises(TypeError):
        vc.compute_orbital_gradient_128(dets, c, h1, eri, 7, 10)
    with pytest.raises(TypeError):
        vc.compute_orbital_gradient(cas_determinants(2), c, h1, eri, 7, 10)


def test_gradient_lets_other_threads_run():
    h1, eri, dets, c = cas_system()
    # A determinant listed many times adds up like one: long enough to notice.
    assert ran_during_call(vc.compute_orbital_gradient_192, cas_determinants(3) * 200,
                           list(c) * 200, h1, eri, 7, 10)


def bad_gradient_calls():
    h1, eri, dets, c = cas_system()
    d0 = dets[0]
    cases = {
        "h1 not square": (dets, c, [row[:6] for row in h1], eri, 7, [], "h1"),
        "eri size": (dets, c, h1, eri[:-1], 7, [], "eri"),
        "n_orb": (dets, c, h1, eri, 8, [], "n_orb"),
        "no orbitals": (dets[:1], [1.0], [], [], 0, [], "within 1..64"),
        "coeffs length": (dets, c[:-1], h1, eri, 7, [], "coeffs"),
        "orbital beyond n_orb": (dets[:1] + [vc.Determinant(d0.alpha | 1 << 7, d0.beta)],
                                 [1.0, 0.0], h1, eri, 7, [], "dets"),
        "electron counts": (dets[:1] + [vc.Determinant(d0.alpha, d0.beta | 1 << 6)],
                            [1.0, 0.0], h1, eri, 7, [], "dets"),
        "attentive out of range": (dets, c, h1, eri, 7, [1, 7], "attentive_orbitals"),
        "attentive negative": (dets, c, h1, eri, 7, [-1], "attentive_orbitals"),
        "attentive repeated": (dets, c, h1, eri, 7, [2, 2], "attentive_orbitals"),
    }
    return cases


@pytest.mark.parametrize("case", ["h1 not square", "eri size", "n_orb", "no orbitals",
                                  "coeffs length", "orbital beyond n_orb", "electron counts",
                                  "attentive out of range", "attentive negative",
                                  "attentive repeated"])
def test_bad_gradient_input_raises_value_error(case):
    dets, c, h1, eri, n_orb, attentive, match = bad_gradient_calls()[case]
    with pytest.raises(ValueError, match=match):
        vc.compute_orbital_gradient(dets, list(c), h1, eri, n_orb, 10, attentive)


# --- finite-difference entry -------------------------------------------------

def test_fd_gradient_positions_defaults_and_unused_arguments():
    h1, eri, dets, c = cas_system()
    n = len(h1)
    n_pairs = n * (n - 1) // 2
    fd = vc.compute_fd_gradient_parallel
    x = [0.0] * (n_pairs + 2)
    assert fd(dets, h1, eri, {}, x, [], n, 10) == [0.0] * len(x)
    # Listed twice, beyond the pairs, and in any order.
    active = [n_pairs + 1, 14, 7, 14]  # pairs (2, 6) and (1, 3)
    r = fd(dets, h1, eri, {}, x, active, n, 10)
    assert len(r) == len(x)
    assert all(r[i] == 0.0 for i in range(len(x)) if i not in active)
    g, _ = gradient()
    assert r[14] == pytest.approx(g[6, 2], abs=1e-3) and abs(r[14]) > 1e-3
    assert r[7] == pytest.approx(g[3, 1], abs=1e-3) and abs(r[7]) > 1e-3
    # Same integrals as the reference point. The reference solve starts from a
    # random vector, so values agree within its tolerance (1e-6) over eps.
    assert abs(r[n_pairs + 1]) < 2e-6
    # Defaults eps 1e-5, davidson_tol 1e-6, davidson_max_iter 500; n_elec is
    # not used; the cache must be a mapping.
    r2 = fd(dets=dets, h1=h1, eri=eri, cache={}, x=x, active_indices=[7, 14], n_orb=n,
            n_elec=-1, eps=1e-5, davidson_tol=1e-6, davidson_max_iter=500)
    r3 = fd(dets, h1, eri, {}, x, [7, 14], n, 10)
    np.testing.assert_allclose(r2, r3, atol=2e-6)
    np.testing.assert_allclose([r[7], r[14]], [r3[7], r3[14]], atol=2e-6)
    doc = fd.__doc__
    assert "eps: typing.SupportsFloat | typing.SupportsIndex = 1e-05, " in doc
    assert "davidson_tol: typing.SupportsFloat | typing.SupportsIndex = 1e-06, " in doc
    assert "davidson_max_iter: typing.SupportsInt | typing.SupportsIndex = 500) -> list[float]" in doc
    assert doc.rstrip().endswith(
        "Compute FD gradient in parallel using OpenMP. Only computes for active_indices.")
    assert not hasattr(vc, "compute_fd_gradient_parallel_64")
    with pytest.raises(TypeError):
        fd(dets, h1, eri, [1.5], x, [7], n, 10)


def test_fd_gradient_two_orbitals_rotate_by_an_angle():
    mol = molecule("h2_sto3g")
    h1, eri = mol.h1.tolist(), mol.eri.tolist()
    dets = [vc.Determinant(1, 1)]
    eps = 1e-3

    def energy(theta):
        u = [[np.cos(theta), np.sin(theta)], [-np.sin(theta), np.cos(theta)]]
        h, g = vc.transform_integrals(h1, eri, u)
        return vc.compute_H_ij(dets[0], dets[0], h, g)

    for x0 in (0.0, 0.2):
        r = vc.compute_fd_gradient_parallel(dets, h1, eri, {}, [x0], [0], 2, 2, eps=eps)
        assert r[0] == pytest.approx((energy(x0 + eps) - energy(x0)) / eps, abs=1e-9)
        r = vc.compute_fd_gradient_parallel(dets, h1, eri, {}, [x0], [0], 2, 2, eps=-eps)
        assert r[0] == pytest.approx((energy(x0 - eps) - energy(x0)) / -eps, abs=1e-9)


def test_fd_gradient_lets_other_threads_run():
    h1, eri, dets, c = cas_system()
    # tol 0 never converges: every solve runs all its iterations.
    assert ran_during_call(vc.compute_fd_gradient_parallel, dets, h1, eri, {}, [0.0] * 21,
                           [0, 1], 7, 10, davidson_tol=0.0, davidson_max_iter=20000)


@pytest.mark.parametrize("change, match", [
    ({"h1": [[0.0] * 6] * 7}, "h1"),
    ({"eri": [0.0] * 10}, "eri"),
    ({"n_orb": 6}, "n_orb"),
    ({"dets": "beyond"}, "dets"),
    ({"dets": "repeated"}, "twice"),
    ({"x": [0.0] * 20}, "x must hold at least"),
    ({"active_indices": [21]}, "active_indices"),
    ({"active_indices": [-1]}, "active_indices"),
    ({"eps": 0.0}, "eps"),
    ({"eps": float("nan")}, "eps"),
    ({"eps": float("inf")}, "eps"),
    ({"davidson_max_iter": 0}, "davidson_max_iter"),
])
def test_bad_fd_input_raises_value_error(change, match):
    h1, eri, dets, c = cas_system()
    args = dict(dets=dets, h1=h1, eri=eri, cache={}, x=[0.0] * 21, active_indices=[0],
                n_orb=7, n_elec=10)
    args.update(change)
    if args["dets"] == "beyond":
        args["dets"] = dets[:1] + [vc.Determinant(dets[0].alpha | 1 << 7, dets[0].beta)]
    elif args["dets"] == "repeated":
        args["dets"] = dets + dets[:1]
    with pytest.raises(ValueError, match=match):
        vc.compute_fd_gradient_parallel(**args)
