// Hybrid dressed CI: the core Hamiltonian dressed with
// K_ij = sum_a H_ia H_aj / (E - H_aa) over the screened externals, K applied
// inside every Hamiltonian action through one temporary count sketch (a
// build step scatters sum_j v_j S_j, a query step reads it back), either
// from entries stored before the solve or from externals enumerated anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "fast_expansion/count_sketch.hpp"
#include "fast_expansion/davidson_params.hpp"
#include "fast_expansion/dressed_ci_result.hpp"
#include "fast_expansion/dressed_solve.hpp"
#include "fast_expansion/external_enumeration.hpp"
#include "fast_expansion/pt2_config.hpp"

namespace velnor_core::fe {

// Largest sketch depth of the hybrid form (row sums live in fixed arrays).
inline constexpr std::size_t kMaxHybridDepth = 8;

// Dressed-CI energy and vector of the core space (dets, coeffs) with every
// denominator taken at energy_var. Options from config: the sketch
// (dressed_sketch_width, else sketch_width; sketch_depth 1..8; sketch_seed),
// bloom_fp_rate, eps_hc_filter, intruder_threshold, the query share
// dressed_query_norm_target, dressed_davidson_energy_tol, psf_max_memory_gb
// and verbose. Refuses bad options and inputs (std::invalid_argument); an
// empty core returns the record holding energy_var alone; a solve without an
// eigenpair raises std::runtime_error.
template <class T>
DressedCIResult<T> compute_dressed_ci_hybrid(const std::vector<DeterminantT<T>>& dets,
                                             const std::vector<double>& coeffs,
                                             double energy_var, const OneBodyIntegrals& h1,
                                             const std::vector<double>& eri, int n_orb,
                                             const PT2Config<T>& config,
                                             const DavidsonParams& davidson_params);

// Core indices, ascending, of the largest |c| that carry the share q of
// sum c^2 (at least the largest one); every index when q >= 0.999999999999
// or q is NaN.
std::vector<std::size_t> dressed_query_set(const std::vector<double>& coeffs, double q);

// Query positions sampled by the stored-entry estimate: min(n_q, 10) below
// 1000, else n_q / 100, at floor(s n_q / n).
std::vector<std::size_t> psf_sample_positions(std::size_t n_q);

// The stored sketch entries of the query set: for query position p and row
// k the entries offsets[p d + k] .. offsets[p d + k + 1] - 1, each a bucket
// with a build weight s_k(a) H_ai / sqrt|D_a| and a query weight that also
// carries sign(D_a); buckets distinct and ascending within a row.
struct PsfStore {
    std::size_t depth = 0;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> buckets;
    std::vector<float> w_build;
    std::vector<float> w_query;

    std::size_t entries() const { return buckets.size(); }
    std::size_t memory_bytes() const {
        return offsets.size() * sizeof(std::uint64_t) + buckets.size() * sizeof(std::uint32_t) +
               (w_build.size() + w_query.size()) * sizeof(float);
    }
};

// Per-thread tables of a scatter into a sketch table: zero between uses,
// merged cell by cell in thread order.
struct ScatterTables {
    int n_threads = 1;
    std::size_t cells = 0;
    std::vector<double> data;  // n_threads x cells

    ScatterTables(int threads, std::size_t table_cells);
    double* of(int t) { return data.data() + static_cast<std::size_t>(t) * cells; }
    // Sets `table` to the sum of the thread tables and zeroes them; called by
    // all threads of the region that filled the tables.
    void merge_in_region(double* table);
};

// Read-only data of one hybrid call shared by the dressing steps; the
// caller keeps the referents alive.
template <class T>
struct HybridDressing {
    const std::vector<DeterminantT<T>>& dets;
    const std::vector<double>& coeffs;  // reference coefficients (screening)
    const CoreOrbitalLists& lists;
    ScreenedExternalsSetting<T> setting;
    const std::vector<std::size_t>& query;  // ascending core indices
    const CountSketch& reference;           // row hashes of every sketch
};

// Screened-external counts of the query positions given.
template <class T>
std::vector<std::uint64_t> count_screened_externals(const HybridDressing<T>& h,
                                                    const std::vector<std::size_t>& positions,
                                                    int n_threads);

// Stores the entries of every query determinant and sets its dressed_diag
// entry to core_diag + K_ii.
template <class T>
PsfStore dressed_psf_prepare_region(const HybridDressing<T>& h,
                                    const std::vector<double>& core_diag,
                                    std::vector<double>& dressed_diag, int n_threads);

// Sets dressed_diag = core_diag + K_ii for every query determinant.
template <class T>
void dressed_kii_region(const HybridDressing<T>& h, const std::vector<double>& core_diag,
                        std::vector<double>& dressed_diag, int n_threads);

// Sets table to sum over query j with |v_j| >= 1e-15 of v_j S_j.
template <class T>
void dressed_mv_build_onthefly_region(const HybridDressing<T>& h, const double* v,
                                      ScatterTables& scatter, double* table);

// sigma_i += median over rows of i's image against table, i in the query set.
template <class T>
void dressed_mv_query_onthefly_region(const HybridDressing<T>& h, const double* table,
                                      double* sigma, int n_threads);

// The same two steps from the stored entries (the build sets the table).
void dressed_mv_build_psf_region(const PsfStore& psf, const std::vector<std::size_t>& query,
                                 const double* v, std::uint64_t width, ScatterTables& scatter,
                                 double* table);
void dressed_mv_query_psf_region(const PsfStore& psf, const std::vector<std::size_t>& query,
                                 const double* table, std::uint64_t width, double* sigma,
                                 int n_threads);

// Counters of the dressed actions.
struct HybridActionStats {
    std::uint64_t n_actions = 0;
    std::uint64_t build_dets = 0;
    std::uint64_t query_dets = 0;
    double build_seconds = 0.0;
    double query_seconds = 0.0;
};

// Everything one dressed action reads or updates.
template <class T>
struct HybridActionState {
    const HybridDressing<T>& dressing;
    const DressedCoreHamiltonian<T>& core;
    const PsfStore* psf;  // stored entries (null: enumerate anew)
    CountSketch& temp;            // the action's table: the reference sketch's own
    ScatterTables& scatter;
    int query_threads;
    HybridActionStats& stats;
};

// sigma = H_CC v + the sketch estimate of K v restricted to the query set.
template <class T>
void dressed_hybrid_sigma(HybridActionState<T>& state, const double* v, double* sigma,
                          std::size_t n);

}  // namespace velnor_core::fe
