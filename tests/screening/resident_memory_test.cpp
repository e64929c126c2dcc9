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
