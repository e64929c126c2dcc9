/*
 * Instantiates the expansion driver's templates for one spin-string width, VELNOR_K, so that code
 * which sees only their declarations can link against them. The bodies come from the
 * implementation header, and W and Dets shorten the signatures that follow. Each explicit
 * instantiation must match its declaration exactly. A further driver template that other units
 * call for this width needs its own line here, or the link fails with an undefined symbol.
 */
#include "fast_expansion/expansion_driver_impl.hpp"
#include "velnor/widths.hpp"

namespace velnor_core::fe {

using W = SpinString<VELNOR_K>;
using Dets = std::vector<DeterminantT<W>>;

template void check_expansion_inputs<W>(const Dets&, const std::vector<double>&,
                                        const OneBodyIntegrals&, const std::vector<double>&, int,
                                        const std::vector<ExpansionConfig<W>>&, bool);
template ExpansionResult<W> run_expansion<W>(const Dets&, const std::vector<double>&,
                                             const OneBodyIntegrals&, const std::vector<double>&,
                                             int, const ExpansionConfig<W>&,
                                             dist::Communicator*);
template ExpansionResult<W> run_expansion_phased<W>(const Dets&, const std::vector<double>&,
                                                    const OneBodyIntegrals&,
                                                    const std::vector<double>&, int,
                                                    const std::vector<ExpansionConfig<W>>&,
                                                    dist::Communicator*);
template std::vector<double> occupation_correlation<W>(const Dets&, const std::vector<double>&,
                                                       int);
template void sort_space<W>(Dets&, int);
template void order_round_space<W>(Dets&, const ExpansionConfig<W>&, int, dist::Communicator&);

}  // namespace velnor_core::fe
