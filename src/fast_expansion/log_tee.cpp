#include "fast_expansion/log_tee.hpp"

#include <algorithm>
#include <iostream>

namespace velnor_core::fe {

TeeBuf::~TeeBuf() {
    std::lock_guard<std::mutex> lock(mutex);
    if (log_stream.is_open()) log_stream.close();
}

bool TeeBuf::open_log(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    if (log_stream.is_open()) log_stream.close();
    log_stream.clear();
    log_stream.open(path, std::ios::out | std::ios::app);
    return log_stream.is_open();
}

bool TeeBuf::logging() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log_stream.is_open();
}

int TeeBuf::overflow(int c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    std::lock_guard<std::mutex> lock(mutex);
    const char ch = traits_type::to_char_type(c);
    if (traits_type::eq_int_type(previous->sputc(ch), traits_type::eof()))
        return traits_type::eof();
    if (log_stream.is_open()) {
        log_stream.put(ch);
        if (ch == '\n') log_stream.flush();
    }
    return c;
}

std::streamsize TeeBuf::xsputn(const char* s, std::streamsize n) {
    std::lock_guard<std::mutex> lock(mutex);
    previous->sputn(s, n);
    if (log_stream.is_open() && n > 0) {
        log_stream.write(s, n);
        if (std::find(s, s + n, '\n') != s + n) log_stream.flush();
    }
    return n;
}

int TeeBuf::sync() {
    std::lock_guard<std::mutex> lock(mutex);
    previous->pubsync();
    if (log_stream.is_open()) log_stream.flush();
    return 0;
}

CoutTeeGuard::CoutTeeGuard(const std::string& log_file) : saved(std::cout.rdbuf()) {
    if (log_file.empty()) return;
    tee = std::make_unique<TeeBuf>(saved);
    tee->open_log(log_file);
    std::cout.rdbuf(tee.get());
}

void CoutTeeGuard::restore_cout_rdbuf() noexcept {
    std::cout.rdbuf(saved);
    tee.reset();
}

}  // namespace velnor_core::fe
