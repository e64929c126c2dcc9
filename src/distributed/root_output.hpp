// Output of a call that runs on several ranks comes from rank 0 alone: while
// a guard lives on any other rank, std::cout and std::cerr write nowhere.
#pragma once

#include <iostream>
#include <streambuf>

#include "distributed/communicator.hpp"

namespace velnor_core::dist {

class RootOutput {
public:
    explicit RootOutput(const Communicator& comm) : quiet_(!comm.is_root()) {
        if (!quiet_) return;
        out_ = std::cout.rdbuf(&null_);
        err_ = std::cerr.rdbuf(&null_);
    }
    ~RootOutput() {
        if (!quiet_) return;
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    RootOutput(const RootOutput&) = delete;
    RootOutput& operator=(const RootOutput&) = delete;

private:
    // Takes every character and keeps none.
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    bool quiet_;
    NullBuffer null_;
    std::streambuf* out_ = nullptr;
    std::streambuf* err_ = nullptr;
};

}  // namespace velnor_core::dist
