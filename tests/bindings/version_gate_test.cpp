/*
 * Pins how an interpreter's version string is compared with the version a module was built for,
 * and the exact text reported on a mismatch.
 */
#include <gtest/gtest.h>

#include "bindings/version_gate.hpp"

using velnor_core::interpreter_version_matches;
using velnor_core::interpreter_version_mismatch_message;

TEST(VersionGate, FirstFourCharactersAndNoDigitAfter) {
    struct Case {
        const char* version;
        bool accepted;
    };
    // "3.140" shares the first four characters but goes on with a digit, so a plain prefix test
    // would wrongly accept it. "3.1" and the empty string are too short.
    const Case cases[] = {
        {"3.14", true},
        {"3.14.0 (main, Oct  7 2025, 00:00:00) [GCC 12.2.0]", true},
        {"3.14.2", true},
        {"3.14a", true},
        {"3.14 ", true},
        {"3.140", false},
        {"3.13.2 (main)", false},
        {"3.15.0", false},
        {"3.1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(interpreter_version_matches("3.14", c.version), c.accepted) << c.version;
}

TEST(VersionGate, Message) {
    EXPECT_EQ(interpreter_version_mismatch_message("3.14", "3.13.2 (main)"),
              "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
              "version is incompatible: 3.13.2 (main).");
}
