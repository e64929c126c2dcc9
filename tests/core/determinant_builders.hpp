// Determinants of the tests, written as lists of occupied orbitals.
#pragma once

#include <initializer_list>

#include "core/determinant.hpp"

namespace velnor_test {

template <int K>
velnor_core::SpinString<K> string_of(std::initializer_list<int> orbitals) {
    velnor_core::SpinString<K> s{};
    for (int p : orbitals) velnor_core::set_bit(s, p);
    return s;
}

template <int K>
velnor_core::Determinant<K> det(std::initializer_list<int> alpha, std::initializer_list<int> beta) {
    return {string_of<K>(alpha), string_of<K>(beta)};
}

}  // namespace velnor_test
