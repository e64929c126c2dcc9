#include "core/memory_budget.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/saturating.hpp"

namespace velnor_core {

std::size_t available_memory_bytes(const std::string& meminfo_path) {
    std::ifstream in(meminfo_path);
    std::string key;
    while (in >> key) {
        if (key == "MemAvailable:") {
            unsigned long long kb = 0;
            if (in >> kb) return static_cast<std::size_t>(kb) * 1024;
            return 0;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return 0;
}

static std::string format_gib(std::size_t bytes) {
    std::ostringstream os;
    os.precision(2);
    os << std::fixed << static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0) << " GiB";
    return os.str();
}

void require_memory(std::size_t estimate_bytes, const std::string& what,
                    const std::string& meminfo_path) {
    const std::size_t avail = available_memory_bytes(meminfo_path);
    if (avail != 0 && estimate_bytes > avail)
        throw std::runtime_error(what + " needs an estimated " + format_gib(estimate_bytes) +
                                 " but only " + format_gib(avail) + " are available");
}

int threads_within_memory(int requested, std::size_t base_bytes, std::size_t per_thread_bytes,
                          const std::string& what, const std::string& meminfo_path) {
    if (requested < 1) requested = 1;
    const std::size_t avail = available_memory_bytes(meminfo_path);
    const std::size_t one = sat_add(base_bytes, per_thread_bytes);
    if (avail == 0) return requested;
    if (one > avail) require_memory(one, what, meminfo_path);
    if (per_thread_bytes == 0) return requested;
    const std::size_t fit = (avail - base_bytes) / per_thread_bytes;
    return fit < static_cast<std::size_t>(requested) ? static_cast<int>(fit) : requested;
}

}  // namespace velnor_core
