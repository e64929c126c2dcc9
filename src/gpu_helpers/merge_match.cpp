/*
 * Orders both lists by (alpha, beta) through index arrays and walks them with two cursors, copying
 * a coefficient where the pairs are equal. Values are written at the main list's input positions,
 * so the result lines up with the main arrays and not with the sorted order. The alpha lengths set
 * the loop limits, which is why the other arrays are checked against them beforehand.
 */
#include "gpu_helpers/merge_match.hpp"

#include "core/argument_checks.hpp"
#include "gpu_helpers/parallel_argsort.hpp"
#include "gpu_helpers/progress_log.hpp"

namespace velnor_core {

void check_merge_match_arguments(ConstSpan<std::uint64_t> ws_alpha, ConstSpan<std::uint64_t> ws_beta,
                                 ConstSpan<double> ws_coeffs, ConstSpan<std::uint64_t> main_alpha,
                                 ConstSpan<std::uint64_t> main_beta) {
    check_min_length("ws_beta", ws_beta.size(), "ws_alpha", ws_alpha.size());
    check_min_length("ws_coeffs", ws_coeffs.size(), "ws_alpha", ws_alpha.size());
    check_min_length("main_beta", main_beta.size(), "main_alpha", main_alpha.size());
}

MergeMatchResult merge_match_cpp(ConstSpan<std::uint64_t> ws_alpha, ConstSpan<std::uint64_t> ws_beta,
                                 ConstSpan<double> ws_coeffs, ConstSpan<std::uint64_t> main_alpha,
                                 ConstSpan<std::uint64_t> main_beta, bool verbose,
                                 bool presorted_main) {
    const ProgressLog log("merge_match_cpp", verbose);
    const std::int64_t n_ws = static_cast<std::int64_t>(ws_alpha.size());
    const std::int64_t n_main = static_cast<std::int64_t>(main_alpha.size());
    // Alpha decides and beta breaks ties, the same order the merge below tests; if the two
    // differed, the cursors would step past matches. The spans are captured by value because the
    // returned comparator outlives a and b.
    auto order_of = [](ConstSpan<std::uint64_t> a, ConstSpan<std::uint64_t> b) {
        return [a, b](std::int64_t i, std::int64_t j) {
            return a[i] < a[j] || (a[i] == a[j] && b[i] < b[j]);
        };
    };
    const std::vector<std::int64_t> ws_order = parallel_argsort(n_ws, order_of(ws_alpha, ws_beta));
    log.line("ws argsort done (%lld dets)", static_cast<long long>(n_ws));
    std::vector<std::int64_t> main_order;
    if (presorted_main) {
        log.line("presorted_main: skipping main argsort");
    } else {
        main_order = parallel_argsort(n_main, order_of(main_alpha, main_beta));
        log.line("main argsort done (%lld dets)", static_cast<long long>(n_main));
    }

    MergeMatchResult out;
    out.coefficients.assign(static_cast<std::size_t>(n_main), 0.0);
    std::int64_t w = 0, m = 0;
    while (w < n_ws && m < n_main) {
        const std::int64_t i = ws_order[w];
        // Without a main argsort main_order is empty, so the cursor itself is the index.
        const std::int64_t j = presorted_main ? m : main_order[m];
        // Both cursors advance, so an entry is used at most once. Two ws copies of a pair against
        // three main copies fill two coefficients and leave the third at 0.0.
        if (ws_alpha[i] == main_alpha[j] && ws_beta[i] == main_beta[j]) {
            out.coefficients[j] = ws_coeffs[i];
            ++out.matched;
            ++w;
            ++m;
        } else if (ws_alpha[i] < main_alpha[j] ||
                   (ws_alpha[i] == main_alpha[j] && ws_beta[i] < main_beta[j])) {
            // The smaller pair cannot appear later in the other ordered list, so its own cursor is
            // the one to move.
            ++w;
        } else {
            ++m;
        }
    }
    log.line("merge done: %lld/%lld matched", static_cast<long long>(out.matched),
             static_cast<long long>(n_ws));
    return out;
}

}  // namespace velnor_core
