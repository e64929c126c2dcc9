/*
 * Builds the overlap matrix S and the Hamiltonian H over a basis made of a reference state and its
 * excitations; it also generates excitations by score and lists neighbouring alpha strings. Basis
 * function 0 is the reference, function k + 1 is excitation k applied to it, and matrices are
 * row-major with stride n_basis. S and one route to H go through an inverse map from each
 * determinant to the basis functions containing it; the other route to H works on lists of excited
 * terms. Callers pass S and H zeroed, because cells are added to, or skipped where nothing
 * contributes.
 */
#include "hamiltonian/excitation_space.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/memory_budget.hpp"
#include "core/argument_checks.hpp"
#include "core/nan_order.hpp"
#include "core/saturating.hpp"

namespace velnor_core {

namespace {

// Each excitation takes four consecutive int32 values, so k = 2 starts at offset 8.
const std::int32_t* row(const std::int32_t* indices, std::int64_t k) {
    return indices + 4 * static_cast<std::size_t>(k);
}

std::size_t square(std::int64_t n) {
    return static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
}

double ms_since(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1e6;
}

}  // namespace

// Inverts the basis expansion: for each determinant, which basis functions contain it and with
// what coefficient. Functions are expanded in ascending order and each is merged in state first,
// so a determinant's list is sorted by basis and names no function twice. Coefficients that cancel
// to 0 still leave an entry.
InverseMap build_inverse_map(const ExcitationSpace& space) {
    InverseMap inverse;
    // A negative count is raised to 0 before the cast, which would otherwise turn it into an
    // enormous size.
    inverse.reserve(2 * static_cast<std::size_t>(std::max<std::int64_t>(space.n_exc, 0)));
    FlatMap<Det1, double, DeterminantHash> state;
    state.reserve(2 * static_cast<std::size_t>(std::max<std::int64_t>(space.n_ref, 0)));
    // A reference determinant listed twice, with 0.3 and 0.2, becomes one entry of 0.5.
    for (std::int64_t m = 0; m < space.n_ref; ++m)
        state[Det1{space.ref_alpha[m], space.ref_beta[m]}] += space.ref_coeffs[m];
    for (const auto& [det, c] : state) inverse[det].push_back({0, c});
    for (std::int64_t k = 0; k < space.n_exc; ++k) {
        // Without the clear, terms of the previous excitation would be booked under this one as
        // well.
        state.clear();
        const std::int32_t type = space.exc_types[k];
        const std::int32_t* idx = row(space.exc_indices, k);
        for (std::int64_t m = 0; m < space.n_ref; ++m) {
            const AppliedExcitation e =
                apply_excitation(space.ref_alpha[m], space.ref_beta[m], type, idx);
            if (e.sign == 0) continue;
            double& v = state[Det1{e.alpha, e.beta}];
            v = std::fma(static_cast<double>(e.sign), space.ref_coeffs[m], v);
        }
        // Index 0 is taken by the reference, hence the + 1; n_exc must fit int32.
        const std::int32_t basis = static_cast<std::int32_t>(k + 1);
        for (const auto& [det, c] : state) inverse[det].push_back({basis, c});
    }
    return inverse;
}

// Flattens the map into an array that a parallel loop can index. Each element points at a list
// inside the map, so the map must outlive the result and stay unmodified while it is used.
std::vector<UniqueDet> collect_unique_dets(const InverseMap& map) {
    std::vector<UniqueDet> out;
    out.reserve(map.size());
    for (const auto& [det, entries] : map) out.push_back({det.alpha, det.beta, &entries});
    return out;
}

void build_S_direct(const std::uint64_t* ref_alpha, const std::uint64_t* ref_beta,
                    const double* ref_coeffs, std::int64_t n_ref, const std::int32_t* exc_types,
                    const std::int32_t* exc_indices, std::int64_t n_exc, std::int64_t n_basis,
                    double* S) {
    const InverseMap inverse =
        build_inverse_map({ref_alpha, ref_beta, ref_coeffs, n_ref, exc_types, exc_indices, n_exc});
    const std::size_t nb = static_cast<std::size_t>(n_basis);
    for (const auto& [det, list] : inverse) {
        for (std::size_t p = 0; p < list.size(); ++p) {
            const std::size_t kp = static_cast<std::size_t>(list[p].basis);
            S[kp * nb + kp] += list[p].coef * list[p].coef;
            for (std::size_t q = p + 1; q < list.size(); ++q) {
                const std::size_t kq = static_cast<std::size_t>(list[q].basis);
                const double v = list[p].coef * list[q].coef;
                S[kp * nb + kq] += v;
                S[kq * nb + kp] += v;
            }
        }
    }
}

// Expands each excitation into a list of signed terms and evaluates a matrix entry as a double sum
// over two lists. This needs no determinant map, but one pair of functions costs up to n_ref
// squared elements. Repeated determinants are not merged; the sum is bilinear, so the result is
// the same up to rounding. Outside row and column 0, cells of functions with an empty list are not
// written at all.
void build_H_direct_excspace(const std::uint64_t* ref_alpha, const std::uint64_t* ref_beta,
                             const double* ref_coeffs, std::int64_t n_ref,
                             const std::int32_t* exc_types, const std::int32_t* exc_indices,
                             std::int64_t n_exc, std::int64_t n_basis, const double* h1,
                             const double* eri, int n_orb, double* H) {
    struct Term {
        std::uint64_t alpha, beta;
        double c;
    };
    const FlatIntegrals ints(h1, eri, static_cast<std::size_t>(n_orb));
    auto element = [&](std::uint64_t ai, std::uint64_t bi, std::uint64_t aj, std::uint64_t bj) {
        return slater_condon_element(Det1{ai, bi}, Det1{aj, bj}, ints);
    };
    const std::size_t nb = static_cast<std::size_t>(n_basis);
    double h00 = 0.0;
    for (std::int64_t m = 0; m < n_ref; ++m)
        for (std::int64_t m2 = 0; m2 < n_ref; ++m2)
            h00 += ref_coeffs[m] * ref_coeffs[m2] *
                   element(ref_alpha[m], ref_beta[m], ref_alpha[m2], ref_beta[m2]);
    H[0] = h00;
    std::vector<std::vector<Term>> lists(static_cast<std::size_t>(n_exc));
    for (std::int64_t e = 0; e < n_exc; ++e) {
        auto& list = lists[static_cast<std::size_t>(e)];
        list.reserve(static_cast<std::size_t>(n_ref));
        for (std::int64_t m = 0; m < n_ref; ++m) {
            const AppliedExcitation x =
                apply_excitation(ref_alpha[m], ref_beta[m], exc_types[e], row(exc_indices, e));
            if (x.sign != 0) list.push_back({x.alpha, x.beta, x.sign * ref_coeffs[m]});
        }
    }
    // Row and column 0 couple the reference to excitation k, whose list sits at k - 1. An empty
    // list writes 0 here.
    for (std::int64_t k = 1; k <= n_exc; ++k) {
        double v = 0.0;
        for (std::int64_t m = 0; m < n_ref; ++m)
            for (const Term& t : lists[static_cast<std::size_t>(k - 1)])
                v += ref_coeffs[m] * t.c * element(ref_alpha[m], ref_beta[m], t.alpha, t.beta);
        H[static_cast<std::size_t>(k)] = H[static_cast<std::size_t>(k) * nb] = v;
    }
    // Rows shrink from n_exc pairs to one: dynamic rows of one.
    const std::int64_t pairs_work = n_exc * n_ref;
#pragma omp parallel for schedule(dynamic, 1) if (pairs_work > 64)
    for (std::int64_t t = 0; t < n_exc; ++t) {
        const auto& lt = lists[static_cast<std::size_t>(t)];
        if (lt.empty()) continue;
        for (std::int64_t l = t; l < n_exc; ++l) {
            const auto& ll = lists[static_cast<std::size_t>(l)];
            if (ll.empty()) continue;
            double v = 0.0;
            for (const Term& a : lt)
                for (const Term& b : ll) v += a.c * b.c * element(a.alpha, a.beta, b.alpha, b.beta);
            const std::size_t r = static_cast<std::size_t>(t + 1), c = static_cast<std::size_t>(l + 1);
            // Each pair t <= l belongs to one iteration, so no two threads write the same cell,
            // the mirrored one included.
            H[r * nb + c] = v;
            if (l != t) H[c * nb + r] = v;
        }
    }
}

namespace {

// Adds the contributions of one unique determinant (diagonal and partners
// above it) through add(k, l, v).
template <class Add>
void scatter_determinant(const UniqueDet& u, const InverseMap& inverse, const FlatIntegrals& ints,
                         int n_orb, Add&& add) {
    const Det1 d{u.alpha, u.beta};
    const auto& list = *u.entries;
    const double e = slater_condon_element(d, d, ints);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const double ce = list[i].coef * e;
        add(list[i].basis, list[i].basis, list[i].coef * ce);
        for (std::size_t j = i + 1; j < list.size(); ++j) {
            const double v = ce * list[j].coef;
            add(list[i].basis, list[j].basis, v);
            add(list[j].basis, list[i].basis, v);
        }
    }
    // Each coupled pair is taken from one side only, and both orders are added here. If a and b
    // are the same function, its diagonal cell rightly gets v twice: with h = 1 and coefficients
    // 0.5 and 0.2, the orders (d, p) and (p, d) give 0.1 each.
    for_each_greater_partner(d, n_orb, [&](const Det1& p) {
        const auto it = inverse.find(p);
        // No basis function contains p, so it contributes nothing.
        if (it == inverse.end()) return;
        const double h = slater_condon_element(p, d, ints);
        for (const BasisEntry& a : list)
            for (const BasisEntry& b : it->second) {
                const double v = (h * a.coef) * b.coef;
                add(a.basis, b.basis, v);
                add(b.basis, a.basis, v);
            }
    });
}

}  // namespace

// Builds H determinant by determinant: scatter_determinant turns each one into updates for the
// basis functions in its own list and in its partners' lists. Different determinants can hit the
// same cell, so threads either fill private copies of H that are summed afterwards or update H
// atomically. The order of additions varies with scheduling, so the last bits can differ between
// runs.
void build_H_detspace(const std::uint64_t* ref_alpha, const std::uint64_t* ref_beta,
                      const double* ref_coeffs, std::int64_t n_ref, const std::int32_t* exc_types,
                      const std::int32_t* exc_indices, std::int64_t n_exc, std::int64_t n_basis,
                      const double* h1, const double* eri, int n_orb, double* H,
                      DetspaceMode mode) {
    const bool timing = std::getenv("VELNOR_TIMING") != nullptr;
    const auto t0 = std::chrono::system_clock::now();
    const InverseMap inverse =
        build_inverse_map({ref_alpha, ref_beta, ref_coeffs, n_ref, exc_types, exc_indices, n_exc});
    const auto t1 = std::chrono::system_clock::now();
    const std::vector<UniqueDet> dets = collect_unique_dets(inverse);
    const std::int64_t n_dets = static_cast<std::int64_t>(dets.size());
    const auto t2 = std::chrono::system_clock::now();

    const int T = omp_get_max_threads();
    // Saturating products make an overflowing size compare as too large instead of wrapping to a
    // small one.
    const std::size_t one = sat_mul<std::size_t>(square(n_basis), sizeof(double));
    const std::size_t need = sat_mul<std::size_t>(one, static_cast<std::size_t>(T));
    bool local = false;
    // An explicit request for copies skips the memory limits. Automatic mode takes copies up to
    // 2^36 bytes in total and, unless the available figure is 0, up to half of that figure. With
    // n_basis = 10000 and 16 threads a copy is 0.8 GB and the total 12.8 GB, so 25.6 GB must be
    // available.
    if (mode == DetspaceMode::thread_local_copies) {
        local = true;
    } else if (mode == DetspaceMode::automatic && need <= (std::size_t{1} << 36)) {
        const std::size_t available = available_memory_bytes();
        local = available == 0 || need <= available / 2;
    }
    if (local) {
        std::fprintf(stderr, "[detspace] n_basis=%lld, using %d thread-local copies (%.1f GB total)\n",
                     static_cast<long long>(n_basis), T, need / 1e9);
    } else {
        std::fprintf(stderr,
                     "[detspace] n_basis=%lld, thread-local would need %.1f GB (%d threads \u00d7 %.1f "
                     "GB); using atomic mode\n",
                     static_cast<long long>(n_basis), need / 1e9, T, one / 1e9);
    }
    const FlatIntegrals ints(h1, eri, static_cast<std::size_t>(n_orb));
    const std::size_t nb = static_cast<std::size_t>(n_basis);
    // Small spaces run on one thread.
    const bool parallel = n_dets >= 256;
    if (local) {
        const int threads = parallel ? T : 1;
        std::vector<std::vector<double>> copies(static_cast<std::size_t>(threads));
        for (auto& c : copies) c.assign(square(n_basis), 0.0);
#pragma omp parallel num_threads(threads) if (parallel)
        {
            // Thread numbers stay below the team size, which is also at most the number of copies,
            // so each thread has one to itself.
            double* mine = copies[static_cast<std::size_t>(omp_get_thread_num())].data();
#pragma omp for schedule(dynamic, 64)
            for (std::int64_t u = 0; u < n_dets; ++u)
                scatter_determinant(dets[static_cast<std::size_t>(u)], inverse, ints, n_orb,
                                    [&](std::int32_t k, std::int32_t l, double v) {
                                        mine[static_cast<std::size_t>(k) * nb +
                                             static_cast<std::size_t>(l)] += v;
                                    });
        }
        // The parallel region has ended, so the copies are complete and one thread adds them into
        // H.
        for (const auto& c : copies)
            for (std::size_t i = 0; i < c.size(); ++i) H[i] += c[i];
    } else {
#pragma omp parallel for schedule(dynamic, 64) num_threads(T) if (parallel)
        for (std::int64_t u = 0; u < n_dets; ++u)
            scatter_determinant(dets[static_cast<std::size_t>(u)], inverse, ints, n_orb,
                                [&](std::int32_t k, std::int32_t l, double v) {
                                    // Another thread may be updating this cell for a different
                                    // determinant; a plain += could lose one of the two additions.
                                    double& target =
                                        H[static_cast<std::size_t>(k) * nb + static_cast<std::size_t>(l)];
#pragma omp atomic
                                    target += v;
                                });
    }
    const auto t3 = std::chrono::system_clock::now();
    if (timing) {
        std::fprintf(stderr, "[detspace timing] n_dets=%zu, n_exc=%lld, n_ref=%lld, n_orb=%d\n",
                     dets.size(), static_cast<long long>(n_exc), static_cast<long long>(n_ref), n_orb);
        std::fprintf(stderr, "  Step 1 (inverse map): %8.2f ms\n", ms_since(t0, t1));
        std::fprintf(stderr, "  Step 2 (collect):     %8.2f ms\n", ms_since(t1, t2));
        // Counted from t2, so this includes the mode choice, the allocation of the copies and
        // their summation.
        std::fprintf(stderr, "  Step 3+4 (SC+accum):  %8.2f ms  [%s]\n", ms_since(t2, t3),
                     local ? "thread-local" : "atomic");
        std::fprintf(stderr, "  Total:                %8.2f ms\n", ms_since(t0, t3));
    }
}

// Collects the single and double excitations open to at least one reference determinant, each
// weighted by the summed squared coefficients of the determinants that allow it, then keeps all or
// the max_excitations best. A negative max_excitations means no limit. Without filtering, F_aa,
// F_bb and eri are not read and the order is the hash map's, so unspecified; with filtering,
// higher scores come first.
GeneratedExcitations generate_excitations_heatbath(const std::uint64_t* ref_alpha,
                                                   const std::uint64_t* ref_beta,
                                                   const double* ref_coeffs, std::int64_t n_ref,
                                                   int n_orb, const double* F_aa,
                                                   const double* F_bb, const double* eri,
                                                   std::int64_t max_excitations, int scoring_mode) {
    // Packs the kind and four orbitals of 8 bits each into one integer, so the same excitation
    // from different determinants meets in one map slot. i = 3 and a = 5 give 0x03000500 in the
    // low 32 bits. Orbitals come from 64-bit strings and stay below 64.
    auto key = [](std::uint64_t kind, int i, int j, int a, int b) {
        return (kind << 32) | (static_cast<std::uint64_t>(i) << 24) |
               (static_cast<std::uint64_t>(j) << 16) | (static_cast<std::uint64_t>(a) << 8) |
               static_cast<std::uint64_t>(b);
    };
    std::unordered_map<std::uint64_t, double> weights;
    weights.reserve(std::size_t{1} << 20);
    // Shifting a 64-bit value by 64 is undefined, hence the separate case; n_orb = 4 gives binary
    // 1111.
    const std::uint64_t inside = n_orb >= 64 ? ~0ULL : ((1ULL << n_orb) - 1ULL);
    for (std::int64_t m = 0; m < n_ref; ++m) {
        const double w = ref_coeffs[m] * ref_coeffs[m];
        int oa[64], ob[64], va[64], vb[64];
        const int na = list_set_bits(static_cast<unsigned long>(ref_alpha[m] & inside), oa);
        const int nb = list_set_bits(static_cast<unsigned long>(ref_beta[m] & inside), ob);
        const int nva = list_set_bits(static_cast<unsigned long>(~ref_alpha[m] & inside), va);
        const int nvb = list_set_bits(static_cast<unsigned long>(~ref_beta[m] & inside), vb);
        for (int x = 0; x < na; ++x)
            for (int y = 0; y < nva; ++y) weights[key(SingleAlpha, oa[x], 0, va[y], 0)] += w;
        for (int x = 0; x < nb; ++x)
            for (int y = 0; y < nvb; ++y) weights[key(SingleBeta, ob[x], 0, vb[y], 0)] += w;
        // With equal spins, swapping i with j or a with b names the same excitation, so only later
        // partners are paired. The mixed-spin loops further down run in full, since there each
        // index has its own spin.
        auto same = [&](std::uint64_t kind, const int* o, int no, const int* v, int nv) {
            for (int i = 0; i < no; ++i)
                for (int j = i + 1; j < no; ++j)
                    for (int a = 0; a < nv; ++a)
                        for (int b = a + 1; b < nv; ++b) weights[key(kind, o[i], o[j], v[a], v[b])] += w;
        };
        same(DoubleAlphaAlpha, oa, na, va, nva);
        same(DoubleBetaBeta, ob, nb, vb, nvb);
        for (int i = 0; i < na; ++i)
            for (int j = 0; j < nb; ++j)
                for (int a = 0; a < nva; ++a)
                    for (int b = 0; b < nvb; ++b)
                        weights[key(DoubleAlphaBeta, oa[i], ob[j], va[a], vb[b])] += w;
    }
    const std::int64_t n_candidates = static_cast<std::int64_t>(weights.size());
    std::vector<std::uint64_t> kept;
    if (max_excitations < 0 || n_candidates <= max_excitations) {
        kept.reserve(weights.size());
        for (const auto& [k, w] : weights) kept.push_back(k);
        std::fprintf(stderr, "[excgen] Total %lld excitations (no filtering)\n",
                     static_cast<long long>(n_candidates));
    } else {
        const std::size_t n = static_cast<std::size_t>(n_orb);
        auto g = [&](int p, int q, int r, int s) {
            return eri[eri_index(n, static_cast<std::size_t>(p), static_cast<std::size_t>(q),
                                 static_cast<std::size_t>(r), static_cast<std::size_t>(s))];
        };
        auto f = [&](const double* F, int p, int q) {
            return F[static_cast<std::size_t>(p) * n + static_cast<std::size_t>(q)];
        };
        const bool enpt2 = scoring_mode == 1;
        using Scored = std::pair<double, std::uint64_t>;
        // Min-heap on score (NaN counts lowest) holding the best candidates so far.
        auto weaker = [](const Scored& x, const Scored& y) { return descending_nan_last(x.first, y.first); };
        std::vector<Scored> heap;
        heap.reserve(static_cast<std::size_t>(max_excitations));
        for (const auto& [k, w] : weights) {
            const int kind = static_cast<int>(k >> 32);
            const int i = static_cast<int>((k >> 24) & 255), j = static_cast<int>((k >> 16) & 255);
            const int a = static_cast<int>((k >> 8) & 255), b = static_cast<int>(k & 255);
            double V = 0.0, D = 0.0;
            switch (kind) {
                // V is the coupling and D the gap, virtual minus occupied, read from the diagonal
                // of F.
                case SingleAlpha: V = f(F_aa, a, i); D = f(F_aa, a, a) - f(F_aa, i, i); break;
                case SingleBeta: V = f(F_bb, a, i); D = f(F_bb, a, a) - f(F_bb, i, i); break;
                case DoubleAlphaAlpha:
                    // Direct minus exchange integral, as both electrons have the same spin; the
                    // mixed-spin case has no exchange term.
                    V = g(a, i, b, j) - g(a, j, b, i);
                    D = f(F_aa, a, a) + f(F_aa, b, b) - f(F_aa, i, i) - f(F_aa, j, j);
                    break;
                case DoubleBetaBeta:
                    V = g(a, i, b, j) - g(a, j, b, i);
                    D = f(F_bb, a, a) + f(F_bb, b, b) - f(F_bb, i, i) - f(F_bb, j, j);
                    break;
                default:
                    // Only DoubleAlphaBeta is left: i and a are alpha orbitals, j and b beta, so
                    // the gap mixes F_aa and F_bb.
                    V = g(a, i, b, j);
                    D = f(F_aa, a, a) + f(F_bb, b, b) - f(F_aa, i, i) - f(F_bb, j, j);
            }
            double score = std::abs(V) * w;
            // The floor of 0.001 bounds the quotient when the gap is nearly zero. V = 0.1 and w =
            // 0.5 give 0.05; with D = 0.0001 the score becomes 0.0025 / 0.001 = 2.5.
            if (enpt2) score = score * score / std::max(std::abs(D), 0.001);
            // The heap fills up first; after that a candidate must beat the weakest one, at the
            // front. With max_excitations 0 nothing is pushed, and the empty() test keeps front()
            // from being called on an empty heap.
            if (static_cast<std::int64_t>(heap.size()) < max_excitations) {
                heap.push_back({score, k});
                std::push_heap(heap.begin(), heap.end(), weaker);
            } else if (!heap.empty() && descending_nan_last(score, heap.front().first)) {
                // pop_heap moves the weakest to the back, where it is overwritten; push_heap then
                // restores the heap order.
                std::pop_heap(heap.begin(), heap.end(), weaker);
                heap.back() = {score, k};
                std::push_heap(heap.begin(), heap.end(), weaker);
            }
        }
        std::sort(heap.begin(), heap.end(), weaker);
        for (const auto& s : heap) kept.push_back(s.second);
        std::fprintf(stderr, "[excgen] Filtered %lld -> %lld excitations (%s)\n",
                     static_cast<long long>(n_candidates), static_cast<long long>(max_excitations),
                     enpt2 ? "enpt2" : "heat-bath");
    }
    GeneratedExcitations out;
    out.types.reserve(kept.size());
    out.indices.reserve(4 * kept.size());
    for (std::uint64_t k : kept) {
        const std::int32_t kind = static_cast<std::int32_t>(k >> 32);
        const std::int32_t i = (k >> 24) & 255, j = (k >> 16) & 255, a = (k >> 8) & 255, b = k & 255;
        out.types.push_back(kind);
        // The key holds a single's target in its third orbital field, the output row in its second
        // value: i = 3, a = 5 becomes {3, 5, 0, 0}. The zeros keep each row at four values, as
        // row() expects.
        if (kind == SingleAlpha || kind == SingleBeta)
            out.indices.insert(out.indices.end(), {i, a, 0, 0});
        else
            out.indices.insert(out.indices.end(), {i, j, a, b});
    }
    return out;
}

// Finds, for each string, the listed strings reached by moving one electron from an occupied to an
// empty orbital below n_orb. Neighbours of string p occupy indices from offsets[p] up to, but not
// including, offsets[p + 1], in the order of the moves rather than sorted. An empty input gives
// the single offset 0.
AlphaAdjacency build_alpha_adjacency(const std::vector<std::uint64_t>& alpha_strings, int n_orb) {
    const std::size_t n = alpha_strings.size();
    std::unordered_map<std::uint64_t, std::int64_t> index;
    index.reserve(std::max<std::size_t>(n, 1));
    // Of equal strings the last position wins, so neighbour entries refer to that one alone.
    for (std::size_t p = 0; p < n; ++p) index[alpha_strings[p]] = static_cast<std::int64_t>(p);
    const std::uint64_t inside = n_orb >= 64 ? ~0ULL : ((1ULL << n_orb) - 1ULL);
    AlphaAdjacency out;
    out.offsets.reserve(n + 1);
    out.offsets.push_back(0);
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint64_t s = alpha_strings[p];
        int occ[64], vir[64];
        const int no = list_set_bits(static_cast<unsigned long>(s & inside), occ);
        const int nv = list_set_bits(static_cast<unsigned long>(~s & inside), vir);
        for (int x = 0; x < no; ++x)
            for (int y = 0; y < nv; ++y) {
                // Two flips make the move: 0011 with orbital 0 to 2 becomes 0110. Bits from n_orb
                // up are untouched, so a neighbour has to agree in them.
                const auto it = index.find(s ^ (1ULL << occ[x]) ^ (1ULL << vir[y]));
                if (it != index.end()) out.indices.push_back(it->second);
            }
        // Pushed even when p has no neighbours, so that offsets[p + 1] exists for each string.
        out.offsets.push_back(static_cast<std::int64_t>(out.indices.size()));
    }
    return out;
}

}  // namespace velnor_core

namespace velnor_core {

// Reports a type outside 0..4 or an orbital outside 0..limit - 1 through argument_error, naming
// its row and position.
void check_excitation_indices(const std::int32_t* types, const std::int32_t* indices,
                              std::int64_t n_exc, int limit) {
    for (std::int64_t k = 0; k < n_exc; ++k) {
        const std::int32_t type = types[k];
        if (type < 0 || type > 4)
            argument_error("exc_types[" + std::to_string(k) + "] = " + std::to_string(type) +
                           " is no excitation type (0..4)");
        // Singles use just the first two values of a row, so the other two are not examined.
        const int read = (type == SingleAlpha || type == SingleBeta) ? 2 : 4;
        const std::int32_t* r = indices + 4 * static_cast<std::size_t>(k);
        for (int p = 0; p < read; ++p)
            if (r[p] < 0 || r[p] >= limit)
                argument_error("exc_indices[" + std::to_string(k) + "][" + std::to_string(p) + "] = " +
                               std::to_string(r[p]) + " is outside 0.." + std::to_string(limit - 1));
    }
}

}  // namespace velnor_core
