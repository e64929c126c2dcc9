#include "core/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "core/saturating.hpp"

namespace velnor_core {

namespace {

// The first number of a file, or empty when it is missing or holds no number
// ("max" included).
std::optional<unsigned long long> first_number(const std::string& path) {
    std::ifstream in(path);
    unsigned long long value = 0;
    if (in >> value) return value;
    return std::nullopt;
}

std::size_t room(unsigned long long limit, unsigned long long used) {
    return limit > used ? static_cast<std::size_t>(limit - used) : 0;
}

std::optional<std::size_t> least(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Limits of version 1 at or above this are "unlimited" (the kernel's value is
// the largest page-aligned signed 64-bit number).
constexpr unsigned long long kCgroupV1Unlimited = 1ULL << 62;

// The least room over the cgroup folder `dir` and its parents up to `top`.
std::optional<std::size_t> room_up_the_tree(std::string dir, const std::string& top,
                                            const char* limit_file, const char* usage_file) {
    std::optional<std::size_t> best;
    while (true) {
        const auto limit = first_number(dir + "/" + limit_file);
        if (limit && *limit < kCgroupV1Unlimited) {
            const auto used = first_number(dir + "/" + usage_file);
            best = least(best, room(*limit, used ? *used : 0));
        }
        if (dir.size() <= top.size()) break;
        const std::size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos || slash < top.size()) break;
        dir.resize(slash);
    }
    return best;
}

}  // namespace

std::optional<std::size_t> meminfo_available_bytes(const std::string& meminfo_path) {
    std::ifstream in(meminfo_path);
    std::string key;
    while (in >> key) {
        if (key == "MemAvailable:") {
            unsigned long long kb = 0;
            if (in >> kb) return sat_mul<std::size_t>(kb, 1024);
            return std::nullopt;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return std::nullopt;
}

std::optional<std::size_t> address_space_room_bytes() {
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    // The first field of statm is the mapped size in pages.
    const auto pages = first_number("/proc/self/statm");
    const long page = sysconf(_SC_PAGESIZE);
    const unsigned long long used =
        pages && page > 0 ? sat_mul<unsigned long long>(*pages, static_cast<unsigned long long>(page))
                          : 0;
    return room(lim.rlim_cur, used);
}

std::optional<std::size_t> cgroup_room_bytes(const std::string& proc_cgroup,
                                             const std::string& cgroup_root) {
    std::ifstream in(proc_cgroup);
    std::string line;
    std::optional<std::size_t> best;
    while (std::getline(in, line)) {
        // hierarchy-id:controllers:path
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (path == "/") path.clear();
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            best = least(best, room_up_the_tree(cgroup_root + path, cgroup_root, "memory.max",
                                                "memory.current"));
            continue;
        }
        std::stringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ','))
            if (name == "memory") {
                const std::string top = cgroup_root + "/memory";
                best = least(best, room_up_the_tree(top + path, top, "memory.limit_in_bytes",
                                                    "memory.usage_in_bytes"));
            }
    }
    return best;
}

namespace {

thread_local std::size_t kept_bytes = 0;

}  // namespace

MemoryKept::MemoryKept(std::size_t bytes) : bytes_(bytes) { kept_bytes = sat_add(kept_bytes, bytes); }

MemoryKept::~MemoryKept() { kept_bytes -= bytes_; }

std::size_t available_memory_bytes(const std::string& meminfo_path) {
    const auto avail = least(least(meminfo_available_bytes(meminfo_path), address_space_room_bytes()),
                             cgroup_room_bytes());
    if (!avail) return 0;
    return *avail > kept_bytes ? *avail - kept_bytes : 1;
}

std::string format_gib(std::size_t bytes) {
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    std::ostringstream os;
    os.precision(2);
    if (bytes == std::numeric_limits<std::size_t>::max())
        os << "more than " << std::fixed << std::setprecision(0) << static_cast<double>(bytes) / kGiB;
    else
        os << std::fixed << static_cast<double>(bytes) / kGiB;
    os << " GiB";
    return os.str();
}

MemoryLimitExceeded::MemoryLimitExceeded(const std::string& what, std::size_t estimate_bytes,
                                         std::size_t available_bytes)
    : std::runtime_error(what + " needs an estimated " + format_gib(estimate_bytes) +
                         " but only " + format_gib(available_bytes) + " are available"),
      estimate_(estimate_bytes),
      available_(available_bytes) {}

void require_memory(std::size_t estimate_bytes, const std::string& what,
                    const std::string& meminfo_path) {
    const std::size_t avail = available_memory_bytes(meminfo_path);
    if (avail != 0 && estimate_bytes > avail)
        throw MemoryLimitExceeded(what, estimate_bytes, avail);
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

MemoryShortage::MemoryShortage(const std::string& what, std::size_t estimate_bytes)
    : message_(what + " ran out of memory; it needs an estimated " + format_gib(estimate_bytes)) {}

}  // namespace velnor_core
