/*
 * Instantiates the top-k selection, which solve_group applies to each solved group, for the string
 * width VELNOR_K.
 */
#include "selection/top_k_selection_impl.hpp"

namespace velnor_core {

template std::vector<Determinant<VELNOR_K>> select_top_k_dets<SpinString<VELNOR_K>>(
    const std::vector<Determinant<VELNOR_K>>&, const std::vector<double>&, std::uint64_t,
    const std::vector<Determinant<VELNOR_K>>&, bool);

}  // namespace velnor_core
