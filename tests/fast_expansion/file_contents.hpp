// Whole contents of a file as bytes, for tests of files the engine writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velnor_test {

inline std::string file_contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace velnor_test
