// Result of the EN-PT3 correction.
#pragma once

#include <cstddef>

namespace velnor_core::fe {

template <class T>
struct PT3Result {
    double delta_pt2 = 0.0;         // denominators E_var - H_aa
    double delta_pt2_formal = 0.0;  // denominators E0 - H_aa
    double delta_pt3 = 0.0;         // cross_term - diag_correction
    double e_first_order = 0.0;
    double cross_term = 0.0;
    double diag_correction = 0.0;
    double sum_f_sq = 0.0;
    std::size_t n_external = 0;
    std::size_t n_connected_pairs = 0;
    std::size_t n_intruder_skipped = 0;
    double time_pass1 = 0.0;
    double time_pass2 = 0.0;
};

}  // namespace velnor_core::fe
