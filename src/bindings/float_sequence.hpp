// Sequence-of-floats arguments (integrals, densities, coefficients). The
// standard list conversion reads a NumPy array element by element through
// Python floats, seconds per call for an n^4 integral array. FloatSequence
// accepts exactly what that conversion accepts, with the same values and the
// same refusals, and copies a contiguous one-dimensional float64 buffer in one
// pass. It is a std::vector<double>, so it passes to the engine as one.
#pragma once

#include <cstring>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace velnor_core {

struct FloatSequence : std::vector<double> {
    using std::vector<double>::vector;
};

// The Python-facing parameter type for an engine parameter of type T:
// FloatSequence for a float sequence, T otherwise.
template <class T>
struct PythonParameter {
    using type = T;
};
template <>
struct PythonParameter<const std::vector<double>&> {
    using type = const FloatSequence&;
};

// The engine function f with PythonParameter types, for registration.
template <class R, class... Args>
auto with_float_sequences(R (*f)(Args...)) {
    return [f](typename PythonParameter<Args>::type... args) -> R { return f(args...); };
}

namespace float_sequence_detail {

// Objects whose iteration yields the values of their buffer unchanged: plain
// NumPy arrays and memory maps, array.array and memoryview. Subclasses may
// override the items they yield, so only these exact types qualify.
inline bool iterates_as_its_buffer(pybind11::handle src) {
    namespace py = pybind11;
    PyTypeObject* type = Py_TYPE(src.ptr());
    if (type == &PyMemoryView_Type) return true;
    const auto& numpy = py::detail::npy_api::get();
    if (type == numpy.PyArray_Type_) return true;
    if (numpy.PyArray_Check_(src.ptr()))
        return py::type::handle_of(src).is(py::module_::import("numpy").attr("memmap"));
    return py::type::handle_of(src).is(py::module_::import("array").attr("array"));
}

// A native double in a buffer's struct format.
inline bool is_double_format(const char* format) {
    if (format == nullptr) return false;
    const char order = format[0];
    const bool native = order == '@' || order == '=' ||
                        (order == '<' && PY_LITTLE_ENDIAN) || (order == '>' && PY_BIG_ENDIAN);
    return std::strcmp(format, "d") == 0 || (native && std::strcmp(format + 1, "d") == 0);
}

// Copies a C-contiguous one-dimensional float64 buffer of src into out;
// false, with out unchanged, for anything else.
inline bool copy_float64_buffer(pybind11::handle src, std::vector<double>& out) {
    if (!PyObject_CheckBuffer(src.ptr()) || !iterates_as_its_buffer(src)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(src.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    const bool fits = view.ndim == 1 && view.itemsize == sizeof(double) &&
                      is_double_format(view.format);
    if (fits) {
        const double* data = static_cast<const double*>(view.buf);
        out.assign(data, data + view.shape[0]);
    }
    PyBuffer_Release(&view);
    return fits;
}

}  // namespace float_sequence_detail

}  // namespace velnor_core

namespace pybind11 {
namespace detail {

template <>
struct type_caster<velnor_core::FloatSequence> {
    using List = make_caster<std::vector<double>>;
    PYBIND11_TYPE_CASTER(velnor_core::FloatSequence, List::name);

    bool load(handle src, bool convert) {
        if (velnor_core::float_sequence_detail::copy_float64_buffer(src, value)) return true;
        List list;
        if (!list.load(src, convert)) return false;
        static_cast<std::vector<double>&>(value) = cast_op<std::vector<double>&&>(std::move(list));
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
