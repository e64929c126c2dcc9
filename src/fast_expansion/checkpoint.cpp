/*
 * Saves the state of an expansion as two kinds of binary file, one with the determinants,
 * coefficients and energy of a round, the other with the integrals. Both savers check their array
 * lengths, create the folder, work out the exact file size and hand that size with a writing
 * callback to write_replacing. The callback streams a packed header and then raw arrays, so the
 * size formula and the callback must change together. Failed writes are reported on std::cerr and
 * end the save without an exception, while bad lengths and a folder that cannot be created do
 * throw.
 */
#include "fast_expansion/checkpoint.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>

#include <velnor/widths.hpp>

#include "core/argument_checks.hpp"
#include "core/replacing_file.hpp"
#include "core/stream_format.hpp"
#include "fast_expansion/correction_log.hpp"

// Headers, spin-string words and doubles go out as their raw memory bytes with no swapping, so a
// big-endian build would give files with a different layout under the same magic and version.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "checkpoint files are written from little-endian memory");

namespace velnor_core::fe {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFormatVersion = 1;
// The log lines divide by this, so the MB they print are units of 2^20 bytes.
constexpr double kMiB = 1048576.0;
constexpr std::size_t kCoefficientChunk = std::size_t{1} << 25;  // 256 MiB of doubles

void report_error(const std::string& text) {
    std::cerr << "[Checkpoint] ERROR: " << text << std::endl;
}

// Writes the file through write_file_replacing; a failure prints an ERROR
// line and gives false.
bool write_replacing(const std::string& path, std::uint64_t expected_bytes,
                     const std::function<void(std::ostream&)>& body) {
    const FileWriteResult r = write_file_replacing(path, expected_bytes, body);
    switch (r.failure) {
        case FileWriteFailure::none:
            return true;
        case FileWriteFailure::open:
            report_error("cannot open " + path);
            break;
        case FileWriteFailure::write:
            report_error("write failed on " + path + " (expected " +
                         std::to_string(expected_bytes) + " bytes)");
            break;
        case FileWriteFailure::replace:
            report_error("cannot replace " + path + " (" + r.detail + ")");
            break;
    }
    return false;
}

// The magic, the format version and `fields`, packed without gaps.
template <class... Fields>
void write_header(std::ostream& out, const char (&magic)[5], Fields... fields) {
    // The argument types fix the layout: each field takes sizeof its deduced type, which is why
    // callers cast to fixed-width integers. The round header is 4 + 4 + 8 + 4 + 4 + 8 = 32 bytes
    // and the integrals header 4 + 4 + 4 + 4 = 16, the constants used in the size formulas.
    // Copying by memcpy keeps out the padding a struct could have.
    char header[4 + sizeof kFormatVersion + (sizeof(Fields) + ... + 0)];
    char* at = header;
    auto put = [&at](const void* x, std::size_t size) {
        std::memcpy(at, x, size);
        at += size;
    };
    // The array has five chars because of the literal's terminator, which is not written.
    put(magic, 4);
    put(&kFormatVersion, sizeof kFormatVersion);
    (put(&fields, sizeof fields), ...);
    out.write(header, sizeof header);
}

void write_doubles(std::ostream& out, const double* values, std::size_t count) {
    // An empty vector may return a null data(), so a zero count skips the write.
    if (count > 0)
        out.write(reinterpret_cast<const char*>(values),
                  static_cast<std::streamsize>(count * sizeof(double)));
}

}  // namespace

// The number is not padded, so by name round_10.bin sorts before round_2.bin. Saving the same
// round again replaces its file.
std::string checkpoint_round_path(const std::string& checkpoint_dir, int round) {
    return checkpoint_dir + "/checkpoint_round_" + std::to_string(round) + ".bin";
}

std::string checkpoint_integrals_path(const std::string& checkpoint_dir) {
    return checkpoint_dir + "/checkpoint_integrals.bin";
}

std::string checkpoint_integrals_copy_path(const std::string& checkpoint_dir, int round) {
    return checkpoint_dir + "/checkpoint_integrals_round_" + std::to_string(round) + ".bin";
}

void create_checkpoint_dir(const std::string& checkpoint_dir) {
    fs::create_directories(checkpoint_dir);
}

// 32 header bytes, then per determinant two spin strings of 8-byte words and one 8-byte
// coefficient. For n = 1000 and words = 2 this gives 32 + 1000 * 40 = 40032.
std::uint64_t checkpoint_round_bytes(std::uint64_t n, int words) {
    return 32 + n * (16 * static_cast<std::uint64_t>(words) + 8);
}

namespace detail {

// The chunk length bounds the staging memory and does not affect the file's bytes. After the
// header come the alpha strings of the whole list, then the beta strings, then the coefficients,
// all in the order of dets.
template <class T>
void save_checkpoint_round_chunked(const std::string& checkpoint_dir, int round,
                                   const std::vector<DeterminantT<T>>& dets,
                                   const std::vector<double>& coefficients, double energy,
                                   std::size_t chunk_dets) {
    const auto t0 = CorrectionClock::now();
    const std::size_t n = dets.size();
    // Both checks come before the folder or file is touched. A chunk length of 0 would also keep
    // start from advancing in the loop below, which would then not end.
    check_min_length("coefficients", coefficients.size(), "determinants", n);
    check_count_at_least(chunk_dets, 1, "chunk_dets");
    constexpr int W = kWords<T>;
    create_checkpoint_dir(checkpoint_dir);
    const std::string path = checkpoint_round_path(checkpoint_dir, round);
    const std::uint64_t bytes = checkpoint_round_bytes(n, W);

    const bool ok = write_replacing(path, bytes, [&](std::ostream& out) {
        // The casts pin the field widths that the 32-byte header counts on. The zero word after
        // the round number brings the energy to offset 24, a multiple of 8.
        write_header(out, "VNPT", static_cast<std::uint64_t>(n), static_cast<std::int32_t>(round),
                     std::uint32_t{0}, energy);

        const std::size_t chunk = std::min(n, chunk_dets);
        // A determinant holds its alpha and beta strings together while the file keeps them in
        // separate blocks, so the words are gathered here before writing. With n = 10 and
        // chunk_dets = 4 the starts are 0, 4 and 8 and the lengths 4, 4 and 2. For n = 0 the
        // buffer is empty and the loops write nothing.
        std::vector<unsigned long> staging(chunk * W, 0UL);
        for (const bool alpha : {true, false}) {
            // Testing the stream stops the work at the first failed write instead of gathering the
            // remaining chunks for nothing.
            for (std::size_t start = 0; start < n && out; start += chunk) {
                const std::size_t len = std::min(chunk, n - start);
                for (std::size_t i = 0; i < len; ++i) {
                    const DeterminantT<T>& d = dets[start + i];
                    const unsigned long* w = words(alpha ? d.alpha : d.beta);
                    std::copy(w, w + W, staging.data() + i * W);
                }
                out.write(reinterpret_cast<const char*>(staging.data()),
                          static_cast<std::streamsize>(len * W * sizeof(unsigned long)));
            }
        }
        // Assigning an empty vector frees the buffer, which clear() would not do, before the
        // coefficients are written straight from their own memory.
        staging = std::vector<unsigned long>();
        // The bound is n, not coefficients.size(), so surplus coefficients stay out of the file
        // and its size matches the formula.
        for (std::size_t start = 0; start < n && out; start += kCoefficientChunk)
            write_doubles(out, coefficients.data() + start, std::min(kCoefficientChunk, n - start));
    });
    if (!ok) return;

    StreamFormatGuard guard(std::cout);
    std::cout << std::fixed << std::setprecision(1) << "[Checkpoint] Saved round " << round
              << ": " << n << " dets, " << static_cast<double>(bytes) / kMiB << " MB -> " << path
              << " (" << seconds_since(t0) << "s)" << std::endl;
}

}  // namespace detail

template <class T>
void save_checkpoint_round(const std::string& checkpoint_dir, int round,
                           const std::vector<DeterminantT<T>>& dets,
                           const std::vector<double>& coefficients, double energy) {
    detail::save_checkpoint_round_chunked(checkpoint_dir, round, dets, coefficients, energy,
                                          detail::kRoundChunkDets<T>);
}

void save_checkpoint_integrals(const std::string& checkpoint_dir, int round,
                               const OneBodyIntegrals& h1, const std::vector<double>& eri,
                               const std::vector<double>& U_total, int n_orb,
                               bool per_round_copy) {
    // A zero or negative n_orb gives no h1 rows instead of wrapping to a huge unsigned count; the
    // header still stores n_orb as passed.
    const std::size_t rows = n_orb > 0 ? static_cast<std::size_t>(n_orb) : 0;
    check_min_length("h1", h1.size(), "n_orb rows", rows);
    for (std::size_t i = 0; i < rows; ++i)
        check_min_length(("h1[" + std::to_string(i) + "]").c_str(), h1[i].size(), "n_orb values",
                         rows);
    create_checkpoint_dir(checkpoint_dir);
    const std::string path = checkpoint_integrals_path(checkpoint_dir);
    // The lengths of eri and U_total are taken as they come and are not stored in the header. With
    // n_orb = 10, 10000 eri values and 100 in U_total the size is 16 + 8 * (100 + 10000 + 100) =
    // 81616.
    const std::uint64_t bytes = 16 + 8 * (static_cast<std::uint64_t>(rows) * rows + eri.size() +
                                          U_total.size());

    const bool ok = write_replacing(path, bytes, [&](std::ostream& out) {
        write_header(out, "VNPI", static_cast<std::int32_t>(n_orb), static_cast<std::int32_t>(round));
        // Rows of h1 are separate vectors and may be longer than n_orb, so they are written one by
        // one, cut to the leading n_orb values.
        for (std::size_t i = 0; i < rows; ++i) write_doubles(out, h1[i].data(), rows);
        write_doubles(out, eri.data(), eri.size());
        write_doubles(out, U_total.data(), U_total.size());
    });
    if (!ok) return;

    const double n = static_cast<double>(n_orb);
    // This figure follows from n_orb alone and equals the real size when eri has n_orb^4 values
    // and U_total n_orb^2; the 2.0 stands for the 16 header bytes. Working in double avoids
    // integer overflow, since 256^4 is already 2^32.
    const double nominal_mb = 8.0 * (n * n * n * n + 2.0 * n * n + 2.0) / kMiB;
    {
        StreamFormatGuard guard(std::cout);
        std::cout << std::fixed << std::setprecision(1) << "[Checkpoint] Saved integrals (round "
                  << round << "): " << nominal_mb << " MB -> " << path << std::endl;
    }
    if (!per_round_copy) return;

    const std::string copy = checkpoint_integrals_copy_path(checkpoint_dir, round);
    // The copy is read back from the file just put in place, and goes through the same replacing
    // writer with the same expected size. If it fails, the main integrals file is already saved
    // and stays.
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        report_error("cannot open " + path);
        return;
    }
    if (write_replacing(copy, bytes, [&](std::ostream& out) { out << in.rdbuf(); }))
        std::cout << "[Checkpoint] Copied integrals -> " << copy << std::endl;
}

// The templates are defined in this source file, so other sources can link only to the widths
// instantiated here. Both the public function and its chunked form are listed.
#define VELNOR_CHECKPOINT_ROUND(K)                                                         \
    template void save_checkpoint_round<SpinString<K>>(                                   \
        const std::string&, int, const std::vector<DeterminantT<SpinString<K>>>&,          \
        const std::vector<double>&, double);                                               \
    template void detail::save_checkpoint_round_chunked<SpinString<K>>(                   \
        const std::string&, int, const std::vector<DeterminantT<SpinString<K>>>&,          \
        const std::vector<double>&, double, std::size_t);
VELNOR_FOR_EACH_FE_WIDTH(VELNOR_CHECKPOINT_ROUND)
#undef VELNOR_CHECKPOINT_ROUND

}  // namespace velnor_core::fe
