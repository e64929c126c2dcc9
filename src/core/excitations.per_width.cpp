// generate_excitations for the width VELNOR_K.
#include "core/excitations_impl.hpp"

namespace velnor_core {

template std::vector<DeterminantT<SpinString<VELNOR_K>>> generate_excitations(
    const DeterminantT<SpinString<VELNOR_K>>& det, int n_orb);

}  // namespace velnor_core
