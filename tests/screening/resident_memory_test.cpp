#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "screening/resident_memory.hpp"

using namespace velnor_core;

namespace {

std::string write_statm(const std::string& name, const std::string& text) {
    const std::string path = testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

}  // namespace

TEST(ResidentMemory, PagesToWholeMebibytes) {
    struct Case {
        const char* text;
        std::uint64_t mb;
    } cases[] = {
        {"1000 255 10 1 0 50 0\n", 0},
        {"1000 256 10 1 0 50 0\n", 1},
        {"1000 2560", 10},  // end of file right after the second number
        {"1000 x 10", 0},    // second field not a number
        {"1000", 0},         // second field missing
        {"", 0},
    };
    for (const Case& c : cases) {
        const std::string path = write_statm("statm_case", c.text);
        EXPECT_EQ(read_statm_rss_mb(path), c.mb) << "statm text: '" << c.text << "'";
        std::remove(path.c_str());
    }
}

TEST(ResidentMemory, MissingFileGivesZero) {
    EXPECT_EQ(read_statm_rss_mb(testing::TempDir() + "no_such_dir/statm"), 0u);
}

TEST(ResidentMemory, OwnProcessIsResident) {
    EXPECT_GT(read_statm_rss_mb(), 0u);
}

// The resident memory from "VmRSS:" and the process's peak from "VmHWM:".
TEST(ResidentMemory, StatusVmRssInMebibytes) {
    struct Case {
        const char* text;
        double mb;
        double peak_mb;
    } cases[] = {
        {"Name:\tx\nVmPeak:\t 9999 kB\nVmRSS:\t    2048 kB\nVmData:\t 1 kB\n", 2.0, 0.0},
        {"VmRSS:\t1536 kB", 1.5, 0.0},                  // no line end after the number
        {"\nVmHWM:\t 4096 kB\nVmRSS: kB\nVmRSS:\t 512 kB\n", 0.5, 4.0},  // first VmRSS has no digit
        {"Name:\tx\nVmHWM:\t 4096 kB\n", 0.0, 4.0},    // no VmRSS line
        {" VmRSS:\t 2048 kB\n VmHWM:\t 2048 kB\n", 0.0, 0.0},  // not at the line start
        {"VmRSS:\t 1e999 kB\nVmHWM:\t 1e999 kB\n", 0.0, 0.0},  // out of range for a double
        {"", 0.0, 0.0},
    };
    for (const Case& c : cases) {
        const std::string path = write_statm("status_case", c.text);
        EXPECT_EQ(current_rss_mb(path), c.mb) << "status text: '" << c.text << "'";
        EXPECT_EQ(peak_rss_mb(path), c.peak_mb) << "status text: '" << c.text << "'";
        std::remove(path.c_str());
    }
    EXPECT_EQ(current_rss_mb(testing::TempDir() + "no_such_dir/status"), 0.0);
    EXPECT_EQ(peak_rss_mb(testing::TempDir() + "no_such_dir/status"), 0.0);
    EXPECT_GE(peak_rss_mb(), current_rss_mb() - 1.0);
}

TEST(ResidentMemory, StatusAgreesWithStatm) {
    const double status_mb = current_rss_mb();
    const double statm_mb = static_cast<double>(read_statm_rss_mb());
    EXPECT_GT(status_mb, 0.0);
    EXPECT_NEAR(status_mb, statm_mb, 0.1 * statm_mb + 16.0);
}
