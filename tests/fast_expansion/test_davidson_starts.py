"""The fast expansion's Davidson solver reaches the lowest states from every
start: none (the lowest diagonal elements of C2 belong to open-shell
determinants of another symmetry than the ground state), random vectors,
fewer start vectors than states, and spare start vectors that hold the ground
state (C2 at 1.40 A, where it is the third of the start block). Full
determinant spaces hold every M_s = 0 state, triplets included, so the
references are the lowest roots of PySCF's FCI Hamiltonian."""
import functools

import numpy as np
import pytest
import scipy.sparse.linalg as sla

import velnor_core as vc
from engine_threads import engine_threads
from molecules import block_solve_roots, molecule

fe = vc.fast_expansion


@functools.lru_cache(maxsize=None)
def full_space(name, n_roots=4):
    """(molecule, alpha, beta, the n_roots lowest electronic energies), the
    roots from a residual-checked block solve of PySCF's FCI Hamiltonian."""
    from pyscf import fci

    m = molecule(name)
    sa = fci.cistring.make_strings(range(m.n_orb), m.n_alpha)
    sb = fci.cistring.make_strings(range(m.n_orb), m.n_beta)
    ia, ib = np.indices((len(sa), len(sb))).reshape(2, -1)
    return (m, np.asarray(sa, dtype=np.uint64)[ia], np.asarray(sb, dtype=np.uint64)[ib],
            block_solve_roots(m, n_roots, 2 * n_roots))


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


def third_vector_ground_state(seed=4):
    """Two uncoupled sectors over 600 indices: B holds the two lowest diagonal
    elements; A one at -0.9, coupled strongly to 149 elements above the 400
    lowest. Over those 400 (the start block) A's state is the third
    eigenvector; in the whole space A's ground state lies 0.47 below B's."""
    rng = np.random.default_rng(seed)
    nb, na = 450, 150
    b = np.diag(np.concatenate([[-1.0, -0.98], np.linspace(-0.5, 3.0, nb - 2)]))
    b += 0.01 * rng.normal(size=(nb, nb))
    a = np.diag(np.concatenate([[-0.9], np.linspace(3.5, 5.0, na - 1)]))
    a[0, 1:] = a[1:, 0] = 0.15
    H = np.zeros((nb + na, nb + na))
    H[:nb, :nb] = 0.5 * (b + b.T)
    H[nb:, nb:] = a
    perm = rng.permutation(nb + na)
    return H[np.ix_(perm, perm)]


def hidden_root_solve(solver, system, n_states, capfd):
    """(energies, converged, the lowest n_states roots) of one solve."""
    p = fe.DavidsonParams()
    p.n_states = n_states
    p.verbose = 0
    if solver == "dense":
        H = third_vector_ground_state()
        exact = np.linalg.eigvalsh(H)[:n_states]
        guesses = np.zeros((0, len(H)))
        if system == "block rows":  # the block's three lowest vectors, given
            low = np.argsort(np.diag(H))[:400]
            guesses = np.zeros((3, len(H)))
            guesses[:, low] = np.linalg.eigh(H[np.ix_(low, low)])[1][:, :3].T
        p.residual_tol = 1e-9
        r = fe.davidson_solve_dense(H, np.diag(H).copy(), p, guesses)
        return r.eigenvalues, r.converged, exact
    m, alpha, beta, exact = full_space(system)
    if solver == "matfree":
        r = fe.davidson_solve_matfree(alpha, beta, m.h1, m.eri, m.n_orb, p)
        return r.eigenvalues, r.converged, exact[:n_states]
    c = fe.ExpansionConfig()  # one sparse solve of the whole space, started from the block
    c.verbose = 0
    c.evaluate_only = c.use_sparse_update = c.no_warm_start = True
    r = fe.run_expansion(alpha, beta, np.full(len(alpha), len(alpha) ** -0.5), m.h1, m.eri,
                         m.n_orb, c)
    return [r.energy_var], "did not converge" not in capfd.readouterr().err, exact[:1]


HIDDEN_ROOTS = [  # (solver, space or start, n_states): the ground state lies in a spare start vector
    ("matfree", "c2_fc_sto3g_140", 1),
    ("matfree", "c2_fc_sto3g_140", 2),
    pytest.param("matfree", "c2_sto3g_140", 1, marks=slow),
    pytest.param("matfree", "c2_sto3g_140", 2, marks=slow),
    ("dense", "none", 1),
    ("dense", "none", 2),
    ("dense", "block rows", 1),
    ("sparse", "c2_fc_sto3g_140", 1),
    pytest.param("sparse", "c2_sto3g_140", 1, marks=slow),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("solver,system,n_states", HIDDEN_ROOTS)
def test_a_spare_start_vector_that_holds_the_ground_state_is_refined(solver, system, n_states,
                                                                    threads, capfd):
    with engine_threads(threads):
        energies, converged, exact = hidden_root_solve(solver, system, n_states, capfd)
    assert converged
    assert np.allclose(energies, exact, atol=1e-6, rtol=0)


@functools.lru_cache(maxsize=None)
def untouched_lowest_block(seed=5, nb=500, na=100):
    """(H, which indices lie in A, eigenvalues of H) of two uncoupled blocks: B
    holds the 500 lowest diagonal elements (weakly coupled, so the start block
    lies in B), A the lowest root, 0.72 below B's lowest, with diagonal
    elements from 2.5 up and every pair coupled."""
    rng = np.random.default_rng(seed)
    b = np.diag(np.linspace(0.0, 2.0, nb)) + 0.01 * rng.normal(size=(nb, nb))
    H = np.zeros((nb + na, nb + na))
    H[:nb, :nb] = 0.5 * (b + b.T)
    H[nb:, nb:] = np.diag(np.linspace(2.5, 4.0, na)) - 0.04
    perm = rng.permutation(nb + na)
    H = H[np.ix_(perm, perm)]
    return H, perm >= nb, np.linalg.eigvalsh(H)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("n_states", [1, 2, 3])
def test_a_root_in_a_block_the_start_does_not_touch_is_found(n_states, threads):
    H, in_a, exact = untouched_lowest_block()
    assert np.all(~in_a[np.argsort(np.diag(H))[:400]])  # the start block lies in B
    p = fe.DavidsonParams()
    p.n_states = n_states
    p.verbose = 0
    p.residual_tol = 1e-9
    with engine_threads(threads):
        r = fe.davidson_solve_dense(H, np.diag(H).copy(), p)
    assert r.converged
    assert np.allclose(r.eigenvalues, exact[:n_states], atol=1e-8, rtol=0)
    assert np.linalg.norm(np.asarray(r.eigenvectors)[0][in_a]) > 1 - 1e-6


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("n_states", [1, 2, 3])
def test_a_lower_triplet_of_another_symmetry_is_returned(n_states, threads):
    """Stretched N2: the second root is a triplet of another symmetry than the
    ground state, 8.85 mEh below a quintet that the start block leads to."""
    m, alpha, beta, exact = full_space("n2_220_sto3g", 4)
    p = fe.DavidsonParams()
    p.n_states = n_states
    p.verbose = 0
    with engine_threads(threads):
        r = fe.davidson_solve_matfree(alpha, beta, m.h1, m.eri, m.n_orb, p)
    assert r.converged
    assert np.allclose(r.eigenvalues, exact[:n_states], atol=1e-6, rtol=0)
    s2 = [vc.evaluate_S2(alpha, beta, np.asarray(c)) for c in r.eigenvectors]
    assert s2 == pytest.approx([0.0, 2.0, 6.0][:n_states], abs=1e-3)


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
