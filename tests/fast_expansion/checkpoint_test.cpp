/*
 * Saves round and integrals checkpoints into a folder of the test's own and compares the files
 * byte for byte with contents packed by hand in Bytes. The saves run inside capture, or under a
 * file-size limit, so that the report lines and error lines are checked along with the files. The
 * fixture clears the folder before and after each test but does not create it, which leaves that
 * to the save functions or to the test. Later tests turn to failure: bad arguments, a write cut
 * short and a blocked copy, where earlier files must survive and no temporary file may stay
 * behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "../core/file_limit.hpp"
#include "file_contents.hpp"
#include "fast_expansion/checkpoint.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
namespace fs = std::filesystem;

namespace {

// Little-endian packing of the expected file contents.
struct Bytes {
    std::string s;
    // Appends exactly sizeof x bytes, so the argument's type sets the field width: callers spell
    // out std::uint32_t{1} or std::int32_t(...) where the file holds four bytes. A plain double
    // gives eight.
    template <class X>
    Bytes& operator<<(X x) {
        std::uint64_t bits = 0;
        if constexpr (std::is_floating_point_v<X>)
            std::memcpy(&bits, &x, sizeof x);  // the IEEE-754 bit pattern
        else
            bits = static_cast<std::uint64_t>(x);
        // Shifting takes the lowest byte first whatever the host order. A negative integer was
        // sign-extended to 64 bits, so an int32 of -2 gives FE FF FF FF.
        for (std::size_t i = 0; i < sizeof x; ++i) s.push_back(static_cast<char>(bits >> (8 * i)));
        return *this;
    }
    // As a non-template this overload wins for string literals, which would otherwise be packed as
    // a pointer value. The terminating zero is not written, so "VNPT" takes four bytes.
    Bytes& operator<<(const char* text) {
        s += text;
        return *this;
    }
};

// Standard output and error of a block, with std::cout's format checked unchanged.
using Output = velnor_test::ChildOutput;
Output capture(const std::function<void()>& f) {
    std::ostringstream out, err;
    std::streambuf* o = std::cout.rdbuf(out.rdbuf());
    std::streambuf* e = std::cerr.rdbuf(err.rdbuf());
    const auto flags = std::cout.flags();
    const auto precision = std::cout.precision();
    // The stream buffers must be put back before an exception leaves: out and err are destroyed on
    // unwinding, and std::cout and std::cerr would be left pointing at dead buffers. Tests that
    // expect a throw outside capture are not affected.
    try {
        f();
    } catch (...) {
        std::cout.rdbuf(o);
        std::cerr.rdbuf(e);
        throw;
    }
    std::cout.rdbuf(o);
    std::cerr.rdbuf(e);
    EXPECT_EQ(std::cout.flags(), flags);
    EXPECT_EQ(std::cout.precision(), precision);
    return {out.str(), err.str()};
}

// Gives each test a path for its files. The folder is absent when the test body starts.
class Checkpoint : public testing::Test {
protected:
    void SetUp() override {
        // Suite and test name: the typed suites run in parallel under ctest.
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // A typed suite's name contains a slash, as in CheckpointRound/0. Replacing it keeps the
        // name a single folder level, and the index keeps the two widths apart.
        std::string name = "ckpt_" + std::string(info->test_suite_name()) + "_" + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = fs::path(testing::TempDir()) / name;
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// Runs each of its tests for both string widths. Since the base class depends on T here, the test
// bodies must reach the folder as this->dir.
template <class T>
class CheckpointRound : public Checkpoint {};
using FeWords = testing::Types<SpinString<1>, SpinString<2>>;
TYPED_TEST_SUITE(CheckpointRound, FeWords);

// Builds n determinants whose words differ by position and by spin, so that swapped blocks or a
// wrong order change the file. They are patterns for the byte comparison, not physical
// occupations.
template <class T>
std::vector<DeterminantT<T>> sample_dets(std::size_t n) {
    std::vector<DeterminantT<T>> dets(n);
    for (std::size_t i = 0; i < n; ++i)
        for (int w = 0; w < kWords<T>; ++w) {
            // Determinant i repeats the byte i + 1, for example 0x0202020202020202 for i = 1, and
            // word w adds w to the top four bits. The 200 determinants used below stay under 256,
            // so no byte carries into the next.
            words(dets[i].alpha)[w] = 0x0101010101010101UL * (i + 1) + (static_cast<std::uint64_t>(w) << 60);
            // One bit walks down from the top: i = 0 sets bit 63 in word 0 and bit 59 in word 1.
            words(dets[i].beta)[w] = 0x8000000000000000UL >> ((i + 4 * w) % 64);
        }
    return dets;
}

TYPED_TEST(CheckpointRound, ByteLayoutNameAndReport) {
    using T = TypeParam;
    constexpr int W = kWords<T>;
    const auto dets = sample_dets<T>(3);
    const std::vector<double> coeffs = {0.9, -0.3, 1e-300, 42.0};  // one more than dets
    struct Case {
        int round;
        const char* name;
    } cases[] = {{10, "checkpoint_round_10.bin"}, {-2, "checkpoint_round_-2.bin"}};
    std::set<std::string> written;
    for (const Case& c : cases) {
        const Output o = capture([&] {
            save_checkpoint_round(this->dir.string(), c.round, dets, coeffs, -75.25);
        });
        const fs::path path = this->dir / c.name;
        Bytes expected;
        // The header takes 4 + 4 + 8 + 4 + 4 + 8 = 32 bytes. The alpha words of all determinants
        // follow, then all beta words, then the coefficients; the spins are not interleaved per
        // determinant.
        expected << "VNPT" << std::uint32_t{1} << std::uint64_t{3} << std::int32_t(c.round)
                 << std::uint32_t{0} << -75.25;
        for (const auto& d : dets)
            for (int w = 0; w < W; ++w) expected << words(d.alpha)[w];
        for (const auto& d : dets)
            for (int w = 0; w < W; ++w) expected << words(d.beta)[w];
        // Stops at the determinant count: the fourth coefficient, 42.0, must not reach the file.
        for (int i = 0; i < 3; ++i) expected << coeffs[i];
        EXPECT_EQ(velnor_test::file_contents(path), expected.s) << c.name;
        // Each determinant costs 8 W bytes per spin and 8 for its coefficient: 104 bytes in total
        // for W = 1 and 152 for W = 2.
        EXPECT_EQ(fs::file_size(path), 32u + 3u * (16 * W + 8));
        EXPECT_EQ(checkpoint_round_bytes(3, W), fs::file_size(path));
        written.insert(c.name);
        // The set grows with each case, because the file of round 10 stays in place while round -2
        // is written.
        EXPECT_EQ(velnor_test::folder_names(this->dir), written) << "no temporary file left";
        const std::regex line("\\[Checkpoint\\] Saved round " + std::to_string(c.round) +
                              ": 3 dets, 0\\.0 MB -> " + (this->dir / c.name).string() +
                              " \\(\\d+\\.\\ds\\)\n");
        // regex_match has to cover the whole output, so an extra line fails too. The elapsed time
        // varies and is matched by its form.
        EXPECT_TRUE(std::regex_match(o.out, line)) << o.out;
        EXPECT_EQ(o.err, "");
    }
}

TYPED_TEST(CheckpointRound, ChunkingDoesNotChangeTheFile) {
    using T = TypeParam;
    const auto dets = sample_dets<T>(7);
    const std::vector<double> coeffs = {1, 2, 3, 4, 5, 6, 7};
    std::string reference;
    // Seven determinants in chunks of 1, 3 and 7 cover single steps, a short last chunk (3 + 3 +
    // 1) and an exact fit; the default chunk is larger than the whole set. The first pass supplies
    // the reference.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7},
                              detail::kRoundChunkDets<T>}) {
        capture([&] {
            detail::save_checkpoint_round_chunked(this->dir.string(), 0, dets, coeffs, 1.5, chunk);
        });
        const std::string bytes = velnor_test::file_contents(this->dir / "checkpoint_round_0.bin");
        if (reference.empty()) reference = bytes;
        EXPECT_EQ(bytes, reference) << "chunk " << chunk;
    }
    // A full chunk holds 32 MiB of words of one spin: 4194304 determinants at one word each, half
    // as many at two.
    EXPECT_EQ(detail::kRoundChunkDets<T> * kWords<T> * 8, std::size_t{1} << 25);
}

TEST_F(Checkpoint, EmptySpaceAndReplacement) {
    const std::vector<DeterminantT<unsigned long>> none;
    // A trailing separator gives a doubled one in the name, which works.
    const std::string d = dir.string() + "/";
    // This leaves an 80-byte file. The empty save must shrink it to the bare 32-byte header, so
    // leftover bytes of the old file would show in the size.
    capture([&] { save_checkpoint_round(d, 4, sample_dets<unsigned long>(2), {1.0, 0.0}, -1.0); });
    const Output o = capture([&] { save_checkpoint_round(d, 4, none, {}, 0.0); });
    EXPECT_EQ(fs::file_size(dir / "checkpoint_round_4.bin"), 32u);
    EXPECT_NE(o.out.find("Saved round 4: 0 dets, 0.0 MB -> " + d + "/checkpoint_round_4.bin"),
              std::string::npos)
        << o.out;
}

TEST_F(Checkpoint, IntegralsLayoutAndPerRoundCopy) {
    const int n = 2;
    // Rows longer than n_orb and a third row: only the 2 x 2 block is written.
    const OneBodyIntegrals h1 = {{1.0, 2.0, 99.0}, {3.0, 4.0, 99.0}, {99.0, 99.0, 99.0}};
    std::vector<double> eri(16), U = {0.0, 1.0, -1.0, 0.0};
    for (int i = 0; i < 16; ++i) eri[i] = 0.5 * i - 3.0;
    Bytes expected;
    // The size comes before the round number. With the 16-byte header, 4 values of h1 by rows, 16
    // of eri and 4 of U, the file has 16 + 32 + 128 + 32 = 208 bytes.
    expected << "VNPI" << std::uint32_t{1} << std::int32_t{n} << std::int32_t{7} << 1.0 << 2.0
             << 3.0 << 4.0;
    for (double x : eri) expected << x;
    for (double x : U) expected << x;
    ASSERT_EQ(expected.s.size(), 208u);

    const Output plain = capture([&] {
        save_checkpoint_integrals(dir.string(), 7, h1, eri, U, n, false);
    });
    EXPECT_EQ(velnor_test::file_contents(dir / "checkpoint_integrals.bin"), expected.s);
    EXPECT_EQ(plain.out, "[Checkpoint] Saved integrals (round 7): 0.0 MB -> " +
                             (dir / "checkpoint_integrals.bin").string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "checkpoint_integrals_round_7.bin"));

    const Output copied = capture([&] {
        save_checkpoint_integrals(dir.string(), 7, h1, eri, U, n, true);
    });
    EXPECT_EQ(velnor_test::file_contents(dir / "checkpoint_integrals_round_7.bin"), expected.s);
    EXPECT_NE(copied.out.find("[Checkpoint] Copied integrals -> " +
                              (dir / "checkpoint_integrals_round_7.bin").string() + "\n"),
              std::string::npos);
    EXPECT_EQ(copied.err, "");
    EXPECT_EQ(velnor_test::folder_names(dir),
              (std::set<std::string>{"checkpoint_integrals.bin", "checkpoint_integrals_round_7.bin"}))
        << "no temporary files left";
}

TEST_F(Checkpoint, BadArgumentsAndUncreatableDirectory) {
    const auto dets = sample_dets<unsigned long>(3);
    EXPECT_THROW(save_checkpoint_round(dir.string(), 0, dets, {1.0, 2.0}, 0.0),
                 std::invalid_argument);
    const OneBodyIntegrals short_row = {{1.0, 2.0}, {3.0}};
    EXPECT_THROW(save_checkpoint_integrals(dir.string(), 0, short_row, std::vector<double>(16),
                                           std::vector<double>(4), 2, false),
                 std::invalid_argument);
    // Both refusals must come before anything touches the disk, so even the folder is still
    // absent.
    EXPECT_FALSE(fs::exists(dir));
    fs::create_directories(dir);
    std::ofstream(dir / "plain_file") << "x";
    // A regular file stands where the folder should be. This error reaches the caller as an
    // exception, whereas a write that fails midway is reported on the error stream.
    EXPECT_THROW(save_checkpoint_round((dir / "plain_file").string(), 0, dets, {1, 2, 3}, 0.0),
                 fs::filesystem_error);
}

// A write that the file-size limit cuts short keeps the previous file.
TEST_F(Checkpoint, FailedWriteKeepsTheOldFile) {
    const auto small = sample_dets<unsigned long>(2);
    const auto large = sample_dets<unsigned long>(200);  // 4832 bytes
    // Serves both sizes: the small save uses the first two entries, since surplus coefficients are
    // accepted.
    const std::vector<double> coeffs(200, 0.1);
    const std::vector<double> eri2(16, 0.25), U2 = {1, 0, 0, 1};
    const std::vector<double> eri4(256, 0.5), U4(16, 0.0);  // 2320 bytes
    const OneBodyIntegrals h2(2, std::vector<double>(2, 1.0)), h4(4, std::vector<double>(4, 2.0));
    const std::string d = dir.string();
    capture([&] {
        save_checkpoint_round(d, 3, small, coeffs, -1.0);
        save_checkpoint_integrals(d, 3, h2, eri2, U2, 2, true);
    });
    const fs::path round_file = dir / "checkpoint_round_3.bin";
    const fs::path ints_file = dir / "checkpoint_integrals.bin";
    const fs::path copy_file = dir / "checkpoint_integrals_round_3.bin";
    const std::string old_round = velnor_test::file_contents(round_file), old_ints = velnor_test::file_contents(ints_file);
    // These sizes, 32 + 2 * 24 and 208, lie below the limit of 1024 set later, while both
    // replacements exceed it.
    ASSERT_EQ(old_round.size(), 80u);
    ASSERT_EQ(old_ints.size(), 208u);

    struct Case {
        const char* what;
        std::function<void()> write;
        fs::path file;
        std::string old_bytes;
        std::uint64_t expected;
    } cases[] = {
        {"round", [&] { save_checkpoint_round(d, 3, large, coeffs, -2.0); }, round_file, old_round,
         4832},
        {"integrals", [&] { save_checkpoint_integrals(d, 3, h4, eri4, U4, 4, true); }, ints_file,
         old_ints, 2320},
    };
    for (const Case& c : cases) {
        const Output o = velnor_test::run_with_file_limit(1024, c.write);
        EXPECT_EQ(velnor_test::file_contents(c.file), c.old_bytes) << c.what;
        EXPECT_EQ(velnor_test::file_contents(copy_file), old_ints) << c.what;
        EXPECT_EQ(o.err, "[Checkpoint] ERROR: write failed on " + c.file.string() + " (expected " +
                             std::to_string(c.expected) + " bytes)\n")
            << c.what;
        // Neither "Saved" nor "Copied" may appear: a failed integrals write also skips the
        // per-round copy, although that was asked for.
        EXPECT_EQ(o.out, "") << c.what;
        EXPECT_EQ(velnor_test::folder_names(dir),
                  (std::set<std::string>{"checkpoint_round_3.bin", "checkpoint_integrals.bin",
                                         "checkpoint_integrals_round_3.bin"}))
            << c.what << ": no temporary file left";
    }
}

// A per-round copy that cannot take its name reports it and prints no "Copied".
TEST_F(Checkpoint, BlockedCopyIsReported) {
    // A folder with an entry inside takes the copy's name, so a file cannot replace it.
    fs::create_directories(dir / "checkpoint_integrals_round_1.bin" / "occupied");
    const Output o = capture([&] {
        save_checkpoint_integrals(dir.string(), 1, {{1.0}}, {0.5}, {1.0}, 1, true);
    });
    // The main file is written in full despite the blocked copy: 16 header bytes and one double
    // each for h1, eri and U.
    EXPECT_EQ(fs::file_size(dir / "checkpoint_integrals.bin"), 40u);
    EXPECT_NE(o.out.find("Saved integrals (round 1)"), std::string::npos);
    EXPECT_EQ(o.out.find("Copied"), std::string::npos);
    // rfind from position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(o.err.rfind("[Checkpoint] ERROR: cannot replace " +
                              (dir / "checkpoint_integrals_round_1.bin").string(), 0),
              0u)
        << o.err;
    EXPECT_EQ(velnor_test::folder_names(dir),
              (std::set<std::string>{"checkpoint_integrals.bin", "checkpoint_integrals_round_1.bin"}))
        << "no temporary file left";
}

}  // namespace
