// New NumPy arrays holding copies of result matrices, and new lists of
// floats holding result blocks (interpreter lock held); one-dimensional array
// copies are new_array of numpy_arguments.hpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "bindings/numpy_arguments.hpp"
#include "bindings/view_shape.hpp"
#include "core/integrals.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"

namespace velnor_core {

// A new array of the given shape holding the first (product of shape) values.
template <class T>
pybind11::array_t<T> copied_array(const T* values, const std::vector<std::size_t>& shape) {
    std::vector<pybind11::ssize_t> dims(shape.begin(), shape.end());
    pybind11::array_t<T> out(dims);
    const std::size_t count = static_cast<std::size_t>(out.size());
    if (count > 0) std::copy(values, values + count, out.mutable_data());
    return out;
}

// A flat square matrix as an (n, n) array, or (0,) when empty.
inline pybind11::array_t<double> square_matrix_array(const std::vector<double>& values) {
    return copied_array(values.data(), square_view_shape(values.size()));
}

// n rows of n values as an (n, n) array, or (0,) when there is no row.
inline pybind11::array_t<double> rows_array(const OneBodyIntegrals& rows) {
    if (rows.empty()) return pybind11::array_t<double>(pybind11::ssize_t{0});
    const std::size_t n = rows.size();
    pybind11::array_t<double> out({static_cast<pybind11::ssize_t>(n),
                                   static_cast<pybind11::ssize_t>(n)});
    double* dst = out.mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t have = std::min(rows[i].size(), n);
        std::copy(rows[i].begin(), rows[i].begin() + static_cast<std::ptrdiff_t>(have), dst + i * n);
        std::fill(dst + i * n + have, dst + (i + 1) * n, 0.0);
    }
    return out;
}

// A new list of the block's values as Python floats; throws
// error_already_set when Python cannot allocate it.
template <class Block>
pybind11::typing::List<double> float_list(const Block& block) {
    PyObject* raw = PyList_New(static_cast<pybind11::ssize_t>(block.size()));
    if (raw == nullptr) throw pybind11::error_already_set();
    auto out = pybind11::reinterpret_steal<pybind11::typing::List<double>>(raw);
    for (std::size_t i = 0; i < block.size(); ++i) {
        PyObject* x = PyFloat_FromDouble(block[i]);
        if (x == nullptr) throw pybind11::error_already_set();
        PyList_SET_ITEM(raw, static_cast<pybind11::ssize_t>(i), x);
    }
    return out;
}

// Runs build(), which makes a result's Python objects (interpreter lock
// held); when an allocation fails, in Python or here, MemoryError names
// `what` and the estimate.
template <class Build>
auto python_result(const std::string& what, std::size_t estimate_bytes, Build&& build) {
    try {
        return within_memory_estimate(estimate_bytes, what, build);
    } catch (pybind11::error_already_set& e) {
        if (!e.matches(PyExc_MemoryError)) throw;
    }
    throw MemoryShortage(what, estimate_bytes);
}

// Blocks (a tuple, pair or array of them) as a tuple of new lists of floats,
// or one block as one list; the estimate counts the blocks and their lists.
template <class Blocks>
auto float_lists(const Blocks& blocks, const char* what) {
    std::size_t values = 0;
    if constexpr (std::is_same_v<Blocks, std::vector<double>>)
        values = blocks.size();
    else
        std::apply([&](const auto&... b) { values = (b.size() + ...); }, blocks);
    return python_result(what, sat_mul(values, 8 + kPythonFloatInListBytes), [&] {
        if constexpr (std::is_same_v<Blocks, std::vector<double>>)
            return float_list(blocks);
        else
            return std::apply(
                [](const auto&... b) { return pybind11::make_tuple(float_list(b)...); }, blocks);
    });
}

}  // namespace velnor_core
