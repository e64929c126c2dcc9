/*
 * Generates the excitations of one determinant whose matrix element lies above a threshold and not
 * above a ceiling. heat_bath_expand checks its inputs, turns the attentive set into a bit mask,
 * reserves room from an estimate, and then appends same-spin doubles, opposite-spin doubles and
 * singles. Lists sorted by magnitude are entered by binary search at the ceiling and left at the
 * first entry not above the threshold, while dense integrals and singles are tested value by
 * value. Both routes raise one shared bound, `left`, which is handed back as `unreached`.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/argument_checks.hpp"
#include "core/screened_element.hpp"
#include "core/slater_condon.hpp"
#include "screening/heat_bath_kernel.hpp"

namespace velnor_core {

namespace heat_bath_detail {

[[noreturn]] inline void entry_outside(const char* what, int n_orb) {
    throw std::invalid_argument(std::string("heat_bath_expand: ") + what +
                                " names an orbital outside 0.." + std::to_string(n_orb - 1));
}

inline bool outside(int x, int n_orb) {
    // A negative x becomes a huge unsigned value, so one comparison rejects both ends: for n_orb =
    // 10, -1 fails just as 10 does.
    return static_cast<unsigned>(x) >= static_cast<unsigned>(n_orb);
}

template <class W>
void check_inputs(const DeterminantT<W>& det, int n_orb, const OneBodyIntegrals& h1,
                  const std::vector<double>& eri, const SparsityInfo* sparsity) {
    if (n_orb > kMaxOrbitals<W>)
        throw std::invalid_argument("heat_bath_expand: n_orb = " + std::to_string(n_orb) +
                                    " exceeds the " + std::to_string(kMaxOrbitals<W>) +
                                    " orbitals of this determinant width");
    check_determinant_within(det, n_orb, "heat_bath_expand: det");
    if (n_orb <= 0) return;
    check_n_orb_matches(n_orb, check_h1(h1));
    check_eri_size(eri.size(), n_orb);
    if (sparsity) {
        const std::size_t n = static_cast<std::size_t>(n_orb);
        // Empty lists are allowed and select the dense scan. Otherwise there must be one list per
        // orbital, because the expansion indexes them by occupied orbital without a further check.
        if (!sparsity->eri_by_orbital.empty() && sparsity->eri_by_orbital.size() != n)
            throw std::invalid_argument("heat_bath_expand: the sparsity summary holds " +
                                        std::to_string(sparsity->eri_by_orbital.size()) +
                                        " integral lists for n_orb = " + std::to_string(n_orb));
        // The neighbour lists are read only in diagonal mode, so their number matters only then.
        if (sparsity->diagonal && sparsity->h1_neighbors.size() != n)
            throw std::invalid_argument("heat_bath_expand: the sparsity summary holds " +
                                        std::to_string(sparsity->h1_neighbors.size()) +
                                        " neighbour lists for n_orb = " + std::to_string(n_orb));
    }
}

// Orbitals below n_orb that are empty in s and pass the attentive mask.
template <class W>
std::vector<int> empty_orbitals(const W& s, int n_orb, bool restricted, const W& mask) {
    std::vector<int> out;
    for (int p = 0; p < n_orb; ++p)
        if (!test_bit(s, p) && (!restricted || test_bit(mask, p))) out.push_back(p);
    return out;
}

// Raises `left` to |v| when v is at or below the threshold: `left` bounds
// the magnitudes an expansion passed over.
inline void note_left(double v, double threshold, double& left) {
    const double m = std::fabs(v);
    // A NaN v passes the first test but fails the second, so it never enters the bound. With
    // threshold 0.1, the values 0.04, 0.07 and 0.3 leave `left` at 0.07.
    if (!(m > threshold) && m > left) left = m;
}

// First entry of a list sorted by magnitude (largest first) that is not
// above the ceiling.
template <class List>
typename List::const_iterator below(const List& list, double ceiling) {
    // The search needs all entries above the ceiling to come first, which the descending order
    // gives. For magnitudes 0.9, 0.5, 0.2 and a ceiling of 0.5 it returns the entry 0.5, and for
    // an infinite ceiling the first entry that is not NaN or the start of a finite list.
    return std::partition_point(list.begin(), list.end(),
                                [ceiling](const auto& e) { return std::fabs(e.value) > ceiling; });
}

// Same-spin doubles of one spin string, read from the table (the string comes
// by value so the walk keeps it in registers).
template <class W, class Emit>
void same_spin_doubles(const W s, const std::vector<int>& occ, int n_orb,
                       const DoubleExcTable& table, double threshold, double ceiling,
                       bool restricted, const W& mask, double& left, Emit&& emit) {
    constexpr int K = kWords<W>;
    const std::size_t n_occ = occ.size();
    for (std::size_t x = 0; x + 1 < n_occ; ++x) {
        const int i = occ[x];
        // The mask is applied here to the orbitals being emptied; the targets are those of the
        // orbital list the table was built from.
        if (restricted && !test_bit(mask, i)) continue;
        for (std::size_t y = x + 1; y < n_occ; ++y) {
            const int j = occ[y];
            if (restricted && !test_bit(mask, j)) continue;
            const auto it = table.find(std::make_pair(i, j));
            if (it == table.end()) continue;
            for (auto e_it = below(it->second, ceiling); e_it != it->second.end(); ++e_it) {
                const DoubleExcEntry& e = *e_it;
                if (!(std::fabs(e.value) > threshold)) {
                    // The entries behind this one are no larger, so noting it alone bounds them
                    // all. Its targets are not tested for occupation, which makes `left` an upper
                    // bound and not necessarily the size of a real child.
                    note_left(e.value, threshold, left);
                    break;
                }
                // The range check must come before the bit tests, which would otherwise address
                // bits outside the string.
                if (outside(e.a, n_orb) || outside(e.b, n_orb))
                    entry_outside("a double-excitation table entry", n_orb);
                // Equal targets would set one bit twice and lose an electron.
                if (e.a == e.b || test_bit(s, e.a) || test_bit(s, e.b)) continue;
                W t = s;
                clear_bit(t, i);
                clear_bit(t, j);
                set_bit(t, e.a);
                set_bit(t, e.b);
                // The sign is taken on the parent string s, not on t. By the rule of
                // double_excitation_sign_word, s = 0b00111 with i = 0, j = 2, a = 3, b = 4 counts
                // 0 + 1 + 1 + 1 = 3 occupied orbitals below the operators, hence -1.
                const int sign = double_excitation_sign<K>(words(s), i, j, e.a, e.b);
                emit(t, static_cast<double>(sign) * e.value);
            }
        }
    }
}

// Capacity to reserve for the result, so that it grows by few
// reallocations: the list prefixes above the threshold (found by binary
// search, the lists being sorted by magnitude) times the share of entries
// whose orbitals fit the parent, plus every single; capped by the number of
// possible moves and by a fixed size beyond which doubling costs little.
template <class W>
std::size_t expected_size(const W& alpha, const W& beta, const std::vector<int>& occ_a,
                          const std::vector<int>& occ_b, int n_orb, const DoubleExcTable& table,
                          double threshold, double ceiling, bool restricted, const W& mask,
                          const SparsityInfo* lists) {
    constexpr double kMaxReserve = 1 << 22;
    const W usable = restricted ? mask : low_bits_string<W>(n_orb);
    // Only usable orbitals are counted: m of them in all, of which oa and ob are occupied and ea
    // and eb empty in the alpha and beta strings.
    const double n = n_orb, m = popcount(usable);
    const double oa = popcount(bit_and(alpha, usable)), ob = popcount(bit_and(beta, usable));
    const double ea = m - oa, eb = m - ob;
    // Counts the entries above the threshold but not above the ceiling: magnitudes 0.9, 0.5, 0.3,
    // 0.1 with threshold 0.2 and ceiling 0.6 give 3 - 1 = 2. The min keeps the count at zero when
    // the ceiling lies below the threshold.
    auto above = [threshold, ceiling](const auto& list) {
        const auto last = below(list, threshold);
        return static_cast<double>(last - std::min(below(list, ceiling), last));
    };
    auto same_spin = [&](const std::vector<int>& occ, double empty) {
        double prefix = 0.0;
        for (std::size_t x = 0; x + 1 < occ.size(); ++x) {
            if (restricted && !test_bit(mask, occ[x])) continue;
            for (std::size_t y = x + 1; y < occ.size(); ++y) {
                if (restricted && !test_bit(mask, occ[y])) continue;
                const auto it = table.find(std::make_pair(occ[x], occ[y]));
                if (it != table.end()) prefix += above(it->second);
            }
        }
        // Both targets must be empty, each taken as an independent chance: with 6 of 10 orbitals
        // empty, 50 entries count as 50 * 0.6 * 0.6 = 18. The guard avoids 0 / 0 when no attentive
        // orbital lies in range.
        return m > 0 ? prefix * (empty / m) * (empty / m) : 0.0;
    };
    double expected = oa * ea + ob * eb + same_spin(occ_a, ea) + same_spin(occ_b, eb);
    if (lists) {
        double prefix = 0.0;
        for (int p : occ_a)
            if (!restricted || test_bit(mask, p)) prefix += above(lists->eri_by_orbital[p]);
        // An entry fits when r is occupied in beta, q empty in alpha and s empty in beta, which
        // gives the three factors. Without lists the opposite-spin doubles enter only through the
        // cap below.
        expected += prefix * (ob / n) * (ea / n) * (eb / n);
    }
    // Singles, same-spin pairs and opposite-spin pairs: 4 usable orbitals with one electron per
    // spin give 3 + 3 + 0 + 0 + 9 = 15, which is then reserved because the padded estimate is at
    // least 16. A poor estimate costs memory or reallocations, never a wrong result.
    const double moves = oa * ea + ob * eb + oa * (oa - 1) / 2 * ea * (ea - 1) / 2 +
                         ob * (ob - 1) / 2 * eb * (eb - 1) / 2 + oa * ea * ob * eb;
    return static_cast<std::size_t>(std::min({1.1 * expected + 16, moves, kMaxReserve}));
}

// Opposite-spin doubles that move alpha p, read from p's integral list.
// The parent's strings come by value so the loop keeps them in registers.
template <class W>
void opposite_spin_from_list(const W alpha, const W beta, int p,
                             const std::vector<SparseEriEntry>& list, int n_orb, double threshold,
                             double ceiling, bool restricted, const W mask, double& left,
                             ConnectedDeterminants<W>& out) {
    const unsigned n = static_cast<unsigned>(n_orb);
    W alpha_without_p = alpha;
    clear_bit(alpha_without_p, p);
    for (auto it = below(list, ceiling); it != list.end(); ++it) {
        const SparseEriEntry& e = *it;
        if (!(std::fabs(e.value) > threshold)) {
            note_left(e.value, threshold, left);
            break;
        }
        const int q = e.q, r = e.r, s = e.s;
        if ((static_cast<unsigned>(q) >= n) | (static_cast<unsigned>(r) >= n) |
            (static_cast<unsigned>(s) >= n))
            entry_outside("a two-electron sparsity entry", n_orb);
        // The test on q uses alpha with p still set, so an entry with q == p is rejected, and
        // likewise one with s == r. Such entries would move at most one electron and are not
        // doubles. The caller has already made sure that p is occupied and passes the mask.
        bool ok = test_bit(beta, r) & !test_bit(alpha, q) & !test_bit(beta, s);
        if (restricted) ok = ok & test_bit(mask, q) & test_bit(mask, r) & test_bit(mask, s);
        if (!ok) continue;
        DeterminantT<W> child{alpha_without_p, beta};
        set_bit(child.alpha, q);
        clear_bit(child.beta, r);
        set_bit(child.beta, s);
        // Each spin string has one electron moved, so the phase is the product of two
        // single-string phases, both taken on the parent.
        const int sign = excitation_phase(q, p, words(alpha)) * excitation_phase(s, r, words(beta));
        out.emplace_back(child, static_cast<double>(sign) * e.value);
    }
}

}  // namespace heat_bath_detail

template <class W>
ConnectedDeterminants<W> heat_bath_expand(const DeterminantT<W>& det, int n_orb,
                                          const DoubleExcTable& double_exc_table,
                                          const OneBodyIntegrals& h1,
                                          const std::vector<double>& eri, double threshold,
                                          const std::unordered_set<int>& attentive_set,
                                          const SparsityInfo* sparsity, double ceiling,
                                          double* unreached) {
    using namespace heat_bath_detail;
    using Det = DeterminantT<W>;
    // The checks run before any integral is read and before *unreached is written, so a call
    // rejected here leaves the caller's value untouched.
    check_inputs(det, n_orb, h1, eri, sparsity);
    ConnectedDeterminants<W> out;
    double left = 0.0;
    // Set now so that the early return for no orbitals leaves a defined value; the final bound
    // replaces it at the end.
    if (unreached) *unreached = 0.0;
    if (n_orb <= 0) return out;
    const std::size_t n = static_cast<std::size_t>(n_orb);

    // Attentive orbitals as a bit mask; members outside 0..n_orb-1 match nothing.
    const bool restricted = !attentive_set.empty();
    // The mask stays zero when there is no restriction, so `restricted` must be consulted before
    // it. A non-empty set whose members all lie out of range still restricts, and then nothing
    // passes.
    W mask{};
    for (int p : attentive_set)
        if (!outside(p, n_orb)) set_bit(mask, p);
    auto passes = [&](int p) { return !restricted || test_bit(mask, p); };
    // A value equal to the threshold is left out and one equal to the ceiling is kept, so
    // consecutive windows do not overlap: after a call with threshold 0.1, a call with threshold
    // 0.01 and ceiling 0.1 returns a value of exactly 0.1 for the first time.
    auto keep = [threshold, ceiling, &left](double v) {
        note_left(v, threshold, left);
        return std::fabs(v) > threshold && !(std::fabs(v) > ceiling);
    };

    const std::vector<int> occ_a = alpha_occupied_orbitals(det);
    const std::vector<int> occ_b = beta_occupied_orbitals(det);
    const unsigned long* sa = words(det.alpha);
    const unsigned long* sb = words(det.beta);
    const bool use_lists = sparsity != nullptr && !sparsity->eri_by_orbital.empty();
    out.reserve(expected_size(det.alpha, det.beta, occ_a, occ_b, n_orb, double_exc_table, threshold,
                              ceiling, restricted, mask, use_lists ? sparsity : nullptr));

    // Same-spin doubles, alpha then beta.
    same_spin_doubles(det.alpha, occ_a, n_orb, double_exc_table, threshold, ceiling, restricted, mask,
                      left, [&](const W& t, double v) { out.emplace_back(Det{t, det.beta}, v); });
    same_spin_doubles(det.beta, occ_b, n_orb, double_exc_table, threshold, ceiling, restricted, mask,
                      left, [&](const W& t, double v) { out.emplace_back(Det{det.alpha, t}, v); });

    // Opposite-spin doubles.
    std::vector<int> virt_a, virt_b;
    // The empty orbitals serve the dense scan and the singles outside diagonal mode. They can be
    // skipped only when integral lists and neighbour lists replace both.
    if (!use_lists || !(sparsity && sparsity->diagonal)) {
        virt_a = empty_orbitals(det.alpha, n_orb, restricted, mask);
        virt_b = empty_orbitals(det.beta, n_orb, restricted, mask);
    }
    if (use_lists) {
        for (int p : occ_a)
            if (passes(p))
                opposite_spin_from_list(det.alpha, det.beta, p, sparsity->eri_by_orbital[p], n_orb,
                                        threshold, ceiling, restricted, mask, left, out);
    } else {
        for (int i : occ_a) {
            if (!passes(i)) continue;
            for (int j : occ_b) {
                if (!passes(j)) continue;
                for (int a : virt_a) {
                    // The beta target is the last index, so one row pointer covers the whole inner
                    // loop. Electrons of opposite spin have no exchange term, and the integral
                    // alone is the magnitude to screen.
                    const double* row = eri.data() + eri_index(n, i, a, j, 0);
                    // The alpha phase does not depend on the beta move and is computed once for
                    // all b.
                    const int phase_a = excitation_phase(a, i, sa);
                    for (int b : virt_b) {
                        const double v = row[b];
                        if (!keep(v)) continue;
                        Det child = det;
                        clear_bit(child.alpha, i);
                        set_bit(child.alpha, a);
                        clear_bit(child.beta, j);
                        set_bit(child.beta, b);
                        const int sign = phase_a * excitation_phase(b, j, sb);
                        out.emplace_back(child, static_cast<double>(sign) * v);
                    }
                }
            }
        }
    }

    // Singles, alpha then beta.
    const bool diagonal = sparsity != nullptr && sparsity->diagonal;
    const DenseIntegrals integrals(h1, eri);
    auto singles = [&](const W& s, const std::vector<int>& occ, const std::vector<int>& virt,
                       bool alpha_spin) {
        for (int i : occ) {
            if (!passes(i)) continue;
            auto try_target = [&](int a) {
                Det child = det;
                // t refers into child, so the two bit changes complete the child before its
                // element is evaluated.
                W& t = alpha_spin ? child.alpha : child.beta;
                clear_bit(t, i);
                set_bit(t, a);
                // The single's element as compute_H_ij evaluates it, without
                // finding the moved electron again.
                const double v =
                    diagonal ? compute_H_ij_sparse(det, child, h1, eri, sparsity)
                             : slater_condon_detail::single(s, alpha_spin ? det.beta : det.alpha, t,
                                                            i, a, integrals);
                // The element is stored as evaluated, without a further phase factor, unlike the
                // doubles above.
                if (keep(v)) out.emplace_back(child, v);
            };
            if (diagonal) {
                for (int a : sparsity->h1_neighbors[i]) {
                    if (outside(a, n_orb)) entry_outside("a one-electron neighbour list", n_orb);
                    // Neighbour lists are not filtered by occupation or mask, as virt is, so both
                    // tests happen here. They also drop i itself, whose bit is set in s.
                    if (!passes(a) || test_bit(s, a)) continue;
                    try_target(a);
                }
            } else {
                for (int a : virt) try_target(a);
            }
        }
    };
    singles(det.alpha, occ_a, virt_a, true);
    singles(det.beta, occ_b, virt_b, false);
    // Written last, after every pass has had its chance to raise the bound.
    if (unreached) *unreached = left;
    return out;
}

}  // namespace velnor_core
