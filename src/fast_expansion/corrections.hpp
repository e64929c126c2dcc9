// Perturbative corrections of a variational wave function: the semistochastic
// PT2, the exact and the integral-screened hash-table PT2, and EN-PT3.
#pragma once

#include <cstdint>
#include <vector>

#include "core/argument_checks.hpp"
#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "distributed/communicator.hpp"
#include "fast_expansion/pt2_config.hpp"
#include "fast_expansion/pt2_integral_lists.hpp"
#include "fast_expansion/pt2_result.hpp"
#include "fast_expansion/pt3_config.hpp"
#include "fast_expansion/pt3_result.hpp"

namespace velnor_core::fe {

// Refuses inputs that no correction can run on: one finite coefficient per
// determinant, a finite energy, h1 n_orb x n_orb, eri n_orb^4 values, all
// finite, n_orb within 1..64 K, no occupied orbital at or beyond n_orb and the
// electron counts of the first determinant in all of them.
template <class T>
void check_correction_inputs(const std::vector<DeterminantT<T>>& dets,
                             const std::vector<double>& coeffs, double energy_var,
                             const OneBodyIntegrals& h1, const std::vector<double>& eri,
                             int n_orb) {
    check_same_length("alpha", dets.size(), "coefficients", coeffs.size());
    check_all_finite(coeffs, "coefficients");
    check_finite(energy_var, "energy_var");
    check_n_orb(n_orb, kMaxOrbitals<T>);
    check_n_orb_matches(n_orb, check_integrals(h1, eri));
    check_determinants_within(dets, n_orb, "determinant");
    if (!dets.empty())
        check_electron_counts(dets, popcount(dets[0].alpha), popcount(dets[0].beta), "determinant");
}

// A CI vector lists each determinant once: a repeat is refused, naming the
// pair.
template <class T>
void check_distinct_core(const std::vector<DeterminantT<T>>& dets) {
    check_no_duplicates(dets, "the determinants (alpha, beta)");
}

// The checks of every PT2 engine, then a result holding E_var alone.
// `check_repeats` false skips the pass over a core known to be distinct.
template <class T>
PT2Result<T> checked_pt2_start(const std::vector<DeterminantT<T>>& dets,
                               const std::vector<double>& coeffs, double energy_var,
                               const OneBodyIntegrals& h1, const std::vector<double>& eri,
                               int n_orb, const PT2Config<T>& config, bool check_repeats = true) {
    check_pt2_config(config);
    check_correction_inputs(dets, coeffs, energy_var, h1, eri, n_orb);
    if (check_repeats) check_distinct_core(dets);
    PT2Result<T> r;
    r.energy_pt2 = energy_var;
    return r;
}

// How a caller runs the semistochastic PT2 beyond its configuration.
struct PT2RunOptions {
    bool check_repeats = true;  // refuse a repeated determinant (one pass over the core)
    bool progress = false;      // progress lines of long runs
    // Integral lists of the call's integrals and electron counts, built by the
    // call when null.
    const PT2IntegralLists* lists = nullptr;
    // Passes over the core, each summing the externals of one share of the
    // (rank's) hash buckets (a power of two; 0: as many as the memory needs).
    std::uint32_t passes = 0;
    // Ranks that divide the buckets among them, each summing the externals
    // of its own; every rank returns the same result. Null: the caller alone.
    dist::Communicator* comm = nullptr;
};

template <class T>
PT2Result<T> semistoch_sketch_pt2(const std::vector<DeterminantT<T>>& dets,
                                  const std::vector<double>& coeffs, double energy_var,
                                  const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                  int n_orb, const PT2Config<T>& config,
                                  dist::Communicator* comm = nullptr);

// semistoch_sketch_pt2 for a caller whose core holds each determinant once by
// construction (the expansion's grown space): no pass looks for a repeat.
template <class T>
PT2Result<T> semistoch_sketch_pt2_of_distinct(const std::vector<DeterminantT<T>>& dets,
                                              const std::vector<double>& coeffs,
                                              double energy_var, const OneBodyIntegrals& h1,
                                              const std::vector<double>& eri, int n_orb,
                                              const PT2Config<T>& config,
                                              const PT2RunOptions& run = {});

using Det64 = DeterminantT<unsigned long>;

// Exact hash-table PT2; pairs with |H_ai c_i| < eps_hc_filter are dropped.
PT2Result<unsigned long> compute_pt2_exact_for_experiment(
    const std::vector<Det64>& dets, const std::vector<double>& coeffs, double energy_var,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
    const PT2Config<unsigned long>& config);

// Hash-table PT2 screened by eps_pt_shci at the integral level.
PT2Result<unsigned long> compute_pt2_shci_for_experiment(
    const std::vector<Det64>& dets, const std::vector<double>& coeffs, double energy_var,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
    const PT2Config<unsigned long>& config);

// Second- and third-order Epstein-Nesbet energies.
PT3Result<unsigned long> compute_enpt3(const std::vector<Det64>& dets,
                                       const std::vector<double>& coeffs, double energy_var,
                                       const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                       int n_orb, const PT3Config& config);

}  // namespace velnor_core::fe
