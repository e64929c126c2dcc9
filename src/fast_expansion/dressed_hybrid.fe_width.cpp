// Hybrid dressed CI for the width VELNOR_K.
#include "fast_expansion/dressed_hybrid_impl.hpp"

namespace velnor_core::fe {

using W = SpinString<VELNOR_K>;

// The template bodies live in dressed_hybrid_impl.hpp, so code that includes only
// dressed_hybrid.hpp links against these instantiations. The signatures must match the
// declarations there, and a template added to that header for use elsewhere needs its own line
// here.
template DressedCIResult<W> compute_dressed_ci_hybrid(
    const std::vector<DeterminantT<W>>&, const std::vector<double>&, double,
    const OneBodyIntegrals&, const std::vector<double>&, int, const PT2Config<W>&,
    const DavidsonParams&);
template std::vector<std::uint64_t> count_screened_externals(const HybridDressing<W>&,
                                                             const std::vector<std::size_t>&,
                                                             int);
// The build and query steps that read a PsfStore are absent from this list because they take no
// determinant type; dressed_hybrid.cpp defines them as ordinary functions.
template PsfStore dressed_psf_prepare_region(const HybridDressing<W>&, const std::vector<double>&,
                                             std::vector<double>&, int);
template void dressed_kii_region(const HybridDressing<W>&, const std::vector<double>&,
                                 std::vector<double>&, int);
template void dressed_mv_build_onthefly_region(const HybridDressing<W>&, const double*,
                                               ScatterTables&, double*);
template void dressed_mv_query_onthefly_region(const HybridDressing<W>&, const double*, double*,
                                               int);
template void dressed_hybrid_sigma(HybridActionState<W>&, const double*, double*, std::size_t);

}  // namespace velnor_core::fe
