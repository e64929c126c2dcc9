// Orbital optimisers for the width VELNOR_K.
#include "orbitals/orbital_optimizers_impl.hpp"

namespace velnor_core {

using W_ = SpinString<VELNOR_K>;
using Dets_ = std::vector<DeterminantT<W_>>;

// Callers that include only orbital_optimizers.hpp see no template body, so they link against this
// instantiation for the VELNOR_K width. W is deduced from Dets_, and the parameter types must
// match the declaration exactly or no template matches.
template OrbOptResult orbital_approx_newton_optimize(const Dets_&, const std::vector<double>&,
                                                     const OneBodyIntegrals&,
                                                     const std::vector<double>&, int, int, int,
                                                     int, double, double, double, double, double,
                                                     bool, int, double, double, double, int, bool,
                                                     bool);
// The final bool is profile_line: its default argument is not part of the function type, so it
// must be spelled out here. Only the argument checks and list set-up are compiled per width;
// run_bfgs is not a template.
template OrbOptResult orbital_bfgs_optimize(const Dets_&, const std::vector<double>&,
                                            const OneBodyIntegrals&, const std::vector<double>&,
                                            int, int, int, int, double, double, double, double,
                                            double, double, double, double, double, double,
                                            double, bool, int, double, double, double, int, bool,
                                            bool, const OrbOptEnergyCallback&, bool);

}  // namespace velnor_core
