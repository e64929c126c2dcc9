"""The davidson_utils submodule: registration, worked examples, bad input."""
import numpy as np
import pytest

import velnor_core as vc
from velnor_core import davidson_utils as du

I32, I64, U64, F64 = np.int32, np.int64, np.uint64, np.float64


def test_submodule_is_importable_by_its_dotted_name():
    import importlib
    import sys

    assert sys.modules["velnor_core.davidson_utils"] is vc.davidson_utils
    assert importlib.import_module("velnor_core.davidson_utils") is du
    assert du.__doc__ == "C++ accelerated helpers for GPU Davidson solver"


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
BAD_INPUT = [
    # (call, exception, message fragment)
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
