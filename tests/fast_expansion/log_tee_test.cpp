#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <regex>
#include <set>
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
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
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
        std::cout.copyfmt(std::ios(nullptr));
    }

    std::ostringstream console;
    fs::path dir;

private:
    std::streambuf* original_ = nullptr;
};

using LogTee = CoutCapture;

TEST_F(LogTee, LogHoldsExactlyWhatCoutShowed) {
    const fs::path log = dir / "run.log";
    {
        CoutTeeGuard guard(log.string());
        EXPECT_NE(std::cout.rdbuf(), console.rdbuf());
        print_some_lines(1);
        std::cerr << "only on the console\n";
    }
    EXPECT_EQ(std::cout.rdbuf(), console.rdbuf());
    EXPECT_FALSE(console.str().empty());
    EXPECT_EQ(velnor_test::file_contents(log), console.str());
}

TEST_F(LogTee, ExceptionLeavesEverythingPrintedBeforeIt) {
    const fs::path log = dir / "run.log";
    auto run = [&] {
        CoutTeeGuard guard(log.string());
        print_some_lines(2);
        std::cout << "[FE Round 0] partial";  // no line end before the throw
        throw std::runtime_error("stage failed");
    };
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_EQ(std::cout.rdbuf(), console.rdbuf());
    EXPECT_EQ(velnor_test::file_contents(log), console.str());
    std::cout << "after the run\n";
    EXPECT_EQ(velnor_test::file_contents(log).find("after the run"), std::string::npos);
}

TEST_F(LogTee, SuccessiveRunsAppend) {
    const fs::path log = dir / "run.log";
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
        print_some_lines(3);
    }
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    std::ostringstream expected;
    std::cout.rdbuf(expected.rdbuf());
    print_some_lines(3);
    std::cout.rdbuf(console.rdbuf());
    EXPECT_EQ(console.str(), expected.str());

    CoutTeeGuard none("");
    EXPECT_EQ(std::cout.rdbuf(), console.rdbuf());
    none.restore_cout_rdbuf();
    EXPECT_EQ(std::cout.rdbuf(), console.rdbuf());
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(LogTee, ConcurrentWritersKeepBlocksWhole) {
    const fs::path log = dir / "run.log";
    constexpr int kThreads = 8, kLines = 300;
    {
        CoutTeeGuard guard(log.string());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    std::cout << ("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                  " " + std::string(40, 'a' + t) + "\n");
            });
        for (auto& th : threads) th.join();
    }
    const std::string text = velnor_test::file_contents(log);
    EXPECT_EQ(text, console.str());
    std::istringstream lines(text);
    std::set<std::string> seen;
    const std::regex shape(R"(thread (\d) line \d+ ([a-h])\2{39})");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str())) << line;
        seen.insert(line);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

using RoundReport = CoutCapture;

TEST_F(RoundReport, LinesAndRestoredFormat) {
    const std::string rule(60, '-');
    std::cout << std::setprecision(3);
    const auto flags = std::cout.flags();
    print_round_report(0, 1.234, 5.0, 0.0);
    print_round_report(3, 0.5, 12.25, -1.5e-4);
    EXPECT_EQ(std::cout.flags(), flags);
    EXPECT_EQ(std::cout.precision(), 3);
    const std::regex expected(
        R"(\[FE Round 0\] Round: 1\.23s, Total: 5\.00s, RSS: [1-9]\d* MB\n)" + rule +
        R"(\n\[FE Round 3\] Round: 0\.50s, Total: 12\.25s, RSS: [1-9]\d* MB\n)"
        R"(\[FE Round 3\] dE = -1\.50e-04\n)" + rule + "\n");
    EXPECT_TRUE(std::regex_match(console.str(), expected)) << console.str();
}

}  // namespace
