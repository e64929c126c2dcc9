/*
 * Estimates how much memory the process can still take and turns that into refusals, thread counts
 * and messages. available_memory_bytes takes the least of the meminfo, address-space and cgroup
 * readings, where an empty one drops out, and then subtracts what the thread keeps back. The scope
 * classes work through two thread-local variables, so they affect only the thread that opened them
 * and must end in reverse order. A result of 0 means that nothing could be read, and callers then
 * let the work pass.
 */
#include "core/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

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

// Usage can stand above a limit; the unsigned difference would then wrap to a huge room, so it
// reads 0.
std::size_t room(unsigned long long limit, unsigned long long used) {
    return limit > used ? static_cast<std::size_t>(limit - used) : 0;
}

// Empty means no known bound, not zero room: empty and 5 give 5, and only two empty inputs give
// empty.
std::optional<std::size_t> least(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The "key value" lines of a memory.stat file; a missing key reads 0.
class MemoryStat {
public:
    explicit MemoryStat(const std::string& path) {
        std::ifstream in(path);
        std::string key;
        unsigned long long value = 0;
        while (in >> key >> value) values_.emplace_back(key, value);
    }
    unsigned long long operator[](const char* key) const {
        for (const auto& kv : values_)
            if (kv.first == key) return kv.second;
        return 0;
    }

private:
    std::vector<std::pair<std::string, unsigned long long>> values_;
};

// Page cache of a version-2 cgroup that the kernel drops to stay under its
// limit: the inactive file pages, and the active ones that no process maps
// and that need no writing back first.
unsigned long long reclaimable_v2(const std::string& dir) {
    const MemoryStat st(dir + "/memory.stat");
    const unsigned long long active = st["active_file"];
    // Mapped, dirty and writeback pages are taken off the active ones in full, even if some are
    // inactive, so the estimate errs low. With 100 active, 30 held adds 70 and 120 held adds 0.
    const unsigned long long held =
        sat_add(sat_add(st["file_mapped"], st["file_dirty"]), st["file_writeback"]);
    return sat_add(st["inactive_file"], active > held ? active - held : 0);
}

// The same for version 1, whose total_ keys cover the cgroup's descendants.
unsigned long long reclaimable_v1(const std::string& dir) {
    return MemoryStat(dir + "/memory.stat")["total_inactive_file"];
}

// Limits of version 1 at or above this are "unlimited" (the kernel's value is
// the largest page-aligned signed 64-bit number).
constexpr unsigned long long kCgroupV1Unlimited = 1ULL << 62;

// What differs between the two cgroup versions, so that one walk serves both.
struct CgroupFiles {
    const char* limit;
    const char* usage;
    unsigned long long (*reclaimable)(const std::string& dir);
};

constexpr CgroupFiles kCgroupV2{"memory.max", "memory.current", reclaimable_v2};
constexpr CgroupFiles kCgroupV1{"memory.limit_in_bytes", "memory.usage_in_bytes", reclaimable_v1};

// The least room over the cgroup folder `dir` and its parents up to `top`:
// limit - (usage - reclaimable page cache).
std::optional<std::size_t> room_up_the_tree(std::string dir, const std::string& top,
                                            const CgroupFiles& files) {
    std::optional<std::size_t> best;
    while (true) {
        const auto limit = first_number(dir + "/" + files.limit);
        // A folder without a numeric limit adds no bound, but the walk goes on, because a parent's
        // limit binds its descendants too.
        if (limit && *limit < kCgroupV1Unlimited) {
            const auto usage = first_number(dir + "/" + files.usage);
            const unsigned long long used = usage ? *usage : 0;
            // Usage and memory.stat are read at different moments, so the cache can come out above
            // the usage; the cap keeps used - cache from wrapping.
            const unsigned long long cache = std::min(used, files.reclaimable(dir));
            best = least(best, room(*limit, used - cache));
        }
        // The folder `top` is read last: /sys/fs/cgroup/a/b is followed by /sys/fs/cgroup/a and
        // /sys/fs/cgroup. A slash inside `top` ends the walk, which would otherwise leave the
        // hierarchy.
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
        // Drops the number and unit of other lines, so that the next word read is a key again.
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
    // If the mapped size can't be read it counts as 0, and the whole limit is taken as room.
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
        // Only the first two colons split the line, as the path may contain more.
        // "4:cpu,memory:/a" gives the controllers "cpu,memory" and the path "/a".
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        // Kept as "/", the root path would make the folder one character longer than `top`, and
        // the walk would read the same folder twice.
        if (path == "/") path.clear();
        // The version-2 entry has the form 0::path. Both versions can be mounted side by side, so
        // the loop goes on to the other lines.
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            best = least(best, room_up_the_tree(cgroup_root + path, cgroup_root, kCgroupV2));
            continue;
        }
        std::stringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ','))
            if (name == "memory") {
                const std::string top = cgroup_root + "/memory";
                best = least(best, room_up_the_tree(top + path, top, kCgroupV1));
            }
    }
    return best;
}

namespace {

// Sum over the thread's live MemoryKept scopes, set to 0 while a KeptMemoryInUse scope runs.
thread_local std::size_t kept_bytes = 0;
thread_local UntouchedMemory* innermost_untouched = nullptr;

std::optional<std::size_t> less_untouched(std::optional<std::size_t> reading,
                                          std::size_t untouched) {
    // An unknown reading must stay empty; as 0 it would win every minimum.
    if (!reading) return reading;
    return *reading > untouched ? *reading - untouched : 0;
}

}  // namespace

MemoryKept::MemoryKept(std::size_t bytes) : bytes_(bytes) { kept_bytes = sat_add(kept_bytes, bytes); }

MemoryKept::~MemoryKept() { kept_bytes -= bytes_; }

std::size_t MemoryKept::held() { return kept_bytes; }

KeptMemoryInUse::KeptMemoryInUse() : held_(kept_bytes) { kept_bytes = 0; }

// Overwrites the sum instead of adding to it, so MemoryKept scopes opened inside must have ended
// by now.
KeptMemoryInUse::~KeptMemoryInUse() { kept_bytes = held_; }

// The callable runs at later readings, so whatever it refers to must outlive the scope.
UntouchedMemory::UntouchedMemory(std::function<std::size_t()> untouched)
    : untouched_(std::move(untouched)), outer_(innermost_untouched) {
    innermost_untouched = this;
}

UntouchedMemory::~UntouchedMemory() { innermost_untouched = outer_; }

std::size_t UntouchedMemory::bytes() {
    std::size_t sum = 0;
    for (const UntouchedMemory* s = innermost_untouched; s; s = s->outer_)
        sum = sat_add(sum, s->untouched_());
    return sum;
}

std::size_t available_memory_bytes(const std::string& meminfo_path) {
    // Read once, so that both readings below are lowered by the same amount.
    const std::size_t untouched = UntouchedMemory::bytes();
    const auto avail = least(least(less_untouched(meminfo_available_bytes(meminfo_path), untouched),
                                   address_space_room_bytes()),
                             less_untouched(cgroup_room_bytes(), untouched));
    if (!avail) return 0;
    // With 100 available, 40 kept leaves 60, while 100 kept gives 1: a 0 would count as unreadable
    // and let any estimate pass.
    return *avail > kept_bytes ? *avail - kept_bytes : 1;
}

namespace {

constexpr std::size_t kGiB = std::size_t{1} << 30;

std::string memory_text(std::size_t bytes, int extra_decimals) {
    std::ostringstream os;
    os << std::fixed;
    // A saturated size is only a lower bound, so it is caught before the exact formats.
    if (bytes == std::numeric_limits<std::size_t>::max())
        os << "more than " << std::setprecision(0) << static_cast<double>(bytes) / kGiB << " GiB";
    else if (bytes < kGiB)
        os << std::setprecision(1 + extra_decimals) << static_cast<double>(bytes) / (1 << 20)
           << " MiB";
    else
        os << std::setprecision(2 + extra_decimals) << static_cast<double>(bytes) / kGiB
           << " GiB";
    return os.str();
}

}  // namespace

std::string format_memory(std::size_t bytes) { return memory_text(bytes, 0); }

std::pair<std::string, std::string> format_memory_pair(std::size_t a, std::size_t b) {
    // Nine more decimals tell bytes apart in either unit.
    for (int extra = 0;; ++extra) {
        // 1 GiB and 1 GiB + 1 MiB both read "1.00 GiB" at first; one more decimal gives "1.000
        // GiB" and "1.001 GiB".
        std::pair<std::string, std::string> out{memory_text(a, extra), memory_text(b, extra)};
        if (a == b || out.first != out.second || extra == 9) return out;
    }
}

namespace {

// Names the memory that MemoryKept scopes of the thread hold back, if any.
std::string refusal_text(const std::string& what, std::size_t estimate, std::size_t available) {
    const auto [need, room] = format_memory_pair(estimate, available);
    std::string text = what + " needs an estimated " + need + " but only " + room + " are available";
    if (kept_bytes > 0)
        text += " beside the " + format_memory(kept_bytes) + " kept for the work that follows";
    return text;
}

}  // namespace

// The text reads the thread's kept bytes at construction, so the error must be built on the
// refusing thread, inside the same scopes.
MemoryLimitExceeded::MemoryLimitExceeded(const std::string& what, std::size_t estimate_bytes,
                                         std::size_t available_bytes)
    : std::runtime_error(refusal_text(what, estimate_bytes, available_bytes)),
      estimate_(estimate_bytes),
      available_(available_bytes) {}

int threads_within_memory(int requested, std::size_t base_bytes, std::size_t per_thread_bytes,
                          const std::string& what, const std::string& meminfo_path) {
    if (requested < 1) requested = 1;
    const std::size_t avail = available_memory_bytes(meminfo_path);
    const std::size_t one = sat_add(base_bytes, per_thread_bytes);
    // Without any reading there is nothing to cut the request by, so it is granted.
    if (avail == 0) return requested;
    if (one > avail) require_memory(one, what, meminfo_path);
    if (per_thread_bytes == 0) return requested;
    // With 1000 available, a base of 200 and 300 per thread, 800 / 300 gives 2 threads, so a
    // request for 8 becomes 2.
    const std::size_t fit = (avail - base_bytes) / per_thread_bytes;
    // Compared as size_t first, so the cast to int only sees values below `requested`.
    return fit < static_cast<std::size_t>(requested) ? static_cast<int>(fit) : requested;
}

// The text is stored because what() is noexcept and returns a pointer into it.
MemoryShortage::MemoryShortage(const std::string& what, std::size_t estimate_bytes)
    : message_(what + " ran out of memory; it needs an estimated " + format_memory(estimate_bytes)) {}

}  // namespace velnor_core
