/*
 * Computes the S^2 sum over a determinant expansion without visiting all n^2 pairs. The
 * determinants are assembled and indexed by hash; then threads add each one's diagonal term and
 * the terms of the spin-exchange partners found in the index. The index is only read inside the
 * parallel region, so look-ups need no lock.
 */
#include "core/spin_elements.hpp"

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "core/determinant_hash.hpp"
#include "core/parallel_work.hpp"

namespace velnor_core {

template <class W>
double evaluate_S2(const std::vector<W>& dets_alpha, const std::vector<W>& dets_beta,
                   const std::vector<double>& coeffs) {
    using Det = DeterminantT<W>;
    const std::int64_t n = static_cast<std::int64_t>(coeffs.size());
    if (dets_alpha.size() < coeffs.size() || dets_beta.size() < coeffs.size())
        throw std::invalid_argument("evaluate_S2: fewer spin strings than coefficients");
    std::vector<Det> dets;
    dets.reserve(n);
    for (std::int64_t i = 0; i < n; ++i) dets.push_back(Det{dets_alpha[i], dets_beta[i]});
    if (n == 0) return 0.0;

    std::unordered_map<Det, std::int64_t, MixedDeterminantHash> index;
    index.max_load_factor(1.0f);
    index.reserve(2 * static_cast<std::size_t>(n));
    // emplace keeps an existing entry, so a repeated determinant stays at its first index.
    for (std::int64_t i = 0; i < n; ++i) index.emplace(dets[i], i);

    // Determinants per thread, at least (a few hash look-ups each).
    constexpr std::int64_t kDetsPerThread = 16384;
    // Below 32768 determinants one thread does the work; 50000 allow at most 50000 / 16384 = 3.
    double total = 0.0;
#pragma omp parallel num_threads(threads_for_work(n, kDetsPerThread))
    {
        double s = 0.0;
        int alpha_only[kMaxOrbitals<W>];
        int beta_only[kMaxOrbitals<W>];
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t i = 0; i < n; ++i) {
            const Det& d = dets[i];
            const double ci = coeffs[i];
            s = std::fma(compute_S2_ij(d, d), ci * ci, s);
            // Only singly occupied orbitals can exchange spins. With alpha {0, 1} and beta {1, 2},
            // q = 0 and p = 2 give the partner alpha {1, 2}, beta {0, 1}.
            const int na = list_set_bits(bit_andnot(d.alpha, d.beta), alpha_only);
            const int nb = list_set_bits(bit_andnot(d.beta, d.alpha), beta_only);
            for (int x = 0; x < nb; ++x) {
                const int p = beta_only[x];
                for (int y = 0; y < na; ++y) {
                    const int q = alpha_only[y];
                    Det partner = d;
                    clear_bit(partner.alpha, q);
                    set_bit(partner.alpha, p);
                    clear_bit(partner.beta, p);
                    set_bit(partner.beta, q);
                    const auto it = index.find(partner);
                    // The exchange is its own inverse, so a listed partner finds d in its own
                    // turn; both orders of the pair are summed and no factor of 2 belongs here.
                    if (it != index.end())
                        s = std::fma(compute_S2_ij(partner, d), ci * coeffs[it->second], s);
                }
            }
        }
#pragma omp atomic
        total += s;
    }
    return total;
}

// The template body is visible only in this source file, so a further width needs its own
// instantiation here.
template double evaluate_S2<SpinString<1>>(const std::vector<SpinString<1>>&,
                                           const std::vector<SpinString<1>>&,
                                           const std::vector<double>&);
template double evaluate_S2<SpinString<2>>(const std::vector<SpinString<2>>&,
                                           const std::vector<SpinString<2>>&,
                                           const std::vector<double>&);

}  // namespace velnor_core
