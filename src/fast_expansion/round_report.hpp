// End-of-round report of the fast expansion: times, resident memory and the
// energy change since the previous round.
#pragma once

namespace velnor_core::fe {

// Prints "[FE Round r] Round: <s>s, Total: <s>s, RSS: <MiB> MB (process peak
// <MiB> MB)" (times fixed with 2 decimals, memory with none: the resident
// memory now and the process's peak so far); for r > 0 then "[FE Round r] dE = <dE>"
// (scientific, 2 digits); then a rule of 60 '-'. Restores std::cout's format.
void print_round_report(int round, double round_seconds, double total_seconds,
                        double energy_change);

}  // namespace velnor_core::fe
