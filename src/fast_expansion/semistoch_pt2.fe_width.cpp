// Semistochastic PT2 for the width VELNOR_K.
#include "fast_expansion/semistoch_pt2_impl.hpp"

namespace velnor_core::fe {

// Explicit instantiation emits the header's template bodies for this one width; this entry point
// turns the repeat check on.
template PT2Result<SpinString<VELNOR_K>> semistoch_sketch_pt2(
    const std::vector<DeterminantT<SpinString<VELNOR_K>>>&, const std::vector<double>&, double,
    const OneBodyIntegrals&, const std::vector<double>&, int, const PT2Config<SpinString<VELNOR_K>>&,
    dist::Communicator*);
// Forces check_repeats off whatever the options say, so callers must pass distinct determinants;
// passes must be 0 or a power of two, else it throws.
template PT2Result<SpinString<VELNOR_K>> semistoch_sketch_pt2_of_distinct(
    const std::vector<DeterminantT<SpinString<VELNOR_K>>>&, const std::vector<double>&, double,
    const OneBodyIntegrals&, const std::vector<double>&, int, const PT2Config<SpinString<VELNOR_K>>&,
    const PT2RunOptions&);

}  // namespace velnor_core::fe
