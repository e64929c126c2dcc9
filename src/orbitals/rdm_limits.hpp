// Size guard of the density matrices whose storage grows as n^8 and beyond.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/saturating.hpp"

namespace velnor_core {

// Storage of `blocks` k-body blocks of n orbitals in MiB: blocks * 8 * n^(2k)
// bytes shifted right by 20 bits (saturating).
inline std::size_t rdm_storage_mib(int n_orb, int body, int blocks) {
    return sat_mul(static_cast<std::size_t>(blocks) * sizeof(double),
                   sat_pow(static_cast<std::size_t>(n_orb < 0 ? 0 : n_orb), 2 * body)) >>
           20;
}

// Throws std::runtime_error "<what>: n_orb > <limit> requires ~<MiB>MB storage,
// aborting" when n_orb exceeds limit.
inline void check_rdm_storage_limit(int n_orb, int limit, int body, int blocks,
                                    const std::string& what) {
    if (n_orb > limit)
        throw std::runtime_error(what + ": n_orb > " + std::to_string(limit) + " requires ~" +
                                 std::to_string(rdm_storage_mib(n_orb, body, blocks)) +
                                 "MB storage, aborting");
}

}  // namespace velnor_core
