/*
 * Instantiates the zarn templates for the string width VELNOR_K. In each round run_zarn deals
 * groups with partition_into_groups, then builds and solves them. It goes through the separate
 * build and solve functions only when the builds run one by one.
 */
#include "selection/zarn_impl.hpp"

namespace velnor_core {

using ZarnDet = Determinant<VELNOR_K>;
using ZarnW = SpinString<VELNOR_K>;

// Throws when perm and the free pool differ in length, or when m is below 1.
template std::vector<std::vector<ZarnDet>> partition_into_groups<ZarnW>(
    const std::vector<ZarnDet>&, const std::vector<std::uint64_t>&, int, const std::vector<ZarnDet>&);

template std::vector<SparseHamiltonian> build_group_hamiltonians<ZarnW>(
    const std::vector<std::vector<ZarnDet>>&, const SparseHamiltonian&, const AlphaTopology<ZarnW>*,
    const OneBodyIntegrals&, const std::vector<double>&, bool, int, const SparsityInfo*);

// Groups and matrices are paired by index, so both lists must keep the same order, with the same
// core_h as in the build.
template std::vector<ZarnDet> solve_groups<ZarnW>(const std::vector<std::vector<ZarnDet>>&,
                                                  const std::vector<SparseHamiltonian>&,
                                                  const SparseHamiltonian&, int, double,
                                                  const std::string&, const std::vector<ZarnDet>&,
                                                  const CoreCoefficientMap<ZarnW>&);

template std::tuple<double, std::vector<ZarnDet>, std::vector<double>> run_zarn<ZarnW>(
    const std::vector<ZarnDet>&, const OneBodyIntegrals&, const std::vector<double>&,
    const std::string&, int, double, int, const std::vector<int>&, const std::vector<int>&, bool,
    const std::vector<ZarnDet>&, int, const SparsityInfo*, const std::vector<double>&,
    const std::string&);

}  // namespace velnor_core
