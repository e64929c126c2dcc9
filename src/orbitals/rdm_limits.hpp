// Size guard of the density matrices whose storage grows as n^8 and beyond.
#pragma once

#include <cmath>
#include <cstddef>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

namespace velnor_core {

// Storage of `blocks` k-body blocks of n orbitals in MiB, in decimal:
// blocks * 8 * n^(2k) bytes shifted right by 20 bits, exact in 128-bit
// arithmetic (beyond it, in floating point).
inline std::string rdm_storage_mib(int n_orb, int body, int blocks) {
    const unsigned __int128 n = static_cast<unsigned __int128>(n_orb < 0 ? 0 : n_orb);
    unsigned __int128 bytes = static_cast<unsigned __int128>(blocks) * sizeof(double);
    for (int k = 0; k < 2 * body; ++k)
        if (__builtin_mul_overflow(bytes, n, &bytes)) {
            std::ostringstream os;
            os << std::setprecision(3)
               << blocks * 8.0 * std::pow(static_cast<double>(n_orb), 2 * body) / 1048576.0;
            return os.str();
        }
    unsigned __int128 mib = bytes >> 20;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mib % 10)));
        mib /= 10;
    } while (mib != 0);
    return digits;
}

// Throws std::runtime_error "<what>: n_orb > <limit> requires ~<MiB>MB storage,
// aborting" when n_orb exceeds limit.
inline void check_rdm_storage_limit(int n_orb, int limit, int body, int blocks,
                                    const std::string& what) {
    if (n_orb > limit)
        throw std::runtime_error(what + ": n_orb > " + std::to_string(limit) + " requires ~" +
                                 rdm_storage_mib(n_orb, body, blocks) +
                                 "MB storage, aborting");
}

}  // namespace velnor_core
