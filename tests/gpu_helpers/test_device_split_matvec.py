"""End to end: a Python driver of an outside Davidson solver groups a full
space, builds the adjacency and the mini-task manifest, splits the tasks over
two emulated devices (per-device adjacency rows, compact gather/scatter
indices) and evaluates each task's items with the group-channel products of
fast_expansion; the sum must equal H·v of the dense matrix made with
compute_H_ij."""
import itertools

import numpy as np
import pytest

import velnor_core as vc
from velnor_core import davidson_utils as du
from molecules import molecule

U64 = np.uint64


def strings(n_orb, n_el):
    return [sum(1 << p for p in occ) for occ in itertools.combinations(range(n_orb), n_el)]


def dense_hamiltonian(alpha, beta, mol):
    h1, eri = mol.h1.tolist(), mol.eri.tolist()
    dets = [vc.Determinant(int(a), int(b)) for a, b in zip(alpha, beta)]
    n = len(dets)
    h = np.zeros((n, n))
    for i in range(n):
        for j in range(i, n):
            moved = bin(int(alpha[i]) ^ int(alpha[j])).count("1") + \
                bin(int(beta[i]) ^ int(beta[j])).count("1")
            if moved <= 4:
                h[i, j] = h[j, i] = vc.compute_H_ij(dets[i], dets[j], h1, eri)
    return h


def channel_functions(mol):
    """The group-channel products of fast_expansion on (group, rows, vector)."""
    fe = vc.fast_expansion
    args = (mol.h1, mol.eri, mol.n_orb)
    return {
        1: lambda g, rows, v: fe.matvec_same_alpha_group(g["key"], g["partner_keys"], v, *args)[rows],
        3: lambda g, rows, v: fe.matvec_same_beta_group(g["key"], g["partner_keys"], v, *args)[rows],
        2: lambda g, p, rows, v: fe.matvec_mixed_pair(g["key"], g["partner_keys"], p["key"],
                                                      p["partner_keys"], v, *args)[rows],
    }


@pytest.mark.parametrize("mini_task_cost", [4, 100000])
def test_two_device_split_reproduces_h_times_v(mini_task_cost):
    mol = molecule("lih_sto3g")
    rng = np.random.default_rng(7)
    pairs = list(itertools.product(strings(mol.n_orb, mol.n_alpha), strings(mol.n_orb, mol.n_beta)))
    rng.shuffle(pairs)
    alpha = np.array([a for a, _ in pairs], U64)
    beta = np.array([b for _, b in pairs], U64)
    h = dense_hamiltonian(alpha, beta, mol)
    v = rng.normal(size=len(pairs))
    channel = channel_functions(mol)

    ga = du.groupby_argsort(alpha, beta, False)
    gb = du.groupby_argsort(beta, alpha, False)
    groups = {1: ga["groups"], 3: gb["groups"]}
    sizes = {c: np.array([g["global_indices"].size for g in groups[c]], np.int64) for c in (1, 3)}
    offsets = {c: np.r_[0, np.cumsum(sizes[c])[:-1]].astype(np.int64) for c in (1, 3)}
    full = {c: np.concatenate([g["global_indices"] for g in groups[c]]) for c in (1, 3)}
    adj_offsets, adj_list = du.build_adjacency(np.array([g["key"] for g in groups[1]], U64),
                                               mol.n_orb, False)
    manifest = du.build_mini_task_manifest(sizes[1], sizes[3], adj_offsets, adj_list,
                                           mini_task_cost, False)
    n_alpha = ga["n_groups"]

    sigma = np.diag(h) * v
    for device in (0, 1):
        owned = {c: np.arange(device, len(groups[c]), 2, dtype=np.int64) for c in (1, 3)}
        csr_offsets, csr_list, nnz = du.build_gpu_adj_csr(
            n_alpha, owned[1], np.diff(adj_offsets), adj_offsets[:-1], adj_list)
        assert nnz == sum(adj_offsets[g + 1] - adj_offsets[g] for g in owned[1])
        # groups whose entries the device holds: its own and, for alpha, their neighbours
        held = {1: np.unique(np.r_[owned[1], csr_list]).astype(np.int64), 3: owned[3]}
        local, gather, v_dev, sigma_dev = {}, {}, {}, {}
        for c in (1, 3):
            gather[c] = du.build_v_compact_indices(offsets[c], held[c], sizes[c], use_int32=True)
            v_dev[c] = v[full[c]][gather[c]]
            sigma_dev[c] = np.zeros_like(v_dev[c])
            starts = np.r_[0, np.cumsum(sizes[c][held[c]])[:-1]]
            local[c] = {int(g): slice(s, s + sizes[c][g]) for g, s in zip(held[c], starts)}
        for task in manifest["mini_tasks"]:
            for ch, gid, adj, rs, re in zip(*(task[k] for k in ("ch", "gid", "adj", "rs", "re"))):
                c = 3 if ch == 3 else 1
                if gid % 2 != device:
                    continue
                rows = slice(int(rs), int(re))
                out = sigma_dev[c][local[c][int(gid)]][rows]  # a view into the device vector
                if ch == 2:
                    assert adj in csr_list[csr_offsets[gid]:csr_offsets[gid + 1]]
                    out += channel[2](groups[1][gid], groups[1][adj], rows,
                                      v_dev[1][local[1][int(adj)]])
                else:
                    out += channel[ch](groups[c][gid], rows, v_dev[c][local[c][int(gid)]])
        for c in (1, 3):  # scatter back through the same indices
            part = np.zeros(v.size)
            np.add.at(part, gather[c], sigma_dev[c])
            sigma[full[c]] += part
    np.testing.assert_allclose(sigma, h @ v, rtol=0, atol=1e-11)
