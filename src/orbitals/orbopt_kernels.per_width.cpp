// Orbital-optimisation kernels for the width VELNOR_K.
#include "orbitals/orbopt_step_impl.hpp"

namespace velnor_core {

using W_ = SpinString<VELNOR_K>;
using Dets_ = std::vector<DeterminantT<W_>>;

// The templates are defined in the impl header, while orbopt_step.hpp only declares its own. These
// explicit instantiations emit them for one width, so code that sees just the declarations can
// link. A new template there needs a line here as well.
template class ConnectionFinder<W_>;
template ConnectionLists build_connection_lists(const Dets_&, int);
template struct OrbOptDensities<W_>;
// The last bool is coeffs_optional: a default argument is not part of the function type, so it has
// to be spelled out.
template OrbitalProblem check_orbital_problem(const Dets_&, const std::vector<double>&,
                                              const OneBodyIntegrals&, const std::vector<double>&,
                                              int, int, int, bool, bool);
// Both overloads are needed, one reading stored lists and one taking a finder; W is deduced from
// the parameter types.
template PackedDensities evaluate_orbital_densities(const Dets_&, const std::vector<double>&,
                                                    const OrbitalProblem&, const ConnectionLists&);
template PackedDensities evaluate_orbital_densities(const Dets_&, const std::vector<double>&,
                                                    const OrbitalProblem&,
                                                    const ConnectionFinder<W_>&, std::size_t);
template NewtonStepData orbital_gradient_and_hessian_diag(const Dets_&, const std::vector<double>&,
                                                          const OneBodyIntegrals&,
                                                          const std::vector<double>&, int, double,
                                                          int, int);
template Eigen::MatrixXd orbital_gradient(const Dets_&, const std::vector<double>&,
                                          const OneBodyIntegrals&, const std::vector<double>&, int,
                                          int, int);
// The return type must match the declaration exactly, or no template fits this instantiation.
template std::tuple<Eigen::MatrixXd, OneBodyIntegrals, std::vector<double>, double, double>
orbital_approx_newton_step(const Dets_&, const std::vector<double>&, const OneBodyIntegrals&,
                           const std::vector<double>&, int, int, int, bool, double, double, double);

}  // namespace velnor_core
