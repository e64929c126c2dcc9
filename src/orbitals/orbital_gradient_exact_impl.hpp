#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_work.hpp"
#include "orbitals/orbital_gradient_exact.hpp"

namespace velnor_core {

namespace orbital_gradient_detail {

// Buffers one thread adds its pairs to: gamma (n^2) and the three n^4 blocks.
struct DensityBuffers {
    double* gamma;
    double* aa;
    double* bb;
    double* ab;
};

// Adds the contributions of the determinant pairs (i, j), j < i, into the
// buffers; i == j adds half, so that the sum plus its transpose
// (pq,rs) -> (rs,pq) covers every ordered pair once. Rows i are dealt out
// dynamically by the enclosing parallel region.
template <class W>
class PairAccumulator {
public:
    PairAccumulator(const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
                    std::size_t n)
        : dets_(dets), coeffs_(coeffs), n_(n), n2_(n * n), n3_(n * n * n) {}

    void add_row(long i, const DensityBuffers& out) const noexcept {
        const DeterminantT<W>& di = dets_[i];
        const double ci = coeffs_[i];
        int occ_a[kMaxOrbitals<W>];
        int occ_b[kMaxOrbitals<W>];
        const int na = list_set_bits(di.alpha, occ_a);
        const int nb = list_set_bits(di.beta, occ_b);
        {
            const double w = ci * ci;
            if (std::fabs(w) >= 1e-15) add_diagonal(occ_a, na, occ_b, nb, 0.5 * w, out);
        }
        for (long j = 0; j < i; ++j) {
            const DeterminantT<W>& dj = dets_[j];
            int differing = 0;
            for (int k = 0; k < kWords<W>; ++k)
                differing += __builtin_popcountl(words(di.alpha)[k] ^ words(dj.alpha)[k]) +
                             __builtin_popcountl(words(di.beta)[k] ^ words(dj.beta)[k]);
            if (differing > 4) continue;
            const double w = ci * coeffs_[j];
            if (!(std::fabs(w) >= 1e-15)) continue;
            add_pair(di, dj, occ_a, na, occ_b, nb, w, out);
        }
    }

private:
    std::size_t at(int p, int q, int r, int s) const {
        return static_cast<std::size_t>(p) * n3_ + static_cast<std::size_t>(q) * n2_ +
               static_cast<std::size_t>(r) * n_ + static_cast<std::size_t>(s);
    }
    // The four antisymmetric images of one same-spin element.
    void same_spin(double* g, int a, int b, int c, int d, double v) const {
        g[at(a, b, c, d)] += v;
        g[at(b, a, d, c)] += v;
        g[at(b, a, c, d)] -= v;
        g[at(a, b, d, c)] -= v;
    }

    void add_diagonal(const int* occ_a, int na, const int* occ_b, int nb, double w,
                      const DensityBuffers& out) const {
        for (int x = 0; x < na; ++x) out.gamma[occ_a[x] * n_ + occ_a[x]] += w;
        for (int x = 0; x < nb; ++x) out.gamma[occ_b[x] * n_ + occ_b[x]] += w;
        for (int x = 0; x < na; ++x)
            for (int y = x + 1; y < na; ++y) same_spin(out.aa, occ_a[x], occ_a[y], occ_a[x], occ_a[y], w);
        for (int x = 0; x < nb; ++x)
            for (int y = x + 1; y < nb; ++y) same_spin(out.bb, occ_b[x], occ_b[y], occ_b[x], occ_b[y], w);
        for (int x = 0; x < na; ++x)
            for (int y = 0; y < nb; ++y)
                out.ab[at(occ_a[x], occ_b[y], occ_a[x], occ_b[y])] += w;
    }

    // Ket D_i, bra D_j: p orbitals occupied in the ket only, q in the bra only.
    void add_pair(const DeterminantT<W>& di, const DeterminantT<W>& dj, const int* occ_a, int na,
                  const int* occ_b, int nb, double w, const DensityBuffers& out) const {
        const W pa = bit_andnot(di.alpha, dj.alpha);
        const W qa = bit_andnot(dj.alpha, di.alpha);
        const W pb = bit_andnot(di.beta, dj.beta);
        const W qb = bit_andnot(dj.beta, di.beta);
        const int npa = popcount(pa), npb = popcount(pb);
        // Different electron counts: no operator of the densities connects them.
        if (npa != popcount(qa) || npb != popcount(qb)) return;
        const int level = npa + npb;
        if (level == 0) {
            add_diagonal(occ_a, na, occ_b, nb, w, out);
        } else if (level == 1) {
            const bool alpha = npa == 1;
            const int p = lowest_set_bit(alpha ? pa : pb);
            const int q = lowest_set_bit(alpha ? qa : qb);
            const double v = w * excitation_phase(p, q, words(alpha ? di.alpha : di.beta));
            out.gamma[q * n_ + p] += v;
            // Spectators of D_j: the ket's electrons except the one that moved.
            const int* same = alpha ? occ_a : occ_b;
            const int n_same = alpha ? na : nb;
            double* g = alpha ? out.aa : out.bb;
            for (int x = 0; x < n_same; ++x)
                if (same[x] != p) same_spin(g, q, same[x], p, same[x], v);
            if (alpha)
                for (int y = 0; y < nb; ++y) out.ab[at(q, occ_b[y], p, occ_b[y])] += v;
            else
                for (int x = 0; x < na; ++x) out.ab[at(occ_a[x], q, occ_a[x], p)] += v;
        } else if (npa == 2 || npb == 2) {
            const bool alpha = npa == 2;
            int p[2] = {0, 0}, q[2] = {0, 0};
            list_set_bits(alpha ? pa : pb, p);
            list_set_bits(alpha ? qa : qb, q);
            const double v = w * double_excitation_sign<kWords<W>>(
                                     words(alpha ? di.alpha : di.beta), p[0], p[1], q[0], q[1]);
            same_spin(alpha ? out.aa : out.bb, q[0], q[1], p[0], p[1], v);
        } else {
            const int pa0 = lowest_set_bit(pa), qa0 = lowest_set_bit(qa);
            const int pb0 = lowest_set_bit(pb), qb0 = lowest_set_bit(qb);
            const double v = w * excitation_phase(pa0, qa0, words(di.alpha)) *
                             excitation_phase(pb0, qb0, words(di.beta));
            out.ab[at(qa0, qb0, pa0, pb0)] += v;
        }
    }

    const std::vector<DeterminantT<W>>& dets_;
    const std::vector<double>& coeffs_;
    std::size_t n_, n2_, n3_;
};

// Sums the buffers of threads 1..T-1 into those of thread 0, then makes
// every array its own sum with the pair transpose (pq,rs) -> (rs,pq). Runs
// inside the parallel region, called by every thread of the team.
void merge_and_symmetrize(const std::vector<DensityBuffers>& buffers, int team, std::size_t n);

}  // namespace orbital_gradient_detail

template <class W>
OrbitalGradientDensities orbital_gradient_densities(const std::vector<DeterminantT<W>>& dets,
                                                    const std::vector<double>& coeffs, int n_orb) {
    using namespace orbital_gradient_detail;
    const std::size_t n = n_orb > 0 ? static_cast<std::size_t>(n_orb) : 0;
    const std::size_t n2 = n * n, n4 = n2 * n2;
    const long n_dets = static_cast<long>(dets.size());
    // A thread pays for itself when it takes over more pair tests than the
    // buffer elements it zeroes and merges.
    const std::int64_t pairs = static_cast<std::int64_t>(n_dets) * (n_dets + 1) / 2;
    int threads = threads_for_work(pairs, std::max<std::int64_t>(100000, 3 * static_cast<std::int64_t>(n4)));
    threads = threads_within_memory(threads, 4 * n4 * sizeof(double),
                                    (3 * n4 + n2) * sizeof(double),
                                    "the orbital gradient's density buffers");

    OrbitalGradientDensities d;
    d.gamma.assign(n2, 0.0);
    d.Gamma_aa.assign(n4, 0.0);
    d.Gamma_bb.assign(n4, 0.0);
    d.Gamma_ab.assign(n4, 0.0);
    // Thread 0 adds into the results; the others into private buffers that
    // they zero themselves.
    std::vector<std::unique_ptr<double[]>> storage;
    std::vector<DensityBuffers> buffers{
        {d.gamma.data(), d.Gamma_aa.data(), d.Gamma_bb.data(), d.Gamma_ab.data()}};
    for (int t = 1; t < threads; ++t) {
        storage.emplace_back(new double[3 * n4 + n2]);
        double* base = storage.back().get();
        buffers.push_back({base, base + n2, base + n2 + n4, base + n2 + 2 * n4});
    }
    const PairAccumulator<W> acc(dets, coeffs, n);

#pragma omp parallel num_threads(threads)
    {
        const int team = omp_get_num_threads();
        const int t = omp_get_thread_num();
        if (t > 0) std::fill_n(buffers[t].gamma, 3 * n4 + n2, 0.0);
#pragma omp barrier
#pragma omp for schedule(dynamic, 1)
        for (long i = n_dets - 1; i >= 0; --i) acc.add_row(i, buffers[t]);
        merge_and_symmetrize(buffers, team, n);
    }
    return d;
}

template <class W>
void check_orbital_gradient_arguments(const std::vector<DeterminantT<W>>& dets,
                                      const std::vector<double>& coeffs,
                                      const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                      int n_orb, const std::vector<int>& attentive_orbitals) {
    const int n = check_integrals_for_width(h1, eri, kMaxOrbitals<W>);
    check_n_orb_matches(n_orb, n);
    check_same_length("coeffs", coeffs.size(), "dets", dets.size());
    check_determinants_within(dets, n, "dets");
    if (!dets.empty())
        check_electron_counts(dets, popcount(dets[0].alpha), popcount(dets[0].beta), "dets");
    check_indices_in_range(attentive_orbitals, n, "attentive_orbitals");
    check_distinct(attentive_orbitals, "attentive_orbitals");
}

template <class W>
std::pair<OneBodyIntegrals, std::vector<double>> compute_orbital_gradient(
    const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb, int n_elec,
    const std::vector<int>& attentive_orbitals) {
    (void)n_elec;
    if (dets.empty()) return {};
    check_orbital_gradient_arguments(dets, coeffs, h1, eri, n_orb, {});
    // The attentive orbitals as a sorted set within range.
    std::vector<int> attentive;
    for (int a : attentive_orbitals)
        if (a >= 0 && a < n_orb) attentive.push_back(a);
    std::sort(attentive.begin(), attentive.end());
    attentive.erase(std::unique(attentive.begin(), attentive.end()), attentive.end());
    const bool restricted = !attentive_orbitals.empty();
    const OrbitalGradientDensities densities = orbital_gradient_densities(dets, coeffs, n_orb);
    return orbital_gradient_from_densities(densities, h1, eri, n_orb, attentive, restricted);
}

}  // namespace velnor_core
