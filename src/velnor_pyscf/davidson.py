"""A Davidson loop over a product given in Python, for operators the engine's
solver cannot apply by itself (PySCF's spin penalty of fix_spin_ adds its term
in contract_2e)."""
import numpy as np


def davidson(product, diagonal, starts, nroots, tol, max_cycle, max_space):
    """(converged per root, eigenvalues, eigenvectors as rows) of the nroots
    lowest eigenpairs of the symmetric operator `product` (one vector in, one
    out), from the rows of `starts`. A root has converged when its residual
    norm is below sqrt(tol) and its Ritz value changed by less than tol in the
    last iteration (or the residual norm is below tol); corrections are
    divided by diagonal - theta (at least 1e-8 in magnitude)."""
    basis = _orthonormal(np.asarray(starts, dtype=np.float64), np.zeros((0, diagonal.size)))
    images = np.array([product(v) for v in basis])
    theta_prev = np.full(nroots, np.inf)
    converged = np.zeros(nroots, dtype=bool)
    max_space = max(max_space, 2 * nroots + 2)
    for _ in range(max(1, max_cycle)):
        small = basis @ images.T
        w, u = np.linalg.eigh(0.5 * (small + small.T))
        k = min(nroots, len(w))
        theta, x, hx = w[:k], u[:, :k].T @ basis, u[:, :k].T @ images
        residual = hx - theta[:, None] * x
        rnorm = np.linalg.norm(residual, axis=1)
        # A basis that spans the space leaves residuals of rounding size.
        converged = (rnorm < np.sqrt(tol)) & ((np.abs(theta - theta_prev[:k]) < tol) |
                                              (rnorm < tol))
        theta_prev = theta
        if k == nroots and converged.all():
            break
        corrections = []
        for r, t in zip(residual[~converged], theta[~converged]):
            d = diagonal - t
            d[np.abs(d) < 1e-8] = 1e-8
            corrections.append(r / d)
        if len(basis) + len(corrections) > max_space:
            basis, images = x, hx
        new = _orthonormal(np.array(corrections), basis)
        if len(new) == 0:
            break
        basis = np.vstack([basis, new])
        images = np.vstack([images, [product(v) for v in new]])
    return converged, theta, x


def _orthonormal(vectors, basis, threshold=1e-8):
    """Rows of `vectors` orthonormalised against `basis` and each other; rows
    that keep less than threshold of their norm are dropped."""
    kept = []
    for v in vectors:
        norm0 = np.linalg.norm(v)
        if norm0 == 0:
            continue
        v = v / norm0
        for _ in range(2):
            if len(basis):
                v = v - basis.T @ (basis @ v)
            for q in kept:
                v = v - q * (q @ v)
        norm = np.linalg.norm(v)
        if norm > threshold:
            kept.append(v / norm)
    return np.array(kept).reshape(len(kept), vectors.shape[1])
