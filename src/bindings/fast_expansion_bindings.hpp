// The fast_expansion submodule: option records, result views and entry points
// of the fast expansion.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace velnor_core {

// Creates velnor_core.fast_expansion and registers its classes and functions
// in their fixed order.
void bind_fast_expansion(pybind11::module_& m);

// Classes of one fast-expansion width K (1 or 2) under "name" + suffix
// ("" for one word, "128" for two).
// Correction entry points and the Bloom filter class.
void bind_bloom_filter(pybind11::module_& sub);
void bind_pt2_functions(pybind11::module_& sub);
void bind_enpt3_function(pybind11::module_& sub);
void bind_dressed_ci_function(pybind11::module_& sub);

template <int K>
void bind_expansion_config(pybind11::module_& sub, const std::string& suffix);
template <int K>
void bind_expansion_result(pybind11::module_& sub, const std::string& suffix);
template <int K>
void bind_pt2_config(pybind11::module_& sub, const std::string& suffix);
// run_expansion (phased = false) or run_expansion_phased of width K.
template <int K>
void bind_expansion_entries(pybind11::module_& sub, bool phased);

}  // namespace velnor_core
