"""The fast expansion's Davidson solver reaches the lowest states from every
start: none (the lowest diagonal elements of C2 belong to open-shell
determinants of another symmetry than the ground state), random vectors, and
fewer start vectors than states. Full determinant spaces hold every M_s = 0
state, triplets included, so the references are the lowest roots of PySCF's FCI
Hamiltonian."""
import functools
import warnings

import numpy as np
import pytest
import scipy.sparse.linalg as sla

import velnor_core as vc
from engine_threads import engine_threads
from molecules import molecule

fe = vc.fast_expansion


@functools.lru_cache(maxsize=None)
def full_space(name):
    """(molecule, alpha, beta, the four lowest electronic energies). The roots come
    from a block solve (LOBPCG from eight random vectors) of PySCF's FCI Hamiltonian:
    PySCF's own multi-root solver can miss a root (stretched N2 at nroots 4, in 2 of
    64 orientations of its pi orbitals), and single-vector Lanczos a copy of a
    degenerate one."""
    from pyscf import fci

    m = molecule(name)
    nelec = (m.n_alpha, m.n_beta)
    sa = fci.cistring.make_strings(range(m.n_orb), m.n_alpha)
    sb = fci.cistring.make_strings(range(m.n_orb), m.n_beta)
    shape = (len(sa), len(sb))
    n = shape[0] * shape[1]
    h2 = fci.direct_spin1.absorb_h1e(m.h1, m.eri4, m.n_orb, nelec, 0.5)

    def product(x):
        x = np.asarray(x).reshape(n, -1)
        return np.column_stack([fci.direct_spin1.contract_2e(h2, x[:, j].reshape(shape), m.n_orb,
                                                             nelec).ravel()
                                for j in range(x.shape[1])])

    hdiag = fci.direct_spin1.make_hdiag(m.h1, m.eri4, m.n_orb, nelec)
    scale = 1.0 / (hdiag - hdiag.min() + 0.1)

    def precondition(r):
        r = np.asarray(r)
        return r * (scale[:, None] if r.ndim == 2 else scale)

    op = sla.LinearOperator((n, n), dtype=float, matvec=lambda v: product(v).ravel(),
                            matmat=product)
    pre = sla.LinearOperator((n, n), dtype=float, matvec=precondition, matmat=precondition)
    x0 = np.random.default_rng(0).normal(size=(n, 8))
    with warnings.catch_warnings():
        # its note on the spare vectors' accuracy; the roots used are checked below
        warnings.simplefilter("ignore", UserWarning)
        e, v = sla.lobpcg(op, x0, M=pre, largest=False, tol=1e-6, maxiter=500)
    order = np.argsort(e)[:4]
    e, v = e[order], v[:, order]
    assert np.linalg.norm(product(v) - v * e, axis=0).max() < 1e-5
    ia, ib = np.indices(shape).reshape(2, -1)
    return (m, np.asarray(sa, dtype=np.uint64)[ia], np.asarray(sb, dtype=np.uint64)[ib], e)


slow = pytest.mark.slow
SOLVES = [  # (molecule, n_states, random start seed or None for no start)
    ("c2_sto3g", 1, None),
    pytest.param("c2_sto3g", 3, None, marks=slow),
    pytest.param("c2_sto3g", 1, 11, marks=slow),
    pytest.param("c2_sto3g", 1, 12, marks=slow),
    ("lih_631g", 1, 11),
    ("lih_631g", 1, 12),
    ("lih_631g", 3, None),
    # an excited Ritz value stalls here while its residual is near 2e-3
    pytest.param("n2_stretched_sto3g", 3, 5, marks=slow),
    # the fourth root passed the energy test 1.5e-6 Eh high at a residual norm of 2e-4
    ("h2o_sto3g", 4, 2),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name,n_states,seed", SOLVES)
def test_matfree_solve_reaches_the_lowest_roots(name, n_states, seed, threads):
    m, alpha, beta, exact = full_space(name)
    p = fe.DavidsonParams()
    p.n_states = n_states
    p.verbose = 0
    args = (alpha, beta, m.h1, m.eri, m.n_orb, p)
    if seed is not None:
        args += (np.random.default_rng(seed).normal(size=(n_states, len(alpha))),)
    with engine_threads(threads):
        r = fe.davidson_solve_matfree(*args)
    assert r.converged
    assert np.allclose(r.eigenvalues, exact[:n_states], atol=1e-6, rtol=0)


def hidden_ground_state(seed=3, half=300):
    """A symmetric matrix of two uncoupled blocks: the lowest diagonal element
    lies in block B, the lowest eigenvalue in block A (strongly coupled), and
    the indices are shuffled."""
    rng = np.random.default_rng(seed)
    a = -0.05 * np.ones((half, half)) + np.diag(np.linspace(0.0, 3.0, half) + 0.05)
    b = np.diag(np.linspace(-1.0, 5.0, half)) + 0.01 * rng.normal(size=(half, half))
    H = np.zeros((2 * half, 2 * half))
    H[:half, :half] = a
    H[half:, half:] = 0.5 * (b + b.T)
    perm = rng.permutation(2 * half)
    return H[np.ix_(perm, perm)]


@pytest.mark.parametrize("n_states,n_guesses", [(1, 0), (2, 0), (3, 1), (2, 1)])
def test_dense_solve_finds_a_ground_state_away_from_the_lowest_diagonal(n_states, n_guesses):
    H = hidden_ground_state()
    exact = np.linalg.eigvalsh(H)
    lowest = np.argmin(np.diag(H))
    assert abs(np.linalg.eigh(H)[1][lowest, 0]) < 1e-12  # the ground state misses it
    p = fe.DavidsonParams()
    p.n_states = n_states
    p.verbose = 0
    p.residual_tol = 1e-9
    guesses = np.zeros((n_guesses, len(H)))
    guesses[:, lowest] = 1.0  # a given vector is kept and completed
    r = fe.davidson_solve_dense(H, np.diag(H).copy(), p, guesses)
    assert r.converged
    assert np.allclose(r.eigenvalues, exact[:n_states], atol=1e-8, rtol=0)


def lowest_eigenvalue(mol, alpha, beta):
    """Lanczos on the matrix-free product: independent of the Davidson solver."""
    n = len(alpha)
    op = sla.LinearOperator(
        (n, n), dtype=float,
        matvec=lambda v: fe.matvec_matfree(alpha, beta, np.ascontiguousarray(v, dtype=float)
                                           .ravel(), mol.h1, mol.eri, mol.n_orb))
    return float(sla.eigsh(op, k=1, which="SA", tol=1e-12, v0=np.ones(n))[0][0])


EXPANSIONS = [
    dict(no_warm_start=True),
    dict(no_warm_start=True, use_connection_cache=False),
    dict(no_warm_start=True, use_sparse_update=True),
    {"n_states": 2},
]


@pytest.mark.slow
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("options", EXPANSIONS, ids=lambda o: "-".join(o))
def test_expansion_rounds_end_on_the_lowest_eigenvalue_of_their_space(options, threads):
    mol = molecule("c2_631g")  # two 1s orbitals frozen; C2's lowest diagonal lies elsewhere
    c = fe.ExpansionConfig()
    c.max_n_dets = 20000
    c.verbose = 0
    for key, value in options.items():
        setattr(c.davidson_params if key == "n_states" else c, key, value)
    a = np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64)
    b = np.array([(1 << mol.n_beta) - 1], dtype=np.uint64)
    with engine_threads(threads):
        r = fe.run_expansion(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, c)
    alpha, beta = r.get_alpha_beta()
    assert r.energy_var == pytest.approx(lowest_eigenvalue(mol, alpha, beta), abs=1e-5)
