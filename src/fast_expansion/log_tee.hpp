// Copies standard output into a log file for the duration of one run.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

namespace velnor_core::fe {

// Stream buffer that forwards every character to `previous` and, when the log
// file is open, appends it to `log_stream`, flushing the log at each line end.
// Keeps no characters of its own; writes from several threads are serialised.
class TeeBuf : public std::basic_streambuf<char> {
public:
    explicit TeeBuf(std::streambuf* previous) : previous(previous) {}
    ~TeeBuf() override;
    TeeBuf(const TeeBuf&) = delete;
    TeeBuf& operator=(const TeeBuf&) = delete;

    // Opens the log in append mode (created when missing); a failed open
    // leaves the log closed and the tee forwarding only.
    bool open_log(const std::string& path);
    bool logging() const;

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    std::streambuf* previous;  // not owned
    std::ofstream log_stream;
    mutable std::mutex mutex;
};

// Puts a TeeBuf under std::cout while it lives when `log_file` is not empty;
// restore_cout_rdbuf (also run by the destructor, so on every way out) gives
// std::cout its saved buffer back and closes the log.
class CoutTeeGuard {
public:
    explicit CoutTeeGuard(const std::string& log_file);
    ~CoutTeeGuard() { restore_cout_rdbuf(); }
    CoutTeeGuard(const CoutTeeGuard&) = delete;
    CoutTeeGuard& operator=(const CoutTeeGuard&) = delete;

    void restore_cout_rdbuf() noexcept;

private:
    std::streambuf* saved;
    std::unique_ptr<TeeBuf> tee;
};

}  // namespace velnor_core::fe
