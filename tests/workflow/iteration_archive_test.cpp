/*
 * Tests the iteration archive writer on three levels: raw bytes of a small archive against offsets
 * worked out by hand, whole archives loaded back through numpy, and the errors raised when writing
 * fails. Determinants and coefficients are computed from their indices, and the embedded Python
 * script recomputes the same formulas, so the two sides must change together. The tests that write
 * archives work in a scratch directory of their own. Those that need numpy skip themselves when it
 * cannot be imported.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_errors.hpp"
#include "core/spin_string.hpp"
#include "workflow/iteration_archive.hpp"

using namespace velnor_core;
namespace fs = std::filesystem;

namespace {

fs::path scratch_dir(const std::string& name) {
    // The process id keeps test processes that run at the same time apart, and the name keeps the
    // tests of one process apart. An ASSERT that fails leaves its test before the cleanup at the
    // end, so leftovers are cleared here as well.
    const fs::path dir = fs::temp_directory_path() /
                         ("velnor_archive_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

ByteBuffer read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The buffer iterators deliver raw bytes without skipping whitespace, which formatted
    // extraction would do. A file that cannot be opened gives an empty buffer, which the size
    // check of the caller then reports.
    return ByteBuffer(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads n bytes (at most 8) as a little-endian number, from the last byte down: 50 4b 03 04 gives
// 0x04034b50. The caller must keep at + n within the buffer, hence the size assertion before the
// first use.
std::uint64_t le(const ByteBuffer& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

// Word w of spin s (0 alpha, 1 beta) of determinant i: high bits set, so a
// signed or truncated read shows.
unsigned long pattern_word(std::size_t i, int s, int w) {
    // Word 0 of the beta string of determinant 1 gets 1 * 1000 + 1 * 100 + 0 = 1100 below the set
    // high bits. Swapped rows, spins or words therefore show up as different numbers. The Python
    // script holds the same expression.
    return 0xF000000000000000UL | (i * 1000UL + s * 100UL + w);
}

template <int K>
std::vector<Determinant<K>> pattern_dets(std::size_t n) {
    std::vector<Determinant<K>> dets(n);
    for (std::size_t i = 0; i < n; ++i)
        for (int w = 0; w < K; ++w) {
            words(dets[i].alpha)[w] = pattern_word(i, 0, w);
            words(dets[i].beta)[w] = pattern_word(i, 1, w);
        }
    return dets;
}

bool numpy_available() {
    // The status is 0 only if the interpreter starts and the import succeeds. Output is discarded
    // so that a skipped test stays quiet.
    return std::system("python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

// Loads the archive with numpy.load and compares every member with the
// pattern; checks the CRCs with zipfile. Returns the script's exit status.
int check_with_numpy(const fs::path& file, int K, std::size_t n, std::size_t m,
                     std::size_t pool) {
    const fs::path script = file.parent_path() / "check.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before the command below runs it.
    std::ofstream(script) << R"PY(
import sys, zipfile
import numpy as np
path, K, n, m, pool = sys.argv[1], *map(int, sys.argv[2:])
def dets(count):
    rows = [[0xF000000000000000 | (i * 1000 + s * 100 + w) for s in (0, 1) for w in range(K)]
            for i in range(count)]
    return np.array(rows, dtype=np.uint64).reshape(count, 2 * K)
coeffs = np.arange(m, dtype=np.float64) * -0.25 + 0.125
with zipfile.ZipFile(path) as z:
    assert z.testzip() is None
names = ["dets", "core_set", "dets_coeffs", "core_set_coeffs", "coeffs"] + (["pool"] if pool else [])
with np.load(path) as f:
    assert sorted(f.files) == sorted(names), f.files
    for key in ("dets", "core_set"):
        assert f[key].dtype == np.dtype("<u8") and f[key].shape == (n, 2 * K)
        assert np.array_equal(f[key], dets(n))
    for key in ("dets_coeffs", "core_set_coeffs", "coeffs"):
        assert f[key].dtype == np.dtype("<f8") and f[key].shape == (m,)
        assert np.array_equal(f[key], coeffs)
    if pool:
        assert np.array_equal(f["pool"], dets(pool))
)PY";
    // The order must match the script's sys.argv: path, K, n, m, pool. A pool of 0 makes the
    // script demand an archive without a pool member.
    const std::string cmd = "python3 " + script.string() + " " + file.string() + " " +
                            std::to_string(K) + " " + std::to_string(n) + " " +
                            std::to_string(m) + " " + std::to_string(pool);
    return std::system(cmd.c_str());
}

std::vector<double> pattern_coeffs(std::size_t m) {
    std::vector<double> c(m);
    // The values 0.125, -0.125, -0.375 and so on are multiples of 1/8 and exact in binary, so the
    // script can compare them for equality.
    for (std::size_t i = 0; i < m; ++i) c[i] = static_cast<double>(i) * -0.25 + 0.125;
    return c;
}

}  // namespace

TEST(IterationArchive, Crc32OfCheckString) {
    const std::string s = "123456789";
    EXPECT_EQ(zip_crc32(reinterpret_cast<const unsigned char*>(s.data()), s.size()), 0xCBF43926u);
    // Continuing a checksum gives the checksum of the whole.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // The first call covers "1234"; its result is passed as the starting value for the remaining
    // five bytes.
    EXPECT_EQ(zip_crc32(p + 4, 5, zip_crc32(p, 4)), 0xCBF43926u);
}

TEST(IterationArchive, ByteLayoutOfThreeDeterminants) {
    const fs::path dir = scratch_dir("layout");
    const fs::path file = dir / "a.npz";
    const auto dets = pattern_dets<1>(3);
    write_iteration_npz<unsigned long>(file.string(), dets, {0.5, -0.5, 0.25}, nullptr);
    const ByteBuffer b = read_file(file);
    // 1022 bytes of members, 294 of central directory and 22 of end record.
    ASSERT_EQ(b.size(), 1338u);

    // A member takes a 30-byte local header, its name and its data. The first is 30 + 8 + 176 =
    // 214 bytes long, the second 30 + 12 + 176 = 218, so the third starts at 432.
    const std::vector<std::size_t> offsets{0, 214, 432, 629, 830};
    // A 128-byte npy header plus the data: 3 rows of 2 words give 48 bytes and 3 doubles give 24.
    const std::vector<std::size_t> sizes{176, 176, 152, 152, 152};
    const std::vector<std::string> names{"dets.npy", "core_set.npy", "dets_coeffs.npy",
                                         "core_set_coeffs.npy", "coeffs.npy"};
    for (std::size_t i = 0; i < 5; ++i) {
        const std::size_t at = offsets[i];
        EXPECT_EQ(le(b, at, 4), 0x04034b50u);
        EXPECT_EQ(le(b, at + 4, 2), 20u);
        // Method 0 means stored without compression, which is why the two size fields below must
        // agree.
        EXPECT_EQ(le(b, at + 8, 2), 0u);
        EXPECT_EQ(le(b, at + 18, 4), sizes[i]);
        EXPECT_EQ(le(b, at + 22, 4), sizes[i]);
        EXPECT_EQ(le(b, at + 26, 2), names[i].size());
        EXPECT_EQ(std::string(b.begin() + at + 30, b.begin() + at + 30 + names[i].size()),
                  names[i]);
        // The data follow the name directly, so this offset holds only while the local header
        // carries no extra field.
        const std::size_t data = at + 30 + names[i].size();
        EXPECT_EQ(le(b, at + 14, 4), zip_crc32(b.data() + data, sizes[i]));
        // Magic, version and length field take 10 bytes; with 118 bytes of text the header ends at
        // 128, a multiple of the 64 bytes to which npy data are aligned.
        EXPECT_EQ(le(b, data + 8, 2), 118u);  // header length H
    }
    // Member 1 and 2 byte-identical; the dictionary texts of the Part's example.
    EXPECT_TRUE(std::equal(b.begin() + 38, b.begin() + 38 + 176, b.begin() + 214 + 42));
    // The member's data start at 30 + 8 = 38. The text is 59 characters, 58 spaces and a newline,
    // 118 in all.
    const std::string dets_dict(b.begin() + 38 + 10, b.begin() + 38 + 128);
    EXPECT_EQ(dets_dict, "{'descr': '<u8', 'fortran_order': False, 'shape': (3, 2), }" +
                             std::string(58, ' ') + "\n");
    const std::string coeff_dict(b.begin() + 830 + 40 + 10, b.begin() + 830 + 40 + 128);
    EXPECT_EQ(coeff_dict, "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }" +
                              std::string(60, ' ') + "\n");
    // Row 1 of the determinants: alpha then beta, little-endian.
    EXPECT_EQ(le(b, 38 + 128 + 16, 8), pattern_word(1, 0, 0));
    // A row is two 8-byte words for K = 1, so row 1 begins 16 bytes into the data and its beta
    // word 8 bytes later.
    EXPECT_EQ(le(b, 38 + 128 + 24, 8), pattern_word(1, 1, 0));

    // Central directory and end record.
    std::size_t at = 1022;
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(le(b, at, 4), 0x02014b50u);
        EXPECT_EQ(le(b, at + 20, 4), sizes[i]);
        EXPECT_EQ(le(b, at + 42, 4), offsets[i]);
        // A directory record is 46 bytes plus the name, without extra field or comment. The names
        // add up to 64 characters, so the directory is 5 * 46 + 64 = 294 bytes long and ends at
        // 1316.
        at += 46 + names[i].size();
    }
    EXPECT_EQ(at, 1316u);
    EXPECT_EQ(le(b, 1316, 4), 0x06054b50u);
    EXPECT_EQ(le(b, 1316 + 8, 2), 5u);
    EXPECT_EQ(le(b, 1316 + 10, 2), 5u);
    EXPECT_EQ(le(b, 1316 + 12, 4), 294u);
    EXPECT_EQ(le(b, 1316 + 16, 4), 1022u);
    fs::remove_all(dir);
}

TEST(IterationArchive, EmptyListsGiveHeaderOnlyMembers) {
    // Width 4 makes the second dimension 2 * 4 = 8, which must be kept even when there are no
    // rows.
    const ByteBuffer d = npy_bytes_dets(std::vector<Determinant<4>>{});
    ASSERT_EQ(d.size(), 128u);
    EXPECT_NE(std::string(d.begin(), d.end()).find("'shape': (0, 8), }"), std::string::npos);
    const ByteBuffer c = npy_bytes_f64({}, {0});
    ASSERT_EQ(c.size(), 128u);
    EXPECT_NE(std::string(c.begin(), c.end()).find("'shape': (0,), }"), std::string::npos);
}

TEST(IterationArchive, LoadsWithNumpyForSeveralWidths) {
    if (!numpy_available()) GTEST_SKIP() << "python3 with numpy not available";
    const fs::path dir = scratch_dir("numpy");
    {
        const fs::path f = dir / "k1.npz";
        const auto pool = pattern_dets<1>(7);
        write_iteration_npz(f.string(), pattern_dets<1>(5), pattern_coeffs(5), &pool);
        EXPECT_EQ(check_with_numpy(f, 1, 5, 5, 7), 0);
    }
    {
        // Lengths need not agree; an empty pool is left out.
        const fs::path f = dir / "k3.npz";
        const std::vector<Determinant<3>> empty_pool;
        write_iteration_npz(f.string(), pattern_dets<3>(4), pattern_coeffs(6), &empty_pool);
        // With pool given as 0 the script accepts exactly five names, so a member written for the
        // empty pool would fail the check.
        EXPECT_EQ(check_with_numpy(f, 3, 4, 6, 0), 0);
    }
    {
        const fs::path f = dir / "k8_empty.npz";
        // The braces give nothing to deduce the width from, so it is named.
        write_iteration_npz<SpinString<8>>(f.string(), {}, {}, nullptr);
        EXPECT_EQ(check_with_numpy(f, 8, 0, 0, 0), 0);
    }
    fs::remove_all(dir);
}

TEST(IterationArchive, Zip64RecordsLoadWithNumpy) {
    if (!numpy_available()) GTEST_SKIP() << "python3 with numpy not available";
    const fs::path dir = scratch_dir("zip64");
    // A low limit sends every member, offset and the directory through the
    // ZIP64 records that archives of 4 GiB and more need.
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{200}, std::uint64_t{1000}}) {
        const fs::path f = dir / ("z" + std::to_string(limit) + ".npz");
        // At the limit of 1000 the determinant members (128 + 9 * 32 = 416 bytes) lie below it and
        // the pool (128 + 40 * 32 = 1408) above it, so one archive has sizes on both sides.
        const auto pool = pattern_dets<2>(40);
        write_iteration_npz(f.string(), pattern_dets<2>(9), pattern_coeffs(9), &pool, limit);
        EXPECT_EQ(check_with_numpy(f, 2, 9, 9, 40), 0) << "limit " << limit;
    }
    fs::remove_all(dir);
}

TEST(IterationArchive, ReplacesAnExistingFile) {
    const fs::path dir = scratch_dir("replace");
    const fs::path f = dir / "a.npz";
    // The old content is longer than the new archive, so a tail left from it would show in the
    // file size.
    std::ofstream(f) << std::string(5000, 'x');
    write_iteration_npz<unsigned long>(f.string(), pattern_dets<1>(3), {1, 2, 3}, nullptr);
    EXPECT_EQ(fs::file_size(f), 1338u);
    fs::remove_all(dir);
}

TEST(IterationArchive, FailuresAreReported) {
    const fs::path dir = scratch_dir("fail");
    const std::string missing = (dir / "no_such_dir" / "a.npz").string();
    try {
        write_iteration_npz<unsigned long>(missing, pattern_dets<1>(2), {1, 2}, nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file for writing: " + missing);
        // The system's reason rides along for the workflow's warning.
        const auto* open = dynamic_cast<const FileOpenError*>(&e);
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->reason(), "No such file or directory");
    }
    EXPECT_FALSE(fs::exists(missing));
    fs::remove_all(dir);

    // A device that refuses every write: the failure is raised, and the
    // device itself is left alone.
    if (fs::exists("/dev/full")) {
        // Opening this device succeeds and only writing to it fails, so this reaches a different
        // error path from the missing directory above.
        EXPECT_THROW(write_iteration_npz<unsigned long>("/dev/full", pattern_dets<1>(2000),
                                                        pattern_coeffs(2000), nullptr),
                     std::runtime_error);
        EXPECT_TRUE(fs::exists("/dev/full"));
    }
}
