/*
 * Checks that text printed to std::cout while a CoutTeeGuard is alive reaches both the console and
 * the log file, and that the round report prints its lines and leaves the stream format alone. The
 * fixture points std::cout at a string buffer, the tests print inside a guard's scope, and once
 * the guard is gone they compare the file's bytes with that buffer. The buffer pointer of
 * std::cout is the state they all share, so each change to it has to be undone in order. One test
 * runs several threads at once and counts whole lines per tag instead of comparing bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_contents.hpp"
#include "fast_expansion/log_tee.hpp"
#include "fast_expansion/round_report.hpp"

using namespace velnor_core::fe;
namespace fs = std::filesystem;

namespace {

// std::cout writes into `console` during a test and gets its buffer back after.
class CoutCapture : public testing::Test {
protected:
    void SetUp() override {
        original_ = std::cout.rdbuf(console.rdbuf());
        dir = fs::path(testing::TempDir()) / ("tee_" + std::string(testing::UnitTest::GetInstance()
                                                                          ->current_test_info()
                                                                          ->name()));
        // The log is opened for appending, so a file left by an earlier run would spoil the
        // comparisons; the directory starts empty.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // std::cout must let go of console's buffer before the fixture, and console with it, is
        // destroyed.
        std::cout.rdbuf(original_);
        fs::remove_all(dir);
    }

    // A run's worth of output: formatted numbers (single characters), blocks,
    // explicit flushes and a line without an end.
    static void print_some_lines(int tag) {
        std::cout << "[FE] run " << tag << " E = " << std::fixed << std::setprecision(10)
                  << -76.0123456789 << std::endl;
        std::cout << std::string(60, '=') << '\n' << std::flush;
        std::cout.put('x');
        std::cout << std::scientific << 1.5e-7 << "\n";
        // Copies the format of a fresh stream, which resets flags, precision and fill, so the
        // scientific notation does not leak into later output. The buffer pointer is not touched.
        std::cout.copyfmt(std::ios(nullptr));
    }

    std::ostringstream console;
    fs::path dir;

private:
    // The buffer std::cout had before SetUp; not owned.
    std::streambuf* original_ = nullptr;
};

using LogTee = CoutCapture;

TEST_F(LogTee, LogHoldsExactlyWhatCoutShowed) {
    const fs::path log = dir / "run.log";
    {
        CoutTeeGuard guard(log.string());
        print_some_lines(1);
        // std::cerr is not redirected, so this text is missing from console, and the equality
        // below shows it is missing from the log too.
        std::cerr << "only on the console\n";
    }
    EXPECT_FALSE(console.str().empty());
    EXPECT_EQ(velnor_test::file_contents(log), console.str());
    std::cout << "after the run\n";
    EXPECT_NE(console.str().find("after the run"), std::string::npos);
    EXPECT_EQ(velnor_test::file_contents(log).find("after the run"), std::string::npos);
}

TEST_F(LogTee, ExceptionLeavesEverythingPrintedBeforeIt) {
    const fs::path log = dir / "run.log";
    // The guard lives inside the lambda, so unwinding destroys it before the file is read.
    auto run = [&] {
        CoutTeeGuard guard(log.string());
        print_some_lines(2);
        std::cout << "[FE Round 0] partial";  // no line end before the throw
        throw std::runtime_error("stage failed");
    };
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_EQ(velnor_test::file_contents(log), console.str());
    std::cout << "after the run\n";
    EXPECT_EQ(velnor_test::file_contents(log).find("after the run"), std::string::npos);
}

TEST_F(LogTee, SuccessiveRunsAppend) {
    const fs::path log = dir / "run.log";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the first guard opens it.
    std::ofstream(log) << "earlier text\n";
    for (int tag : {1, 2}) {
        CoutTeeGuard guard(log.string());
        print_some_lines(tag);
    }
    EXPECT_EQ(velnor_test::file_contents(log), "earlier text\n" + console.str());
    EXPECT_LT(console.str().find("run 1"), console.str().find("run 2"));
}

TEST_F(LogTee, UnopenableOrEmptyLogOnlyForwards) {
    const fs::path missing = dir / "no_such_dir" / "run.log";
    {
        CoutTeeGuard guard(missing.string());
        // This is the system's message for a missing directory; the guard reports the failure
        // instead of throwing, and printing goes on.
        EXPECT_EQ(guard.open_failure(), "No such file or directory");
        print_some_lines(3);
    }
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    std::ostringstream expected;
    // Prints the same lines straight into a second buffer as the reference, then hands std::cout
    // back to console, which the checks below rely on.
    std::cout.rdbuf(expected.rdbuf());
    print_some_lines(3);
    std::cout.rdbuf(console.rdbuf());
    EXPECT_EQ(console.str(), expected.str());

    {
        CoutTeeGuard none("");
        // With an empty name the buffer pointer stays console's own, so nothing is put in between.
        EXPECT_EQ(std::cout.rdbuf(), console.rdbuf());
        EXPECT_EQ(none.open_failure(), "");
    }
    EXPECT_EQ(std::cout.rdbuf(), console.rdbuf());
    EXPECT_TRUE(fs::is_empty(dir));
}

// Lines of the form "<tag> line <i> <40 letters>", checked whole.
std::map<std::string, int> count_tagged_lines(const std::string& text) {
    std::map<std::string, int> lines_per_tag;
    std::istringstream lines(text);
    // The back-reference asks for 39 more copies of the first letter, so a line broken into by
    // another thread does not match.
    const std::regex shape(R"((\w+) line \d+ ([a-z])\2{39})");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
        // After a failed match m[1] is empty, so the bad line is counted under an empty tag.
        ++lines_per_tag[m[1].str()];
    }
    return lines_per_tag;
}

void print_tagged_line(const std::string& tag, int i) {
    // The line is joined first and written with a single insertion; separate insertions could be
    // interleaved with other threads. The letter follows the tag length: "first" has 5 characters
    // and gives 'f'.
    std::cout << (tag + " line " + std::to_string(i) + " " +
                  std::string(40, static_cast<char>('a' + tag.size() % 26)) + "\n");
}

void print_tagged_lines(const std::string& tag, int count) {
    for (int i = 0; i < count; ++i) print_tagged_line(tag, i);
}

// Each run's log holds that run's lines only, those its thread printed from
// inside an OpenMP region included; the console gets every thread's lines,
// each whole.
TEST_F(LogTee, ConcurrentRunsLogOnlyTheirOwnLines) {
    constexpr int kLines = 200;
    // The tee that the first logged run puts under std::cout, in place before
    // the threads start: it serialises their writes into `console`, a string
    // buffer that takes one writer at a time.
    TeeBuf::instance().attach_to_cout();
    auto logged_run = [&](const std::string& tag) {
        CoutTeeGuard guard((dir / (tag + ".log")).string());
        print_tagged_lines(tag, kLines);
#pragma omp parallel num_threads(2)
        {
#pragma omp master
            // The master of the team is the thread that holds the guard, so these lines belong in
            // its log.
            print_tagged_lines(tag + "omp", kLines);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(logged_run, "first");
    threads.emplace_back(logged_run, "second");
    threads.emplace_back([] { print_tagged_lines("unlogged", kLines); });
    threads.emplace_back([] {
#pragma omp parallel for num_threads(2)
        // The team's threads share the iterations, so the order of the lines is open and only
        // their number is checked.
        for (int i = 0; i < kLines; ++i) print_tagged_line("teamwork", i);
    });
    for (auto& th : threads) th.join();

    const auto console_lines = count_tagged_lines(console.str());
    for (const char* tag : {"first", "firstomp", "second", "secondomp", "unlogged", "teamwork"})
        EXPECT_EQ(console_lines.at(tag), kLines) << tag;
    for (const std::string tag : {"first", "second"}) {
        const auto logged = count_tagged_lines(velnor_test::file_contents(dir / (tag + ".log")));
        // Comparing whole maps also fails on a tag from another thread, not just on a wrong count.
        const std::map<std::string, int> expected = {{tag, kLines}, {tag + "omp", kLines}};
        EXPECT_EQ(logged, expected) << tag;
    }
}

using RoundReport = CoutCapture;

TEST_F(RoundReport, LinesAndRestoredFormat) {
    const std::string rule(60, '-');
    // A precision other than the default 6 shows whether the old value is really restored.
    std::cout << std::setprecision(3);
    const auto flags = std::cout.flags();
    print_round_report(0, 1.234, 5.0, 0.0);
    print_round_report(3, 0.5, 12.25, -1.5e-4);
    EXPECT_EQ(std::cout.flags(), flags);
    EXPECT_EQ(std::cout.precision(), 3);
    // The first report is expected without a dE line, the second with one.
    const std::regex expected(
        R"(\[FE Round 0\] Round: 1\.23s, Total: 5\.00s, RSS: [1-9]\d* MB \(process peak [1-9]\d* MB\)\n)" +
        rule +
        R"(\n\[FE Round 3\] Round: 0\.50s, Total: 12\.25s, RSS: [1-9]\d* MB \(process peak [1-9]\d* MB\)\n)"
        R"(\[FE Round 3\] dE = -1\.50e-04\n)" + rule + "\n");
    EXPECT_TRUE(std::regex_match(console.str(), expected)) << console.str();
}

}  // namespace
