// Checks of the Python-facing forms of arguments (NumPy ranks and dtypes). The
// checks of values shared with the engine live in core/argument_checks.hpp.
#pragma once

#include <string>

#include "core/argument_checks.hpp"

namespace velnor_core {

// A NumPy array's number of dimensions (message names the expected rank).
inline void check_array_rank(long ndim, long expected, const char* name) {
    if (ndim != expected)
        argument_error(std::string(name) + " must be " + std::to_string(expected) + "D array");
}

// A NumPy array of real numbers (dtype kind 'f', 'i' or 'u'), which converts to
// float64 without losing an imaginary part or reading text or objects.
inline void check_real_dtype(char kind, const std::string& dtype, const char* name) {
    if (kind != 'f' && kind != 'i' && kind != 'u')
        argument_error(std::string(name) + " must hold real numbers (float or integer dtype), got "
                       "dtype " + dtype);
}

}  // namespace velnor_core
