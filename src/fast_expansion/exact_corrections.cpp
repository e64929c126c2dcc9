// Hash-table corrections over one-word determinants: the exact PT2, the
// integral-screened PT2 and EN-PT3. They share one working state and walk
// the excitations of every core determinant with for_each_excitation.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <omp.h>

#include "core/excitation_visitor.hpp"
#include "core/excited_diagonal.hpp"
#include "core/flat_hash.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/slater_condon.hpp"
#include "core/stream_format.hpp"
#include "fast_expansion/correction_log.hpp"
#include "fast_expansion/corrections.hpp"
#include "fast_expansion/external_enumeration.hpp"

namespace velnor_core::fe {

namespace {

using Clock = CorrectionClock;

// Numerator and denominator (or diagonal) of one accepted external.
struct ExternalEntry {
    // E_var - H_aa when filled by accept; the bare H_aa when filled by the first pass of
    // compute_enpt3. finish divides by it, so it only suits entries made by accept.
    double denom = 0.0;
    // Running sum of H_ai c_i over the core determinants i that reach this external, complete only
    // once the walk has ended.
    double num = 0.0;
};

// Working state shared by the three engines.
struct HashCorrectionState {
    // The inputs are held by reference, so the caller's vectors and integrals must outlive the
    // state and keep their order: diag, occ_a and occ_b are indexed by position in dets.
    const std::vector<Det64>& dets;
    const std::vector<double>& coeffs;
    const OneBodyIntegrals& h1;
    const std::vector<double>& eri;
    int n_orb;
    double energy_var;

    // H_ii of each core determinant, the starting value from which excited_diag obtains the
    // diagonal of an excitation.
    std::vector<double> diag;
    std::vector<std::vector<int>> occ_a, occ_b;
    FlatSet<Det64> core;
    // Disjoint from externals: a determinant is classified once, at its first accepted coupling,
    // and later pairs look it up here instead of recomputing its diagonal.
    FlatSet<Det64> intruders;
    FlatMap<Det64, ExternalEntry> externals;
    // Raised only in accept, so it stays 0 in compute_enpt3, which fills externals itself.
    std::uint64_t n_pairs = 0;
    std::uint64_t n_core_filtered = 0;
    // Counts pairs in the two PT2 engines (the classifying pair in accept plus each later hit in
    // filtered), but distinct intruder determinants in compute_enpt3.
    std::uint64_t n_intruder = 0;
    std::uint64_t n_screened = 0;

    HashCorrectionState(const std::vector<Det64>& d, const std::vector<double>& c,
                        const OneBodyIntegrals& h, const std::vector<double>& e, int n, double ev)
        : dets(d), coeffs(c), h1(h), eri(e), n_orb(n), energy_var(ev) {
        const std::size_t N = dets.size();
        // The budget check comes before the first allocation, so a list that is too large fails
        // with a message naming the need rather than partway through the setup.
        require_memory(setup_bytes(dets), "the core set and occupied-orbital lists of " +
                                              std::to_string(N) + " determinants");
        core.reserve(N);
        for (const Det64& x : dets) core.insert(x);
        diag.resize(N);
        occ_a.resize(N);
        occ_b.resize(N);
        for (std::size_t i = 0; i < N; ++i) {
            // The occupied lists have to be ready before the diagonal on the next lines, which is
            // summed over them.
            occ_a[i] = occupied_orbitals(dets[i].alpha);
            occ_b[i] = occupied_orbitals(dets[i].beta);
            diag[i] = core_diagonal(occ_a[i], occ_b[i], h1, eri.data(), n_orb);
        }
    }

    // What the constructor allocates for the list: the core set, two exact
    // occupied-orbital lists and a diagonal per determinant.
    static std::size_t setup_bytes(const std::vector<Det64>& dets) {
        // Saturating sums keep a huge list from wrapping to a small byte count that would pass the
        // memory check.
        std::size_t bytes = sat_add(flat_table_bytes<FlatSet<Det64>>(dets.size()),
                                    sat_mul(dets.size(), 2 * sizeof(std::vector<int>) +
                                                             sizeof(double)));
        // The heap block of each list depends on its electron count, so it is added per
        // determinant; a one-word string has at most 64 set bits, so the inner plain sum cannot
        // overflow.
        for (const Det64& x : dets)
            bytes = sat_add(bytes, heap_block_bytes(sizeof(int) * popcount(x.alpha)) +
                                       heap_block_bytes(sizeof(int) * popcount(x.beta)));
        return bytes;
    }

    // Derives H_aa from the known diagonal of dets[i], so a must be an excitation of that same
    // determinant i. The value belongs to a alone, which is why one evaluation at the first pair
    // serves all later ones.
    double excited_diag(std::size_t i, const Det64& a) const {
        return compute_excited_diagonal(dets[i], a, occ_a[i], occ_b[i], h1, eri, diag[i], n_orb);
    }

    // Accepts the pair (i, a) with coupling H_ai: classifies a at its first
    // accepted pair (|E_var - H_aa| below the threshold, or exactly 0, makes
    // it an intruder) and adds H_ai c_i to its numerator.
    void accept(std::size_t i, const Det64& a, double H_ai, double threshold) {
        // The caller must already have rejected core determinants and known intruders, as the
        // walks do through filtered; otherwise a core member would enter the external sum.
        auto it = externals.find(a);
        if (it == externals.end()) {
            const double d = energy_var - excited_diag(i, a);
            // The separate test for 0 matters when the threshold is 0: |d| < 0 is never true, and
            // the entry would later cause a division by zero in finish.
            if (d == 0.0 || std::fabs(d) < threshold) {
                check_growth_memory(intruders, "the intruder set");
                intruders.insert(a);
                ++n_intruder;
                return;
            }
            check_growth_memory(externals, "the map of external determinants");
            // The entry starts with numerator 0, so the first pair and the later ones share the
            // same addition below.
            it = externals.emplace(a, ExternalEntry{d, 0.0}).first;
        }
        // Contributions carry their signs and may cancel: couplings of 0.2 and -0.1 with
        // coefficients 0.5 and 0.5 leave 0.1 - 0.05 = 0.05. The square is therefore taken only in
        // finish, after all pairs are in.
        it->second.num = H_ai * coeffs[i] + it->second.num;
        ++n_pairs;
    }

    // Runs step(i, a) over the excitations of every core determinant with
    // |c_i| >= 1e-15; before(i) is called first for each of them.
    template <class Before, class Step, class Progress>
    void walk(Before&& before, Step&& step, Progress&& progress) {
        // Runs in one thread, which the callbacks rely on: they change the hash tables, the
        // counters and captured variables without locks.
        for (std::size_t i = 0; i < dets.size(); ++i) {
            // A skipped determinant gets no progress call either, so a progress line due at its
            // position is not printed. The cut also keeps |c_i| away from 0 for callbacks that
            // divide by it.
            if (std::fabs(coeffs[i]) < 1e-15) continue;
            before(i);
            for_each_excitation(dets[i], n_orb, [&](const Det64& a) { step(i, a); });
            progress(i + 1);
        }
    }

    // Fills the sums of the exact and screened results.
    void finish(PT2Result<unsigned long>& r) const {
        double dE = 0.0, s2 = 0.0, s1 = 0.0;
        for (const auto& kv : externals) {
            const double N = kv.second.num;
            const double d = kv.second.denom;
            // One external with N = 0.1 and d = -0.5 has the amplitude N/d = -0.2 and adds -0.02
            // to the energy, 0.01 to the variance and 0.04 to the squared amplitudes. Here d is
            // nonzero because accept sends zero denominators to the intruders.
            dE += N * (N / d);
            s2 += N * N;
            s1 += (N / d) * (N / d);
        }
        r.delta_pt2 = dE;
        r.energy_pt2 = energy_var + dE;
        // Equals the sum of N²/(-d), so it is positive when the denominators are negative. The sum
        // of squared amplitudes is the separate field sum_pt1_sq.
        r.l2_norm_sq = -dE;
        r.variance_ext = s2;
        r.sum_pt1_sq = s1;
        r.n_pairs_processed = n_pairs;
        // The field receives exact hits in the core hash set here; no approximate filter takes
        // part.
        r.n_bloom_filtered = n_core_filtered;
        r.n_intruder_skipped = n_intruder;
        const std::size_t U = externals.size();
        r.n_unique_external_est = static_cast<double>(U);
        // Mean number of accepted pairs per external, for example 12 pairs over 4 externals give
        // 3; an empty map gives 0 instead of dividing by zero.
        r.avg_overlap_k = U > 0 ? static_cast<double>(n_pairs) / static_cast<double>(U) : 0.0;
    }

    // Core or known intruder: counted and dropped.
    bool filtered(const Det64& a) {
        // Both counters go up once per visited pair, not once per determinant, and before the
        // coupling is known, so pairs whose matrix element would vanish are counted too.
        if (core.count(a)) {
            ++n_core_filtered;
            return true;
        }
        if (intruders.count(a)) {
            ++n_intruder;
            return true;
        }
        return false;
    }
};

// Formats in a stream of its own, so std::cout keeps its number format while the digits still
// follow its current precision.
std::string scientific(double x) {
    std::ostringstream s;
    s.precision(std::cout.precision());
    s << std::scientific << x;
    return s.str();
}

}  // namespace

// Sums the second-order correction with one hash entry per external. Each pair passes the core and
// intruder filter, then the coupling cuts, and reaches accept; finish turns the completed
// numerators into energies. Memory grows with the number of distinct externals.
PT2Result<unsigned long> compute_pt2_exact_for_experiment(
    const std::vector<Det64>& dets, const std::vector<double>& coeffs, double energy_var,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
    const PT2Config<unsigned long>& config) {
    PT2Result<unsigned long> r =
        checked_pt2_start(dets, coeffs, energy_var, h1, eri, n_orb, config);
    // An empty core returns the start record unchanged, before any logging or setup.
    if (dets.empty()) return r;
    const int v = config.verbose;
    const auto t0 = Clock::now();
    log_line(v >= 1, "[ExactPT2] Starting exact (hash-table) PT2 computation");
    log_line(v >= 1, "  Core dets: ", dets.size());
    log_line(v >= 1, "  n_orb:     ", n_orb);

    HashCorrectionState st(dets, coeffs, h1, eri, n_orb, energy_var);
    const double eps = config.eps_hc_filter;
    const double thr = config.intruder_threshold;
    st.walk([](std::size_t) {},
            [&](std::size_t i, const Det64& a) {
                // The lookup comes first because it spares the matrix element for excitations that
                // lead back into the core or to a known intruder.
                if (st.filtered(a)) return;
                const double H_ai = compute_H_ij(dets[i], a, h1, eri);
                if (std::fabs(H_ai) < 1e-15) return;
                // Cuts single contributions, not the final numerator: with H_ai = 1e-3, c_i = 0.01
                // and eps = 1e-4 the product 1e-5 is dropped. An external whose pairs all fall
                // below eps is never classified and appears in no count. An eps of 0 turns the cut
                // off.
                if (eps > 0.0 && std::fabs(H_ai * coeffs[i]) < eps) return;
                st.accept(i, a, H_ai, thr);
            },
            [&](std::size_t k) {
                if (v >= 2 && k % 1000 == 0)
                    std::cout << "\r  Progress: " << k << "/" << dets.size() << " ("
                              << st.externals.size() << " unique externals)" << std::flush;
            });
    if (v >= 2) std::cout << std::endl;
    st.finish(r);
    r.time_seconds = seconds_since(t0);
    log_line(v >= 1, "  Pairs processed:  ", r.n_pairs_processed);
    log_line(v >= 1, "  Unique externals: ", st.externals.size(), " (exact)");
    log_line(v >= 1, "  Avg overlap k:    ", fixed_text(r.avg_overlap_k, 1));
    log_line(v >= 1, "  Core filtered:    ", r.n_bloom_filtered);
    log_line(v >= 1, "  Intruder skipped: ", r.n_intruder_skipped);
    log_line(v >= 1, "  ΔE_PT2:           ", fixed_text(r.delta_pt2, 10));
    log_line(v >= 1, "  E_var + ΔE_PT2:   ", fixed_text(r.energy_pt2, 10));
    log_line(v >= 1, "  Time:             ", fixed_text(r.time_seconds, 2), " s");
    return r;
}

// Same sum as the exact engine, but most of the saving comes from judging double excitations by
// one or two integrals before the matrix element is computed. What survives goes through the same
// accept and finish, so with eps_pt_shci at 0 no screening applies.
PT2Result<unsigned long> compute_pt2_shci_for_experiment(
    const std::vector<Det64>& dets, const std::vector<double>& coeffs, double energy_var,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
    const PT2Config<unsigned long>& config) {
    PT2Result<unsigned long> r =
        checked_pt2_start(dets, coeffs, energy_var, h1, eri, n_orb, config);
    if (dets.empty()) return r;
    const int v = config.verbose;
    const double eps = config.eps_pt_shci;
    const auto t0 = Clock::now();
    log_line(v >= 1, "[SHCI-PT2] Starting SHCI-style PT2 with integral screening");
    log_line(v >= 1, "  Core dets:    ", dets.size());
    log_line(v >= 1, "  eps_pt_shci:  ", scientific(eps));

    HashCorrectionState st(dets, coeffs, h1, eri, n_orb, energy_var);
    const std::size_t n = static_cast<std::size_t>(n_orb);
    auto g = [&](int p, int q, int r2, int s) { return eri[eri_index(n, p, q, r2, s)]; };
    const double thr = config.intruder_threshold;
    // Set by the before callback for determinant i and read by the step callback for its
    // excitations, which works because walk finishes one determinant before starting the next.
    double t = 0.0;
    // Turns the cut |H_ai c_i| < eps into a bound on the integral alone: eps = 1e-6 and c_i = 0.01
    // give t = 1e-4. Small coefficients thus get a larger t and lose more excitations.
    st.walk([&](std::size_t i) { t = eps > 0.0 ? eps / std::fabs(coeffs[i]) : 0.0; },
            [&](std::size_t i, const Det64& a) {
                if (st.filtered(a)) return;
                const Det64& d = dets[i];
                // Each moved electron leaves two differing bits, one at the hole and one at the
                // particle, so a single excitation shows 2 bits in total and a double 4.
                const unsigned long xa = d.alpha ^ a.alpha, xb = d.beta ^ a.beta;
                const int na = __builtin_popcountl(xa), nb = __builtin_popcountl(xb);
                const bool single = na + nb == 2;
                // Singles skip this test because their element is a sum of a one-body term and
                // many two-electron terms, which no one integral represents; they are tested on
                // the full element below.
                if (t > 0.0 && !single) {
                    double I;
                    if (nb == 0 || na == 0) {
                        const unsigned long s_i = na ? d.alpha : d.beta;
                        const unsigned long s_a = na ? a.alpha : a.beta;
                        // A same-spin double has exactly two holes and two particles, which is
                        // what these arrays hold.
                        int h[2], p[2];
                        list_set_bits(s_i & ~s_a, h);
                        list_set_bits(s_a & ~s_i, p);
                        // Takes the larger of the direct integral and the one with the particles
                        // swapped, while the element is built from their difference. With t = 0.1,
                        // integrals 0.30 and 0.28 pass here, and the element of size 0.02 is then
                        // dropped by the product test further down.
                        I = std::fmax(std::fabs(g(h[0], p[0], h[1], p[1])),
                                      std::fabs(g(h[0], p[1], h[1], p[0])));
                    } else {
                        // Opposite-spin doubles have one hole and one particle in each string, so
                        // counting trailing zeros yields the orbital. Each mask must be nonzero,
                        // as the builtin is undefined for 0.
                        I = std::fabs(g(__builtin_ctzl(d.alpha & ~a.alpha),
                                        __builtin_ctzl(a.alpha & ~d.alpha),
                                        __builtin_ctzl(d.beta & ~a.beta),
                                        __builtin_ctzl(a.beta & ~d.beta)));
                    }
                    // Screened pairs leave before accept, so they neither classify the external
                    // nor touch its numerator.
                    if (I < t) {
                        ++st.n_screened;
                        return;
                    }
                }
                const double H_ai = compute_H_ij(d, a, h1, eri);
                if (std::fabs(H_ai) < 1e-15) return;
                if (t > 0.0 && single && std::fabs(H_ai) < t) {
                    ++st.n_screened;
                    return;
                }
                // Applies the same cut to the actual product for every kind of excitation, which
                // catches doubles whose integrals were large but whose element is small.
                if (eps > 0.0 && std::fabs(H_ai * coeffs[i]) < eps) {
                    ++st.n_screened;
                    return;
                }
                st.accept(i, a, H_ai, thr);
            },
            [&](std::size_t k) {
                if (v >= 2 && k % 1000 == 0)
                    std::cout << "\r  Progress: " << k << "/" << dets.size() << " ("
                              << st.externals.size() << " ext, " << st.n_screened
                              << " screened)" << std::flush;
            });
    if (v >= 2) std::cout << std::endl;
    st.finish(r);
    // Set apart from finish, which both PT2 engines share and which does not fill this field.
    r.n_integral_screened = st.n_screened;
    r.time_seconds = seconds_since(t0);
    log_line(v >= 1, "  Pairs processed:    ", r.n_pairs_processed);
    log_line(v >= 1, "  Unique externals:   ", st.externals.size(), " (exact)");
    log_line(v >= 1, "  Integral screened:  ", r.n_integral_screened);
    log_line(v >= 1, "  Core filtered:      ", r.n_bloom_filtered);
    log_line(v >= 1, "  Intruder skipped:   ", r.n_intruder_skipped);
    log_line(v >= 1, "  σ²_ext:             ", fixed_text(r.variance_ext, 10));
    log_line(v >= 1, "  ΔE_PT2:             ", fixed_text(r.delta_pt2, 10));
    log_line(v >= 1, "  E_var + ΔE_PT2:     ", fixed_text(r.energy_pt2, 10));
    log_line(v >= 1, "  Time:               ", fixed_text(r.time_seconds, 2), " s");
    return r;
}

// Works in two passes. The first gathers numerators and H_aa of the external space and forms the
// first-order amplitudes f_a and both second-order energies; the second couples the externals with
// each other through H_ab. The third-order energy is that coupling sum less E^(1) times the sum of
// f_a².
PT3Result<unsigned long> compute_enpt3(const std::vector<Det64>& dets,
                                       const std::vector<double>& coeffs, double energy_var,
                                       const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                       int n_orb, const PT3Config& config) {
    check_nonnegative(config.intruder_threshold, "PT3Config.intruder_threshold");
    check_correction_inputs(dets, coeffs, energy_var, h1, eri, n_orb);
    // A repeated core determinant would be walked twice and add its couplings twice to the
    // numerators.
    check_distinct_core(dets);
    PT3Result<unsigned long> r;
    const std::size_t N = dets.size();
    if (N == 0) return r;
    const int v = config.verbose;
    log_line(v >= 1, "[EN-PT3] Starting EN-PT3 computation");
    log_line(v >= 1, "  Core dets: ", N);
    log_line(v >= 1, "  n_orb:     ", n_orb);
    const auto t0 = Clock::now();

    HashCorrectionState st(dets, coeffs, h1, eri, n_orb, energy_var);
    double E0 = 0.0;
    // The zeroth-order energy is the coefficient-weighted mean of the core diagonals. For
    // normalized coefficients, the first-order energy below is what the off-diagonal core
    // couplings contribute to E_var.
    for (std::size_t i = 0; i < N; ++i) E0 += (coeffs[i] * coeffs[i]) * st.diag[i];
    const double E1 = energy_var - E0;
    r.e_first_order = E1;
    log_line(v >= 1, "  E₀^(0) = ", fixed_text(E0, 10));
    log_line(v >= 1, "  E^(1)  = ", fixed_text(E1, 10));

    // Pass 1: numerators and diagonals of the first-order space (denom holds H_aa).
    const double thr = config.intruder_threshold;
    st.walk([](std::size_t) {},
            [&](std::size_t i, const Det64& a) {
                // Does not go through filtered, so core hits are not counted and an intruder is
                // counted once, when it is first found.
                if (st.core.count(a) || st.intruders.count(a)) return;
                const double H_ai = compute_H_ij(dets[i], a, h1, eri);
                if (std::fabs(H_ai) < 1e-15) return;
                auto it = st.externals.find(a);
                if (it == st.externals.end()) {
                    const double H_aa = st.excited_diag(i, a);
                    // Both denominators must clear the threshold, since each external is divided
                    // by both later. With E_var = -1.5, E0 = -1.0005, H_aa = -1.0 and a threshold
                    // of 0.01, dv = -0.5 passes but d0 = -0.0005 makes it an intruder.
                    const double dv = energy_var - H_aa, d0 = E0 - H_aa;
                    if (dv == 0.0 || d0 == 0.0 || std::fabs(dv) < thr || std::fabs(d0) < thr) {
                        check_growth_memory(st.intruders, "the intruder set");
                        st.intruders.insert(a);
                        ++st.n_intruder;
                        return;
                    }
                    check_growth_memory(st.externals, "the map of external determinants");
                    // Stores H_aa rather than a difference, because two different denominators are
                    // formed from it after the walk.
                    it = st.externals.emplace(a, ExternalEntry{H_aa, 0.0}).first;
                }
                it->second.num = it->second.num + H_ai * coeffs[i];
            },
            [&](std::size_t k) {
                if (v >= 2 && k % 1000 == 0)
                    std::cout << "\r  Pass 1: " << k << "/" << N << " (" << st.externals.size()
                              << " externals)" << std::flush;
            });
    if (v >= 2) std::cout << std::endl;

    const std::size_t n_ext = st.externals.size();
    // Counts what comes on top of the map, which stays allocated: the two flat arrays, and an
    // index table estimated at 2(n + 16) slots with one extra byte each.
    require_memory(n_ext * (sizeof(Det64) + sizeof(double)) +
                       2 * (n_ext + 16) * (sizeof(std::pair<Det64, std::size_t>) + 1),
                   "the EN-PT3 external list and index");
    // Flat copies give every external an integer position, which the parallel loop needs to divide
    // the work; ext and f must stay in step.
    std::vector<Det64> ext;
    std::vector<double> f;
    ext.reserve(n_ext);
    f.reserve(n_ext);
    double d2 = 0.0, d2f = 0.0, sf = 0.0;
    for (const auto& kv : st.externals) {
        const double num = kv.second.num, H_aa = kv.second.denom;
        // With num = 0.1, E_var = -1.5, E0 = -1.4 and H_aa = -1.0 this adds 0.01 / -0.5 = -0.02,
        // while the formal series has f = 0.1 / -0.4 = -0.25 and adds -0.025 to its energy and
        // 0.0625 to the sum of squares.
        d2 += num * num / (energy_var - H_aa);
        const double fa = num / (E0 - H_aa);
        d2f += num * fa;
        sf += fa * fa;
        ext.push_back(kv.first);
        f.push_back(fa);
    }
    r.delta_pt2 = d2;
    r.delta_pt2_formal = d2f;
    r.sum_f_sq = sf;
    r.n_external = n_ext;
    r.n_intruder_skipped = st.n_intruder;
    r.time_pass1 = seconds_since(t0);
    log_line(v >= 1, "  Pass 1 done: ", n_ext, " external dets, ", fixed_text(r.time_pass1, 2), " s");
    log_line(v >= 1, "  ΔE^(2)_CIPSI  = ", fixed_text(d2, 10), "  (D_a = E_var - H_aa)");
    log_line(v >= 1, "  ΔE^(2)_formal = ", fixed_text(d2f, 10), "  (D_a = E0 - H_aa)");
    log_line(v >= 1, "  Σ f_a²        = ", fixed_text(sf, 10));
    log_line(v >= 1, "  Intruder:     ", st.n_intruder);

    // Pass 2: couplings between externals found through their own excitations.
    const auto t1 = Clock::now();
    // Completed before the parallel region and only read inside it, so threads can look up
    // positions without a lock.
    FlatMap<Det64, std::size_t> index;
    index.reserve(n_ext);
    for (std::size_t a = 0; a < n_ext; ++a) index.emplace(ext[a], a);
    double cross = 0.0;
    std::uint64_t pairs = 0;
    const std::int64_t n_items = static_cast<std::int64_t>(n_ext);
    ParallelErrors errors;
    std::int64_t done = 0;
#pragma omp parallel for schedule(dynamic, 256) reduction(+ : cross, pairs) if (n_items > 256)
    for (std::int64_t a = 0; a < n_items; ++a) {
        // An OpenMP loop cannot be left early, so after an error the remaining iterations pass
        // through without work.
        if (errors.stopped()) continue;
        // Sums of this external, added to the reduction variables outside
        // the lambda so that no thread writes the shared originals.
        double cross_a = 0.0;
        std::uint64_t pairs_a = 0;
        // An exception must not escape an OpenMP region; it is held here and raised again after
        // the loop.
        errors.run([&] {
            const Det64& da = ext[a];
            const double fa = f[a];
            for_each_excitation(da, n_orb, [&](const Det64& b) {
                auto it = index.find(b);
                // Only couplings inside the external space count. The diagonal is left out because
                // H_aa already belongs to the zeroth-order part and sits in the denominators.
                if (it == index.end() || it->second == static_cast<std::size_t>(a)) return;
                const double H_ab = compute_H_ij(da, b, h1, eri);
                if (std::fabs(H_ab) < 1e-15) return;
                ++pairs_a;
                // Every coupled pair is met from both ends, so the sum covers (a, b) and (b, a)
                // without a factor of 2. For f = -0.2 and 0.1 with H_ab = 0.05, each end adds
                // -0.001, giving a cross term of -0.002 and a pair count of 2.
                cross_a += (H_ab * fa) * f[it->second];
            });
        });
        cross += cross_a;
        pairs += pairs_a;
        if (v >= 2) {
            std::int64_t k;
#pragma omp atomic capture
            // The capture hands each thread its own count, so exactly one of them sees a given
            // multiple of 10000.
            k = ++done;
            if (k % 10000 == 0) {
#pragma omp critical
                std::cout << "\r  Pass 2: " << k << "/" << n_ext << " external dets" << std::flush;
            }
        }
    }
    // Comes before the sums are stored, so partial totals from a stopped loop never reach the
    // result.
    errors.rethrow();
    if (v >= 2) std::cout << std::endl;
    r.time_pass2 = seconds_since(t1);
    r.cross_term = cross;
    r.n_connected_pairs = pairs;
    // Continuing the pair f = -0.2 and 0.1, the squares sum to 0.05; with E^(1) = -0.1 this term
    // is -0.005 and the third-order energy is -0.002 + 0.005 = 0.003.
    r.diag_correction = E1 * sf;
    r.delta_pt3 = cross - r.diag_correction;
    log_line(v >= 1, "  Pass 2 done: ", pairs, " connected pairs, ", fixed_text(r.time_pass2, 2), " s");
    log_line(v >= 1, "  Cross term:          ", fixed_text(cross, 10));
    log_line(v >= 1, "  E^(1)·Σf²:          ", fixed_text(r.diag_correction, 10));
    log_line(v >= 1, "  ΔE^(3):              ", fixed_text(r.delta_pt3, 10));
    log_line(v >= 1, "");
    log_line(v >= 1, "  --- Summary (formal RSPT-EN series) ---");
    // Adds the formal second-order energy, whose E0 denominators match the amplitudes used in the
    // third order. E_var already stands for E0 + E^(1).
    log_line(v >= 1, "  E_var + E^(2) + E^(3) = ", fixed_text((energy_var + d2f) + r.delta_pt3, 10));
    log_line(v >= 1, "  (CIPSI-PT2 for ref:   ", fixed_text(energy_var + d2, 10), ")");
    return r;
}

}  // namespace velnor_core::fe
