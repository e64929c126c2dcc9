// Argument checks shared by engine entries and the Python bindings. Each raises
// std::invalid_argument (ValueError in Python) naming the argument and what was expected.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/const_span.hpp"
#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"
#include "core/flat_hash.hpp"
#include "core/integrals.hpp"

namespace velnor_core {

[[noreturn]] inline void argument_error(const std::string& message) {
    throw std::invalid_argument(message);
}

// A double as a message shows it: shortest round-trip form ("1e-07", "nan", "inf").
inline std::string number_text(double x) {
    if (std::isnan(x)) return "nan";  // whatever its sign bit
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    std::string shortest = buf;
    for (int digits = 1; digits < 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, x);
        if (std::strtod(buf, nullptr) == x) return buf;
    }
    return shortest;
}

// The refusal of a NaN or an infinity; `where` names the argument and the
// position ("h1[0][2]").
[[noreturn]] inline void non_finite_error(const std::string& where, double value) {
    argument_error(where + " must be finite, got " + number_text(value));
}

// Every value finite (no NaN, no infinity); the first that is not is named
// with its position, name[i].
inline void check_all_finite(ConstSpan<double> values, const char* name) {
    const double* v = values.data();
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) non_finite_error(std::string(name) + "[" + std::to_string(i) + "]", v[i]);
}

// The same for the rows of a matrix, named name[i][j].
inline void check_all_finite(const OneBodyIntegrals& rows, const char* name) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < rows[i].size(); ++j)
            if (!std::isfinite(rows[i][j]))
                non_finite_error(std::string(name) + "[" + std::to_string(i) + "][" +
                                     std::to_string(j) + "]",
                                 rows[i][j]);
}

// h1 must be n x n of finite values; returns n.
inline int check_h1(const OneBodyIntegrals& h1, const char* name = "h1") {
    const std::size_t n = h1.size();
    for (std::size_t i = 0; i < n; ++i)
        if (h1[i].size() != n)
            argument_error(std::string(name) + " must be a square n_orb x n_orb matrix (" +
                           std::to_string(n) + " rows, row " + std::to_string(i) + " has " +
                           std::to_string(h1[i].size()) + " values)");
    check_all_finite(h1, name);
    return static_cast<int>(n);
}

// A flat array of n^power values (n >= 0).
inline void check_block_values(std::size_t size, int n, int power, const char* name) {
    unsigned __int128 need = 1;
    for (int k = 0; k < power; ++k) need *= static_cast<unsigned __int128>(n);
    if (static_cast<unsigned __int128>(size) != need)
        argument_error(std::string(name) + " must hold n_orb^" + std::to_string(power) + " = " +
                       std::to_string(static_cast<unsigned long long>(need)) +
                       " values for n_orb = " + std::to_string(n) + ", got " +
                       std::to_string(size));
}

// A flat array of n^power finite values.
inline void check_block(ConstSpan<double> values, int n, int power, const char* name) {
    check_block_values(values.size(), n, power, name);
    check_all_finite(values, name);
}

// eri must hold n^4 values.
inline void check_eri_size(std::size_t eri_size, int n, const char* name = "eri") {
    check_block_values(eri_size, n, 4, name);
}

// eri must hold n^4 finite values.
inline void check_eri(ConstSpan<double> eri, int n, const char* name = "eri") {
    check_block(eri, n, 4, name);
}

// h1 square, eri of matching size, all values finite; returns n.
inline int check_integrals(const OneBodyIntegrals& h1, const std::vector<double>& eri) {
    const int n = check_h1(h1);
    check_eri(eri, n);
    return n;
}

// n_orb within 1 .. capacity.
inline void check_n_orb(int n_orb, int capacity, const char* name = "n_orb") {
    if (n_orb < 1 || n_orb > capacity)
        argument_error(std::string(name) + " must be within 1.." + std::to_string(capacity) +
                       " for this determinant width, got " + std::to_string(n_orb));
}

// n_orb at most the capacity of the determinant width.
inline void check_n_orb_capacity(int n_orb, int capacity, const char* name = "n_orb") {
    if (n_orb > capacity)
        argument_error(std::string(name) + " must be at most " + std::to_string(capacity) +
                       " for this determinant width, got " + std::to_string(n_orb));
}

// n_orb agrees with the integrals' orbital count.
inline void check_n_orb_matches(int n_orb, int n_from_h1) {
    if (n_orb != n_from_h1)
        argument_error("n_orb (" + std::to_string(n_orb) + ") does not match h1, which has " +
                       std::to_string(n_from_h1) + " orbitals");
}

inline void check_same_length(const char* name_a, std::size_t size_a, const char* name_b,
                              std::size_t size_b) {
    if (size_a != size_b)
        argument_error(std::string(name_a) + " and " + name_b + " must have the same length (" +
                       std::to_string(size_a) + " vs " + std::to_string(size_b) + ")");
}

// A list that must hold at least one `what`.
inline void check_not_empty(std::size_t size, const char* name, const char* what) {
    if (size == 0) argument_error(std::string(name) + " must hold at least one " + what);
}

// size_a >= size_b (a list read at every position of another one).
inline void check_min_length(const char* name_a, std::size_t size_a, const char* name_b,
                             std::size_t size_b) {
    if (size_a < size_b)
        argument_error(std::string(name_a) + " must hold at least as many entries as " + name_b +
                       " (" + std::to_string(size_a) + " vs " + std::to_string(size_b) + ")");
}

// A number that must not be NaN (infinities pass).
inline void check_not_nan(double x, const char* name) {
    if (std::isnan(x)) argument_error(std::string(name) + " must be a number, got NaN");
}

// A number that must be finite.
inline void check_finite(double x, const char* name) {
    if (!std::isfinite(x)) non_finite_error(name, x);
}

// A row-major dim x dim matrix of `size` values whose rows and columns cover
// orbitals 0 .. n_orb-1: dim >= n_orb and size >= dim * dim.
inline void check_square_matrix_covers(std::size_t size, long long dim, int n_orb,
                                       const char* name, const char* dim_name) {
    if (dim < n_orb)
        argument_error(std::string(dim_name) + " (" + std::to_string(dim) +
                       ") must be at least n_orb = " + std::to_string(n_orb));
    const unsigned __int128 need =
        static_cast<unsigned __int128>(dim) * static_cast<unsigned __int128>(dim);
    if (static_cast<unsigned __int128>(size) < need)
        argument_error(std::string(name) + " must hold " + dim_name + "^2 = " +
                       std::to_string(static_cast<unsigned long long>(dim) *
                                      static_cast<unsigned long long>(dim)) +
                       " values, got " + std::to_string(size));
}

// An electron count of one spin within 0 .. n_orb.
inline void check_electron_count(int count, int n_orb, const char* name) {
    if (count < 0 || count > n_orb)
        argument_error(std::string(name) + " must be within 0..n_orb = " + std::to_string(n_orb) +
                       ", got " + std::to_string(count));
}

// No set orbital at or beyond n_orb in a spin string.
template <class W>
inline bool string_within(const W& s, int n_orb) {
    if (n_orb >= kMaxOrbitals<W>) return true;
    if (n_orb <= 0) return is_empty(s);
    const W allowed = low_bits_string<W>(n_orb);
    return is_empty(bit_andnot(s, allowed));
}

// Strings: a vector or a span of spin strings.
template <class Strings>
inline void check_strings_within(const Strings& strings, int n_orb, const char* name) {
    for (std::size_t i = 0; i < strings.size(); ++i)
        if (!string_within(strings[i], n_orb))
            argument_error(std::string(name) + "[" + std::to_string(i) +
                           "] occupies an orbital at or beyond n_orb = " + std::to_string(n_orb));
}

template <class W>
inline void check_determinants_within(const std::vector<DeterminantT<W>>& dets, int n_orb,
                                      const char* name) {
    for (std::size_t i = 0; i < dets.size(); ++i)
        if (!string_within(dets[i].alpha, n_orb) || !string_within(dets[i].beta, n_orb))
            argument_error(std::string(name) + "[" + std::to_string(i) +
                           "] occupies an orbital at or beyond n_orb = " + std::to_string(n_orb));
}

template <class W>
inline void check_determinant_within(const DeterminantT<W>& det, int n_orb, const char* name) {
    if (!string_within(det.alpha, n_orb) || !string_within(det.beta, n_orb))
        argument_error(std::string(name) + " occupies an orbital at or beyond n_orb = " +
                       std::to_string(n_orb));
}

// Refuses name[i] unless it holds n_alpha alpha and n_beta beta electrons;
// `expected` tells where the counts come from.
template <class W>
inline void check_determinant_counts(const std::vector<DeterminantT<W>>& dets, std::size_t i,
                                     int n_alpha, int n_beta, const char* name,
                                     const std::string& expected) {
    const int a = popcount(dets[i].alpha);
    const int b = popcount(dets[i].beta);
    if (a != n_alpha || b != n_beta)
        argument_error(std::string(name) + "[" + std::to_string(i) + "] holds " +
                       std::to_string(a) + " alpha and " + std::to_string(b) +
                       " beta electrons, expected " + expected);
}

// Every determinant holds n_alpha alpha and n_beta beta electrons.
template <class W>
inline void check_electron_counts(const std::vector<DeterminantT<W>>& dets, int n_alpha,
                                  int n_beta, const char* name) {
    const std::string expected = "n_alpha = " + std::to_string(n_alpha) + " and n_beta = " +
                                 std::to_string(n_beta);
    for (std::size_t i = 0; i < dets.size(); ++i)
        check_determinant_counts(dets, i, n_alpha, n_beta, name, expected);
}

// Every determinant holds as many alpha and as many beta electrons as the
// first one.
template <class W>
inline void check_same_electron_counts(const std::vector<DeterminantT<W>>& dets,
                                       const char* name) {
    if (dets.empty()) return;
    const int n_alpha = popcount(dets[0].alpha);
    const int n_beta = popcount(dets[0].beta);
    const std::string expected = std::to_string(n_alpha) + " and " + std::to_string(n_beta) +
                                 " like " + name + "[0]";
    for (std::size_t i = 1; i < dets.size(); ++i)
        check_determinant_counts(dets, i, n_alpha, n_beta, name, expected);
}

// Refuses entry `later` of `keys`, equal to an earlier entry: names the pair,
// the first occurrence and `later`.
template <class Key>
[[noreturn]] void repeated_entry_error(const std::vector<Key>& keys, std::size_t later,
                                       const std::string& name, const char* what) {
    const std::size_t first = static_cast<std::size_t>(
        std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(later), keys[later]) -
        keys.begin());
    argument_error(name + " lists " + what + " twice: entries " + std::to_string(first) +
                   " and " + std::to_string(later));
}

// Refuses the first entry that repeats an earlier one.
template <class Hash, class Key>
void check_no_repeats(const std::vector<Key>& keys, const char* name, const char* what) {
    FlatSet<Key, Hash> seen;
    seen.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!seen.insert(keys[i]).second) repeated_entry_error(keys, i, name, what);
}

// A determinant listed twice is not two basis functions: every product over a
// user-given list refuses it.
template <class W>
inline void check_no_duplicates(const std::vector<DeterminantT<W>>& dets, const char* name) {
    check_no_repeats<MixedDeterminantHash>(dets, name, "a determinant");
}

// Spin strings of one group (all sharing the other spin's string): a repeat
// is a determinant listed twice.
template <class W>
inline void check_no_repeated_strings(const std::vector<W>& strings, const char* name) {
    check_no_repeats<MixedSpinStringHash>(strings, name, "a spin string");
}

// Every index within 0 .. n-1 (a vector or a span of integers).
template <class Ints>
inline void check_indices_in_range(const Ints& idx, long long n, const char* name) {
    for (std::size_t i = 0; i < idx.size(); ++i)
        if (idx[i] < 0 || static_cast<long long>(idx[i]) >= n)
            argument_error(std::string(name) + "[" + std::to_string(i) + "] = " +
                           std::to_string(idx[i]) + " is outside 0.." + std::to_string(n - 1));
}

template <class Int>
inline void check_distinct(const std::vector<Int>& idx, const char* name) {
    std::unordered_set<long long> seen;
    for (std::size_t i = 0; i < idx.size(); ++i)
        if (!seen.insert(static_cast<long long>(idx[i])).second)
            argument_error(std::string(name) + " lists " + std::to_string(idx[i]) + " twice");
}

}  // namespace velnor_core

namespace velnor_core {

// Integrals of n orbitals for a determinant width: h1 n x n with
// 1 <= n <= capacity, eri of n^4 values, all finite; returns n.
inline int check_integrals_for_width(const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                     int capacity) {
    const int n = check_integrals(h1, eri);
    check_n_orb(n, capacity, "the orbital count of h1");
    return n;
}

// A square matrix of the same order n as the integrals (an orbital rotation).
inline void check_square_of_order(const OneBodyIntegrals& m, int n, const char* name) {
    const int rows = check_h1(m, name);
    if (rows != n)
        argument_error(std::string(name) + " must be " + std::to_string(n) + " x " +
                       std::to_string(n) + " like h1, got " + std::to_string(rows) + " x " +
                       std::to_string(rows));
}

inline void check_at_least(long long value, long long minimum, const char* name) {
    if (value < minimum)
        argument_error(std::string(name) + " must be at least " + std::to_string(minimum) +
                       ", got " + std::to_string(value));
}

// Every entry at least `minimum`; `what` explains the bound.
template <class Ints>
inline void check_entries_at_least(const Ints& values, long long minimum,
                                   const char* name, const char* what) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (static_cast<long long>(values[i]) < minimum)
            argument_error(std::string(name) + "[" + std::to_string(i) + "] = " +
                           std::to_string(values[i]) + ": " + what);
}

}  // namespace velnor_core

namespace velnor_core {

// A finite number above zero.
inline void check_positive_finite(double x, const char* name) {
    if (!(std::isfinite(x) && x > 0.0))
        argument_error(std::string(name) + " must be finite and positive, got " + number_text(x));
}

// A finite number at or above zero.
inline void check_nonnegative_finite(double x, const char* name) {
    if (!(std::isfinite(x) && x >= 0.0))
        argument_error(std::string(name) + " must be finite and at least 0, got " +
                       number_text(x));
}

// A number at or above zero; infinity passes, NaN fails.
inline void check_nonnegative(double x, const char* name) {
    if (!(x >= 0.0))
        argument_error(std::string(name) + " must be at least 0, got " + number_text(x));
}

// lo < x < hi (NaN fails).
inline void check_open_interval(double x, double lo, double hi, const char* name) {
    if (!(x > lo && x < hi))
        argument_error(std::string(name) + " must lie strictly between " + number_text(lo) +
                       " and " + number_text(hi) + ", got " + number_text(x));
}

// x <= hi (NaN fails).
inline void check_not_above(double x, double hi, const char* name) {
    if (!(x <= hi))
        argument_error(std::string(name) + " must be at most " + number_text(hi) + ", got " +
                       number_text(x));
}

// 0 <= x <= 1 (NaN fails).
inline void check_unit_interval(double x, const char* name) {
    if (!(x >= 0.0 && x <= 1.0))
        argument_error(std::string(name) + " must be within [0, 1], got " + number_text(x));
}

// lo <= value <= hi.
inline void check_within_range(long long value, long long lo, long long hi, const char* name) {
    if (value < lo || value > hi)
        argument_error(std::string(name) + " must be within " + std::to_string(lo) + ".." +
                       std::to_string(hi) + ", got " + std::to_string(value));
}

// An unsigned count of at least `minimum`.
inline void check_count_at_least(unsigned long long value, unsigned long long minimum,
                                 const char* name) {
    if (value < minimum)
        argument_error(std::string(name) + " must be at least " + std::to_string(minimum) +
                       ", got " + std::to_string(value));
}

// An unsigned count of at most `maximum`.
inline void check_count_at_most(unsigned long long value, unsigned long long maximum,
                                const char* name) {
    if (value > maximum)
        argument_error(std::string(name) + " must be at most " + std::to_string(maximum) +
                       ", got " + std::to_string(value));
}

// A file or folder name: no NUL character, which would end the name the
// system sees before the string ends.
inline void check_path_text(const std::string& path, const char* name) {
    const std::size_t at = path.find('\0');
    if (at != std::string::npos)
        argument_error(std::string(name) + " must not contain a NUL character (found at position " +
                       std::to_string(at) + ")");
}

}  // namespace velnor_core
