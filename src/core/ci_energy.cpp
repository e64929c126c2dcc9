/*
 * Sums the energy over the upper triangle of the Hamiltonian, computing each matrix element when
 * needed and storing none. Threads take rows, keep private partial sums and add them to one shared
 * total at the end. Thread timing decides the order of those additions, so the last digits can
 * vary between runs.
 */
#include "core/ci_energy.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/parallel_work.hpp"
#include "core/slater_condon.hpp"

namespace velnor_core {

double evaluate_ci_energy(const std::vector<unsigned long>& dets_alpha,
                          const std::vector<unsigned long>& dets_beta,
                          const std::vector<double>& coeffs, const OneBodyIntegrals& h1,
                          const std::vector<double>& eri, int /*n_orb*/) {
    using Det = DeterminantT<unsigned long>;
    const std::int64_t n = static_cast<std::int64_t>(coeffs.size());
    if (dets_alpha.size() < coeffs.size() || dets_beta.size() < coeffs.size())
        throw std::invalid_argument("evaluate_ci_energy: fewer spin strings than coefficients");
    const DenseIntegrals ints(h1, eri);
    const unsigned long* alpha = dets_alpha.data();
    const unsigned long* beta = dets_beta.data();
    const double* c = coeffs.data();

    // Pairs of determinants per thread, at least (a few nanoseconds each).
    constexpr std::int64_t kPairsPerThread = std::int64_t{1} << 17;
    // 3037000499 is the largest n for which n * (n + 1) still fits in a signed 64-bit integer;
    // beyond it the count is clamped.
    const std::int64_t pairs = n <= 3037000499 ? n * (n + 1) / 2 : std::numeric_limits<std::int64_t>::max();
    double total = 0.0;
#pragma omp parallel num_threads(threads_for_work(pairs, kPairsPerThread))
    {
        double s = 0.0;
#pragma omp for schedule(dynamic, 1)
        // Row i covers n - i pairs, so later rows are shorter; handing them out singly evens the
        // load.
        for (std::int64_t i = 0; i < n; ++i) {
            const Det di{alpha[i], beta[i]};
            s = std::fma(slater_condon_element(di, di, ints), c[i] * c[i], s);
            const double two_ci = 2.0 * c[i];
            for (std::int64_t j = i + 1; j < n; ++j) {
                const Det dj{alpha[j], beta[j]};
                s = std::fma(slater_condon_element(di, dj, ints), c[j] * two_ci, s);
            }
        }
#pragma omp atomic
        total += s;
    }
    return total;
}

}  // namespace velnor_core
