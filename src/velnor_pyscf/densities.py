"""The engine's reduced density matrices of a vector over a determinant list, in
PySCF's layouts.

The engine's k-body block [c1..ck, a1..ak] is <c1+ .. ck+ ak .. a1>, alpha
positions first; PySCF's [c1, a1, c2, a2, ..] is the same element with each
creator beside its annihilator. Its 1-body [p, q] is <q+ p>."""
import itertools

import numpy as np

import velnor_core as vc


def _pyscf_block(block, order, norb):
    axes = [k // 2 + (order if k % 2 else 0) for k in range(2 * order)]
    return np.asarray(block).reshape((norb,) * (2 * order)).transpose(axes)


def _pyscf_blocks(blocks, order, norb):
    return tuple(_pyscf_block(b, order, norb) for b in blocks)


def spin_summed(blocks, order):
    """Sum over spins of PySCF-layout blocks given by their number of beta
    pairs (0 .. order, the beta pairs last): each block is placed at every
    choice of beta pairs. Moving a pair (creator with its annihilator) past
    another changes no sign."""
    total = 0.0
    for n_beta, block in enumerate(blocks):
        for betas in itertools.combinations(range(order), n_beta):
            alphas = [i for i in range(order) if i not in betas]
            source = {pos: m for m, pos in enumerate(alphas + list(betas))}
            axes = [2 * source[k // 2] + k % 2 for k in range(2 * order)]
            total = total + block.transpose(axes)
    return total


def _vector(c):
    return np.ascontiguousarray(np.ravel(c), dtype=np.float64)


def rdm1s(space, c):
    a, b = vc.compute_1rdm_spin_resolved(space.dets, _vector(c), space.norb)
    n = space.norb
    return np.reshape(a, (n, n)).T, np.reshape(b, (n, n)).T


def rdm2s(space, c):
    return _pyscf_blocks(vc.compute_2rdm_spin_resolved(space.dets, _vector(c), space.norb), 2,
                         space.norb)


def rdm12s(space, c):
    """(rdm1s, rdm2s), the 1-body blocks traced out of the 2-body ones where
    the electron counts allow (sum_r dm2ab[p,q,r,r] = n_beta dm1a[q,p],
    sum_p dm2ab[p,p,r,s] = n_alpha dm1b[s,r], sum_r dm2aa[p,q,r,r] =
    (n_alpha - 1) dm1a[q,p]), which spares a pass over the expansion."""
    dm2 = rdm2s(space, c)
    aa, ab, bb = dm2
    na, nb = space.n_alpha, space.n_beta
    dm1a = (np.einsum("pqrr->qp", ab) / nb if nb else
            np.einsum("pqrr->qp", aa) / (na - 1) if na > 1 else None)
    dm1b = (np.einsum("pprs->sr", ab) / na if na else
            np.einsum("pqrr->qp", bb) / (nb - 1) if nb > 1 else None)
    if dm1a is None or dm1b is None:
        return rdm1s(space, c), dm2
    return (dm1a, dm1b), dm2


def rdm3s(space, c):
    return _pyscf_blocks(vc.compute_3rdm_spin_resolved(space.dets, _vector(c), space.norb), 3,
                         space.norb)


def rdm4s(space, c):
    return _pyscf_blocks(vc.compute_4rdm_spin_resolved(space.dets, _vector(c), space.norb), 4,
                         space.norb)


def trans_rdm1s(space, bra, ket):
    """PySCF's [p, q] = <bra| q+ p |ket> per spin."""
    a, b = vc.compute_transition_1rdm_spin_resolved(space.dets, _vector(bra), space.dets,
                                                    _vector(ket), space.norb)
    n = space.norb
    return np.reshape(a, (n, n)).T, np.reshape(b, (n, n)).T


def trans_rdm2s(space, bra, ket):
    """(aa, ab, ba, bb) of <bra| p+ r+ s q |ket>; ba has beta on p and q."""
    aa, ab, bb = _pyscf_blocks(
        vc.compute_transition_2rdm_spin_resolved(space.dets, _vector(bra), space.dets,
                                                 _vector(ket), space.norb), 2, space.norb)
    return aa, ab, ab.transpose(2, 3, 0, 1), bb
