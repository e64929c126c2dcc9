/*
 * Sums the packed two-body density of a determinant expansion over connected pairs of
 * determinants. The two public builds share one threaded loop and differ only in where the
 * partners of row i come from: held lists, or a finder that refills a scratch row. Each thread
 * adds signed operator strings into its own full-length array, and the arrays are merged at the
 * end. A pair contributes both of its directions at once, so the rows must name it only once, and
 * row i must name i itself to supply the diagonal terms.
 */
#pragma once

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "orbitals/connection_lists_impl.hpp"
#include "orbitals/excitation_analysis.hpp"
#include "orbitals/orbopt_densities.hpp"
#include "orbitals/packed_2rdm_accumulate.hpp"

namespace velnor_core {

namespace orbopt_detail {

// Adds the contributions of the connected pair (i, j), j <= i, to buf: both
// <D_j|...|D_i> and, for j < i, <D_i|...|D_j>. Each operator string is added
// with its partner whose two pairs are exchanged; the adder keeps the one in
// the stored triangle.
template <class W>
void add_pair_contributions(const OrbOptDensities<W>& d, std::int64_t i, std::int64_t j,
                            const int* occ_a, const int* occ_b, std::vector<double>& buf) {
    const DeterminantT<W>& di = d.dets[i];
    const DeterminantT<W>& dj = d.dets[j];
    // The analysis runs from D_j to D_i: holes are occupied only in D_j, particles only in D_i.
    // Strings that create in the holes and annihilate in the particles therefore have D_i as ket.
    const ExcitationInfo A = excitation_analysis(dj.alpha, di.alpha);
    const ExcitationInfo B = excitation_analysis(dj.beta, di.beta);
    // A two-body operator moves at most two electrons, so pairs further apart contribute nothing.
    if (A.level + B.level > 2 || A.sign == 0 || B.sign == 0) return;
    const int n = d.n_orb;
    const int na = d.n_alpha, nb = d.n_beta;
    // Arguments follow operator order, creators p, q then annihilators r, s, so the density pairs
    // are (p, s) and (q, r). With n = 4, acc(0, 2, 3, 1) concerns pairs 0*4+1 = 1 and 2*4+3 = 11,
    // stored at 1 + 11*12/2 = 67.
    auto acc = [&](int p, int q, int r, int s, double x) {
        packed_2rdm_accumulate(d.coeffs, n, static_cast<std::uint32_t>(p),
                               static_cast<std::uint32_t>(q), static_cast<std::uint32_t>(r),
                               static_cast<std::uint32_t>(s), x, i, j, buf);
    };

    // Determinants are distinct, so this is i == j, and there is no reverse direction to add.
    if (A.level == 0 && B.level == 0) {
        for (int spin = 0; spin < 2; ++spin) {
            const int* occ = spin == 0 ? occ_a : occ_b;
            const int count = spin == 0 ? na : nb;
            for (int a = 0; a < count; ++a)
                for (int b = a + 1; b < count; ++b) {
                    const int x = occ[a], y = occ[b];
                    // Same-spin electrons give a direct term and an exchange term of opposite
                    // sign: for orbitals 0 and 2, +1 on pairs (0,0),(2,2) and -1 on (0,2),(2,0).
                    acc(x, y, y, x, 1.0);
                    acc(y, x, x, y, 1.0);
                    acc(x, y, x, y, -1.0);
                    acc(y, x, y, x, -1.0);
                }
        }
        // Opposite spins have no exchange term, as each density pair keeps its spin.
        for (int a = 0; a < na; ++a)
            for (int b = 0; b < nb; ++b) {
                acc(occ_a[a], occ_b[b], occ_b[b], occ_a[a], 1.0);
                acc(occ_b[b], occ_a[a], occ_a[a], occ_b[b], 1.0);
            }
        return;
    }

    if (A.level + B.level == 1) {
        const bool alpha = A.level == 1;
        const ExcitationInfo& S = alpha ? A : B;
        const W& si = alpha ? di.alpha : di.beta;
        const W& sj = alpha ? dj.alpha : dj.beta;
        const int* occ_s = alpha ? occ_a : occ_b;
        const int count_s = alpha ? na : nb;
        const int* occ_o = alpha ? occ_b : occ_a;
        const int count_o = alpha ? nb : na;
        const int h = S.holes[0], p = S.particles[0];
        const double s = S.sign;
        const double s_rev = excitation_analysis(si, sj).sign;
        // The second electron is a same-spin spectator u present in both determinants. The list is
        // that of D_i, so p must be skipped: for D_j = {0,1} and D_i = {0,3}, h = 1, p = 3 and
        // only u = 0 remains.
        for (int a = 0; a < count_s; ++a) {
            const int u = occ_s[a];
            if (u == p) continue;
            const double x = orbital_double_excitation_sign(si, u, h, p, u);
            acc(u, h, p, u, x);
            acc(u, h, u, p, -x);
            acc(h, u, p, u, -x);
            acc(h, u, u, p, x);
            // The reverse strings act on D_j, so their sign is taken from sj; u is occupied there
            // too.
            const double y = orbital_double_excitation_sign(sj, u, p, h, u);
            acc(u, p, h, u, y);
            acc(u, p, u, h, -y);
            acc(p, u, h, u, -y);
            acc(p, u, u, h, y);
        }
        // The other spin string is the same in both determinants, so every orbital in it is a
        // spectator, and the sign is that of the single excitation alone.
        for (int a = 0; a < count_o; ++a) {
            const int b = occ_o[a];
            acc(h, b, b, p, s);
            acc(b, h, p, b, s);
            acc(p, b, b, h, s_rev);
            acc(b, p, h, b, s_rev);
        }
        return;
    }

    // One electron moves in each spin: the sign is the product of the two single signs, and there
    // are no exchange strings.
    if (A.level == 1 && B.level == 1) {
        const double s = static_cast<double>(A.sign * B.sign);
        const double s_rev = static_cast<double>(excitation_analysis(di.alpha, dj.alpha).sign *
                                                 excitation_analysis(di.beta, dj.beta).sign);
        const int ha = A.holes[0], pa = A.particles[0], hb = B.holes[0], pb = B.particles[0];
        acc(ha, hb, pb, pa, s);
        acc(hb, ha, pa, pb, s);
        acc(pa, pb, hb, ha, s_rev);
        acc(pb, pa, ha, hb, s_rev);
        return;
    }

    // Same-spin double.
    const bool alpha = A.level == 2;
    // Only levels 2 and 0 are left here. Swapping the two creators or the two annihilators flips
    // the sign, and swapping both restores it, hence four strings per direction.
    const ExcitationInfo& S = alpha ? A : B;
    const double s = S.sign;
    const double s_rev =
        alpha ? excitation_analysis(di.alpha, dj.alpha).sign : excitation_analysis(di.beta, dj.beta).sign;
    const int h1 = S.holes[0], h2 = S.holes[1], p1 = S.particles[0], p2 = S.particles[1];
    acc(h1, h2, p2, p1, s);
    acc(h1, h2, p1, p2, -s);
    acc(h2, h1, p2, p1, -s);
    acc(h2, h1, p1, p2, s);
    acc(p1, p2, h2, h1, s_rev);
    acc(p1, p2, h1, h2, -s_rev);
    acc(p2, p1, h2, h1, -s_rev);
    acc(p2, p1, h1, h2, s_rev);
}

}  // namespace orbopt_detail

template <class W>
void OrbOptDensities<W>::build_packed_2rdm(const ConnectionLists& lists) {
    check_determinant_count(lists.size(), "connection lists");
    std::size_t entries = 0;
    for (const auto& l : lists) entries += l.size();
    // The explicit reference return type keeps the held list from being copied for each row.
    accumulate_pairs(static_cast<std::int32_t>(lists.size()), entries,
                     [&](std::int32_t i, std::vector<W>&, std::vector<std::int32_t>&)
                         -> const std::vector<std::int32_t>& { return lists[i]; });
}

template <class W>
void OrbOptDensities<W>::build_packed_2rdm(const ConnectionFinder<W>& finder,
                                           std::size_t entries) {
    accumulate_pairs(static_cast<std::int32_t>(finder.size()), entries,
                     [&](std::int32_t i, std::vector<W>& singles, std::vector<std::int32_t>& row)
                         -> const std::vector<std::int32_t>& {
                         // The returned reference is to the calling thread's scratch row, valid
                         // until that thread asks for its next row.
                         finder.row(i, singles, row);
                         return row;
                     });
}

template <class W>
template <class RowOf>
void OrbOptDensities<W>::accumulate_pairs(std::int32_t rows, std::size_t entries,
                                          RowOf&& row_of) {
    const std::size_t L = packed_2rdm_size(n_orb);

    // Threads: each must have a million operations of pair work and more
    // than the zeroing and merging of its own array; all arrays must fit in
    // memory.
    const std::int64_t work =
        static_cast<std::int64_t>(entries) * (4 * (n_alpha + n_beta) + 16);
    // Rows are dealt in chunks of ten, so more threads than chunks would idle: 25 rows allow at
    // most three.
    const int wanted =
        std::min<int>(threads_for_work(work, std::max<std::int64_t>(L, 1000000)),
                      std::max<std::int32_t>(1, (rows + 9) / 10));
    const int threads = threads_within_memory(
        wanted, 0, sat_mul<std::size_t>(L, sizeof(double)),
        "build_packed_2rdm (one packed two-body density of " + std::to_string(L) +
            " doubles per thread)");

    // Thread 0 adds into the record's array, thread t > 0 into copy t - 1.
    packed_2rdm.clear();
    // Capacity is reserved before the parallel region, so filling the arrays inside it needs no
    // allocation.
    packed_2rdm.reserve(L);
    std::vector<std::vector<double>> copies(threads - 1);
    for (auto& c : copies) c.reserve(L);

    ParallelErrors errors;
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        std::vector<double>& buf = t == 0 ? packed_2rdm : copies[t - 1];
        errors.run([&] { buf.assign(L, 0.0); });
#pragma omp barrier
        std::array<int, kMaxOrbitals<W>> occ_a{}, occ_b{};
        std::vector<W> singles;
        std::vector<std::int32_t> scratch;
        // Rows are dealt round-robin, so that each thread's sums, and the
        // merged density, repeat bit for bit at a given thread count.
#pragma omp for schedule(static, 10)
        for (std::int32_t i = 0; i < rows; ++i) {
            // An OpenMP loop cannot be left early, so after an error the remaining rows are passed
            // over one by one.
            if (errors.stopped()) continue;
            errors.run([&] {
                // Later code reads exactly n_alpha and n_beta entries; a determinant with fewer
                // electrons would expose leftovers of an earlier row.
                list_set_bits(dets[i].alpha, occ_a.data());
                list_set_bits(dets[i].beta, occ_b.data());
                for (std::int32_t j : row_of(i, singles, scratch))
                    orbopt_detail::add_pair_contributions(*this, i, j, occ_a.data(),
                                                          occ_b.data(), buf);
            });
        }
    }
    errors.rethrow();
    // Threads the runtime did not start leave their arrays empty.
    if (packed_2rdm.size() != L) packed_2rdm.assign(L, 0.0);
    // The merge reads L entries of each copy, so each must have full length.
    for (auto& c : copies)
        if (c.size() != L) c.assign(L, 0.0);

    // Merge in thread order, split over index ranges.
    if (copies.empty()) return;
    const std::int64_t block = 1 << 16;
    const std::int64_t blocks = static_cast<std::int64_t>((L + block - 1) / block);
#pragma omp parallel for schedule(static) num_threads(threads)
    // Each index belongs to one block, so no two threads write the same entry. For n = 25, L =
    // 195625 gives three blocks, the last running from 131072 to 195625.
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::size_t lo = static_cast<std::size_t>(b * block);
        const std::size_t hi = std::min(L, lo + static_cast<std::size_t>(block));
        for (const auto& c : copies)
            for (std::size_t e = lo; e < hi; ++e) packed_2rdm[e] += c[e];
    }
}

}  // namespace velnor_core
