/*
 * Turns a packed two-body density and the integrals into what an orbital-rotation step needs: the
 * one-body density gamma, the generalized Fock matrix F, the gradient and Hessian diagonal over
 * rotation pairs, and the energy. The order matters: gamma is contracted first, F is built from
 * it, and the gradient and Hessian then read both triangles or the diagonal of F. F and the
 * Hessian have one implementation each, written for a ReducedView whose summed indices run over
 * the o occupied orbitals. The full-basis entries reach it through FullBlocks, which declares
 * every orbital occupied.
 */
#include "orbitals/orbopt_fock.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"

namespace velnor_core {

namespace {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Multiply-adds that pay for one more thread.
constexpr std::int64_t kFlopsPerThread = 1000000;

// Threads for a loop over the pairs: about 12 n^2 operations each.
int pair_threads(std::int64_t n_pairs, int n) {
    // A pair costs up to three hessian_y sums of n^2 terms, n being the occupied count the caller
    // passes. With n = 100 a pair counts as 120000 operations, so 100 pairs hand 12 million to
    // threads_for_work. Threads beyond n_pairs would find no pair to work on.
    const std::int64_t per_pair = 12 * static_cast<std::int64_t>(n) * n;
    return static_cast<int>(
        std::min<std::int64_t>(threads_for_work(n_pairs * per_pair, kFlopsPerThread), n_pairs));
}

// Y(a, b, c, e) = sum_st (D2(ao+s, co+t) + D2(ao+s, to+c)) (bs|te) + D2(ao+c, so+t) (be|st)
// over the occupied s, t, with a and c occupied (compact) and the two
// integrals of each (s, t) given as bste(s, t) and best(s, t).
template <class Bste, class Best>
double hessian_y(const PackedDensities& d, std::size_t o, std::size_t a, std::size_t c,
                 const Bste& bste, const Best& best) {
    double y = 0.0;
    for (std::size_t s = 0; s < o; ++s) {
        const std::uint64_t as = a * o + s;
        for (std::size_t t = 0; t < o; ++t) {
            // Both arrangements of the second index pair share one integral, so they are added
            // before the multiplication. The two arguments arrive in either order, so d2 must cope
            // with positions above the diagonal.
            y += (d.d2(as, c * o + t) + d.d2(as, t * o + c)) * bste(s, t);
            y += d.d2(a * o + c, s * o + t) * best(s, t);
        }
    }
    return y;
}

// Exact diagonal orbital Hessian of the rotation of orbitals p and q, with
// cp and cq their positions in occ (-1 outside it: their densities vanish).
double hessian_diag_element(const PackedDensities& d, const ReducedView& v,
                            const Eigen::MatrixXd& F, int p, int q, int cp, int cq) {
    const Eigen::MatrixXd& gm = d.gamma;
    // Densities and rows of F are indexed by position in occ (cp, cq); integrals take an orbital
    // (p, q) first and positions after it. Mixing the two goes unnoticed in a full basis, where
    // they coincide, but reads wrong elements in a reduced one.
    const std::size_t o = static_cast<std::size_t>(v.o), o2 = o * o, o3 = o2 * o;
    const auto h = [&](int row, int col) { return v.h[static_cast<std::size_t>(col) * v.n + row]; };
    // Y(x, y, x, y): the blocks (y s|t y) and (y y|s t) of orbital y.
    const auto y_same = [&](int cx, int y) {
        const double* k = v.k + static_cast<std::size_t>(y) * o2;
        const double* j = v.j + static_cast<std::size_t>(y) * o2;
        return hessian_y(
            d, o, cx, cx, [&](std::size_t s, std::size_t t) { return k[s * o + t]; },
            [&](std::size_t s, std::size_t t) { return j[s * o + t]; });
    };
    // A position of -1 must not reach gm or F, which hold occupied rows only; these lambdas supply
    // the zero instead.
    const auto gamma = [&](int cx, int cy) { return cx >= 0 && cy >= 0 ? gm(cx, cy) : 0.0; };
    const auto fock = [&](int cx, int x) { return cx >= 0 ? F(cx, x) : 0.0; };
    // The part due to p being occupied. For two paired electrons in p and o = 1, gamma(p, p) and
    // the single D2 element are both 2, so u becomes 4 h_qq - 2 F(p, p) + 2 (4 (qp|pq) + 2
    // (qq|pp)), and the part of q adds nothing.
    double u = 2.0 * gamma(cp, cp) * v.h_diag[q] - 2.0 * fock(cp, p);
    if (cp >= 0) u += 2.0 * y_same(cp, q);
    double a = 0.0, ypq = 0.0;
    // The coupling needs both orbitals occupied, since its density elements carry both positions.
    // It is evaluated once per pair: gamma(p, q) h(q, p) and Y(p, q, q, p) each end up with weight
    // -4.
    if (cp >= 0 && cq >= 0) {
        a = 2.0 * gm(cp, cq) * h(q, cp);
        // Y(p, q, q, p): (q s|t p) and (q p|s t), all but q within occ.
        const double* gq = v.g + static_cast<std::size_t>(q) * o3;
        ypq = hessian_y(
            d, o, cp, cq, [&](std::size_t s, std::size_t t) { return gq[(s * o + t) * o + cp]; },
            [&](std::size_t s, std::size_t t) { return gq[(cp * o + s) * o + t]; });
    }
    u -= 2.0 * (a + 2.0 * ypq);
    // The mirror of u with p and q exchanged, without the coupling, which u already holds.
    const double w = 2.0 * gamma(cq, cq) * v.h_diag[p] - 2.0 * fock(cq, q);
    return (w + 2.0 * (cq >= 0 ? y_same(cq, p) : 0.0)) + u;
}

// Calls put(k, h_k) for every pair k, in a parallel loop over the pairs.
template <class Put>
void for_each_pair_hessian(const PackedDensities& d, const ReducedView& v,
                           const Eigen::MatrixXd& F, const RotationPairs& pairs,
                           const std::vector<int>& index, Put&& put) {
    const std::int64_t n_pairs = static_cast<std::int64_t>(pairs.size());
    const int threads = pair_threads(n_pairs, v.o);
    // An exception may not leave an OpenMP region, so each pair runs inside errors.run and rethrow
    // follows the loop. put is called concurrently but with distinct k, so it may write slot k
    // without a lock. Pairs are dealt out singly because their cost varies: no hessian_y sum with
    // neither orbital occupied, three with both.
    ParallelErrors errors;
#pragma omp parallel for schedule(nonmonotonic : dynamic, 1) num_threads(threads)
    for (std::int64_t k = 0; k < n_pairs; ++k) {
        errors.run([&] {
            const int p = pairs[k].first, q = pairs[k].second;
            put(k, hessian_diag_element(d, v, F, p, q, index[p], index[q]));
        });
    }
    errors.rethrow();
}

// The integrals of a full basis (every orbital occupied) in the reduced form,
// without copying eri.
struct FullBlocks {
    // The identity list 0 ... n-1 is its own inverse, so the Hessian entries also pass it as the
    // position index.
    std::vector<int> occ;
    Eigen::MatrixXd h;
    Eigen::VectorXd h_diag;
    // (q s|t q) in k and (q q|s t) in j, at (q n + s) n + t: copied so that the sums over s and t
    // read contiguous memory.
    std::vector<double> k, j;
    // Points into the members above and into the caller's eri, so it is valid only while both
    // live; the view in a copy of this object would still point into the source.
    ReducedView view;

    FullBlocks(const OneBodyIntegrals& h1, const std::vector<double>& eri, int n,
               bool hessian_blocks) {
        const std::size_t nn = static_cast<std::size_t>(std::max(n, 0));
        occ.resize(nn);
        for (std::size_t p = 0; p < nn; ++p) occ[p] = static_cast<int>(p);
        // Eigen's default column-major storage puts h(q, r) at r n + q, the position the view's
        // readers compute.
        h.resize(n, n);
        for (std::size_t q = 0; q < nn; ++q)
            for (std::size_t r = 0; r < nn; ++r) h(q, r) = h1[q][r];
        if (hessian_blocks) {
            h_diag = h.diagonal();
            k.resize(nn * nn * nn);
            j.resize(nn * nn * nn);
            for (std::size_t q = 0; q < nn; ++q)
                for (std::size_t s = 0; s < nn; ++s)
                    for (std::size_t t = 0; t < nn; ++t) {
                        k[(q * nn + s) * nn + t] = eri[eri_index(nn, q, s, t, q)];
                        j[(q * nn + s) * nn + t] = eri[eri_index(nn, q, q, s, t)];
                    }
        }
        // A view without Hessian blocks serves F only: hessian_diag_element reads all three of
        // these pointers.
        view = {n,        n,    occ.data(), h.data(), eri.data(),
                hessian_blocks ? h_diag.data() : nullptr,
                hessian_blocks ? k.data() : nullptr, hessian_blocks ? j.data() : nullptr};
    }
};

}  // namespace

RotationPairs rotation_pairs(int n) {
    RotationPairs pairs;
    if (n < 2) return pairs;
    pairs.reserve(static_cast<std::size_t>(n) * (n - 1) / 2);
    for (int p = 0; p < n - 1; ++p)
        for (int q = p + 1; q < n; ++q) pairs.emplace_back(p, q);
    return pairs;
}

// Sums D2 over equal indices of the second pair. For four electrons filling orbitals 0 and 1,
// D2(00, 00) = 2 and D2(00, 11) = 4, so gamma(0, 0) = (2 + 4) / 3 = 2.
void gamma_from_packed_2rdm(PackedDensities& d) {
    const int n = d.n_orb;
    const int N = d.n_alpha + d.n_beta;
    d.gamma = Eigen::MatrixXd::Zero(n, n);
    if (N <= 1 || n <= 0) return;
    const double div = static_cast<double>(N - 1);
    const std::uint64_t nn = static_cast<std::uint64_t>(n);
    for (std::uint64_t p = 0; p < nn; ++p)
        for (std::uint64_t q = 0; q < nn; ++q) {
            double sum = 0.0;
            for (std::uint64_t j = 0; j < nn; ++j) sum += d.d2(p * nn + q, j * nn + j) / div;
            d.gamma(p, q) = sum;
        }
}

// Row p of F is a matrix-vector product: E holds (q r|s t) with q as row and (r, s, t) as column,
// and the density row of p is unpacked into a vector in the same (r, s, t) order.
void generalized_fock_rows(const Eigen::MatrixXd& gamma, const PackedDensities& d,
                           const ReducedView& v, Eigen::MatrixXd& F) {
    const int n = v.n, o = v.o;
    F.resize(o, n);
    if (o < 1 || n < 1) return;
    const std::size_t oo = static_cast<std::size_t>(o);
    const std::size_t o2 = oo * oo, o3 = o2 * oo;
    const Eigen::Map<const RowMajorMatrix> E(v.g, n, static_cast<Eigen::Index>(o3));
    const int threads = std::min(
        threads_for_work(static_cast<std::int64_t>(2 * o3 * o * static_cast<std::size_t>(n)),
                         kFlopsPerThread),
        o);
    // Per thread: row p of the density as an o^3 vector, and row p of F.
    std::vector<Eigen::VectorXd> rows(threads, Eigen::VectorXd(o3));
    // The buffers start uninitialised; each iteration fills its own completely before reading it.
    // They are indexed by thread number, hence one per requested thread.
    std::vector<Eigen::VectorXd> out(threads, Eigen::VectorXd(n));
    ParallelErrors errors;
#pragma omp parallel for schedule(nonmonotonic : dynamic, 1) num_threads(threads)
    for (int p = 0; p < o; ++p) {
        errors.run([&] {
            Eigen::VectorXd& dp = rows[omp_get_thread_num()];
            Eigen::VectorXd& fp = out[omp_get_thread_num()];
            // dp[r o^2 + Q] = D2(p o + r, Q): the stored row up to the
            // diagonal, then the column below it.
            for (std::size_t r = 0; r < oo; ++r) {
                const std::uint64_t P = static_cast<std::uint64_t>(p) * oo + r;
                double* dst = dp.data() + r * o2;
                // With o = 2, p = 1 and r = 0, P is 2: Q = 0 to 2 come from packed elements 3 to
                // 5, and Q = 3 from element 2 + 3 * 4 / 2 = 8.
                const double* row = d.packed_2rdm.data() + P * (P + 1) / 2;
                for (std::uint64_t Q = 0; Q <= P; ++Q) dst[Q] = row[Q];
                for (std::uint64_t Q = P + 1; Q < o2; ++Q)
                    dst[Q] = d.packed_2rdm[P + Q * (Q + 1) / 2];
            }
            // noalias skips Eigen's temporary, which is allowed because fp overlaps neither E nor
            // dp.
            fp.noalias() = E * dp;
            for (int q = 0; q < n; ++q) {
                double one = 0.0;
                for (int r = 0; r < o; ++r)
                    one += gamma(p, r) * v.h[static_cast<std::size_t>(r) * n + q];
                F(p, q) = one + fp[q];
            }
        });
    }
    errors.rethrow();
}

void generalized_fock(const Eigen::MatrixXd& gamma, const PackedDensities& d,
                      const OneBodyIntegrals& h1, const std::vector<double>& eri, int n,
                      Eigen::MatrixXd& F) {
    if (n < 1) return;
    // Leaves out the two n^3 Hessian blocks, which F does not need.
    const FullBlocks full(h1, eri, n, false);
    generalized_fock_rows(gamma, d, full.view, F);
}

std::vector<int> occupied_index(const std::vector<int>& occ, int n) {
    std::vector<int> index(static_cast<std::size_t>(std::max(n, 0)), -1);
    // occ = {1, 3} with n = 4 gives {-1, 0, -1, 1}. Entries of occ must lie in 0 ... n-1, as they
    // are used as subscripts.
    for (std::size_t r = 0; r < occ.size(); ++r) index[occ[r]] = static_cast<int>(r);
    return index;
}

void rotation_pair_gradient_rows(const RotationPairs& pairs, const std::vector<int>& index,
                                 const Eigen::MatrixXd& F, Eigen::VectorXd& g) {
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const int p = pairs[k].first, q = pairs[k].second;
        // F has no row for an orbital outside occ, so its term is zero; a pair with both orbitals
        // outside gets a zero gradient.
        const double fpq = index[p] >= 0 ? F(index[p], q) : 0.0;
        const double fqp = index[q] >= 0 ? F(index[q], p) : 0.0;
        g[static_cast<Eigen::Index>(k)] = 2.0 * (fpq - fqp);
    }
}

void rotation_pair_hessian_rows(const RotationPairs& pairs, const std::vector<int>& index,
                                const PackedDensities& d, const ReducedView& v,
                                const Eigen::MatrixXd& F, Eigen::VectorXd& h) {
    // h is written by subscript and not resized, so it must already hold pairs.size() values.
    for_each_pair_hessian(d, v, F, pairs, index,
                          [&](std::int64_t k, double hk) { h[k] = hk; });
}

void rotation_pair_gradient(const RotationPairs& pairs, std::int64_t n_pairs, Eigen::VectorXd& g,
                            const Eigen::MatrixXd& F) {
    for (std::int64_t k = 0; k < n_pairs; ++k) {
        const int p = pairs[k].first, q = pairs[k].second;
        g[k] = 2.0 * (F(p, q) - F(q, p));
    }
}

void gradient_hessian_diag_pairs(const OneBodyIntegrals& h1, const std::vector<double>& eri, int n,
                                 const RotationPairs& pairs, const PackedDensities& d,
                                 const Eigen::MatrixXd& F, std::int64_t n_pairs,
                                 Eigen::VectorXd& g, Eigen::VectorXd& h) {
    const FullBlocks full(h1, eri, n, true);
    // Only the first n_pairs pairs are evaluated; n_pairs must not exceed pairs.size().
    const RotationPairs used(pairs.begin(), pairs.begin() + n_pairs);
    for_each_pair_hessian(d, full.view, F, used, full.occ, [&](std::int64_t k, double hk) {
        const int p = pairs[k].first, q = pairs[k].second;
        g[k] = 2.0 * (F(p, q) - F(q, p));
        h[k] = hk;
    });
}

void rotation_pair_hessian_diag(double min_hess, double bfgs_init_div, const RotationPairs& pairs,
                                std::int64_t n_pairs, Eigen::VectorXd& B0,
                                const PackedDensities& d, const OneBodyIntegrals& h1,
                                const Eigen::MatrixXd& F, int n, const std::vector<double>& eri) {
    const FullBlocks full(h1, eri, n, true);
    const RotationPairs used(pairs.begin(), pairs.begin() + n_pairs);
    for_each_pair_hessian(d, full.view, F, used, full.occ, [&](std::int64_t k, double hk) {
        // With min_hess = 0.1 and a divisor of 2, hk = 0.3 gives 0.15, while hk = -1 is raised to
        // 0.1.
        B0[k] = floor_keeping_nan(min_hess, hk / bfgs_init_div);
    });
}

double energy_from_packed_densities(const PackedDensities& d, const OneBodyIntegrals& h1,
                                    const std::vector<double>& eri) {
    const std::size_t n = static_cast<std::size_t>(d.n_orb);
    if (n == 0) return 0.0;
    double one = 0.0;
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q) one += d.gamma(p, q) * h1[p][q];
    const std::size_t n2 = n * n;
    double two = 0.0;
    for (std::size_t P = 0; P < n2; ++P) {
        const double* row = d.packed_2rdm.data() + P * (P + 1) / 2;
        // A stored element below the diagonal stands for (P, Q) and (Q, P), so it multiplies both
        // integrals, which need not be equal; the diagonal counts once. With n = 1 and gamma = D =
        // 2 the result is 2 h + (00|00).
        for (std::size_t Q = 0; Q < P; ++Q) two += row[Q] * (eri[Q * n2 + P] + eri[P * n2 + Q]);
        two += row[P] * eri[P * n2 + P];
    }
    return one + 0.5 * two;
}

}  // namespace velnor_core
