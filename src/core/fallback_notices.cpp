/*
 * Links the live scopes of a thread through a thread-local pointer, so that report finds the
 * innermost one and remembers its topics there.
 */
#include "core/fallback_notices.hpp"

#include <algorithm>
#include <iostream>

namespace velnor_core {

namespace {

thread_local FallbackNotices* current = nullptr;

}  // namespace

FallbackNotices::FallbackNotices() : outer_(current) { current = this; }

// Scopes must end in reverse order of creation, since each restores its predecessor.
FallbackNotices::~FallbackNotices() { current = outer_; }

void FallbackNotices::report(const std::string& topic, const std::string& line) {
    if (current != nullptr) {
        std::vector<std::string>& seen = current->topics_;
        if (std::find(seen.begin(), seen.end(), topic) != seen.end()) return;
        seen.push_back(topic);
    }
    std::cerr << line << std::endl;
}

}  // namespace velnor_core
