// write_file_replacing: a file is replaced whole or not at all, and no
// temporary stays behind.
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "../fast_expansion/file_contents.hpp"
#include "core/replacing_file.hpp"
#include "file_limit.hpp"

using namespace velnor_core;
namespace fs = std::filesystem;

namespace {

class ReplacingFile : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(testing::TempDir()) /
              ("replacing_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        target = dir / "data.bin";
        std::ofstream(target, std::ios::binary) << old_text;
    }
    void TearDown() override { fs::remove_all(dir); }

    FileWriteResult write(const std::string& text, std::uint64_t expected) {
        return write_file_replacing(target.string(), expected,
                                    [&](std::ostream& out) { out << text; });
    }

    fs::path dir;
    fs::path target;
    const std::string old_text = "the previous, complete file\n";
};

TEST_F(ReplacingFile, SuccessReplacesTheFile) {
    const std::string text(5000, 'x');
    EXPECT_TRUE(write(text, text.size()));
    EXPECT_EQ(velnor_test::file_contents(target), text);
    EXPECT_EQ(velnor_test::folder_names(dir), std::set<std::string>{"data.bin"});
}

// Every failure keeps the old file and leaves no temporary.
TEST_F(ReplacingFile, FailuresKeepTheOldFile) {
    const std::string text(5000, 'x');

    // Cut short by the file-size limit (a full disk): the old file stays.
    velnor_test::run_with_file_limit(1000, [&] {
        const FileWriteResult r = write(text, text.size());
        if (r.failure != FileWriteFailure::write) throw std::runtime_error("not a write failure");
    });
    // A stream that wrote fewer bytes than expected.
    EXPECT_EQ(write(text, text.size() + 1).failure, FileWriteFailure::write);
    // The body throws: the exception passes through.
    EXPECT_THROW(write_file_replacing(target.string(), 1,
                                      [](std::ostream& out) {
                                          out << 'x';
                                          throw std::length_error("body failed");
                                      }),
                 std::length_error);
    EXPECT_EQ(velnor_test::file_contents(target), old_text);
    EXPECT_EQ(velnor_test::folder_names(dir), std::set<std::string>{"data.bin"});

    // No folder to write in; a folder in the target's place.
    target = dir / "missing" / "data.bin";
    EXPECT_EQ(write(text, text.size()).failure, FileWriteFailure::open);
    fs::create_directories(dir / "occupied" / "inside");
    target = dir / "occupied";
    const FileWriteResult r = write(text, text.size());
    EXPECT_EQ(r.failure, FileWriteFailure::replace);
    EXPECT_FALSE(r.detail.empty());
    EXPECT_EQ(velnor_test::folder_names(dir), (std::set<std::string>{"data.bin", "occupied"}));
}

}  // namespace
