// Resource use of the benchmark process: resident memory, CPU time, load.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

// A field of /proc/self/status ("VmHWM:", "VmRSS:") in MiB; 0 when absent.
inline double process_status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key(field);
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
    return 0.0;
}

// Peak resident memory (VmHWM) in MiB.
inline double peak_memory_mib() { return process_status_mib("VmHWM:"); }

// Current resident memory (VmRSS) in MiB.
inline double resident_memory_mib() { return process_status_mib("VmRSS:"); }

// Returns freed heap memory to the system, then restarts the peak at the
// current resident memory (so that a run's peak is not hidden by memory an
// earlier run freed but the allocator kept); false where the kernel does not
// allow the restart.
inline bool reset_peak_memory() {
    malloc_trim(0);
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// CPU time of the whole process (all threads), user and system.
inline double process_cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + 1e-6 * (r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// The one-minute load average of the machine.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return in ? one : "?";
}

// Seconds on the monotonic clock (differences are wall times).
inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
