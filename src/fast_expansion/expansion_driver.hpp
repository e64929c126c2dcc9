// The fast-expansion driver: rounds of space growth, ordering and indexing,
// warm-started matrix-free Davidson and the optional stages, until a stopping
// rule holds; and its multi-phase form. Runs in one process are serialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "distributed/communicator.hpp"
#include "fast_expansion/conn_cache.hpp"
#include "fast_expansion/expansion_config.hpp"
#include "fast_expansion/expansion_result.hpp"

namespace velnor_core::fe {

// Refuses what no run can take: every configuration (its own checks, then,
// for the self-consistent dressed form, at least one iteration and a sketch
// depth of at most 8); h1 n_orb x n_orb with n_orb in 1..64 K, eri of n_orb^4
// values; no determinant; coefficients of the determinants' length or none;
// no orbital at or beyond n_orb; one electron count per spin; no repeated
// determinant when a configuration evaluates the given list only.
// Messages name "config", or "phase_configs[i]" when phased.
template <class T>
void check_expansion_inputs(const std::vector<DeterminantT<T>>& dets,
                            const std::vector<double>& coefficients, const OneBodyIntegrals& h1,
                            const std::vector<double>& eri, int n_orb,
                            const std::vector<ExpansionConfig<T>>& configs, bool phased);

// One run from (dets, coefficients) under config; checks its inputs first.
// Whatever the verbosity, standard error gets one line for a log_file that
// cannot be opened (the run goes on unlogged) and one after the run when the
// solve whose energy is energy_var did not converge.
//
// With a communicator of several ranks, every rank calls with the same
// inputs and gets the same result (see run_rounds in the implementation for
// what is divided among them); output, the log and checkpoint files come
// from rank 0 alone.
template <class T>
ExpansionResult<T> run_expansion(const std::vector<DeterminantT<T>>& dets,
                                 const std::vector<double>& coefficients,
                                 const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                 int n_orb, const ExpansionConfig<T>& config,
                                 dist::Communicator* comm = nullptr);

// One run per configuration, each starting from the previous run's
// determinants, coefficients and integrals; histories concatenated, rotations
// multiplied in phase order, energy_var the last history entry. The
// standard-error lines are those of run_expansion, once per call: once per
// log_file path, and once for the final solve of the phase that gave
// energy_var.
template <class T>
ExpansionResult<T> run_expansion_phased(const std::vector<DeterminantT<T>>& dets,
                                        const std::vector<double>& coefficients,
                                        const OneBodyIntegrals& h1,
                                        const std::vector<double>& eri, int n_orb,
                                        const std::vector<ExpansionConfig<T>>& phase_configs,
                                        dist::Communicator* comm = nullptr);

// Held for the whole of a run (all phases of a phased run): runs set and
// restore the format of the shared std::cout around their lines.
std::unique_lock<std::mutex> lock_expansion_runs();

// --- pieces of a round, exposed for testing ---

// Pool target of a round from n determinants: ceil(n * growth_factor) cut to
// max_n_dets; max_n_dets itself when that does not exceed n.
std::uint64_t expansion_target_size(std::uint64_t n, double growth_factor,
                                    std::uint64_t max_n_dets);

// Growth test of round `round` from n to n_new determinants. Updates the
// zero-growth counter; `hard_guard` tells that two or more consecutive rounds
// without growth set the flag.
struct GrowthVerdict {
    bool converged = false;
    bool hard_guard = false;
    double growth = 0.0;
};
GrowthVerdict growth_test(std::uint64_t n, std::uint64_t n_new, int round, double dets_conv_ratio,
                          int& zero_growth_counter);

// Orbital-pair correlation |<n_p n_q> - <n_p><n_q>| of the occupation numbers
// weighted by c_i^2 (1/N each when no coefficients are given); n_orb x n_orb
// row-major, symmetric, zero diagonal.
template <class T>
std::vector<double> occupation_correlation(const std::vector<DeterminantT<T>>& dets,
                                           const std::vector<double>& coefficients, int n_orb);

// The `count` largest pairs (value, p, q), p < q, largest value first; ties
// by larger p, then larger q.
std::vector<std::tuple<double, int, int>> top_correlated_pairs(const std::vector<double>& m,
                                                               int n_orb, std::size_t count);

// Determinant order (alpha words, then beta words); from 100000 determinants
// on and with threads >= 2 a chunk sort in parallel and pairwise merges.
template <class T>
void sort_space(std::vector<DeterminantT<T>>& dets, int threads);

// Orders round r's new space: Morton order with use_morton_sort when its
// buffers fit in the available memory (on every rank of comm), else alpha
// order (then saying why on standard error once per run); the "Sort" line
// at verbose >= 1.
template <class T>
void order_round_space(std::vector<DeterminantT<T>>& space, const ExpansionConfig<T>& cfg, int r,
                       dist::Communicator& comm);

// Magnitude distribution and single-precision round-trip figures of the
// cache's values; nothing for an empty cache.
void print_conn_cache_stats(const ConnCache& cache, std::ostream& out);

// Row-major n x n product a * b.
std::vector<double> multiply_square(const std::vector<double>& a, const std::vector<double>& b,
                                    int n);

// n x n identity, row-major.
std::vector<double> identity_matrix(int n);

}  // namespace velnor_core::fe
