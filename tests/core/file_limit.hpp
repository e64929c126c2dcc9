// Runs a block in a child process whose files may grow to a given size
// (SIGXFSZ ignored, so an oversized write fails instead of killing it), and
// lists the files a writer leaves in a folder.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace velnor_test {

struct ChildOutput {
    std::string out, err;
};

// Output of f run in the child; an exception leaving f makes the child exit
// with code 3, which fails the calling test.
inline ChildOutput run_with_file_limit(rlim_t file_limit, const std::function<void()>& f) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{file_limit, file_limit};
        setrlimit(RLIMIT_FSIZE, &lim);
        int code = 0;
        try {
            f();
        } catch (...) {
            code = 3;
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(code);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    auto drain = [](int fd) {
        std::string text;
        char buf[4096];
        for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) text.append(buf, k);
        close(fd);
        return text;
    };
    ChildOutput o{drain(out_pipe[0]), drain(err_pipe[0])};
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return o;
}

// Names of the entries of a folder.
inline std::set<std::string> folder_names(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

}  // namespace velnor_test
