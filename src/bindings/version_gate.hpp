// The interpreter-version rule of the module entry: the running version text
// must begin with the compiled "major.minor" and the next character must not
// be a decimal digit (so "3.14.2" passes for "3.14" and "3.140" does not).
#pragma once

#include <cstring>
#include <string>

namespace velnor_core {

inline bool interpreter_version_matches(const char* expected, const char* actual) {
    const std::size_t len = std::strlen(expected);
    if (std::strncmp(actual, expected, len) != 0) return false;
    const char next = actual[len];
    return !(next >= '0' && next <= '9');
}

inline std::string interpreter_version_mismatch_message(const char* expected, const char* actual) {
    return std::string("Python version mismatch: module was compiled for Python ") + expected +
           ", but the interpreter version is incompatible: " + actual + ".";
}

}  // namespace velnor_core
