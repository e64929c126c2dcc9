"""The davidson_utils submodule: registration, worked examples, agreement with
brute force, bad input."""
import inspect
import re

import numpy as np
import pytest

import velnor_core as vc
from velnor_core import davidson_utils as du
from interpreter_lock import ran_during_call

I32, I64, U64, F64, F32 = np.int32, np.int64, np.uint64, np.float64, np.float32

FUNCTIONS = [  # registration order, parameters, docstring
    ("groupby_argsort", "keys, partner_keys, verbose=True",
     "Group determinants by key with argsort (C++ accelerated)."),
    ("build_adjacency", "alpha_strings, n_orb, verbose=True",
     "Build adjacency CSR from alpha bitstrings (C++ accelerated)."),
    ("build_v_compact_indices", "original_offsets, group_ids, sizes, use_int32=False",
     "Build compact index array for v gather/scatter (C++ accelerated)."),
    ("build_gpu_adj_csr",
     "n_alpha_groups, assigned_gids, adj_sizes, full_adj_offsets, full_adj_list",
     "Build per-GPU adjacency CSR (C++ accelerated)."),
    ("tailfloat_compress", "v, tau=0.001, norm_budget=0.01",
     "TailFloat compress: single-pass float64->float32+corrections (C++ accelerated)."),
    ("tailfloat_decompress", "v32, head_idx, head_corr",
     "TailFloat decompress: float32+corrections->float64 (C++ accelerated)."),
    ("build_mini_task_manifest",
     "alpha_sizes, beta_sizes, adj_offsets, adj_list, mini_task_cost=100000, verbose=True",
     "Build mini-task manifest with cost-balanced packing (C++ accelerated)."),
    ("sorted_merge_match",
     "ws_alpha, ws_beta, ws_coeffs, main_alpha, main_beta, verbose=True, presorted_main=False",
     "Warmstart merge-match: argsort + two-pointer merge (C++ accelerated).\n"
     "When presorted_main=True, main arrays are already sorted by (alpha, beta)."),
]


def test_submodule_is_importable_by_its_dotted_name():
    import importlib
    import sys

    assert sys.modules["velnor_core.davidson_utils"] is vc.davidson_utils
    assert importlib.import_module("velnor_core.davidson_utils") is du
    assert du.__doc__ == "C++ accelerated helpers for GPU Davidson solver"


def parameters(signature):
    """'name=default' texts of a pybind11 signature line, type annotations dropped."""
    inner = signature[signature.index("(") + 1:signature.rindex(")")]
    pieces, depth, start = [], 0, 0
    for i, ch in enumerate(inner + ","):
        depth += ch == "["
        depth -= ch == "]"
        if ch == "," and depth == 0:
            pieces.append(inner[start:i].strip())
            start = i + 1
    out = []
    for piece in pieces:
        name = piece.split(":", 1)[0]
        out.append(name + ("=" + piece.rsplit(" = ", 1)[1] if " = " in piece else ""))
    return ", ".join(out)


def test_functions_parameters_and_docstrings():
    names = [n for n, f in vars(du).items() if callable(f) and not n.startswith("_")]
    assert names == [f[0] for f in FUNCTIONS]
    for name, params, doc in FUNCTIONS:
        signature, body = getattr(du, name).__doc__.split("\n\n", 1)
        assert parameters(signature.split(" -> ")[0]) == params, name
        assert body.strip() == doc, name


def test_releases_the_interpreter_lock():
    keys = np.random.default_rng(1).integers(0, 2**40, 10**6).astype(U64)
    assert ran_during_call(du.groupby_argsort, keys, keys, False)
    assert ran_during_call(du.sorted_merge_match, keys, keys, np.ones(keys.size), keys, keys, False)
    assert ran_during_call(du.tailfloat_compress, np.ones(2 * 10**6))
    assert ran_during_call(du.build_adjacency, keys[:20000] & np.uint64(2**20 - 1), 20, False)


# ---- worked examples ---------------------------------------------------------

def test_worked_examples():
    g = du.groupby_argsort(np.array([5, 3, 5, 3], U64), np.array([10, 20, 7, 7], U64), False)
    assert list(g) == ["groups", "key_to_gid", "n_groups"] and g["n_groups"] == 2
    assert [list(x) for x in g["groups"]] == [["key", "partner_keys", "global_indices"]] * 2
    assert [(x["key"], x["partner_keys"].tolist(), x["global_indices"].tolist())
            for x in g["groups"]] == [(3, [7, 20], [3, 1]), (5, [7, 10], [2, 0])]
    assert g["groups"][0]["partner_keys"].dtype == U64
    assert g["groups"][0]["global_indices"].dtype == I64
    assert g["key_to_gid"] == {3: 0, 5: 1}

    ws = (np.array([1, 2], U64), np.array([1, 3], U64), np.array([0.5, -0.25]))
    for main_a, main_b, presorted, want in [
            ([2, 1, 1], [3, 2, 1], False, [-0.25, 0.0, 0.5]),
            ([1, 1, 2], [1, 2, 3], False, [0.5, 0.0, -0.25]),
            ([1, 1, 2], [1, 2, 3], True, [0.5, 0.0, -0.25])]:
        coeffs, matched = du.sorted_merge_match(*ws, np.array(main_a, U64), np.array(main_b, U64),
                                                False, presorted)
        assert coeffs.dtype == F64 and coeffs.tolist() == want and matched == 2

    for strings, n_orb, want_offsets, want_neighbours in [
            ([3, 5, 6], 3, [0, 2, 4, 6], [1, 2, 0, 2, 0, 1]),
            ([3, 5], 4, [0, 1, 2], [1, 0])]:
        offsets, neighbours = du.build_adjacency(np.array(strings, U64), n_orb, False)
        assert offsets.dtype == I64 and neighbours.dtype == I32
        assert offsets.tolist() == want_offsets and neighbours.tolist() == want_neighbours

    m = du.build_mini_task_manifest(np.array([60, 100, 250, 0, 30], I64), np.array([], I64),
                                    np.zeros(6, I64), np.array([], I32), 100, False)
    assert list(m) == ["mini_tasks", "n_mini_tasks", "n_mt_ch1", "n_mt_ch3", "n_mt_ch2",
                       "total_cost", "n_atoms_ch2"]
    assert [t["cost"] for t in m["mini_tasks"]] == [60, 100, 100, 100, 80]
    assert [(m[k]) for k in list(m)[1:]] == [5, 5, 0, 0, 440, 0]
    last = m["mini_tasks"][-1]
    assert list(last) == ["ch", "gid", "adj", "rs", "re", "cost"]
    assert [last[k].dtype for k in ("ch", "gid", "adj", "rs", "re")] == [np.uint8, I32, I32, I64, I64]
    assert [last[k].tolist() for k in ("ch", "gid", "adj", "rs", "re")] == \
        [[1, 1], [2, 4], [-1, -1], [200, 0], [250, 30]]

    v = np.array([0.5, 1e-4, -0.002])
    c = du.tailfloat_compress(v)
    assert list(c) == ["v32", "head_idx", "head_corr", "N", "K"]
    assert c["v32"].dtype == F32 and c["head_idx"].dtype == I32 and c["head_corr"].dtype == F64
    assert c["head_idx"].tolist() == [0, 2] and c["N"] == 3 and c["K"] == 2
    assert c["head_corr"].tolist() == [0.0, -0.002 - float(np.float32(-0.002))]
    back = du.tailfloat_decompress(c["v32"], c["head_idx"], c["head_corr"])
    assert back.tolist() == [0.5, float(np.float32(1e-4)), -0.002]

    # the tail holds most of the norm: the search lowers the threshold below 0.0005
    c = du.tailfloat_compress(np.r_[np.full(1000, 0.0005), 0.01])
    assert c["K"] == 1001 and c["head_idx"].tolist() == list(range(1001))


# ---- edge cases --------------------------------------------------------------

def test_grouping_edge_cases():
    top = 2**63
    cases = [  # (keys, partner keys, expected (key, partners, indices) per group)
        ([], [], []),
        ([9], [4, 99], [(9, [4], [0])]),                    # longer partner array accepted
        ([7, 7, 7], [3, 1, 2], [(7, [1, 2, 3], [1, 2, 0])]),
        ([top, top - 1], [0, 0], [(top - 1, [0], [1]), (top, [0], [0])]),
    ]
    for keys, partners, want in cases:
        g = du.groupby_argsort(np.array(keys, U64), np.array(partners, U64), False)
        assert [(x["key"], x["partner_keys"].tolist(), x["global_indices"].tolist())
                for x in g["groups"]] == want
        assert g["key_to_gid"] == {w[0]: i for i, w in enumerate(want)}
        assert g["n_groups"] == len(want)
    # equal key and partner: both members, in some order
    g = du.groupby_argsort(np.array([1, 1], U64), np.array([5, 5], U64), False)
    assert sorted(g["groups"][0]["global_indices"].tolist()) == [0, 1]


def test_merge_match_against_a_dict_with_duplicates():
    rng = np.random.default_rng(3)
    top = np.uint64(2**63)
    pool_a = np.array([1, 2, 3, 2**63 + 5], U64)
    ws_a, ws_b = rng.choice(pool_a, 400), rng.integers(0, 6, 400).astype(U64) | top
    ws_c = rng.normal(size=400)
    main_a, main_b = rng.choice(pool_a, 300), rng.integers(0, 7, 300).astype(U64) | top
    for presorted in (False, True):
        if presorted:
            order = np.lexsort((main_b, main_a))
            main_a, main_b = main_a[order], main_b[order]
        coeffs, matched = du.sorted_merge_match(ws_a, ws_b, ws_c, main_a, main_b, False, presorted)
        # copies pair off: min(main copies, warm-start copies) entries of each
        # determinant get distinct warm-start coefficients, the others 0.0
        copies, got = {}, {}
        for a, b, c in zip(ws_a.tolist(), ws_b.tolist(), ws_c.tolist()):
            copies.setdefault((a, b), []).append(c)
        seen = {}
        for j, (a, b) in enumerate(zip(main_a.tolist(), main_b.tolist())):
            seen[(a, b)] = seen.get((a, b), 0) + 1
            if coeffs[j] != 0.0:
                got.setdefault((a, b), []).append(coeffs[j])
        for d, n in seen.items():
            values = got.get(d, [])
            assert len(values) == min(n, len(copies.get(d, [])))
            assert all(values.count(x) <= copies[d].count(x) for x in values)
        if presorted:  # with presorted_main the copies pair off in array order
            for j in range(1, main_a.size):
                if (main_a[j], main_b[j]) == (main_a[j - 1], main_b[j - 1]) and coeffs[j] != 0:
                    assert coeffs[j - 1] != 0
        want = sum(min(n, len(copies.get(d, []))) for d, n in seen.items())
        assert matched == want and matched > 0
    # an empty side and determinants that differ only in beta
    assert du.sorted_merge_match([], [], [], [1, 1], [1, 2], False)[0].tolist() == [0.0, 0.0]
    got = du.sorted_merge_match([1], [1], [2.0], [], [], False)
    assert got[0].dtype == F64 and got[0].size == 0 and got[1] == 0
    assert du.sorted_merge_match([1], [1], [2.0], [1], [2], False)[1] == 0


def test_adjacency_edge_cases():
    cases = [  # (strings, n_orb, expected offsets, expected neighbours)
        ([], 4, [0], []),
        ([3], 4, [0, 0], []),
        ([3, 15], 4, [0, 0, 0], []),                          # two electrons moved
        ([1 << 62, 1 << 63], 64, [0, 1, 2], [1, 0]),
        ([3, 5, 3], 4, [0, 1, 2, 3], [1, 2, 1]),               # a copy is found under its last index
    ]
    for strings, n_orb, want_offsets, want_neighbours in cases:
        offsets, neighbours = du.build_adjacency(np.array(strings, U64), n_orb, False)
        assert offsets.tolist() == want_offsets and neighbours.tolist() == want_neighbours


def test_manifest_edge_cases():
    empty = du.build_mini_task_manifest([], [], [0], np.array([], I32), 10, False)
    assert empty["mini_tasks"] == [] and [empty[k] for k in list(empty)[1:]] == [0] * 6
    # channel 2: a group of size 25 with two neighbours and T = 10 gives 3 items each;
    # a group of size 0 reads no neighbour (its range may even be out of order)
    m = du.build_mini_task_manifest(np.array([25, 0, 10], I64), np.array([10, 5], I64),
                                    np.array([0, 2, 1, 2], I64), np.array([1, 2], I32), 10, False)
    ch2 = [t for t in m["mini_tasks"] if t["ch"][0] == 2]
    items = [(int(g), int(a), int(r0), int(r1)) for t in ch2
             for g, a, r0, r1 in zip(t["gid"], t["adj"], t["rs"], t["re"])]
    assert items == [(0, 1, 0, 10), (0, 1, 10, 20), (0, 1, 20, 25), (0, 2, 0, 10),
                     (0, 2, 10, 20), (0, 2, 20, 25), (2, 2, 0, 10)]
    assert m["n_atoms_ch2"] == 7 and m["total_cost"] == 25 + 10 + 10 + 5 + 50 + 10
    # size exactly T joins an open task only when it fits under the cap
    for sizes, costs in [([5, 10], [15]), ([6, 10], [6, 10]), ([10, 10], [10, 10])]:
        m = du.build_mini_task_manifest(np.array(sizes, I64), [], np.zeros(3, I64),
                                        np.array([], I32), 10, False)
        assert [t["cost"] for t in m["mini_tasks"]] == costs
    # huge sizes and T: costs saturate instead of wrapping
    big = 2**62
    m = du.build_mini_task_manifest([big, big], [big], [0, 0, 0], np.array([], I32), big, False)
    assert m["total_cost"] == 2**63 - 1 and [t["cost"] for t in m["mini_tasks"]] == [big] * 3


def test_tailfloat_edge_cases():
    cases = [  # (v, tau, norm_budget, head)
        ([0.0, 0.0], 0.001, 0.01, []),
        ([0.001, -0.001, 0.5], 0.001, 0.01, [2]),             # |x| == tau is tail
        ([1e-4] * 3 + [1.0], 0.001, 2.0, [3]),                  # no search with budget >= 1
        ([1e-4, -2.0, 0.0], -1.0, 0.01, [0, 1, 2]),             # tau < 0: every entry
        ([np.nan, 1e-4, 2.0], 0.001, 0.01, [2]),                # NaN stays in the tail
        ([np.inf, 1e-4], 0.001, 0.01, [0]),
    ]
    for v, tau, budget, head in cases:
        v = np.array(v)
        c = du.tailfloat_compress(v, tau, budget)
        assert c["head_idx"].tolist() == head and c["K"] == len(head) and c["N"] == v.size
        back = du.tailfloat_decompress(c["v32"], c["head_idx"], c["head_corr"])
        for i, x in enumerate(v):
            want = x if i in head else float(np.float32(x))
            assert (np.isnan(back[i]) and np.isnan(want)) or back[i] == want
    v32 = np.array([1.5, 2.5], F32)
    assert du.tailfloat_decompress(v32, np.array([], I32), np.array([])).tolist() == [1.5, 2.5]
    # a repeated position gets both corrections; a longer head_corr is accepted
    assert du.tailfloat_decompress(v32, np.array([1, 1], I32), [0.25, 0.25, 9.0]).tolist() == [1.5, 3.0]
    with pytest.raises(OverflowError, match=r"v\[1\] = 1e\+39 is beyond the float32 range"):
        du.tailfloat_compress(np.array([1.0, 1e39]))


def test_verbose_lines(capfd):
    line = re.compile(r"^  \[(\w+)\] (.*) \(\d+\.\ds\)$")
    keys = np.array([5, 3, 5], U64)
    calls = [
        (lambda: du.groupby_argsort(keys, keys), "groupby_cpp",
         ["argsort start", "argsort done (3 dets)", "2 groups found", "done: 2 groups"]),
        (lambda: du.sorted_merge_match(keys, keys, [1.0, 2.0, 3.0], keys, keys), "merge_match_cpp",
         ["ws argsort done (3 dets)", "main argsort done (3 dets)", "merge done: 3/3 matched"]),
        (lambda: du.sorted_merge_match([], [], [], keys, keys, presorted_main=True), "merge_match_cpp",
         ["ws argsort done (0 dets)", "presorted_main: skipping main argsort",
          "merge done: 0/0 matched"]),
        (lambda: du.build_adjacency(np.array([3, 5, 6], U64), 3), "adjacency_cpp",
         ["hash map built", "6 candidates, 6 matches", "done: 6 total pairs"]),
        (lambda: du.build_mini_task_manifest([], [], [0], np.array([], I32)), "manifest_cpp",
         ["0 mini-tasks (ch1=0, ch3=0, ch2=0), 0 items"]),
    ]
    capfd.readouterr()
    for call, tag, messages in calls:
        call()
        out = capfd.readouterr().out.splitlines()
        assert [line.match(x).group(1) for x in out] == [tag] * len(messages)
        assert [line.match(x).group(2) for x in out] == messages
    for call, _, _ in calls[:1]:
        du.groupby_argsort(keys, keys, verbose=False)
        du.build_adjacency(keys, 3, False)
        du.build_mini_task_manifest([1], [1], [0, 0], np.array([], I32), 1, False)
        du.sorted_merge_match(keys, keys, [1.0, 2.0, 3.0], keys, keys, False)
    assert capfd.readouterr().out == ""


def test_argument_conversion():
    # safe casts and lists are accepted; non-contiguous views are copied
    strided = np.arange(10, dtype=U64)[::2]
    g = du.groupby_argsort(strided, [1, 2, 3, 4, 5], False)
    assert [x["key"] for x in g["groups"]] == [0, 2, 4, 6, 8]
    assert du.build_v_compact_indices(np.array([0, 4], I32), [1], [2, 2]).tolist() == [4, 5]
    assert du.tailfloat_compress(np.array([0.5], F32))["K"] == 1
    assert du.build_adjacency(np.array([3, 5], np.uint32), 4, False)[0].tolist() == [0, 1, 2]


# ---- per-device adjacency and compact indices -------------------------------

def test_gpu_adj_csr_keeps_assigned_rows_in_place():
    offsets = np.array([0, 2, 4, 6], I64)
    full = np.array([1, 2, 0, 2, 0, 1], I32)
    sizes = np.array([2, 2, 2], I64)
    cases = [  # (n, assigned, expected offsets, expected indices)
        (3, [2], [0, 0, 0, 2], [0, 1]),
        (3, [], [0, 0, 0, 0], []),
        (3, [0, 0, 7, -1], [0, 2, 2, 2], [1, 2]),  # repeat taken once, outsiders ignored
        (3, [1, 0], [0, 2, 4, 4], [1, 2, 0, 2]),
        (0, [0, 1], [0], []),
    ]
    for n, assigned, want_offsets, want_indices in cases:
        got_offsets, got_indices, nnz = du.build_gpu_adj_csr(
            n, np.array(assigned, I64), sizes, offsets, full)
        assert got_offsets.dtype == I64 and got_indices.dtype == I32
        assert got_offsets.tolist() == want_offsets
        assert got_indices.tolist() == want_indices
        assert nnz == want_offsets[-1]
    # an assigned row of size 0 is empty; only the first n offsets are read
    got = du.build_gpu_adj_csr(2, np.array([0, 1], I64), np.array([0, 1], I64),
                               np.array([0, 5], I64), np.array([9, 9, 9, 9, 9, 4], I32))
    assert got[0].tolist() == [0, 0, 1] and got[1].tolist() == [4]


def test_compact_indices_concatenate_group_ranges():
    offsets, sizes = np.array([0, 4, 9], I64), np.array([4, 5, 0], I64)
    cases = [  # (group ids, expected)
        ([2, 0], [0, 1, 2, 3]),
        ([1, 0, 1], [4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8]),
        ([], []),
    ]
    for gids, want in cases:
        for use_int32, dtype in ((False, I64), (True, I32)):
            got = du.build_v_compact_indices(offsets, np.array(gids, I64), sizes, use_int32)
            assert got.dtype == dtype and got.tolist() == want
    got = du.build_v_compact_indices([0, 4, 9], [2, 0], [4, 5, 2])
    assert got.tolist() == [9, 10, 0, 1, 2, 3]
    # gather and scatter with the indices restore the selected entries
    v = np.arange(11.0)
    idx = du.build_v_compact_indices([0, 4, 9], [2, 0], [4, 5, 2])
    w = np.zeros_like(v)
    w[idx] = v[idx]
    assert np.array_equal(w[[0, 1, 2, 3, 9, 10]], v[[0, 1, 2, 3, 9, 10]])


def test_compact_indices_int32_refuses_positions_beyond_int32():
    top = 2**31 - 1
    assert du.build_v_compact_indices([top], [0], [1], True).tolist() == [top]
    with pytest.raises(OverflowError, match="2147483648 does not fit int32"):
        du.build_v_compact_indices([top], [0], [2], True)
    with pytest.raises(OverflowError, match="does not fit int32"):
        du.build_v_compact_indices([-(2**31) - 1], [0], [1], True)
    assert du.build_v_compact_indices([top], [0], [2]).tolist() == [top, top + 1]


# ---- bad input over the submodule --------------------------------------------

a1 = np.array([0], I64)
u2, e32 = np.array([1, 2], U64), np.array([], I32)
RANK = "array has incorrect number of dimensions: "
BAD_INPUT = [
    # (call, exception, message fragment)
    (lambda: du.groupby_argsort(np.array([1, 2], I64), u2), TypeError, "incompatible"),
    (lambda: du.groupby_argsort(np.array([1.0]), u2), TypeError, "incompatible"),
    (lambda: du.groupby_argsort(None, u2), TypeError, "incompatible"),
    (lambda: du.groupby_argsort(u2.reshape(2, 1), u2), ValueError, RANK + "2; expected 1"),
    (lambda: du.groupby_argsort(np.uint64(3), u2), ValueError, RANK + "0; expected 1"),
    (lambda: du.groupby_argsort(u2, u2[:1]), ValueError, "partner_keys must hold at least"),
    (lambda: du.build_adjacency(u2, 65, False), ValueError, "n_orb must be at most 64"),
    (lambda: du.build_adjacency(u2, 4.0, False), TypeError, "incompatible"),
    (lambda: du.build_adjacency(np.array([[3]], U64), 4), ValueError, RANK + "2; expected 1"),
    (lambda: du.tailfloat_compress(np.zeros((1, 1))), ValueError, RANK + "2; expected 1"),
    (lambda: du.tailfloat_compress([1.0], np.nan), ValueError, "tau must be a number"),
    (lambda: du.tailfloat_compress([1.0], 0.1, np.nan), ValueError, "norm_budget must be"),
    (lambda: du.tailfloat_compress(np.array([1j])), TypeError, "incompatible"),
    (lambda: du.tailfloat_decompress(np.zeros(2), e32, []), TypeError, "incompatible"),
    (lambda: du.tailfloat_decompress(np.zeros(2, F32), np.array([0], I64), [0.0]), TypeError,
     "incompatible"),
    (lambda: du.tailfloat_decompress(np.zeros(2, F32), np.array([2], I32), [0.0]), ValueError,
     "head_idx[0] = 2 is outside 0..1"),
    (lambda: du.tailfloat_decompress(np.zeros(2, F32), np.array([-1], I32), [0.0]), ValueError,
     "head_idx[0] = -1 is outside"),
    (lambda: du.tailfloat_decompress(np.zeros(2, F32), np.array([0, 1], I32), [0.0]), ValueError,
     "head_corr must hold at least"),
    (lambda: du.tailfloat_decompress(np.zeros((2, 1), F32), e32, []), ValueError, RANK + "2"),
    (lambda: du.build_mini_task_manifest([1], [], [0, 0], e32, 0), ValueError,
     "mini_task_cost must be positive"),
    (lambda: du.build_mini_task_manifest([1], [], [0, 0], e32, -5), ValueError,
     "mini_task_cost must be positive"),
    (lambda: du.build_mini_task_manifest([-1], [], [0, 0], e32, 1), ValueError, "alpha_sizes[0] = -1"),
    (lambda: du.build_mini_task_manifest([], [2, -3], [0], e32, 1), ValueError, "beta_sizes[1] = -3"),
    (lambda: du.build_mini_task_manifest([1, 1], [], [0, 0], e32, 1), ValueError,
     "adj_offsets must hold len(alpha_sizes) + 1 = 3"),
    (lambda: du.build_mini_task_manifest([1], [], [0, 2], np.array([1], I32), 1), ValueError,
     "outside adj_list"),
    (lambda: du.build_mini_task_manifest([1], [], [-1, 0], np.array([1], I32), 1), ValueError,
     "outside adj_list"),
    (lambda: du.build_mini_task_manifest([1], [], [0, 0], a1, 1), TypeError, "incompatible"),
    (lambda: du.build_mini_task_manifest([1], [], [0, 0], e32, 1.5), TypeError, "incompatible"),
    (lambda: du.sorted_merge_match(u2, u2[:1], [1.0, 2.0], u2, u2), ValueError,
     "ws_beta must hold at least"),
    (lambda: du.sorted_merge_match(u2, u2, [1.0], u2, u2), ValueError, "ws_coeffs must hold at least"),
    (lambda: du.sorted_merge_match(u2, u2, [1.0, 2.0], u2, u2[:1]), ValueError,
     "main_beta must hold at least"),
    (lambda: du.sorted_merge_match(u2, u2, [1.0, 2.0], np.array([1, 2], I64), u2), TypeError,
     "incompatible"),
    (lambda: du.sorted_merge_match(u2, u2, np.ones((2, 1)), u2, u2), ValueError, RANK + "2"),
    (lambda: du.build_v_compact_indices(np.zeros((2, 1), I64), a1, a1), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    (lambda: du.build_v_compact_indices(a1, np.int64(0), a1), ValueError,
     "array has incorrect number of dimensions: 0; expected 1"),
    (lambda: du.build_v_compact_indices(np.array([0.0]), a1, a1), TypeError, "incompatible"),
    (lambda: du.build_v_compact_indices(a1, [1], a1), ValueError, "group_ids[0] = 1 is outside"),
    (lambda: du.build_v_compact_indices([0, 1], [1], [1]), ValueError, "group_ids[0] = 1"),
    (lambda: du.build_v_compact_indices(a1, [0], [-1]), ValueError, "sizes[0] = -1"),
    (lambda: du.build_v_compact_indices([2**62], [0], [2**62 + 1]), OverflowError, "exceed int64"),
    (lambda: du.build_v_compact_indices([0], [0, 0], [2**62]), RuntimeError, "compact index"),
    (lambda: du.build_gpu_adj_csr(1.0, a1, a1, a1, np.array([0], I32)), TypeError, "incompatible"),
    (lambda: du.build_gpu_adj_csr(1, a1, a1, a1, a1), TypeError, "incompatible"),
    (lambda: du.build_gpu_adj_csr(-1, a1, a1, a1, np.array([0], I32)), ValueError,
     "n_alpha_groups must be at least 0"),
    (lambda: du.build_gpu_adj_csr(2, a1, a1, [0, 0], np.array([0], I32)), ValueError,
     "adj_sizes must hold n_alpha_groups = 2"),
    (lambda: du.build_gpu_adj_csr(2, a1, [0, 0], a1, np.array([0], I32)), ValueError,
     "full_adj_offsets must hold"),
    (lambda: du.build_gpu_adj_csr(1, a1, [-1], a1, np.array([0], I32)), ValueError,
     "adj_sizes[0] = -1"),
    (lambda: du.build_gpu_adj_csr(1, a1, [2], a1, np.array([0], I32)), ValueError,
     "outside full_adj_list"),
    (lambda: du.build_gpu_adj_csr(1, a1, [1], [-1], np.array([0], I32)), ValueError,
     "outside full_adj_list"),
]


@pytest.mark.parametrize("call, error, fragment", BAD_INPUT)
def test_bad_input_is_refused(call, error, fragment):
    with pytest.raises(error) as info:
        call()
    assert fragment in str(info.value)
