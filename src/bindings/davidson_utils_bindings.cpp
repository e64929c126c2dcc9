// Each entry takes its array views and checks its arguments with the
// interpreter lock held, runs its kernel with the lock released and builds
// its Python result once the lock is back.
#include "bindings/davidson_utils_bindings.hpp"

#include <cstdint>

#include "bindings/numpy_arguments.hpp"
#include "bindings/result_arrays.hpp"
#include "gpu_helpers/alpha_adjacency.hpp"
#include "gpu_helpers/device_indices.hpp"
#include "gpu_helpers/key_grouping.hpp"
#include "gpu_helpers/merge_match.hpp"
#include "gpu_helpers/mini_task_manifest.hpp"
#include "gpu_helpers/tailfloat.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

using I32 = std::int32_t;
using I64 = std::int64_t;
using U64 = std::uint64_t;

// The grouping is computed into plain C++ containers and only then turned into a list of dicts and
// a key lookup, because Python objects can be created only while the lock is held.
py::dict groupby_argsort(const NumpyArray<U64>& keys, const NumpyArray<U64>& partner_keys,
                         bool verbose) {
    const auto keys_v = array_view(keys, 1, "keys");
    const auto partners_v = array_view(partner_keys, 1, "partner_keys");
    check_groupby_arguments(keys_v, partners_v);
    // Declared outside the block so that it outlives the guard and can be read once the lock is
    // back.
    KeyGrouping grouping;
    {
        // The braces around this guard end the part without the lock. If it lived until the end of
        // the function, the lists and dicts below would be built without the lock.
        py::gil_scoped_release release;
        grouping = groupby_cpp(keys_v, partners_v, verbose);
    }
    py::list groups;
    for (const KeyGroup& g : grouping.groups) {
        py::dict group;
        group["key"] = py::int_(g.key);
        group["partner_keys"] = new_array(g.partner_keys);
        group["global_indices"] = new_array(g.global_indices);
        groups.append(std::move(group));
    }
    py::dict key_to_gid;
    // group_keys and group_ids are parallel. The id is read from group_ids and need not equal the
    // loop index: keys {5, 9} with ids {1, 0} give {5: 1, 9: 0}.
    for (std::size_t g = 0; g < grouping.group_keys.size(); ++g)
        key_to_gid[py::int_(grouping.group_keys[g])] = py::int_(grouping.group_ids[g]);
    py::dict out;
    out["groups"] = std::move(groups);
    out["key_to_gid"] = std::move(key_to_gid);
    out["n_groups"] = py::int_(static_cast<I64>(grouping.groups.size()));
    return out;
}

// Returns the pair (offsets, neighbours) in CSR form: the neighbours of string i lie at offsets[i]
// up to, but not including, offsets[i + 1]. Offsets are 64-bit because they count entries over all
// strings, while a neighbour is a single 32-bit index.
py::tuple adjacency(const NumpyArray<U64>& alpha_strings, int n_orb, bool verbose) {
    const auto strings_v = array_view(alpha_strings, 1, "alpha_strings");
    const I64 n = static_cast<I64>(strings_v.size());
    check_adjacency_arguments(strings_v.data(), n, n_orb);
    std::vector<I64> offsets;
    std::vector<I32> neighbours;
    {
        py::gil_scoped_release release;
        adjacency_cpp(strings_v.data(), n, n_orb, offsets, neighbours, verbose);
    }
    return py::make_tuple(new_array(offsets), new_array(neighbours));
}

// Fills the memory of the new NumPy array directly, without an intermediate vector.
// fill_compact_indices receives a bare pointer, so length must come from compact_indices_length
// for the same three views.
template <class Index>
py::array compact_indices_array(const ArrayView<I64>& offsets, const ArrayView<I64>& gids,
                                const ArrayView<I64>& sizes, I64 length) {
    py::array_t<Index> out(static_cast<py::ssize_t>(length));
    Index* data = out.mutable_data();
    // Allocating the array and taking its pointer both need the lock, so the guard starts only
    // after them.
    py::gil_scoped_release release;
    fill_compact_indices(offsets, gids, sizes, data);
    return out;
}

// The element type is chosen at run time, hence the untyped py::array as return type. 32-bit
// indices halve the memory: ten million entries take 40 MB instead of 80 MB.
py::array v_compact_indices(const NumpyArray<I64>& original_offsets,
                            const NumpyArray<I64>& group_ids, const NumpyArray<I64>& sizes,
                            bool use_int32) {
    const auto offsets_v = array_view(original_offsets, 1, "original_offsets");
    const auto gids_v = array_view(group_ids, 1, "group_ids");
    const auto sizes_v = array_view(sizes, 1, "sizes");
    // The length is settled before anything is allocated, and use_int32 is passed along because
    // the chosen index width matters at this point too.
    const I64 length = compact_indices_length(offsets_v, gids_v, sizes_v, use_int32);
    if (use_int32) return compact_indices_array<I32>(offsets_v, gids_v, sizes_v, length);
    return compact_indices_array<I64>(offsets_v, gids_v, sizes_v, length);
}

// Builds the adjacency of one device from the full CSR lists and returns (offsets, indices, nnz).
// The views stay valid during the kernel because the array arguments live until this function
// returns.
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
    // The last CSR offset is the number of stored entries: offsets {0, 2, 2, 5} describe three
    // rows and five indices. back() needs at least one offset, which the CSR form has even without
    // rows.
    const I64 nnz = csr.offsets.back();
    return py::make_tuple(new_array(csr.offsets), new_array(csr.indices), nnz);
}

// Splits v into a float32 array of full length and a list of corrections. v32 has a known length
// and is written in place, while the head is returned in vectors because its length depends on the
// data.
py::dict compress_tailfloat(const NumpyArray<double>& v, double tau, double norm_budget) {
    const auto v_view = array_view(v, 1, "v");
    // Comes before the allocation so that refused arguments cost no memory.
    check_tailfloat_compress_arguments(static_cast<I64>(v_view.size()), tau, norm_budget);
    py::array_t<float> v32(static_cast<py::ssize_t>(v_view.size()));
    float* v32_data = v32.mutable_data();
    TailFloatHead head;
    {
        py::gil_scoped_release release;
        head = tailfloat_compress_into(v_view, v32_data, tau, norm_budget);
    }
    // N is the length of v and K the number of corrections, so head_idx and v32 can be interpreted
    // without consulting the original array.
    py::dict out;
    out["v32"] = std::move(v32);
    out["head_idx"] = new_array(head.head_idx);
    out["head_corr"] = new_array(head.head_corr);
    out["N"] = py::int_(static_cast<I64>(v_view.size()));
    out["K"] = py::int_(static_cast<I64>(head.head_idx.size()));
    return out;
}

// The counterpart of compress_tailfloat: it takes the v32, head_idx and head_corr entries of that
// dict and returns float64 values of the same length as v32.
py::array_t<double> decompress_tailfloat(const NumpyArray<float>& v32,
                                         const NumpyArray<I32>& head_idx,
                                         const NumpyArray<double>& head_corr) {
    const auto v32_v = array_view(v32, 1, "v32");
    const auto idx_v = array_view(head_idx, 1, "head_idx");
    const auto corr_v = array_view(head_corr, 1, "head_corr");
    // The length of v32 is passed along with the head arrays because the indices are positions
    // within that vector.
    check_tailfloat_decompress_arguments(static_cast<I64>(v32_v.size()), idx_v, corr_v);
    py::array_t<double> out(static_cast<py::ssize_t>(v32_v.size()));
    double* data = out.mutable_data();
    {
        py::gil_scoped_release release;
        tailfloat_decompress_into(v32_v, idx_v, corr_v, data);
    }
    return out;
}

// The manifest keeps all items in one container, and each task selects its share through items_of.
// The Python result instead gives each task its own dict of column arrays, next to the totals.
py::dict mini_task_manifest(const NumpyArray<I64>& alpha_sizes, const NumpyArray<I64>& beta_sizes,
                            const NumpyArray<I64>& adj_offsets, const NumpyArray<I32>& adj_list,
                            I64 mini_task_cost, bool verbose) {
    const auto alpha_v = array_view(alpha_sizes, 1, "alpha_sizes");
    const auto beta_v = array_view(beta_sizes, 1, "beta_sizes");
    const auto offsets_v = array_view(adj_offsets, 1, "adj_offsets");
    const auto list_v = array_view(adj_list, 1, "adj_list");
    check_manifest_arguments(alpha_v, beta_v, offsets_v, list_v, mini_task_cost);
    MiniTaskManifest manifest;
    {
        py::gil_scoped_release release;
        manifest = manifest_cpp(alpha_v, beta_v, offsets_v, list_v, mini_task_cost, verbose);
    }
    // The size follows from the item and task counts alone, so python_result learns how large the
    // result will be before the callback creates its first object.
    const std::size_t result_bytes =
        manifest_result_bytes(manifest.items.size(), manifest.tasks.size());
    py::list tasks = python_result("build_mini_task_manifest", result_bytes, [&] {
        py::list list;
        for (const MiniTask& task : manifest.tasks) {
            // A view into the manifest, not a copy, so the manifest must stay unchanged while the
            // list is built.
            const ConstSpan<ManifestItem> items = manifest.items_of(task);
            const py::ssize_t n = static_cast<py::ssize_t>(items.size());
            // One array per field: position k in all five arrays describes the same item, so a
            // task of three items yields five arrays of length 3.
            py::array_t<std::uint8_t> ch(n);
            py::array_t<I32> gid(n), adj(n);
            py::array_t<I64> rs(n), re(n);
            // These accessors skip the bounds check on each access. The loop stays within range
            // because it uses the same n the arrays were allocated with.
            auto ch_m = ch.mutable_unchecked<1>();
            auto gid_m = gid.mutable_unchecked<1>();
            auto adj_m = adj.mutable_unchecked<1>();
            auto rs_m = rs.mutable_unchecked<1>();
            auto re_m = re.mutable_unchecked<1>();
            for (py::ssize_t k = 0; k < n; ++k) {
                const ManifestItem& item = items[static_cast<std::size_t>(k)];
                ch_m(k) = item.ch;
                gid_m(k) = item.gid;
                adj_m(k) = item.adj;
                rs_m(k) = item.rs;
                re_m(k) = item.re;
            }
            py::dict t;
            t["ch"] = std::move(ch);
            t["gid"] = std::move(gid);
            t["adj"] = std::move(adj);
            t["rs"] = std::move(rs);
            t["re"] = std::move(re);
            t["cost"] = py::int_(task.cost);
            list.append(std::move(t));
        }
        return list;
    });
    py::dict out;
    out["mini_tasks"] = std::move(tasks);
    out["n_mini_tasks"] = py::int_(static_cast<I64>(manifest.tasks.size()));
    out["n_mt_ch1"] = py::int_(manifest.n_mt_ch1);
    out["n_mt_ch3"] = py::int_(manifest.n_mt_ch3);
    out["n_mt_ch2"] = py::int_(manifest.n_mt_ch2);
    out["total_cost"] = py::int_(manifest.total_cost);
    out["n_atoms_ch2"] = py::int_(manifest.n_atoms_ch2);
    return out;
}

// Matches the ws determinants against the main ones and returns (coefficients, matched).
// presorted_main is a promise by the caller that main_alpha and main_beta are already in (alpha,
// beta) order; it goes straight to the kernel and is not given to the argument check.
py::tuple sorted_merge_match(const NumpyArray<U64>& ws_alpha, const NumpyArray<U64>& ws_beta,
                             const NumpyArray<double>& ws_coeffs,
                             const NumpyArray<U64>& main_alpha, const NumpyArray<U64>& main_beta,
                             bool verbose, bool presorted_main) {
    const auto ws_alpha_v = array_view(ws_alpha, 1, "ws_alpha");
    const auto ws_beta_v = array_view(ws_beta, 1, "ws_beta");
    const auto ws_coeffs_v = array_view(ws_coeffs, 1, "ws_coeffs");
    const auto main_alpha_v = array_view(main_alpha, 1, "main_alpha");
    const auto main_beta_v = array_view(main_beta, 1, "main_beta");
    check_merge_match_arguments(ws_alpha_v, ws_beta_v, ws_coeffs_v, main_alpha_v, main_beta_v);
    MergeMatchResult result;
    {
        py::gil_scoped_release release;
        result = merge_match_cpp(ws_alpha_v, ws_beta_v, ws_coeffs_v, main_alpha_v, main_beta_v,
                                 verbose, presorted_main);
    }
    return py::make_tuple(new_array(result.coefficients), result.matched);
}

}  // namespace

// pybind11 assigns keyword names by position, so each py::arg list must follow the parameter order
// of its function. Swapping two arrays of the same type would still compile but exchange their
// keywords, for example alpha_sizes and beta_sizes.
void bind_davidson_utils(py::module_& m) {
    py::module_ sub =
        m.def_submodule("davidson_utils", "C++ accelerated helpers for GPU Davidson solver");
    sub.def("groupby_argsort", &groupby_argsort, py::arg("keys"), py::arg("partner_keys"),
            py::arg("verbose") = true, "Group determinants by key with argsort (C++ accelerated).");
    sub.def("build_adjacency", &adjacency, py::arg("alpha_strings"), py::arg("n_orb"),
            py::arg("verbose") = true,
            "Build adjacency CSR from alpha bitstrings (C++ accelerated).");
    sub.def("build_v_compact_indices", &v_compact_indices, py::arg("original_offsets"),
            py::arg("group_ids"), py::arg("sizes"), py::arg("use_int32") = false,
            "Build compact index array for v gather/scatter (C++ accelerated).");
    sub.def("build_gpu_adj_csr", &gpu_adj_csr, py::arg("n_alpha_groups"), py::arg("assigned_gids"),
            py::arg("adj_sizes"), py::arg("full_adj_offsets"), py::arg("full_adj_list"),
            "Build per-GPU adjacency CSR (C++ accelerated).");
    sub.def("tailfloat_compress", &compress_tailfloat, py::arg("v"), py::arg("tau") = 0.001,
            py::arg("norm_budget") = 0.01,
            "TailFloat compress: single-pass float64->float32+corrections (C++ accelerated).");
    sub.def("tailfloat_decompress", &decompress_tailfloat, py::arg("v32"), py::arg("head_idx"),
            py::arg("head_corr"),
            "TailFloat decompress: float32+corrections->float64 (C++ accelerated).");
    sub.def("build_mini_task_manifest", &mini_task_manifest, py::arg("alpha_sizes"),
            py::arg("beta_sizes"), py::arg("adj_offsets"), py::arg("adj_list"),
            py::arg("mini_task_cost") = 100000, py::arg("verbose") = true,
            "Build mini-task manifest with cost-balanced packing (C++ accelerated).");
    sub.def("sorted_merge_match", &sorted_merge_match, py::arg("ws_alpha"), py::arg("ws_beta"),
            py::arg("ws_coeffs"), py::arg("main_alpha"), py::arg("main_beta"),
            py::arg("verbose") = true, py::arg("presorted_main") = false,
            "Warmstart merge-match: argsort + two-pointer merge (C++ accelerated).\n"
            "When presorted_main=True, main arrays are already sorted by (alpha, beta).");
}

}  // namespace velnor_core
