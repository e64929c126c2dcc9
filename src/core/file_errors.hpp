// Why a file could not be opened, in the system's words.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace velnor_core {

// The system's text for an errno value; 0 (none recorded) gives a plain
// "unknown reason".
inline std::string system_error_text(int err) {
    return err != 0 ? std::generic_category().message(err) : std::string("unknown reason");
}

// A file that could not be opened: what() is the caller's message, reason()
// the system's text for the failure.
class FileOpenError : public std::runtime_error {
public:
    FileOpenError(const std::string& message, int err)
        : std::runtime_error(message), reason_(system_error_text(err)) {}
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

}  // namespace velnor_core
