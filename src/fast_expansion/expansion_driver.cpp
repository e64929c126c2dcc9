// Width-independent pieces of the expansion driver.
#include "fast_expansion/expansion_driver.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <ostream>

#include "core/stream_format.hpp"

namespace velnor_core::fe {

// The mutex is a function-local static, so it exists from the first call on and concurrent first
// calls are safe. The lock is released when the returned object dies, so the caller must keep it
// in a named variable. The mutex is not recursive: a thread that holds the lock must not call this
// again.
std::unique_lock<std::mutex> lock_expansion_runs() {
    static std::mutex runs;
    return std::unique_lock<std::mutex>(runs);
}

std::uint64_t expansion_target_size(std::uint64_t n, double growth_factor,
                                    std::uint64_t max_n_dets) {
    // The product is formed in double and compared before it is converted, because converting a
    // double beyond the 64-bit range is undefined. The literal in the test rounds to 2^64 as a
    // double. A NaN product fails both tests and leaves t at 0.
    const double grown = std::ceil(static_cast<double>(n) * growth_factor);
    std::uint64_t t = 0;
    if (grown >= 18446744073709551615.0)
        t = std::numeric_limits<std::uint64_t>::max();
    else if (grown > 0.0)
        t = static_cast<std::uint64_t>(grown);
    const std::uint64_t cut = std::min(t, max_n_dets);
    // With n = 100, a factor of 5 and a limit of 1000, the cut is 500 and is returned. With a
    // factor of 0.5 the cut is 50, which is not above n, so the target becomes 1000.
    return n >= cut ? max_n_dets : cut;
}

GrowthVerdict growth_test(std::uint64_t n, std::uint64_t n_new, int round, double dets_conv_ratio,
                          int& zero_growth_counter) {
    GrowthVerdict v;
    v.growth = static_cast<double>(n_new) / static_cast<double>(n);
    if (v.growth < dets_conv_ratio) {
        // Round 0 can never report convergence, whatever its growth; it only resets the counter.
        if (round == 0) {
            zero_growth_counter = 0;
        } else if (n_new == n) {
            // With a ratio of 1.001, a round from 1000 to 1000 determinants has growth 1.0 and
            // converges here at once, without waiting for a second such round.
            ++zero_growth_counter;
            v.converged = true;
        } else {
            zero_growth_counter = 0;
            v.converged = true;
        }
    } else if (n_new == n && round > 0) {
        // Reached with unchanged size only when dets_conv_ratio is 1 or less, since growth is then
        // exactly 1.0 and not below the ratio. Such a setting would otherwise go on for ever at
        // constant size, so the second idle round in a row ends it.
        ++zero_growth_counter;
        if (zero_growth_counter >= 2) {
            v.converged = true;
            v.hard_guard = true;
        }
    } else {
        zero_growth_counter = 0;
    }
    return v;
}

std::vector<std::tuple<double, int, int>> top_correlated_pairs(const std::vector<double>& m,
                                                               int n_orb, std::size_t count) {
    std::vector<std::tuple<double, int, int>> pairs;
    for (int p = 0; p < n_orb; ++p)
        for (int q = p + 1; q < n_orb; ++q)
            pairs.emplace_back(m[static_cast<std::size_t>(p) * n_orb + q], p, q);
    // Largest first; NaN values last.
    auto before = [](const std::tuple<double, int, int>& a, const std::tuple<double, int, int>& b) {
        const double x = std::get<0>(a), y = std::get<0>(b);
        // Ranking NaN explicitly keeps this a strict weak ordering, which partial_sort requires;
        // plain comparisons with NaN would break it.
        if (std::isnan(x) != std::isnan(y)) return std::isnan(y);
        if (x != y) return x > y;
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
        return std::get<2>(a) > std::get<2>(b);
    };
    // The middle iterator of partial_sort must not pass the end, so a count above the number of
    // pairs is cut to it.
    const std::size_t k = std::min(count, pairs.size());
    std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k), pairs.end(),
                      before);
    pairs.resize(k);
    return pairs;
}

void print_conn_cache_stats(const ConnCache& cache, std::ostream& out) {
    const std::size_t nnz = cache.val.size();
    if (nnz == 0) return;
    constexpr int kBins = 22;  // bins 1..21 used
    std::uint64_t bins[kBins] = {};
    std::uint64_t zeros = 0, exact = 0;
    double sum_sq = 0.0, sum_abs = 0.0, max_abs = 0.0, sum_rel_sq = 0.0, max_rel = 0.0;
    for (const double h : cache.val) {
        if (h == 0.0) {
            ++zeros;
            ++exact;
            continue;
        }
        const double a = std::fabs(h);
        sum_sq += h * h;
        sum_abs += a;
        if (a > max_abs) max_abs = a;
        // Decade bin, clamped before the conversion (NaN and inf go to the top bin).
        double b = std::floor(std::log10(a)) + 21.0;
        if (!(b <= 21.0)) b = 21.0;
        if (b < 1.0) b = 1.0;
        ++bins[static_cast<int>(b)];
        const double d = h - static_cast<double>(static_cast<float>(h));
        const double rel = a > 0.0 ? std::fabs(d) / a : 0.0;
        // This is false only for NaN, so such an entry stays out of the relative-error figures.
        if (rel == rel) {
            sum_rel_sq += rel * rel;
            if (rel > max_rel) max_rel = rel;
        }
        if (d == 0.0) ++exact;
    }
    const double total = static_cast<double>(nnz);
    auto pct = [&](std::uint64_t c) { return static_cast<double>(c) * 100.0 / total; };
    constexpr std::uint64_t kMiB = 1u << 20;
    StreamFormatGuard guard(out);
    out << "\n[ConnCache Stats] nnz=" << nnz << ", max|H|=" << std::scientific
        << std::setprecision(3) << max_abs << ", mean|H|=" << sum_abs / total
        << ", rms|H|=" << std::sqrt(sum_sq / total) << "\n";
    out << "[ConnCache Stats] |H_ij| distribution (log10 decades):\n";
    out << "  exactly 0:   " << std::setw(12) << zeros << "  (" << std::fixed
        << std::setprecision(2) << pct(zeros) << "%)\n";
    const int ks[] = {-15, -12, -10, -8, -7, -6, -5, -4, -3, -2, -1, 0};
    for (const int k : ks) {
        // Exact zeros have no decade bin, so each cumulative count starts from them.
        std::uint64_t cum = zeros;
        // Bin b holds magnitudes from 10^(b-21) up to 10^(b-20), so bins up to k + 20 are those
        // below 10^k. A value of 0.003 lands in bin 18 and is first counted on the line for k =
        // -2.
        for (int b = 1; b <= k + 20; ++b) cum += bins[b];
        out << "  |H| < 1e" << std::setw(3) << k << ": " << std::setw(12) << cum << "  ("
            << pct(cum) << "%)  truncate saves " << cum * 12 / kMiB << " MB\n";
    }
    out << "[ConnCache Stats] float precision analysis:\n";
    out << "  float exact round-trip: " << exact << " / " << nnz << " (" << pct(exact) << "%)\n";
    out << "  max float relative error: " << std::scientific << std::setprecision(3) << max_rel
        << "\n";
    out << "  RMS float relative error: " << std::sqrt(sum_rel_sq / total) << "\n";
    out << "[ConnCache Stats] memory:\n";
    out << "  current (uint32+double): " << nnz * 12 / kMiB << " MB\n";
    out << "  float   (uint32+float):  " << nnz * 8 / kMiB << " MB (saves "
        << (nnz * 12 - nnz * 8) / kMiB << " MB)\n"
        << std::endl;
}

std::vector<double> multiply_square(const std::vector<double>& a, const std::vector<double>& b,
                                    int n) {
    const std::size_t m = static_cast<std::size_t>(n);
    std::vector<double> c(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < m; ++k) {
            // The i-k-j order walks rows of b and c contiguously. Skipping zero factors makes a
            // product with an identity on the left cost one row pass per row.
            const double aik = a[i * m + k];
            if (aik == 0.0) continue;
            for (std::size_t j = 0; j < m; ++j) c[i * m + j] += aik * b[k * m + j];
        }
    return c;
}

std::vector<double> identity_matrix(int n) {
    // A negative n gives an empty matrix instead of a huge unsigned size.
    const std::size_t m = static_cast<std::size_t>(n > 0 ? n : 0);
    std::vector<double> u(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) u[i * m + i] = 1.0;
    return u;
}

}  // namespace velnor_core::fe
