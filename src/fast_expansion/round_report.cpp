/*
 * Prints a round's time, the total time, memory use and, after round 0, the energy change to
 * std::cout, closing with a dashed rule. Memory is sampled before any output, and the stream guard
 * is taken before the first manipulator because those settings persist on the stream.
 */
#include "fast_expansion/round_report.hpp"

#include <iomanip>
#include <iostream>
#include <string>

#include "core/stream_format.hpp"
#include "screening/resident_memory.hpp"

namespace velnor_core::fe {

void print_round_report(int round, double round_seconds, double total_seconds,
                        double energy_change) {
    const double rss = current_rss_mb();
    const double peak = peak_rss_mb();
    StreamFormatGuard guard(std::cout);
    std::cout << std::fixed << std::setprecision(2) << "[FE Round " << round
              << "] Round: " << round_seconds << "s, Total: " << total_seconds
              << "s, RSS: " << std::setprecision(0) << rss << " MB (process peak " << peak
              << " MB)" << std::endl;
    // Round 0 skips this line, so its energy_change is not read.
    if (round > 0)
        std::cout << "[FE Round " << round << "] dE = " << std::scientific
                  << std::setprecision(2) << energy_change << std::endl;
    std::cout << std::string(60, '-') << std::endl;
}

}  // namespace velnor_core::fe
