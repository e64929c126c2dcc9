// Text form of a determinant: each word as 64 binary digits, most significant
// bit first, words of one spin string joined by '|' (word 0 first).
#pragma once

#include <string>

#include "core/determinant.hpp"

namespace velnor_core {

template <class W>
inline void append_spin_field(std::string& out, const W& s) {
    const unsigned long* w = words(s);
    for (int i = 0; i < kWords<W>; ++i) {
        if (i > 0) out.push_back('|');
        for (int bit = 63; bit >= 0; --bit) out.push_back(((w[i] >> bit) & 1UL) ? '1' : '0');
    }
}

template <class W>
inline std::string format_determinant_repr(const std::string& class_name,
                                           const DeterminantT<W>& det) {
    std::string out;
    out.reserve(class_name.size() + 18 + 2 * 65 * kWords<W>);
    out += class_name;
    out += "(alpha=";
    append_spin_field(out, det.alpha);
    out += ", beta=";
    append_spin_field(out, det.beta);
    out += ')';
    return out;
}

}  // namespace velnor_core
