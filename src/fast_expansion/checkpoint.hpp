// Checkpoint files of the fast expansion: the round file ("VNPT": space,
// coefficients, energy) and the integrals file ("VNPI": h1, eri, U_total).
// Each file is written to a temporary next to it and renamed over the old one
// only when every byte was written, so a failed write leaves the previous file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"

namespace velnor_core::fe {

// checkpoint_dir + "/checkpoint_round_<round>.bin"
std::string checkpoint_round_path(const std::string& checkpoint_dir, int round);
// checkpoint_dir + "/checkpoint_integrals.bin"
std::string checkpoint_integrals_path(const std::string& checkpoint_dir);
// checkpoint_dir + "/checkpoint_integrals_round_<round>.bin"
std::string checkpoint_integrals_copy_path(const std::string& checkpoint_dir, int round);

// Creates the folder and any missing parents; an existing folder is fine.
// Throws std::filesystem::filesystem_error when it cannot be created.
void create_checkpoint_dir(const std::string& checkpoint_dir);

// Size of a round file of n determinants of `words` words per spin string.
std::uint64_t checkpoint_round_bytes(std::uint64_t n, int words);

// Writes the round file of the first dets.size() coefficients. Creates the
// directory (a failure there throws std::filesystem::filesystem_error); an
// open or write failure prints "[Checkpoint] ERROR: ..." on std::cerr and
// returns; success prints "[Checkpoint] Saved round ..." on std::cout.
// Throws std::invalid_argument when there are fewer coefficients than dets.
template <class T>
void save_checkpoint_round(const std::string& checkpoint_dir, int round,
                           const std::vector<DeterminantT<T>>& dets,
                           const std::vector<double>& coefficients, double energy);

// Writes the integrals file: the n_orb x n_orb block of h1, all of eri and of
// U_total. With `per_round_copy` it also copies the file to the per-round
// name ("Copied integrals -> ..."). Failures as for the round file; throws
// std::invalid_argument when h1 does not cover n_orb x n_orb.
void save_checkpoint_integrals(const std::string& checkpoint_dir, int round,
                               const OneBodyIntegrals& h1, const std::vector<double>& eri,
                               const std::vector<double>& U_total, int n_orb,
                               bool per_round_copy);

namespace detail {

// Determinants per spin-string chunk of the round writer's staging buffer (32 MiB).
template <class T>
constexpr std::size_t kRoundChunkDets = (std::size_t{1} << 22) / kWords<T>;

// save_checkpoint_round with a chosen chunk length (chunk_dets >= 1).
template <class T>
void save_checkpoint_round_chunked(const std::string& checkpoint_dir, int round,
                                   const std::vector<DeterminantT<T>>& dets,
                                   const std::vector<double>& coefficients, double energy,
                                   std::size_t chunk_dets);

}  // namespace detail

}  // namespace velnor_core::fe
