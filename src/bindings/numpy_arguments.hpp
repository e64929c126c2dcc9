// NumPy arguments taken as float64 data: any array-like of real numbers is
// converted (integers, float32, column-major or strided views); complex,
// text or object data is refused with ValueError.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/argument_checks.hpp"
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

}  // namespace velnor_core
