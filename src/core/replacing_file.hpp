// Writes a file whole or not at all. The content goes to a temporary file in
// the same folder; only after it was flushed and closed without error and
// holds the expected number of bytes is it renamed over the target. On any
// failure the temporary is removed and an existing target stays as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace velnor_core {

enum class FileWriteFailure {
    none,
    open,     // the temporary file could not be created
    write,    // a write, the flush or the close failed, or the size is wrong
    replace,  // the finished file could not be renamed over the target
};

struct FileWriteResult {
    FileWriteFailure failure = FileWriteFailure::none;
    std::string detail;  // the system's message when the rename failed
    explicit operator bool() const { return failure == FileWriteFailure::none; }
};

// Runs `body` on a binary stream into the temporary file and replaces `path`
// with it. An exception from `body` removes the temporary and propagates.
FileWriteResult write_file_replacing(const std::string& path, std::uint64_t expected_bytes,
                                     const std::function<void(std::ostream&)>& body);

}  // namespace velnor_core
