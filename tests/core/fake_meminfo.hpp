// A meminfo file for the available-memory checks of the engine.
#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace velnor_test {

// A file `name` in the test folder that reports `kib` KiB available.
inline std::string fake_meminfo(const std::string& name, unsigned long long kib) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << "MemTotal: 999999999 kB\nMemAvailable: " << kib << " kB\n";
    return path;
}

}  // namespace velnor_test
