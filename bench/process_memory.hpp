// Peak resident memory of the benchmark process.
#pragma once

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

// Restarts the peak at the current resident memory; false where the kernel
// does not allow it.
inline bool reset_peak_memory() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}
