// Each entry takes its array views and checks its arguments with the
// interpreter lock held, runs its kernel with the lock released and builds
// its Python result once the lock is back.
#include "bindings/davidson_utils_bindings.hpp"

#include <cstdint>

#include "bindings/numpy_arguments.hpp"
#include "gpu_helpers/device_indices.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

using I32 = std::int32_t;
using I64 = std::int64_t;

template <class Index>
py::array compact_indices_array(const ArrayView<I64>& offsets, const ArrayView<I64>& gids,
                                const ArrayView<I64>& sizes, I64 length) {
    py::array_t<Index> out(static_cast<py::ssize_t>(length));
    Index* data = out.mutable_data();
    py::gil_scoped_release release;
    fill_compact_indices(offsets, gids, sizes, data);
    return out;
}

py::array v_compact_indices(const NumpyArray<I64>& original_offsets,
                            const NumpyArray<I64>& group_ids, const NumpyArray<I64>& sizes,
                            bool use_int32) {
    const auto offsets_v = array_view(original_offsets, 1, "original_offsets");
    const auto gids_v = array_view(group_ids, 1, "group_ids");
    const auto sizes_v = array_view(sizes, 1, "sizes");
    const I64 length = compact_indices_length(offsets_v, gids_v, sizes_v, use_int32);
    if (use_int32) return compact_indices_array<I32>(offsets_v, gids_v, sizes_v, length);
    return compact_indices_array<I64>(offsets_v, gids_v, sizes_v, length);
}

py::tuple gpu_adj_csr(I64 n_alpha_groups, const NumpyArray<I64>& assigned_gids,
                      const NumpyArray<I64>& adj_sizes, const NumpyArray<I64>& full_adj_offsets,
                      const NumpyArray<I32>& full_adj_list) {
    const auto assigned_v = array_view(assigned_gids, 1, "assigned_gids");
    const auto sizes_v = array_view(adj_sizes, 1, "adj_sizes");
    const auto offsets_v = array_view(full_adj_offsets, 1, "full_adj_offsets");
    const auto list_v = array_view(full_adj_list, 1, "full_adj_list");
    check_gpu_adj_csr_arguments(n_alpha_groups, assigned_v, sizes_v, offsets_v, list_v);
    GpuAdjCsr csr;
    {
        py::gil_scoped_release release;
        csr = build_gpu_adj_csr(n_alpha_groups, assigned_v, sizes_v, offsets_v, list_v);
    }
    const I64 nnz = csr.offsets.back();
    return py::make_tuple(new_array(csr.offsets), new_array(csr.indices), nnz);
}

}  // namespace

void bind_davidson_utils(py::module_& m) {
    py::module_ sub = m.def_submodule("davidson_utils", "C++ accelerated helpers for GPU Davidson solver");
    sub.def("build_v_compact_indices", &v_compact_indices, py::arg("original_offsets"),
            py::arg("group_ids"), py::arg("sizes"), py::arg("use_int32") = false,
            "Build compact index array for v gather/scatter (C++ accelerated).");
    sub.def("build_gpu_adj_csr", &gpu_adj_csr, py::arg("n_alpha_groups"), py::arg("assigned_gids"),
            py::arg("adj_sizes"), py::arg("full_adj_offsets"), py::arg("full_adj_list"),
            "Build per-GPU adjacency CSR (C++ accelerated).");
}

}  // namespace velnor_core
