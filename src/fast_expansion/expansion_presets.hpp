// Named option sets of the fast expansion.
#pragma once

#include <cstddef>

#include "fast_expansion/expansion_config.hpp"

namespace velnor_core::fe {

// Grows the space to max_n_dets (the round that reaches it ends the run) and
// adds PT2 in that round only: pairs with |H_ai c_i| >= 1e-6, those at or
// above 1e-5 and those of the determinants holding 90% of the norm summed
// exactly, the rest sampled in 16 batches that visit 2% of the determinants
// in all. Everything else is the default.
template <class T>
ExpansionConfig<T> fast_pt2_config(std::size_t max_n_dets) {
    ExpansionConfig<T> c;
    c.max_n_dets = max_n_dets;
    c.pt2_final_round_only = true;
    PT2Config<T> p;
    p.eps_hc_filter = 1e-6;
    p.eps_deterministic = 1e-5;
    p.screening_error_target = 0.0;
    p.norm_target = 0.9;
    p.stochastic_fraction = 0.01;
    c.pt2_config = p;
    return c;
}

}  // namespace velnor_core::fe
