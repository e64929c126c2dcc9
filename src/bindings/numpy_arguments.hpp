// NumPy arguments.
// - float64 data: any array-like of real numbers is converted (integers,
//   float32, column-major or strided views); complex, text or object data is
//   refused with ValueError.
// - typed arrays (NumpyArray<T>): a row-major contiguous array of T is used
//   without a copy; anything else is converted by NumPy under its safe casting
//   rule, and an argument that cannot be converted is refused by pybind11 with
//   TypeError before the function runs. array_view() then checks the rank.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/argument_checks.hpp"
#include "core/const_span.hpp"
#include "core/integrals.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"

namespace velnor_core {

using Float64Array = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

// A row-major float64 array holding the values of obj.
inline Float64Array float64_array(const pybind11::handle& obj, const char* name) {
    pybind11::array any = pybind11::array::ensure(obj);
    if (!any)
        argument_error(std::string(name) + " must be an array of real numbers, got " +
                       std::string(pybind11::str(pybind11::type::handle_of(obj).attr("__name__"))));
    const pybind11::dtype dt = any.dtype();
    check_real_dtype(dt.kind(), std::string(pybind11::str(dt)), name);
    return Float64Array::ensure(any);
}

// Rows of a two-dimensional array.
inline OneBodyIntegrals matrix_rows(const pybind11::handle& obj, const char* name) {
    const Float64Array a = float64_array(obj, name);
    check_array_rank(static_cast<long>(a.ndim()), 2, name);
    const std::size_t rows = static_cast<std::size_t>(a.shape(0));
    const std::size_t cols = static_cast<std::size_t>(a.shape(1));
    const double* data = a.data();
    OneBodyIntegrals out(rows);
    for (std::size_t i = 0; i < rows; ++i) out[i].assign(data + i * cols, data + (i + 1) * cols);
    return out;
}

// All values of an array of any shape, in row-major order; the copy's memory
// is checked against the available memory first.
inline std::vector<double> copy_values(const Float64Array& a, const char* name) {
    const std::size_t count = static_cast<std::size_t>(a.size());
    require_memory(sat_mul<std::size_t>(count, sizeof(double)),
                   std::string("the copy of ") + name);
    const double* data = a.data();
    return std::vector<double>(data, data + count);
}

// The values of a row-major contiguous array, without a copy.
template <class T, int Flags>
ConstSpan<T> values_of(const pybind11::array_t<T, Flags>& a) {
    return ConstSpan<T>(a.data(), static_cast<std::size_t>(a.size()));
}

// Typed array parameter: row-major contiguous, safe casts only (no forcecast).
template <class T>
using NumpyArray = pybind11::array_t<T, pybind11::array::c_style>;

// The message of an array with the wrong number of dimensions.
inline std::string array_rank_message(long ndim, long expected, const char* name) {
    return "array has incorrect number of dimensions: " + std::to_string(ndim) + "; expected " +
           std::to_string(expected) + " (" + name + ")";
}

// Read-only view of a typed array's data; usable without the interpreter lock
// while the array object is kept alive.
template <class T>
struct ArrayView : ConstSpan<T> {
    using ConstSpan<T>::ConstSpan;
    std::size_t rows = 0;  // shape[0] (1 for a zero-dimensional array)
    std::size_t cols = 1;  // shape[1] of a two-dimensional array, else 1

    std::vector<T> to_vector() const { return std::vector<T>(this->begin(), this->end()); }
};

// View of an array of the given rank; any other rank raises ValueError with
// array_rank_message. Take views with the interpreter lock held.
template <class T>
ArrayView<T> array_view(const NumpyArray<T>& a, long rank, const char* name) {
    if (a.ndim() != rank)
        argument_error(array_rank_message(static_cast<long>(a.ndim()), rank, name));
    ArrayView<T> v(a.data(), static_cast<std::size_t>(a.size()));
    v.rows = rank >= 1 ? static_cast<std::size_t>(a.shape(0)) : 1;
    v.cols = rank == 2 ? static_cast<std::size_t>(a.shape(1)) : 1;
    return v;
}

// A new one-dimensional NumPy array holding a copy of values (lock held).
template <class T, class Alloc>
pybind11::array_t<T> new_array(const std::vector<T, Alloc>& values) {
    pybind11::array_t<T> out(static_cast<pybind11::ssize_t>(values.size()));
    if (!values.empty()) std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace velnor_core
