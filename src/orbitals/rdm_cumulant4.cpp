// 4-body densities rebuilt from lower ones, and the cumulant contraction.
//
// An entry of a block has upper positions 0..3 (i1..i4) and lower positions
// 0..3 (j1..j4); position k is alpha when k < NA, the block's number of alpha
// positions (aaaa 4, aaab 3, aabb 2, abbb 1, bbbb 0). A pair of positions
// a < b has the type 0 (both alpha), 1 (a alpha, b beta) or 2 (both beta),
// which picks Gamma_aa, Gamma_ab or Gamma_bb; alpha positions come first, so a
// mixed pair always reads Gamma_ab with its alpha index first.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "orbitals/rdm.hpp"
#include "orbitals/rdm_limits.hpp"

namespace velnor_core {

namespace {

constexpr int kMaxOrbitals4 = 14;
constexpr int kMaxTable = kMaxOrbitals4 * kMaxOrbitals4;

// Entries per thread at least (a few milliseconds of work).
constexpr std::int64_t kEntriesPerThread = std::int64_t(1) << 16;

// Two pairs (a, b | c, d) of positions, a < b and c < d.
struct PairSplit {
    int a, b, c, d;
};
// Upper cuts: position 0 with its partner first.
constexpr PairSplit kUpper[3] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}};
// Lower cuts: the pair of the factor that holds upper position 0 first.
constexpr PairSplit kLower[6] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                 {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};

constexpr int parity(const PairSplit& s) {
    const int v[4] = {s.a, s.b, s.c, s.d};
    int inversions = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if (v[i] > v[j]) ++inversions;
    return inversions % 2 ? -1 : 1;
}

constexpr int pair_type(int na, int a, int b) { return 2 - (a < na) - (b < na); }

// Which of the 18 products (upper cut u = k / 6, lower cut l = k % 6) a sum takes.
enum class Cuts {
    all,                // every spin-allowed product
    first_holds_first,  // those whose factor holding upper 0 also holds lower 0
    upper_01,           // upper cut (0, 1 | 2, 3) only: the Laplace expansion of a determinant
};

template <int NA, Cuts Which>
constexpr bool kept(int k) {
    const PairSplit up = kUpper[k / 6];
    const PairSplit lo = kLower[k % 6];
    if (pair_type(NA, up.a, up.b) != pair_type(NA, lo.a, lo.b)) return false;
    if (Which == Cuts::first_holds_first) return lo.a == 0;
    if (Which == Cuts::upper_01) return k / 6 == 0;
    return true;
}

// sum += sign * X[u][q_e, q_f] * Y[u][q_g, q_h] for product k; X[u] and Y[u]
// are the n x n tables of the two upper pairs of cut u.
template <int NA, Cuts Which, int K>
inline void add_product(double& sum, const double* const* X, const double* const* Y,
                        const std::int64_t* q, std::int64_t n) {
    if constexpr (kept<NA, Which>(K)) {
        constexpr int u = K / 6;
        constexpr PairSplit lo = kLower[K % 6];
        const double v = X[u][q[lo.a] * n + q[lo.b]] * Y[u][q[lo.c] * n + q[lo.d]];
        if constexpr (parity(kUpper[u]) * parity(lo) > 0)
            sum += v;
        else
            sum -= v;
    }
}

template <int NA, Cuts Which, std::size_t... K>
inline double pair_sum(const double* const* X, const double* const* Y, const std::int64_t* q,
                       std::int64_t n, std::index_sequence<K...>) {
    double sum = 0.0;
    (add_product<NA, Which, static_cast<int>(K)>(sum, X, Y, q, n), ...);
    return sum;
}

template <int NA, Cuts Which>
inline double pair_sum(const double* const* X, const double* const* Y, const std::int64_t* q,
                       std::int64_t n) {
    return pair_sum<NA, Which>(X, Y, q, n, std::make_index_sequence<18>{});
}

struct LowerBlocks {
    std::int64_t n;
    const double* g[2];  // gamma_aa, gamma_bb
    const double* G[3];  // by pair type: Gamma_aa, Gamma_ab, Gamma_bb (or their cumulants)
};

// The 2x2 minors of the 1-body elements between upper positions (a, b) at
// orbitals (pa, pb) and every lower pair: m[q * n + q'] (spin-forbidden
// products are zero, so a mixed pair keeps one product).
template <int NA>
void fill_minors(double* m, const LowerBlocks& in, int a, int b, std::int64_t pa,
                 std::int64_t pb) {
    const std::int64_t n = in.n;
    const double* ra = in.g[a < NA ? 0 : 1] + pa * n;
    const double* rb = in.g[b < NA ? 0 : 1] + pb * n;
    const bool mixed = pair_type(NA, a, b) == 1;
    for (std::int64_t q = 0; q < n; ++q)
        for (std::int64_t r = 0; r < n; ++r)
            m[q * n + r] = mixed ? ra[q] * rb[r] : ra[q] * rb[r] - ra[r] * rb[q];
}

// Per upper quadruple P: the 2-body tables of the three cuts and the minors
// of the determinant.
template <int NA>
struct UpperTables {
    const double* X[3];
    const double* Y[3];
    double m01[kMaxTable];
    double m23[kMaxTable];
    const double* M01[1];
    const double* M23[1];

    UpperTables(const LowerBlocks& in, const std::int64_t* P) {
        const std::int64_t n = in.n, n2 = n * n;
        for (int u = 0; u < 3; ++u) {
            const PairSplit s = kUpper[u];
            X[u] = in.G[pair_type(NA, s.a, s.b)] + (P[s.a] * n + P[s.b]) * n2;
            Y[u] = in.G[pair_type(NA, s.c, s.d)] + (P[s.c] * n + P[s.d]) * n2;
        }
        fill_minors<NA>(m01, in, 0, 1, P[0], P[1]);
        fill_minors<NA>(m23, in, 2, 3, P[2], P[3]);
        M01[0] = m01;
        M23[0] = m23;
    }
    double determinant(const std::int64_t* q, std::int64_t n) const {
        return pair_sum<NA, Cuts::upper_01>(M01, M23, q, n);
    }
};

// Fills one block: the n^4 upper quadruples P are split statically among the
// threads; body(P, walk) sets up what P needs and calls walk(entry), which
// stores entry(q) for every lower quadruple q in row-major order.
template <class Body>
void for_each_entry(std::int64_t n, double* out, int threads, Body body) {
    const std::int64_t n2 = n * n, n4 = n2 * n2;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t up = 0; up < n4; ++up) {
        const std::int64_t P[4] = {up / (n2 * n), (up / n2) % n, (up / n) % n, up % n};
        double* o = out + up * n4;
        body(P, [&](auto&& entry) {
            std::int64_t q[4];
            for (q[0] = 0; q[0] < n; ++q[0])
                for (q[1] = 0; q[1] < n; ++q[1])
                    for (q[2] = 0; q[2] < n; ++q[2])
                        for (q[3] = 0; q[3] < n; ++q[3]) *o++ = entry(q);
        });
    }
}

template <int NA>
void block_from_2rdm(const LowerBlocks& in, double* out, int threads) {
    const std::int64_t n = in.n;
    for_each_entry(n, out, threads, [&](const std::int64_t* P, auto&& walk) {
        const UpperTables<NA> t(in, P);
        walk([&](const std::int64_t* q) {
            return pair_sum<NA, Cuts::all>(t.X, t.Y, q, n) - 2.0 * t.determinant(q, n);
        });
    });
}

// Which cumulant products the 3-body reconstruction keeps.
constexpr Cuts cumulant_products(int na) { return na == 3 ? Cuts::all : Cuts::first_holds_first; }

// Position k (0..2) of the three that remain when position b is left out.
constexpr int without(int b, int k) { return k < b ? k : k + 1; }

// sum += (-1)^(a+b) g(P_a, q_b) * Gamma3(the other upper | the other lower).
template <int NA, int K>
inline void add_three_plus_one(double& sum, const double* const* g_row, const double* const* g3,
                               const std::int64_t* q, std::int64_t n) {
    constexpr int a = K / 4, b = K % 4;
    if constexpr ((a < NA) == (b < NA)) {
        const double v = g_row[a][q[b]] *
                         g3[a][(q[without(b, 0)] * n + q[without(b, 1)]) * n + q[without(b, 2)]];
        if constexpr ((a + b) % 2 == 0)
            sum += v;
        else
            sum -= v;
    }
}

template <int NA, std::size_t... K>
inline double three_plus_one(const double* const* g_row, const double* const* g3,
                             const std::int64_t* q, std::int64_t n, std::index_sequence<K...>) {
    double sum = 0.0;
    (add_three_plus_one<NA, static_cast<int>(K)>(sum, g_row, g3, q, n), ...);
    return sum;
}

// `cumulants` holds the 2-body cumulants in place of the 2-body blocks;
// Gamma3 the blocks aaa, aab, abb, bbb.
template <int NA>
void block_from_3rdm(const LowerBlocks& cumulants, const double* const* Gamma3, double* out,
                     int threads) {
    const std::int64_t n = cumulants.n, n3 = n * n * n;
    for_each_entry(n, out, threads, [&](const std::int64_t* P, auto&& walk) {
        const UpperTables<NA> t(cumulants, P);
        const double* g_row[4];
        const double* g3[4];
        for (int a = 0; a < 4; ++a) {
            g_row[a] = cumulants.g[a < NA ? 0 : 1] + P[a] * n;
            const int o0 = without(a, 0), o1 = without(a, 1), o2 = without(a, 2);
            const int alphas = (o0 < NA) + (o1 < NA) + (o2 < NA);
            g3[a] = Gamma3[3 - alphas] + ((P[o0] * n + P[o1]) * n + P[o2]) * n3;
        }
        walk([&](const std::int64_t* q) {
            const double tq =
                three_plus_one<NA>(g_row, g3, q, n, std::make_index_sequence<16>{}) +
                pair_sum<NA, cumulant_products(NA)>(t.X, t.Y, q, n);
            return tq - 3.0 * t.determinant(q, n);
        });
    });
}

// Checks shared by both reconstructions, in order: n_orb >= 0, the size guard
// (`size_guard(n_orb)` throws), the 1- and 2-body block lengths.
template <class SizeGuard>
void check_reconstruction_inputs(const std::vector<double>& gamma_aa,
                                 const std::vector<double>& gamma_bb,
                                 const std::vector<double>& Gamma_aa,
                                 const std::vector<double>& Gamma_ab,
                                 const std::vector<double>& Gamma_bb, int n_orb,
                                 SizeGuard size_guard) {
    check_at_least(n_orb, 0, "n_orb");
    size_guard(n_orb);
    check_block(gamma_aa, n_orb, 2, "gamma_aa");
    check_block(gamma_bb, n_orb, 2, "gamma_bb");
    check_block(Gamma_aa, n_orb, 4, "Gamma_aa");
    check_block(Gamma_ab, n_orb, 4, "Gamma_ab");
    check_block(Gamma_bb, n_orb, 4, "Gamma_bb");
}

// Five blocks of n^8 values (not zeroed: the regions write every entry),
// after checking that they, their returned lists and `scratch_bytes` fit in
// the available memory.
Cumulant4Blocks allocate_blocks(std::int64_t n, std::size_t scratch_bytes, const char* what,
                                const std::string& meminfo_path) {
    const std::size_t n8 = sat_pow(n, 8);
    const std::size_t values = sat_mul(n8, std::size_t(5));
    const std::size_t estimate =
        sat_add(sat_mul(values, 8 + kPythonFloatInListBytes), scratch_bytes);
    require_memory(estimate, what, meminfo_path);
    Cumulant4Blocks out;
    within_memory_estimate(estimate, what, [&] {
        std::get<0>(out).resize(n8);
        std::get<1>(out).resize(n8);
        std::get<2>(out).resize(n8);
        std::get<3>(out).resize(n8);
        std::get<4>(out).resize(n8);
    });
    return out;
}

int block_threads(std::int64_t n) {
    return threads_for_work(static_cast<std::int64_t>(sat_pow(n, 8)), kEntriesPerThread);
}

}  // namespace

Cumulant4Blocks compute_4rdm_cumulant_from_2rdm_spin_resolved(
    const std::vector<double>& gamma_aa, const std::vector<double>& gamma_bb,
    const std::vector<double>& Gamma_aa, const std::vector<double>& Gamma_ab,
    const std::vector<double>& Gamma_bb, int n_orb, const std::string& meminfo_path) {
    static const char* what = "compute_4rdm_cumulant_from_2rdm_spin_resolved";
    check_reconstruction_inputs(
        gamma_aa, gamma_bb, Gamma_aa, Gamma_ab, Gamma_bb, n_orb,
        [](int n) { check_rdm_storage_limit(n, kMaxOrbitals4, 4, 5, what); });
    const std::int64_t n = n_orb;
    Cumulant4Blocks out = allocate_blocks(n, 0, what, meminfo_path);
    const LowerBlocks in{n,
                         {gamma_aa.data(), gamma_bb.data()},
                         {Gamma_aa.data(), Gamma_ab.data(), Gamma_bb.data()}};
    const int threads = block_threads(n);
    block_from_2rdm<4>(in, std::get<0>(out).data(), threads);
    block_from_2rdm<0>(in, std::get<4>(out).data(), threads);
    block_from_2rdm<2>(in, std::get<2>(out).data(), threads);
    block_from_2rdm<3>(in, std::get<1>(out).data(), threads);
    block_from_2rdm<1>(in, std::get<3>(out).data(), threads);
    return out;
}

Cumulant4Blocks compute_4rdm_cumulant_from_3rdm_spin_resolved(
    const std::vector<double>& gamma_aa, const std::vector<double>& gamma_bb,
    const std::vector<double>& Gamma_aa, const std::vector<double>& Gamma_ab,
    const std::vector<double>& Gamma_bb, const std::vector<double>& Gamma3_aaa,
    const std::vector<double>& Gamma3_aab, const std::vector<double>& Gamma3_abb,
    const std::vector<double>& Gamma3_bbb, int n_orb, const std::string& meminfo_path) {
    static const char* what = "compute_4rdm_cumulant_from_3rdm_spin_resolved";
    check_reconstruction_inputs(gamma_aa, gamma_bb, Gamma_aa, Gamma_ab, Gamma_bb, n_orb, [](int n) {
        if (n > kMaxOrbitals4)
            throw std::runtime_error("compute_4rdm_cumulant_from_3rdm: n_orb=" + std::to_string(n) +
                                     " requires ~" + rdm_storage_mib(n, 4, 5) +
                                     "MB, aborting");
    });
    check_block(Gamma3_aaa, n_orb, 6, "Gamma3_aaa");
    check_block(Gamma3_aab, n_orb, 6, "Gamma3_aab");
    check_block(Gamma3_abb, n_orb, 6, "Gamma3_abb");
    check_block(Gamma3_bbb, n_orb, 6, "Gamma3_bbb");
    const std::int64_t n = n_orb, n2 = n * n, n4 = n2 * n2;
    const std::size_t scratch = sat_mul(sat_pow(n, 4), std::size_t(3 * 8));
    Cumulant4Blocks out = allocate_blocks(n, scratch, what, meminfo_path);

    // The 2-body cumulants lambda = Gamma - gamma^gamma.
    std::vector<double> Kaa(static_cast<std::size_t>(n4)), Kab(static_cast<std::size_t>(n4)),
        Kbb(static_cast<std::size_t>(n4));
    const double* ga = gamma_aa.data();
    const double* gb = gamma_bb.data();
    const int cumulant_threads = threads_for_work(n4, kEntriesPerThread);
#pragma omp parallel for schedule(static) num_threads(cumulant_threads)
    for (std::int64_t pq = 0; pq < n2; ++pq) {
        const std::int64_t p = pq / n, q = pq % n;
        for (std::int64_t r = 0; r < n; ++r)
            for (std::int64_t s = 0; s < n; ++s) {
                const std::int64_t e = pq * n2 + r * n + s;
                const std::int64_t pr = p * n + r, qs = q * n + s, ps = p * n + s, qr = q * n + r;
                Kaa[e] = Gamma_aa[e] - ga[pr] * ga[qs] + ga[ps] * ga[qr];
                Kab[e] = Gamma_ab[e] - ga[pr] * gb[qs];
                Kbb[e] = Gamma_bb[e] - gb[pr] * gb[qs] + gb[ps] * gb[qr];
            }
    }

    const LowerBlocks cumulants{n, {ga, gb}, {Kaa.data(), Kab.data(), Kbb.data()}};
    const double* Gamma3[4] = {Gamma3_aaa.data(), Gamma3_aab.data(), Gamma3_abb.data(),
                               Gamma3_bbb.data()};
    const int threads = block_threads(n);
    block_from_3rdm<4>(cumulants, Gamma3, std::get<0>(out).data(), threads);
    block_from_3rdm<0>(cumulants, Gamma3, std::get<4>(out).data(), threads);
    block_from_3rdm<3>(cumulants, Gamma3, std::get<1>(out).data(), threads);
    block_from_3rdm<1>(cumulants, Gamma3, std::get<3>(out).data(), threads);
    block_from_3rdm<2>(cumulants, Gamma3, std::get<2>(out).data(), threads);
    return out;
}

double contract_4rdm_cumulant(const std::vector<double>& Gamma2, const std::vector<double>& c_ijab,
                              int p, int q, int r, int s, int n_orb) {
    if (n_orb < 1) return 0.0;
    check_block(Gamma2, n_orb, 4, "Gamma2");
    check_block(c_ijab, n_orb, 4, "c_ijab");
    check_within_range(p, 0, n_orb - 1, "p");
    check_within_range(q, 0, n_orb - 1, "q");
    check_within_range(r, 0, n_orb - 1, "r");
    check_within_range(s, 0, n_orb - 1, "s");
    const std::int64_t n = n_orb, n2 = n * n;
    const double* pq = Gamma2.data() + (p * n + q) * n2;  // Gamma2[p,q,.,.]
    const double* rs = Gamma2.data() + (r * n + s) * n2;  // Gamma2[r,s,.,.]
    double result = 0.0;
    std::int64_t e = 0;
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j)
            for (std::int64_t k = 0; k < n; ++k)
                for (std::int64_t l = 0; l < n; ++l, ++e) {
                    const double c = c_ijab[e];
                    if (std::abs(c) < 1e-15) continue;
                    result = std::fma(pq[i * n + j] * rs[k * n + l], c, result);
                    result = std::fma(-(pq[i * n + k] * rs[j * n + l]), c, result);
                    result = std::fma(pq[i * n + l] * rs[j * n + k], c, result);
                }
    return result;
}

}  // namespace velnor_core
