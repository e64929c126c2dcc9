// Enumeration of the single and double excitations of one core determinant
// with their couplings and exact diagonals, handed to a sink.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "fast_expansion/bloom_filter.hpp"
#include "fast_expansion/count_sketch.hpp"
#include "fast_expansion/dressed_solve.hpp"
#include "fast_expansion/pt2_config.hpp"

namespace velnor_core::fe {

// Per-orbital sums over the occupied orbitals of one core determinant.
struct CoreOrbitalSums {
    std::vector<double> jk_alpha;  // sum over occ alpha of J - K
    std::vector<double> jk_beta;   // sum over occ beta of J - K
    std::vector<double> j_beta;    // sum over occ beta of J
    std::vector<double> j_alpha;   // sum over occ alpha of J

    void build(const std::vector<int>& occ_a, const std::vector<int>& occ_b, const double* eri,
               int n_orb) {
        const std::size_t n = static_cast<std::size_t>(n_orb);
        jk_alpha.assign(n, 0.0);
        jk_beta.assign(n, 0.0);
        j_beta.assign(n, 0.0);
        j_alpha.assign(n, 0.0);
        for (std::size_t q = 0; q < n; ++q) {
            for (int j : occ_a) {
                const double J = eri[eri_index(n, q, q, j, j)];
                jk_alpha[q] += J - eri[eri_index(n, q, j, j, q)];
                j_alpha[q] += J;
            }
            for (int j : occ_b) {
                const double J = eri[eri_index(n, q, q, j, j)];
                jk_beta[q] += J - eri[eri_index(n, q, j, j, q)];
                j_beta[q] += J;
            }
        }
    }
};

// Diagonal of a core determinant (no constant term).
inline double core_diagonal(const std::vector<int>& occ_a, const std::vector<int>& occ_b,
                     const OneBodyIntegrals& h1, const double* eri, int n_orb) {
    const std::size_t n = static_cast<std::size_t>(n_orb);
    auto J = [&](int p, int q) { return eri[eri_index(n, p, p, q, q)]; };
    auto K = [&](int p, int q) { return eri[eri_index(n, p, q, q, p)]; };
    double e = 0.0;
    for (int p : occ_a) e += h1[p][p];
    for (int p : occ_b) e += h1[p][p];
    for (std::size_t x = 0; x < occ_a.size(); ++x)
        for (std::size_t y = x + 1; y < occ_a.size(); ++y) e += J(occ_a[x], occ_a[y]) - K(occ_a[x], occ_a[y]);
    for (std::size_t x = 0; x < occ_b.size(); ++x)
        for (std::size_t y = x + 1; y < occ_b.size(); ++y) e += J(occ_b[x], occ_b[y]) - K(occ_b[x], occ_b[y]);
    for (int p : occ_a)
        for (int q : occ_b) e += J(p, q);
    return e;
}

// Ascending occupied and unoccupied orbital lists (below n_orb) of both spins
// and the diagonal of every core determinant, in list order.
struct CoreOrbitalLists {
    std::vector<std::vector<int>> occ_a, vir_a, occ_b, vir_b;
    std::vector<double> diag;

    // At most the bytes of the lists and diagonals of n_dets determinants:
    // a list grows by doubling, so the two of a spin hold room for at most
    // 2 n_orb entries, in two heap blocks of at most 32 bytes beyond that.
    static std::size_t bytes(std::size_t n_dets, int n_orb) {
        const std::size_t per_spin =
            2 * vector_bytes(0, sizeof(int)) + 2 * heap_block_bytes(1) +
            2 * sizeof(int) * static_cast<std::size_t>(std::max(n_orb, 0));
        return sat_mul(n_dets, 2 * per_spin + sizeof(double));
    }

    template <class W>
    void build(const std::vector<DeterminantT<W>>& dets, const OneBodyIntegrals& h1,
               const double* eri, int n_orb) {
        const std::size_t N = dets.size();
        occ_a.assign(N, {});
        vir_a.assign(N, {});
        occ_b.assign(N, {});
        vir_b.assign(N, {});
        diag.assign(N, 0.0);
        for (std::size_t i = 0; i < N; ++i) {
            for (int p = 0; p < n_orb; ++p) {
                (test_bit(dets[i].alpha, p) ? occ_a[i] : vir_a[i]).push_back(p);
                (test_bit(dets[i].beta, p) ? occ_b[i] : vir_b[i]).push_back(p);
            }
            diag[i] = core_diagonal(occ_a[i], occ_b[i], h1, eri, n_orb);
        }
    }
};

// Calls sink(a, H_ai, H_aa) for every single and double excitation a of det
// that survives the integral screening with threshold t (t <= 0: none):
// alpha singles, beta singles, alpha-alpha, beta-beta, then alpha-beta
// doubles. Screened candidates add one to *n_screened when it is not null.
template <class W, class Sink>
void accumulate_external_sketch(const DeterminantT<W>& det, const std::vector<int>& occ_a,
                                const std::vector<int>& vir_a, const std::vector<int>& occ_b,
                                const std::vector<int>& vir_b, const OneBodyIntegrals& h1,
                                double H_ii, double t, const double* eri, int n_orb,
                                const CoreOrbitalSums& sums, Sink& sink,
                                std::uint64_t* n_screened) {
    using Det = DeterminantT<W>;
    const std::size_t n = static_cast<std::size_t>(n_orb);
    const bool screen = t > 0.0;
    auto g = [&](int p, int q, int r, int s) { return eri[eri_index(n, p, q, r, s)]; };
    auto J = [&](int p, int q) { return g(p, p, q, q); };
    auto JK = [&](int p, int q) { return g(p, p, q, q) - g(p, q, q, p); };
    auto count_screened = [&] {
        if (n_screened) ++*n_screened;
    };

    // Singles of one spin.
    auto singles = [&](W Det::*spin, const std::vector<int>& occ, const std::vector<int>& vir,
                       const std::vector<int>& other, const std::vector<double>& S,
                       const std::vector<double>& C) {
        for (int p : occ)
            for (int q : vir) {
                double v = h1[p][q];
                for (int j : occ)
                    if (j != p) v += g(p, q, j, j) - g(p, j, j, q);
                for (int j : other) v += g(p, q, j, j);
                if (screen && std::fabs(v) < t) {
                    count_screened();
                    continue;
                }
                const int sign = excitation_phase(p, q, words(det.*spin));
                Det a = det;
                flip_bit(a.*spin, p);
                flip_bit(a.*spin, q);
                const double H_aa = H_ii + h1[q][q] - h1[p][p] + S[q] - S[p] - JK(q, p) + C[q] - C[p];
                sink(static_cast<const Det&>(a), sign * v, H_aa);
            }
    };
    // Same-spin doubles of one spin.
    auto doubles = [&](W Det::*spin, const std::vector<int>& occ, const std::vector<int>& vir,
                       const std::vector<double>& S, const std::vector<double>& C) {
        const std::size_t no = occ.size();
        const std::size_t nv = vir.size();
        for (std::size_t k = 0; k < no; ++k)
            for (std::size_t l = k + 1; l < no; ++l) {
                const int p = occ[k], r = occ[l];
                for (std::size_t x = 0; x < nv; ++x)
                    for (std::size_t y = 0; y < nv; ++y) {
                        int q = vir[x], s = vir[y];
                        if (!(q < s)) continue;
                        const double direct = g(p, q, r, s);
                        const double exchange = g(p, s, r, q);
                        if (screen && std::fmax(std::fabs(direct), std::fabs(exchange)) < t) {
                            count_screened();
                            continue;
                        }
                        Det a = det;
                        const int s1 = excitation_phase(p, q, words(a.*spin));
                        flip_bit(a.*spin, p);
                        flip_bit(a.*spin, q);
                        const int s2 = excitation_phase(r, s, words(a.*spin));
                        flip_bit(a.*spin, r);
                        flip_bit(a.*spin, s);
                        const double H_aa = H_ii + h1[q][q] + h1[s][s] - h1[p][p] - h1[r][r] + S[q] +
                                            S[s] - S[p] - S[r] - JK(q, p) - JK(q, r) - JK(s, p) -
                                            JK(s, r) + JK(p, r) + JK(q, s) + C[q] + C[s] - C[p] - C[r];
                        sink(static_cast<const Det&>(a), s1 * s2 * (direct - exchange), H_aa);
                    }
            }
    };

    singles(&Det::alpha, occ_a, vir_a, occ_b, sums.jk_alpha, sums.j_beta);
    singles(&Det::beta, occ_b, vir_b, occ_a, sums.jk_beta, sums.j_alpha);
    doubles(&Det::alpha, occ_a, vir_a, sums.jk_alpha, sums.j_beta);
    doubles(&Det::beta, occ_b, vir_b, sums.jk_beta, sums.j_alpha);

    for (int p : occ_a)
        for (int q : vir_a) {
            const int sa = excitation_phase(p, q, words(det.alpha));
            Det da = det;
            flip_bit(da.alpha, p);
            flip_bit(da.alpha, q);
            const double base = H_ii + h1[q][q] - h1[p][p] + sums.jk_alpha[q] - sums.jk_alpha[p] -
                                JK(q, p) + sums.j_beta[q] - sums.j_beta[p];
            for (int r : occ_b)
                for (int s : vir_b) {
                    const double v = g(p, q, r, s);
                    if (screen && std::fabs(v) < t) {
                        count_screened();
                        continue;
                    }
                    const int sb = excitation_phase(r, s, words(det.beta));
                    Det a = da;
                    flip_bit(a.beta, r);
                    flip_bit(a.beta, s);
                    const double H_aa = base + h1[s][s] - h1[r][r] + sums.jk_beta[s] -
                                        sums.jk_beta[r] - JK(s, r) + sums.j_alpha[s] -
                                        sums.j_alpha[r] - J(q, r) - J(p, s) + J(q, s) + J(p, r);
                    sink(static_cast<const Det&>(a), sa * sb * v, H_aa);
                }
        }
}

// Screening threshold of a core determinant with coefficient c: eps / |c|,
// or 0 (nothing screened) when eps <= 0 or |c| <= 1e-15.
inline double external_screening_threshold(double eps_hc_filter, double c) {
    return eps_hc_filter > 0.0 && std::fabs(c) > kDressedZero ? eps_hc_filter / std::fabs(c) : 0.0;
}

// What the screened enumeration of the dressed CI reads besides the core
// determinant itself.
template <class T>
struct ScreenedExternalsSetting {
    const OneBodyIntegrals& h1;
    const double* eri;
    int n_orb;
    double energy;  // E of the denominators E - H_aa
    double eps_hc_filter;
    double intruder_threshold;
    const BloomFilter<T>& core_bloom;
};

// Calls visit(key(a), H_ai, E - H_aa) for every external a of core
// determinant i (lists and diagonal from CoreOrbitalLists, coefficient c_i),
// in the enumeration order of accumulate_external_sketch: screened by
// eps_hc_filter / |c_i|; dropped when the core Bloom filter reports it, when
// |H_ai| < 1e-15, and when E - H_aa is 0 or smaller in magnitude than
// intruder_threshold. sums is the caller's scratch.
template <class T, class Visit>
void enumerate_screened_externals(const DeterminantT<T>& det, const CoreOrbitalLists& lists,
                                  std::size_t i, double c_i,
                                  const ScreenedExternalsSetting<T>& s, CoreOrbitalSums& sums,
                                  Visit& visit) {
    sums.build(lists.occ_a[i], lists.occ_b[i], s.eri, s.n_orb);
    auto sink = [&](const DeterminantT<T>& a, double H_ai, double H_aa) {
        // The cheap tests first: the hashes and Bloom probes only for survivors.
        if (std::fabs(H_ai) < kDressedZero) return;
        const double D = s.energy - H_aa;
        if (is_dressed_intruder(D, s.intruder_threshold)) return;
        const std::uint64_t ha = mixed_spin_string_hash(a.alpha);
        const std::uint64_t hb = mixed_spin_string_hash(a.beta);
        if (s.core_bloom.maybe_contains_hashes(ha, hb)) return;
        visit(sketch_key_of(ha, hb), H_ai, D);
    };
    accumulate_external_sketch(det, lists.occ_a[i], lists.vir_a[i], lists.occ_b[i],
                               lists.vir_b[i], s.h1, lists.diag[i],
                               external_screening_threshold(s.eps_hc_filter, c_i), s.eri,
                               s.n_orb, sums, sink, nullptr);
}

}  // namespace velnor_core::fe
