// Heat-bath enumeration of the externals of one core determinant: the single
// and double excitations whose coupling magnitude lies in a window [lo, hi),
// read from the integral lists so that only couplings at or above lo are
// visited, with each external's exact diagonal.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/determinant.hpp"
#include "fast_expansion/external_enumeration.hpp"
#include "fast_expansion/pt2_integral_lists.hpp"

namespace velnor_core::fe {

// What the enumeration reads of a core determinant besides its strings.
struct ExternalParent {
    std::vector<int> occ_a, vir_a, occ_b, vir_b;
    CoreOrbitalSums sums;
    // Orbital energies of each spin: h1[q][q] plus the Coulomb and exchange
    // of the determinant's electrons felt by an electron of that spin in q.
    std::vector<double> energy_a, energy_b;
    double diag = 0.0;

    // Orbital lists only (enough for counting).
    template <class W>
    void set_orbitals(const DeterminantT<W>& det, int n_orb) {
        occ_a.clear();
        vir_a.clear();
        occ_b.clear();
        vir_b.clear();
        for (int p = 0; p < n_orb; ++p) {
            (test_bit(det.alpha, p) ? occ_a : vir_a).push_back(p);
            (test_bit(det.beta, p) ? occ_b : vir_b).push_back(p);
        }
    }
    // Lists, orbital sums and diagonal (no constant term) from the tables of L.
    template <class W>
    void set(const DeterminantT<W>& det, const PT2IntegralLists& L) {
        const std::size_t n = static_cast<std::size_t>(L.n_orb);
        set_orbitals(det, L.n_orb);
        sums.jk_alpha.assign(n, 0.0);
        sums.jk_beta.assign(n, 0.0);
        sums.j_alpha.assign(n, 0.0);
        sums.j_beta.assign(n, 0.0);
        for (std::size_t q = 0; q < n; ++q) {
            const double* J = L.J.data() + q * n;
            const double* K = L.K.data() + q * n;
            double ja = 0.0, ka = 0.0, jb = 0.0, kb = 0.0;
            for (int j : occ_a) {
                ja += J[j];
                ka += K[j];
            }
            for (int j : occ_b) {
                jb += J[j];
                kb += K[j];
            }
            sums.jk_alpha[q] = ja - ka;
            sums.j_alpha[q] = ja;
            sums.jk_beta[q] = jb - kb;
            sums.j_beta[q] = jb;
        }
        double e = 0.0;
        for (int p : occ_a) e += L.h[p * n + p] + 0.5 * sums.jk_alpha[p] + sums.j_beta[p];
        for (int p : occ_b) e += L.h[p * n + p] + 0.5 * sums.jk_beta[p];
        diag = e;
        energy_a.resize(n);
        energy_b.resize(n);
        for (std::size_t q = 0; q < n; ++q) {
            energy_a[q] = L.h[q * n + q] + sums.jk_alpha[q] + sums.j_beta[q];
            energy_b[q] = L.h[q * n + q] + sums.jk_beta[q] + sums.j_alpha[q];
        }
    }

    // Single and double excitations that move electrons into empty orbitals.
    std::uint64_t excitation_count() const {
        auto pairs = [](std::uint64_t m) { return m * (m > 0 ? m - 1 : 0) / 2; };
        const std::uint64_t oa = occ_a.size(), va = vir_a.size(), ob = occ_b.size(),
                            vb = vir_b.size();
        return oa * va + ob * vb + pairs(oa) * pairs(va) + pairs(ob) * pairs(vb) + oa * va * ob * vb;
    }
};

namespace pt2_externals_detail {

// The entries of a heat-bath list below hi in magnitude: from the first of
// them to the end of the list.
inline std::pair<const PairExcitation*, const PairExcitation*> below(
    const std::vector<PairExcitation>& all, const std::vector<std::size_t>& offsets,
    std::size_t key, double hi) {
    const PairExcitation* first = all.data() + offsets[key];
    const PairExcitation* last = all.data() + offsets[key + 1];
    if (hi != std::numeric_limits<double>::infinity())
        first = std::partition_point(
            first, last, [hi](const PairExcitation& e) { return std::fabs(e.value) >= hi; });
    return {first, last};
}

// The entries of a heat-bath list with |value| in [lo, hi).
inline std::pair<const PairExcitation*, const PairExcitation*> window(
    const std::vector<PairExcitation>& all, const std::vector<std::size_t>& offsets,
    std::size_t key, double lo, double hi) {
    const auto [first, last] = below(all, offsets, key, hi);
    return {first, std::partition_point(first, last, [lo](const PairExcitation& e) {
                return std::fabs(e.value) >= lo;
            })};
}

}  // namespace pt2_externals_detail

// Upper bound on the externals for_each_pt2_external emits for [lo, hi): the
// singles whose bound reaches lo and the double list entries of the window
// (some of them move an electron into an occupied orbital). Needs the orbital
// lists of `d`.
inline std::uint64_t count_pt2_candidates(const ExternalParent& d, const PT2IntegralLists& L,
                                          double lo, double hi) {
    using pt2_externals_detail::window;
    lo = std::max(lo, kNegligibleCoupling);
    if (!(lo < hi)) return 0;
    const std::size_t n = static_cast<std::size_t>(L.n_orb);
    std::uint64_t c = 0;
    auto singles = [&](int spin, const std::vector<int>& occ) {
        for (int p : occ) {
            const SingleBound* first = L.singles[spin].data() + L.single_offsets[spin][p];
            const SingleBound* last = L.singles[spin].data() + L.single_offsets[spin][p + 1];
            c += static_cast<std::uint64_t>(
                std::partition_point(first, last, [lo](const SingleBound& b) { return b.bound >= lo; }) -
                first);
        }
    };
    singles(0, d.occ_a);
    singles(1, d.occ_b);
    auto same = [&](const std::vector<int>& occ) {
        for (std::size_t x = 0; x < occ.size(); ++x)
            for (std::size_t y = x + 1; y < occ.size(); ++y) {
                const auto w = window(L.same, L.same_offsets, occ[x] * n + occ[y], lo, hi);
                c += static_cast<std::uint64_t>(w.second - w.first);
            }
    };
    same(d.occ_a);
    same(d.occ_b);
    for (int p : d.occ_a)
        for (int r : d.occ_b) {
            const auto w = window(L.opposite, L.opposite_offsets, p * n + r, lo, hi);
            c += static_cast<std::uint64_t>(w.second - w.first);
        }
    return c;
}

// Calls emit(a, H_ai, H_aa) for every single and double excitation a of det
// with lo <= |H_ai| < hi (lo raised to kNegligibleCoupling): alpha and beta
// singles, alpha-alpha and beta-beta doubles, then alpha-beta doubles, the
// doubles of each electron pair by decreasing |H_ai|. `d` holds det's lists,
// sums and diagonal (ExternalParent::set). Returns the number emitted.
template <class W, class Emit>
std::uint64_t for_each_pt2_external(const DeterminantT<W>& det, const ExternalParent& d,
                                    const PT2IntegralLists& L, double lo, double hi,
                                    Emit&& emit) {
    using Det = DeterminantT<W>;
    using pt2_externals_detail::below;
    lo = std::max(lo, kNegligibleCoupling);
    if (!(lo < hi)) return 0;
    const std::size_t n = static_cast<std::size_t>(L.n_orb);
    const double* h = L.h.data();
    std::uint64_t emitted = 0;

    // Singles of one spin, p -> q in the order of their bounds while the bound
    // reaches lo; the coupling from the tables, summed over the electrons.
    auto singles = [&](int spin, W Det::*member, const std::vector<int>& occ,
                       const std::vector<int>& other, const double* energy) {
        const W& x = det.*member;
        for (int p : occ) {
            const SingleBound* b = L.singles[spin].data() + L.single_offsets[spin][p];
            const SingleBound* last = L.singles[spin].data() + L.single_offsets[spin][p + 1];
            for (; b != last && b->bound >= lo; ++b) {
                const int q = b->q;
                if (test_bit(x, q)) continue;
                const std::size_t pq = p * n + q;
                const double* ss = L.single_same.data() + pq * n;
                const double* so = L.single_other.data() + pq * n;
                double v = h[pq];
                for (int j : occ) v += ss[j];
                for (int j : other) v += so[j];
                const double m = std::fabs(v);
                if (!(m >= lo && m < hi)) continue;
                Det a = det;
                flip_bit(a.*member, p);
                flip_bit(a.*member, q);
                const double H_aa = d.diag + energy[q] - energy[p] - L.jk(q, p);
                ++emitted;
                emit(static_cast<const Det&>(a), string_excitation_phase(p, q, x) * v, H_aa);
            }
        }
    };
    singles(0, &Det::alpha, d.occ_a, d.occ_b, d.energy_a.data());
    singles(1, &Det::beta, d.occ_b, d.occ_a, d.energy_b.data());

    auto same_spin = [&](W Det::*spin, const std::vector<int>& occ, const double* energy) {
        const W& x = det.*spin;
        for (std::size_t i = 0; i < occ.size(); ++i)
            for (std::size_t j = i + 1; j < occ.size(); ++j) {
                const int p = occ[i], r = occ[j];
                const double base = d.diag - energy[p] - energy[r];
                const auto w = below(L.same, L.same_offsets, p * n + r, hi);
                for (const PairExcitation* e = w.first; e != w.second && std::fabs(e->value) >= lo; ++e) {
                    const int q = e->q, s = e->s;
                    if (test_bit(x, q) || test_bit(x, s)) continue;
                    Det a = det;
                    const int s1 = string_excitation_phase(p, q, a.*spin);
                    flip_bit(a.*spin, p);
                    flip_bit(a.*spin, q);
                    const int s2 = string_excitation_phase(r, s, a.*spin);
                    flip_bit(a.*spin, r);
                    flip_bit(a.*spin, s);
                    const double H_aa = base + energy[q] + energy[s] + e->shift;
                    ++emitted;
                    emit(static_cast<const Det&>(a), s1 * s2 * e->value, H_aa);
                }
            }
    };
    same_spin(&Det::alpha, d.occ_a, d.energy_a.data());
    same_spin(&Det::beta, d.occ_b, d.energy_b.data());

    const double* ea = d.energy_a.data();
    const double* eb = d.energy_b.data();
    for (int p : d.occ_a)
        for (int r : d.occ_b) {
            const double base = d.diag - ea[p] - eb[r];
            const auto w = below(L.opposite, L.opposite_offsets, p * n + r, hi);
            for (const PairExcitation* e = w.first; e != w.second && std::fabs(e->value) >= lo; ++e) {
                const int q = e->q, s = e->s;
                if (test_bit(det.alpha, q) || test_bit(det.beta, s)) continue;
                Det a = det;
                flip_bit(a.alpha, p);
                flip_bit(a.alpha, q);
                flip_bit(a.beta, r);
                flip_bit(a.beta, s);
                const int sign = string_excitation_phase(p, q, det.alpha) *
                                 string_excitation_phase(r, s, det.beta);
                const double H_aa = base + ea[q] + eb[s] + e->shift;
                ++emitted;
                emit(static_cast<const Det&>(a), sign * e->value, H_aa);
            }
        }
    return emitted;
}

}  // namespace velnor_core::fe
