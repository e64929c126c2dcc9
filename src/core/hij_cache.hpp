// Hamiltonian-element cache record: a map from an ordered determinant pair
// to <D1|H|D2>, together with the path of the cache file of one molecule,
// electron count and orbital count. Forming a record touches no file.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "core/determinant.hpp"

namespace velnor_core {

// Keys are (smaller, larger) pairs as pair_key forms them.
template <class W>
using HijCache = std::map<std::pair<DeterminantT<W>, DeterminantT<W>>, double>;

// cache_dir + "/" + mol_name + "_" + n_elec + "_" + n_orb + ".bin", nothing normalised.
inline std::string hij_cache_path(const std::string& mol_name, int n_elec, int n_orb,
                                  const std::string& cache_dir) {
    return cache_dir + "/" + mol_name + "_" + std::to_string(n_elec) + "_" +
           std::to_string(n_orb) + ".bin";
}

// An empty cache and its file path; the file is neither read nor created.
template <class W>
inline std::pair<HijCache<W>, std::string> load_or_create_Hij_cache(const std::string& mol_name,
                                                                    int n_elec, int n_orb,
                                                                    const std::string& cache_dir) {
    return {HijCache<W>{}, hij_cache_path(mol_name, n_elec, n_orb, cache_dir)};
}

// "unknown" for an empty atom string, "molecule" otherwise.
inline std::string extract_mol_name(const std::string& atom_str) {
    return atom_str.empty() ? "unknown" : "molecule";
}

}  // namespace velnor_core
