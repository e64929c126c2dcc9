/*
 * Duplicates a thread's std::cout output into its log. One process-wide buffer sits under
 * std::cout and consults a thread-local pointer on each write. The guard opens the file, installs
 * the buffer, then sets that pointer; its destructor restores the earlier one, so guards must end
 * in reverse order on the thread that made them.
 */
#include "fast_expansion/log_tee.hpp"

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "core/file_errors.hpp"

namespace velnor_core::fe {

namespace {

// The log of the run the calling thread is in, or null.
thread_local std::ofstream* t_log = nullptr;

}  // namespace

TeeBuf& TeeBuf::instance() {
    static TeeBuf* const tee = new TeeBuf();
    return *tee;
}

void TeeBuf::attach_to_cout() {
    std::lock_guard<std::mutex> lock(mutex);
    std::streambuf* current = std::cout.rdbuf();
    // Without this check previous would become the tee itself, and the next write would try to
    // lock a mutex it already holds.
    if (current == this) return;
    previous = current;
    std::cout.rdbuf(this);
}

int TeeBuf::overflow(int c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    std::lock_guard<std::mutex> lock(mutex);
    const char ch = traits_type::to_char_type(c);
    if (traits_type::eq_int_type(previous->sputc(ch), traits_type::eof()))
        return traits_type::eof();
    if (t_log != nullptr) {
        t_log->put(ch);
        if (ch == '\n') t_log->flush();
    }
    return c;
}

std::streamsize TeeBuf::xsputn(const char* s, std::streamsize n) {
    std::lock_guard<std::mutex> lock(mutex);
    previous->sputn(s, n);
    if (t_log != nullptr && n > 0) {
        t_log->write(s, n);
        if (std::find(s, s + n, '\n') != s + n) t_log->flush();
    }
    return n;
}

int TeeBuf::sync() {
    std::lock_guard<std::mutex> lock(mutex);
    previous->pubsync();
    if (t_log != nullptr) t_log->flush();
    return 0;
}

CoutTeeGuard::CoutTeeGuard(const std::string& log_file) {
    if (log_file.empty()) return;
    errno = 0;
    log_.open(log_file, std::ios::out | std::ios::app);
    if (!log_.is_open()) {
        open_failure_ = system_error_text(errno);
        return;
    }
    TeeBuf::instance().attach_to_cout();
    outer_ = t_log;
    t_log = &log_;
    active_ = true;
}

CoutTeeGuard::~CoutTeeGuard() {
    if (!active_) return;
    // Flushes while t_log still names this log; the pointer is then moved off log_ before that
    // member is destroyed.
    std::cout.flush();
    t_log = outer_;
}

}  // namespace velnor_core::fe
