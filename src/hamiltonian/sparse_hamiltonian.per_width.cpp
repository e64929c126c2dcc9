/*
 * Instantiates the sparse Hamiltonian build for SpinString<VELNOR_K>, so one compilation of this
 * source yields one string width.
 */
#include "hamiltonian/sparse_hamiltonian_impl.hpp"

namespace velnor_core {

template SparseHamiltonian build_sparse_hamiltonian(
    const std::vector<DeterminantT<SpinString<VELNOR_K>>>&, const OneBodyIntegrals&,
    const std::vector<double>&, bool, int, const SparsityInfo*, int, int,
    const std::vector<HamiltonianTriplet>*, const AlphaTopology<SpinString<VELNOR_K>>*);

}  // namespace velnor_core
