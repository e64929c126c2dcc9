// New NumPy arrays holding copies of result matrices (interpreter lock held);
// one-dimensional copies are new_array of numpy_arguments.hpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/numpy_arguments.hpp"
#include "bindings/view_shape.hpp"
#include "core/integrals.hpp"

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

}  // namespace velnor_core
