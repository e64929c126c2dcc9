// NumPy archives (.npz: an uncompressed ZIP of .npy members) of the workflow's
// core sets. Members beyond the 32-bit limits of ZIP are described by ZIP64
// records, which numpy.load reads.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/determinant.hpp"

namespace velnor_core {

using ByteBuffer = std::vector<unsigned char>;

// Sizes and offsets at or above this value need ZIP64 records.
inline constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;

// CRC-32 of the ZIP format, continuing from crc (0 to start).
std::uint32_t zip_crc32(const unsigned char* data, std::size_t size, std::uint32_t crc = 0);

// The NPY 1.0 header (magic, version, length, padded dictionary text) of an
// array with the given dtype text and shape.
ByteBuffer npy_header(const std::string& descr, const std::vector<std::uint64_t>& shape);

// One NPY member of dtype "<f8": header of the given shape, then every value.
ByteBuffer npy_bytes_f64(const std::vector<double>& values, const std::vector<std::uint64_t>& shape);

// One NPY member of dtype "<u8" and shape (N, 2K): per determinant its K alpha
// words, then its K beta words.
template <class W>
ByteBuffer npy_bytes_dets(const std::vector<DeterminantT<W>>& dets) {
    constexpr int K = kWords<W>;
    ByteBuffer out = npy_header("<u8", {dets.size(), static_cast<std::uint64_t>(2 * K)});
    const std::size_t header = out.size();
    out.resize(header + dets.size() * 16 * K);
    unsigned char* p = out.data() + header;
    auto put = [&p](unsigned long w) {
        for (int b = 0; b < 8; ++b) *p++ = static_cast<unsigned char>(w >> (8 * b));
    };
    for (const auto& d : dets) {
        for (int i = 0; i < K; ++i) put(words(d.alpha)[i]);
        for (int i = 0; i < K; ++i) put(words(d.beta)[i]);
    }
    return out;
}

struct ZipMember {
    std::string name;
    const ByteBuffer* bytes;  // members may share one buffer
};

// Opens path for writing (created or truncated); throws FileOpenError (a
// std::runtime_error) "Failed to open file for writing: " + path, with the
// system's reason.
std::ofstream open_archive(const std::string& path);

// Writes the stored ZIP archive of the members to an open stream and closes
// it. Members or offsets at or above zip64_limit get ZIP64 records. Throws
// std::runtime_error when a write fails; a partly written regular file is
// removed then.
void write_zip_archive(std::ofstream& out, const std::string& path,
                       const std::vector<ZipMember>& members,
                       std::uint64_t zip64_limit = kZip32Limit);

// Removes the regular file at path after a failed write (other files, such
// as devices, stay).
void discard_failed_archive(std::ofstream& out, const std::string& path);

// The workflow's archive: "dets.npy" and "core_set.npy" (the determinants),
// "dets_coeffs.npy", "core_set_coeffs.npy" and "coeffs.npy" (the
// coefficients) and, when pool is given and not empty, "pool.npy".
template <class W>
void write_iteration_npz(const std::string& path, const std::vector<DeterminantT<W>>& dets,
                         const std::vector<double>& coeffs,
                         const std::vector<DeterminantT<W>>* pool,
                         std::uint64_t zip64_limit = kZip32Limit) {
    std::ofstream out = open_archive(path);
    try {
        const ByteBuffer det_bytes = npy_bytes_dets(dets);
        const ByteBuffer coeff_bytes = npy_bytes_f64(coeffs, {coeffs.size()});
        ByteBuffer pool_bytes;
        std::vector<ZipMember> members{{"dets.npy", &det_bytes},
                                       {"core_set.npy", &det_bytes},
                                       {"dets_coeffs.npy", &coeff_bytes},
                                       {"core_set_coeffs.npy", &coeff_bytes},
                                       {"coeffs.npy", &coeff_bytes}};
        if (pool != nullptr && !pool->empty()) {
            pool_bytes = npy_bytes_dets(*pool);
            members.push_back({"pool.npy", &pool_bytes});
        }
        write_zip_archive(out, path, members, zip64_limit);
    } catch (...) {
        discard_failed_archive(out, path);
        throw;
    }
}

}  // namespace velnor_core
