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
#include "hamiltonian/spin_string_index.hpp"
#include "orbitals/orbital_gradient_exact.hpp"

namespace velnor_core {

namespace orbital_gradient_detail {

// Buffers one thread adds its pairs to: gamma (m^2) and the n^4 blocks over
// the m orbitals occupied somewhere.
struct DensityBuffers {
    double* gamma;
    double* aa;
    double* bb;
    double* ab;
};

// Adds the contribution of every unordered pair of determinants within a
// double excitation once, and half of every diagonal pair, so that the sum
// plus its transpose (pq,rs) -> (rs,pq) covers every ordered pair. Pairs are
// found through the alpha and beta string indices: same alpha string, alpha
// strings one move apart, and equal beta strings with alpha strings two
// moves apart. Orbitals are written by their position among `orbitals`
// (those occupied in some determinant). The enclosing parallel region deals
// out the kets.
template <class W>
class PairAccumulator {
public:
    PairAccumulator(const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
                    const std::vector<int>& orbitals)
        : dets_(dets),
          coeffs_(coeffs),
          n_(orbitals.size()),
          n2_(n_ * n_),
          n3_(n2_ * n_),
          compact_(kMaxOrbitals<W>, -1),
          alpha_(index_spin_strings(dets, true)),
          beta_(index_spin_strings(dets, false)),
          rank_alpha_(dets.size()),
          rank_beta_(dets.size()) {
        for (const auto& members : alpha_.members)
            for (std::size_t k = 0; k < members.size(); ++k) rank_alpha_[members[k]] = static_cast<int>(k);
        for (const auto& members : beta_.members)
            for (std::size_t k = 0; k < members.size(); ++k) rank_beta_[members[k]] = static_cast<int>(k);
        for (std::size_t x = 0; x < orbitals.size(); ++x) compact_[orbitals[x]] = static_cast<int>(x);
    }

    // Candidate pair tests of all kets, for sizing the team.
    std::int64_t work() const {
        const std::int64_t u = static_cast<std::int64_t>(alpha_.size());
        const std::int64_t n = static_cast<std::int64_t>(dets_.size());
        return n * u / 2 + n * (n / std::max<std::int64_t>(u, 1)) * 4;
    }

    void add_ket(long i, const DensityBuffers& out) const noexcept {
        const DeterminantT<W>& di = dets_[i];
        const double ci = coeffs_[i];
        int occ_a[kMaxOrbitals<W>];
        int occ_b[kMaxOrbitals<W>];
        const int na = list_set_bits(di.alpha, occ_a);
        const int nb = list_set_bits(di.beta, occ_b);
        for (int x = 0; x < na; ++x) occ_a[x] = compact_[occ_a[x]];
        for (int x = 0; x < nb; ++x) occ_b[x] = compact_[occ_b[x]];
        const auto visit = [&](long j) {
            const double w = ci * coeffs_[j];
            if (std::fabs(w) >= 1e-15) add_pair(di, dets_[j], occ_a, na, occ_b, nb, w, out);
        };
        if (std::fabs(ci * ci) >= 1e-15) add_diagonal(occ_a, na, occ_b, nb, 0.5 * ci * ci, out);

        // Same alpha string, later in the list: beta strings within a double.
        const int g = alpha_.slot_of_det[i];
        const std::vector<int>& same = alpha_.members[g];
        const std::vector<W>& same_beta = alpha_.partners[g];
        for (std::size_t k = static_cast<std::size_t>(rank_alpha_[i]) + 1; k < same.size(); ++k)
            if (differing_orbitals(di.beta, same_beta[k]) <= 4) visit(same[k]);
        // Alpha strings one move apart (later slots): beta strings within a single.
        for (std::size_t h = static_cast<std::size_t>(g) + 1; h < alpha_.size(); ++h) {
            if (differing_orbitals(di.alpha, alpha_.strings[h]) != 2) continue;
            const std::vector<W>& betas = alpha_.partners[h];
            for (std::size_t k = 0; k < betas.size(); ++k)
                if (differing_orbitals(di.beta, betas[k]) <= 2) visit(alpha_.members[h][k]);
        }
        // Equal beta strings, later in the list: alpha strings two moves apart.
        const int b = beta_.slot_of_det[i];
        const std::vector<int>& same_b = beta_.members[b];
        const std::vector<W>& alphas = beta_.partners[b];
        for (std::size_t k = static_cast<std::size_t>(rank_beta_[i]) + 1; k < same_b.size(); ++k)
            if (differing_orbitals(di.alpha, alphas[k]) == 4) visit(same_b[k]);
    }

private:
    static int differing_orbitals(const W& x, const W& y) {
        int d = 0;
        for (int k = 0; k < kWords<W>; ++k) d += __builtin_popcountl(words(x)[k] ^ words(y)[k]);
        return d;
    }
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
            const int pc = compact_[p], qc = compact_[q];
            out.gamma[qc * n_ + pc] += v;
            // Spectators of D_j: the ket's electrons except the one that moved.
            const int* same = alpha ? occ_a : occ_b;
            const int n_same = alpha ? na : nb;
            double* g = alpha ? out.aa : out.bb;
            for (int x = 0; x < n_same; ++x)
                if (same[x] != pc) same_spin(g, qc, same[x], pc, same[x], v);
            if (alpha)
                for (int y = 0; y < nb; ++y) out.ab[at(qc, occ_b[y], pc, occ_b[y])] += v;
            else
                for (int x = 0; x < na; ++x) out.ab[at(occ_a[x], qc, occ_a[x], pc)] += v;
        } else if (npa == 2 || npb == 2) {
            const bool alpha = npa == 2;
            int p[2] = {0, 0}, q[2] = {0, 0};
            list_set_bits(alpha ? pa : pb, p);
            list_set_bits(alpha ? qa : qb, q);
            const double v = w * double_excitation_sign<kWords<W>>(
                                     words(alpha ? di.alpha : di.beta), p[0], p[1], q[0], q[1]);
            same_spin(alpha ? out.aa : out.bb, compact_[q[0]], compact_[q[1]], compact_[p[0]],
                      compact_[p[1]], v);
        } else {
            const int pa0 = lowest_set_bit(pa), qa0 = lowest_set_bit(qa);
            const int pb0 = lowest_set_bit(pb), qb0 = lowest_set_bit(qb);
            const double v = w * excitation_phase(pa0, qa0, words(di.alpha)) *
                             excitation_phase(pb0, qb0, words(di.beta));
            out.ab[at(compact_[qa0], compact_[qb0], compact_[pa0], compact_[pb0])] += v;
        }
    }

    const std::vector<DeterminantT<W>>& dets_;
    const std::vector<double>& coeffs_;
    std::size_t n_, n2_, n3_;     // over the orbitals occupied somewhere
    std::vector<int> compact_;   // orbital -> position among them
    SpinStringIndex<W> alpha_, beta_;
    std::vector<int> rank_alpha_, rank_beta_;  // position of a determinant in its slot
};

// Sums the buffers of threads 1..T-1 into those of thread 0, then makes
// every array its own sum with the pair transpose (pq,rs) -> (rs,pq); a
// same-spin block shared by both spins counts once. Runs inside the parallel
// region, called by every thread of the team.
void merge_and_symmetrize(const std::vector<DensityBuffers>& buffers, int team, std::size_t n);

}  // namespace orbital_gradient_detail

template <class W>
OrbitalGradientDensities orbital_gradient_densities(const std::vector<DeterminantT<W>>& dets,
                                                    const std::vector<double>& coeffs,
                                                    bool combine_same_spin) {
    using namespace orbital_gradient_detail;
    OrbitalGradientDensities d;
    W any{};
    for (const auto& det : dets) any = bit_or(any, bit_or(det.alpha, det.beta));
    d.orbitals = occupied_orbitals(any);
    const std::size_t n = d.orbitals.size();
    const std::size_t n2 = n * n, n4 = n2 * n2;
    const std::size_t blocks = combine_same_spin ? 2 : 3;
    const std::size_t per_thread = blocks * n4 + n2;
    const long n_dets = static_cast<long>(dets.size());
    const PairAccumulator<W> acc(dets, coeffs, d.orbitals);
    // A thread pays for itself when it takes over more pair tests than the
    // buffer elements it zeroes and merges.
    int threads = threads_for_work(acc.work(), std::max<std::int64_t>(300000, static_cast<std::int64_t>(per_thread)));
    threads = threads_within_memory(threads, 4 * n4 * sizeof(double), (3 * n4 + n2) * sizeof(double),
                                    "the orbital gradient's density buffers");

    d.gamma.assign(n2, 0.0);
    d.Gamma_aa.assign(n4, 0.0);
    if (!combine_same_spin) d.Gamma_bb.assign(n4, 0.0);
    d.Gamma_ab.assign(n4, 0.0);
    // Thread 0 adds into the results; the others into private buffers that
    // they zero themselves.
    std::vector<std::unique_ptr<double[]>> storage;
    std::vector<DensityBuffers> buffers{{d.gamma.data(), d.Gamma_aa.data(),
                                         combine_same_spin ? d.Gamma_aa.data() : d.Gamma_bb.data(),
                                         d.Gamma_ab.data()}};
    for (int t = 1; t < threads; ++t) {
        storage.emplace_back(new double[per_thread]);
        double* base = storage.back().get();
        buffers.push_back({base, base + n2, combine_same_spin ? base + n2 : base + n2 + n4,
                           base + n2 + (blocks - 1) * n4});
    }

#pragma omp parallel num_threads(threads)
    {
        const int team = omp_get_num_threads();
        const int t = omp_get_thread_num();
        if (t > 0) std::fill_n(buffers[t].gamma, per_thread, 0.0);
#pragma omp barrier
        // Kets dealt round-robin: each thread's sums repeat bit for bit.
#pragma omp for schedule(static, 16)
        for (long i = 0; i < n_dets; ++i) acc.add_ket(i, buffers[t]);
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
    check_all_finite(coeffs, "coeffs");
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
    const OrbitalGradientDensities densities = orbital_gradient_densities(dets, coeffs, true);
    return orbital_gradient_from_densities(densities, h1, eri, n_orb, attentive, restricted);
}

}  // namespace velnor_core
