// Copies what one run writes to standard output into its log file.
#pragma once

#include <fstream>
#include <mutex>
#include <streambuf>
#include <string>

namespace velnor_core::fe {

// Stream buffer that std::cout keeps once a run has logged: it forwards every
// character to the buffer std::cout had before and, when the writing thread is
// inside a logged run (a live CoutTeeGuard on that thread), appends it to that
// run's log, flushed at each line end. Output of every other thread reaches
// standard output only. Keeps no characters of its own; writes from several
// threads are serialised.
class TeeBuf : public std::basic_streambuf<char> {
public:
    TeeBuf() = default;
    TeeBuf(const TeeBuf&) = delete;
    TeeBuf& operator=(const TeeBuf&) = delete;

    // The one instance, created on first use and never destroyed (std::cout may
    // still point at it when the process ends).
    static TeeBuf& instance();
    // Puts the tee under std::cout unless it is there already; the buffer
    // std::cout held becomes the one everything is forwarded to.
    void attach_to_cout();

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    std::streambuf* previous = nullptr;  // not owned
    std::mutex mutex;
};

// Logs what the constructing thread writes to std::cout into `log_file`
// (opened for appending, created when missing) until the guard is destroyed,
// on every way out of the run. An empty or unopenable `log_file` logs nothing
// and leaves std::cout as it is; open_failure() then gives the system's
// reason for the failed open. Guards nest: an inner run's log replaces the
// outer one's for its duration.
class CoutTeeGuard {
public:
    explicit CoutTeeGuard(const std::string& log_file);
    ~CoutTeeGuard();
    CoutTeeGuard(const CoutTeeGuard&) = delete;
    CoutTeeGuard& operator=(const CoutTeeGuard&) = delete;

    // Why `log_file` could not be opened; empty when it was, or when none was named.
    const std::string& open_failure() const { return open_failure_; }

private:
    std::ofstream log_;
    std::ofstream* outer_ = nullptr;  // the thread's log before this guard
    bool active_ = false;
    std::string open_failure_;
};

}  // namespace velnor_core::fe
