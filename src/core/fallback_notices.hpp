// Standard-error lines of work that took a slower path because a structure
// did not fit in memory.
#pragma once

#include <string>
#include <vector>

namespace velnor_core {

// While a scope lives (one per run), each topic's line prints once on its
// thread; outside any scope every line prints. Scopes nest; the innermost
// one counts.
class FallbackNotices {
public:
    FallbackNotices();
    ~FallbackNotices();
    FallbackNotices(const FallbackNotices&) = delete;
    FallbackNotices& operator=(const FallbackNotices&) = delete;

    // Prints `line` on standard error unless the current scope has printed a
    // line of `topic` already.
    static void report(const std::string& topic, const std::string& line);

private:
    FallbackNotices* outer_;
    std::vector<std::string> topics_;
};

}  // namespace velnor_core
