// Python functions of the matrix elements, expansion energies, S^2 and the
// cache record.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace velnor_core {

// Registers, in order: extract_mol_name, load_or_create_Hij_cache,
// compute_H_ij, pair_key, the "_64" forms of the cache and element
// functions, the cache and element functions of every wider width,
// evaluate_ci_energy, compute_S2_ij (plain, _64, _128), evaluate_S2,
// evaluate_S2_128.
void bind_hamiltonian_helpers(pybind11::module_& m);

// load_or_create_Hij_cache and compute_H_ij of one width, named with "_" +
// suffix ("64", "128", ...), or plain for an empty suffix.
template <int K>
void bind_hamiltonian_width(pybind11::module_& m, const std::string& suffix);

}  // namespace velnor_core
