/*
 * Decides how many components of a trial vector a sparse Davidson product keeps, and which.
 * Constructing the state fixes the sizes and buffers; product_path then gives K and the kind of
 * product for an iteration, and select_active_set or select_block_vector ranks the components by
 * score and zeroes the rest of t in place. The random generator and the selection counts live in
 * the state, so a selection can depend on those made before it.
 */
#include "fast_expansion/active_set.hpp"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <limits>
#include <numeric>

#include "core/nan_order.hpp"
#include "core/stream_format.hpp"
#include "fast_expansion/sparse_davidson.hpp"
#include "fast_expansion/vector_kernels.hpp"

namespace velnor_core::fe {

std::uint64_t fraction_of(std::uint64_t n, double ratio) {
    // The negated test also sends a NaN ratio to 0. The comparison with n below comes before the
    // cast, so a product too large for 64 bits is never converted.
    if (!(ratio > 0.0)) return 0;
    const double x = static_cast<double>(n) * ratio;
    if (x >= static_cast<double>(n)) return n;
    return static_cast<std::uint64_t>(x);
}

ActiveSizes active_sizes(const SparseDavidsonParams& p, std::uint64_t n) {
    // A negative minimum acts as a bound above every N.
    const std::uint64_t min_active =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(p.sparse_min_active));
    ActiveSizes s;
    // With n = 1000, a ratio of 0.1 and a minimum of 200, the base size is 200. The warm size is
    // never below it, and a warm ratio of zero or less means all n.
    s.k_base = std::min(n, std::max(fraction_of(n, p.sparse_truncation_ratio), min_active));
    s.k_warm = p.sparse_warm_ratio <= 0.0
                   ? n
                   : std::max(fraction_of(n, p.sparse_warm_ratio), s.k_base);
    if (p.sparse_random_sample_ratio > 0.0)
        s.n_rand = std::max<std::uint64_t>(1, fraction_of(n, p.sparse_random_sample_ratio));
    // The first schedule entry belongs to the initial product, which is why product_path reads
    // entry iteration + 1.
    if (!p.sparse_K_schedule.empty())
        s.k0 = std::min(n, std::max(p.sparse_K_schedule.front(), min_active));
    return s;
}

void top_k_active(std::vector<std::uint32_t>& active, const double* s, std::size_t n,
                  std::uint64_t k, double* capture) {
    active.clear();
    if (k >= n) {
        active.resize(n);
        std::iota(active.begin(), active.end(), 0u);
        if (capture) *capture = 1.0;
        return;
    }
    std::vector<std::uint64_t> idx(n);
    std::iota(idx.begin(), idx.end(), std::uint64_t{0});
    // This only partitions: the k best indices come first, in no particular order, without the
    // cost of a full sort. The early return above guarantees k < n.
    std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(),
                     [&](std::uint64_t a, std::uint64_t b) {
                         return magnitude_descending_nan_last(s[a], s[b]);
                     });
    active.assign(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k));
    if (capture) {
        // For s = {3, 1, 2} and k = 1 the share is 9 / 14, about 0.64. A vector that is
        // practically zero counts as fully captured.
        double sel = 0.0;
        for (std::uint32_t i : active) sel += s[i] * s[i];
        const double total = parallel_dot(s, s, n);
        *capture = total > 1e-30 ? sel / total : 1.0;
    }
}

// The state keeps a reference to p, so the parameters must outlive it. Each buffer is allocated
// only under the setting that later indexes it, so those settings must not be switched on during a
// solve.
ActiveSetState::ActiveSetState(const SparseDavidsonParams& p, std::uint64_t n_dets)
    : params(p), sizes(active_sizes(p, n_dets)), n(n_dets) {
    if (p.sparse_truncation_mode == 2) product_scores.assign(n, 0.0);
    if (p.sparse_ucb_kappa > 0.0) {
        counts.assign(n, 0);
        bonus_scores.assign(n, 0.0);
    }
}

ProductPath product_path(const ActiveSetState& st, int iteration, std::uint64_t& k) {
    const SparseDavidsonParams& p = st.params;
    k = 0;
    const auto& sched = p.sparse_K_schedule;
    if (!sched.empty()) {
        // With the schedule {100, 200, 400}, iteration 0 takes 200 and each later one 400, as the
        // last entry repeats.
        const std::size_t at = static_cast<std::size_t>(iteration) + 1;
        const std::uint64_t s = at < sched.size() ? sched[at] : sched.back();
        const std::uint64_t min_active =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(p.sparse_min_active));
        k = std::min(st.n, std::max(s, min_active));
    }
    // The warm-up and base sizes apply only when the schedule gave no K, so a schedule overrides
    // the warm-up.
    if (k == 0) {
        if (iteration < p.sparse_n_warm_iters) {
            if (p.sparse_warm_ratio <= 0.0) return ProductPath::Full;
            k = st.sizes.k_warm;
        } else {
            k = st.sizes.k_base;
        }
    }
    // Nothing to keep is taken as a full product.
    if (k == 0 || k >= st.n) return ProductPath::Full;
    if (p.davidson_block_size > 1) return ProductPath::Block;
    return ProductPath::Sparse;
}

const char* score_tag(int mode) {
    return mode == 1 ? "(r)" : mode == 2 ? "(rt)" : "(t)";
}

namespace {

// The score vector of the mode: t, r or |r||t|.
const double* scores(ActiveSetState& st, const std::vector<double>& t,
                     const std::vector<double>& r) {
    // The result may point into t or r themselves, or into a state buffer that the next mode 2
    // call overwrites.
    const int mode = st.params.sparse_truncation_mode;
    if (mode == 1) return r.data();
    if (mode == 2) {
        const std::int64_t n = static_cast<std::int64_t>(st.n);
        double* s = st.product_scores.data();
#pragma omp parallel for schedule(static) \
    num_threads(vector_threads(st.n)) if (vector_threads(st.n) > 1)
        for (std::int64_t i = 0; i < n; ++i) s[i] = std::abs(r[i]) * std::abs(t[i]);
        return s;
    }
    return t.data();
}

void truncate_to(std::vector<double>& t, const std::vector<std::uint32_t>& active) {
    // The kept values are set aside first, so the whole vector can be cleared without marking the
    // active positions.
    std::vector<double> kept(active.size());
    for (std::size_t x = 0; x < active.size(); ++x) kept[x] = t[active[x]];
    std::fill(t.begin(), t.end(), 0.0);
    for (std::size_t x = 0; x < active.size(); ++x) t[active[x]] = kept[x];
}

}  // namespace

// When the result has sparse = false, t is untouched and the active list is empty. Otherwise the
// list can hold more than k indices, through the random additions or the adaptive enlargement.
Selection select_active_set(ActiveSetState& st, std::vector<double>& t,
                            const std::vector<double>& r, int iteration, std::uint64_t k) {
    const SparseDavidsonParams& p = st.params;
    const std::size_t n = st.n;
    Selection sel;
    const double* s = scores(st, t, r);
    const double kappa = p.sparse_ucb_kappa;
    if (kappa > 0.0 && iteration >= p.sparse_n_warm_iters) {
        const double L = std::log(static_cast<double>(iteration) + 1.0);
        double mu = 0.0;
        for (std::size_t i = 0; i < n; ++i) mu = std::max(mu, std::abs(s[i]));
        // Dividing by the largest magnitude brings the scores into 0..1, so kappa weighs the bonus
        // the same at any scale of s.
        const double g = mu > 1e-30 ? 1.0 / mu : 0.0;
        double* u = st.bonus_scores.data();
        const std::uint16_t* c = st.counts.data();
        const std::int64_t len = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) \
    num_threads(vector_threads(n)) if (vector_threads(n) > 1)
        for (std::int64_t i = 0; i < len; ++i) {
            // Rarely chosen components get the larger bonus. At iteration 9, L is ln 10 = 2.303;
            // with kappa = 0.1 a count of 0 or 1 adds 0.152 and a count of 4 adds 0.076.
            const double o = c[i] < 2 ? L : L / c[i];
            u[i] = g * std::abs(s[i]) + kappa * std::sqrt(o);
        }
        top_k_active(sel.active, u, n, k, &sel.capture);
    } else {
        top_k_active(sel.active, s, n, k, &sel.capture);
    }
    // Counts stop at 65535, since wrapping to 0 would give a much used component the full bonus
    // again. Components added further down are not counted here.
    if (kappa > 0.0)
        for (std::uint32_t i : sel.active)
            if (st.counts[i] < 65535) ++st.counts[i];
    if (st.sizes.n_rand > 0) {
        std::vector<bool> marked(n, false);
        for (std::uint32_t i : sel.active) marked[i] = true;
        std::vector<std::uint32_t> cand;
        // Unselected components are drawn with probability proportional to s squared, through
        // running sums with a leading 0. Squares 1 and 3 give {0, 1, 4}, and a target of 2.5 falls
        // between 1 and 4, picking the second candidate.
        std::vector<double> cum{0.0};
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (!marked[i]) {
                total += s[i] * s[i];
                cand.push_back(static_cast<std::uint32_t>(i));
                cum.push_back(total);
            }
        if (total > 1e-30) {
            std::uint64_t added = 0;
            // Draws can hit a component already taken, so their number is capped at twice the goal
            // and fewer than n_rand may be added.
            for (std::uint64_t draw = 0; draw < 2 * st.sizes.n_rand && added < st.sizes.n_rand;
                 ++draw) {
                const double target = std::generate_canonical<double, 64>(st.rng) * total;
                const std::size_t pos = static_cast<std::size_t>(
                    std::upper_bound(cum.begin(), cum.end(), target) - cum.begin());
                const std::size_t q = pos == 0 ? 0 : pos - 1;
                // The range test covers a target that rounds up to the total, where the search
                // runs past the last candidate.
                if (q < cand.size() && !marked[cand[q]]) {
                    sel.active.push_back(cand[q]);
                    marked[cand[q]] = true;
                    ++added;
                }
            }
        }
    }
    const double theta = p.sparse_capture_threshold;
    if (theta > 0.0 && sel.capture < theta) {
        if (!p.sparse_adaptive_K) {
            if (p.verbose >= 2) {
                StreamFormatGuard guard(std::cout);
                std::cout << "    capture=" << std::fixed << std::setprecision(3) << sel.capture
                          << " < " << std::defaultfloat << theta << " -> full matvec" << std::endl;
            }
            return Selection{{}, sel.capture, false};
        }
        // K grows by the missing share with a margin of one half: k = 100, theta = 0.8 and a
        // capture of 0.4 give 300. A capture of 0 gives infinity, which the next test turns into a
        // full product before any cast.
        const double k_new = std::floor(static_cast<double>(k) * (theta / sel.capture) * 1.5);
        if (!(k_new < static_cast<double>(n))) return Selection{{}, sel.capture, false};
        double c2 = 1.0;
        // This replaces the whole list, random additions included, by a ranking on the plain
        // scores.
        top_k_active(sel.active, s, n, static_cast<std::uint64_t>(k_new), &c2);
        if (p.verbose >= 2) {
            StreamFormatGuard guard(std::cout);
            std::cout << "    adaptive K: " << k << " -> " << static_cast<std::uint64_t>(k_new)
                      << "  cap=" << std::fixed << std::setprecision(3) << sel.capture << " -> "
                      << c2 << std::endl;
        }
        sel.capture = c2;
    }
    // Truncation comes last because s may point into t, and the rankings above need its original
    // values.
    truncate_to(t, sel.active);
    sel.sparse = true;
    return sel;
}

// Ranks by the plain scores only: no bonus, random additions or capture test, and the selection
// counts stay as they are.
std::vector<std::uint32_t> select_block_vector(ActiveSetState& st, std::vector<double>& t,
                                               const std::vector<double>& r, std::uint64_t k) {
    std::vector<std::uint32_t> active;
    top_k_active(active, scores(st, t, r), st.n, k, nullptr);
    truncate_to(t, active);
    return active;
}

}  // namespace velnor_core::fe
