/*
 * Streams a caller's content into a uniquely named file beside the target, checks the result, then
 * renames it into place. File system failures come back as a result value, while an exception from
 * the callback passes through to the caller.
 */
#include "core/replacing_file.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace velnor_core {

namespace fs = std::filesystem;

namespace {

// path + ".tmp.<pid>.<n>": distinct for every write of the process, so two
// writers of one target never share a temporary.
std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned long> serial{0};
    return path + ".tmp." + std::to_string(static_cast<long>(::getpid())) + "." +
           std::to_string(serial.fetch_add(1));
}

}  // namespace

FileWriteResult write_file_replacing(const std::string& path, std::uint64_t expected_bytes,
                                     const std::function<void(std::ostream&)>& body) {
    FileWriteResult result;
    const std::string tmp = temporary_name(path);
    std::error_code ec;
    std::ofstream out(tmp, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        result.failure = FileWriteFailure::open;
        return result;
    }
    try {
        body(out);
    } catch (...) {
        out.close();
        fs::remove(tmp, ec);
        throw;
    }
    out.flush();
    // Closing can still fail after a successful flush, so the stream state is read both before and
    // after close().
    bool ok = out.good();
    out.close();
    ok = ok && !out.fail();
    if (ok) {
        // A body that writes 90 bytes when 100 were announced fails here even though the stream
        // stayed good.
        const std::uintmax_t written = fs::file_size(tmp, ec);
        ok = !ec && written == expected_bytes;
    }
    if (!ok) {
        fs::remove(tmp, ec);
        result.failure = FileWriteFailure::write;
        return result;
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        // ec must keep the rename error for the message below, so the removal reports elsewhere.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        result.failure = FileWriteFailure::replace;
        result.detail = ec.message();
    }
    return result;
}

}  // namespace velnor_core
