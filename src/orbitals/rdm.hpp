// Exact reduced density matrices of CI expansions over one-word determinants
// (1- to 4-body, and the diagonal part of the 5- and 6-body densities),
// transition densities between two expansions, the 3-body cumulant
// reconstruction and the energy from 1- and 2-body densities.
//
// Blocks are flat row-major arrays (n = n_orb): gamma[p,q] = <a+_p a_q> at
// p*n + q; Gamma[p,q,r,s] = <a+_p a+_q a_s a_r> at ((p*n + q)*n + r)*n + s;
// 3-body [p,q,r,s,t,u] = <a+_p a+_q a+_r a_u a_t a_s>. Spin blocks are named
// by the spins of the upper indices, alpha positions first on each side
// (Gamma_ab: p, r alpha; q, s beta), and returned alpha first. Elements are
// sums of c_i c_j <D_i| ... |D_j> over all ordered pairs; coefficients are used
// as given (no normalisation) and a repeated determinant counts with its
// summed coefficient.
//
// Every entry checks its arguments (std::invalid_argument naming the
// argument): one coefficient per determinant, 0 <= n_orb <= 64, no occupied
// orbital at or beyond n_orb, one alpha and one beta electron count over all
// determinants (of both expansions of a transition density). Memory is
// estimated first: the thread count is lowered to what fits, and
// std::runtime_error states the estimate when one thread does not fit.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/default_init_allocator.hpp"
#include "core/determinant.hpp"
#include "core/integrals.hpp"

namespace velnor_core {

using RdmBlock = std::vector<double>;

std::pair<RdmBlock, RdmBlock> compute_1rdm_spin_resolved(
    const std::vector<DeterminantT<unsigned long>>& dets, const std::vector<double>& coeffs,
    int n_orb);

// gamma_aa + gamma_bb.
RdmBlock compute_1rdm(const std::vector<DeterminantT<unsigned long>>& dets,
                      const std::vector<double>& coeffs, int n_orb);

// (Gamma_aa, Gamma_ab, Gamma_bb).
std::tuple<RdmBlock, RdmBlock, RdmBlock> compute_2rdm_spin_resolved(
    const std::vector<DeterminantT<unsigned long>>& dets, const std::vector<double>& coeffs,
    int n_orb);

// Spin-summed Gamma[p,q,r,s] = aa + bb + ab[p,q,r,s] + ab[q,p,s,r].
RdmBlock compute_2rdm(const std::vector<DeterminantT<unsigned long>>& dets,
                      const std::vector<double>& coeffs, int n_orb);

// (aaa, aab, abb, bbb); aab: p, q, s, t alpha, r, u beta; abb: p, s alpha.
std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock> compute_3rdm_spin_resolved(
    const std::vector<DeterminantT<unsigned long>>& dets, const std::vector<double>& coeffs,
    int n_orb);

// (aaaa, aaab, aabb, abbb, bbbb): [p,q,r,s,t,u,v,w] = <a+_p a+_q a+_r a+_s a_w a_v a_u a_t>,
// alpha positions first (aaab: s and w beta). n_orb > 14 throws
// std::runtime_error with the storage estimate before anything is allocated.
// meminfo_path: the file whose MemAvailable (with the process's limits) the
// memory estimate is held against.
std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock> compute_4rdm_spin_resolved(
    const std::vector<DeterminantT<unsigned long>>& dets, const std::vector<double>& coeffs,
    int n_orb);
std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock> compute_4rdm_spin_resolved(
    const std::vector<DeterminantT<unsigned long>>& dets, const std::vector<double>& coeffs,
    int n_orb, const std::string& meminfo_path);

// Diagonal part of the 5- and 6-body densities, blocks by the number of beta
// positions (aaaaa .. bbbbb; aaaaaa .. bbbbbb), n^10 or n^12 values each: every
// determinant D adds c_D^2 (repeats summed first, |c_D^2| >= 1e-15) to the one
// entry per occupied orbital subset whose upper and lower halves both list the
// subset ascending within each spin; permuted entries stay zero. n_orb > 5
// (5-body) or > 4 (6-body) throws std::runtime_error with the storage estimate.
using Rdm5Blocks = std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock>;
using Rdm6Blocks = std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock>;
Rdm5Blocks compute_5rdm_spin_resolved(const std::vector<DeterminantT<unsigned long>>& dets,
                                      const std::vector<double>& coeffs, int n_orb);
Rdm5Blocks compute_5rdm_spin_resolved(const std::vector<DeterminantT<unsigned long>>& dets,
                                      const std::vector<double>& coeffs, int n_orb,
                                      const std::string& meminfo_path);
Rdm6Blocks compute_6rdm_spin_resolved(const std::vector<DeterminantT<unsigned long>>& dets,
                                      const std::vector<double>& coeffs, int n_orb);
Rdm6Blocks compute_6rdm_spin_resolved(const std::vector<DeterminantT<unsigned long>>& dets,
                                      const std::vector<double>& coeffs, int n_orb,
                                      const std::string& meminfo_path);

// <Psi_I| a+_p a_q |Psi_J> per spin: (gamma_aa, gamma_bb).
std::pair<RdmBlock, RdmBlock> compute_transition_1rdm_spin_resolved(
    const std::vector<DeterminantT<unsigned long>>& dets_I, const std::vector<double>& coeffs_I,
    const std::vector<DeterminantT<unsigned long>>& dets_J, const std::vector<double>& coeffs_J,
    int n_orb);

// <Psi_I| a+_p a+_q a_s a_r |Psi_J> per spin pair: (Gamma_aa, Gamma_ab, Gamma_bb).
std::tuple<RdmBlock, RdmBlock, RdmBlock> compute_transition_2rdm_spin_resolved(
    const std::vector<DeterminantT<unsigned long>>& dets_I, const std::vector<double>& coeffs_I,
    const std::vector<DeterminantT<unsigned long>>& dets_J, const std::vector<double>& coeffs_J,
    int n_orb);

// E = sum h1[p][q] gamma[p,q] + 1/2 sum Gamma2[p,q,r,s] (pr|qs) + E_nuc, with
// eri in chemists' order; gamma n^2, Gamma2 n^4 (spin-summed), h1 n x n, eri n^4.
double energy_from_rdm(const std::vector<double>& gamma, const std::vector<double>& Gamma2,
                       const OneBodyIntegrals& h1, const std::vector<double>& eri, double E_nuc,
                       int n_orb);

// The 3-body blocks (aaa, aab, abb, bbb) rebuilt from the 1- and 2-body blocks
// with the connected 3-body cumulant set to zero. gamma blocks n^2, Gamma
// blocks n^4, n_orb >= 0.
std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock> compute_3rdm_cumulant_spin_resolved(
    const std::vector<double>& gamma_aa, const std::vector<double>& gamma_bb,
    const std::vector<double>& Gamma_aa, const std::vector<double>& Gamma_ab,
    const std::vector<double>& Gamma_bb, int n_orb);

// Five reconstructed 4-body blocks in the order (aaaa, aaab, aabb, abbb,
// bbbb); element [i1,i2,i3,i4,j1,j2,j3,j4] = <a+_i1 a+_i2 a+_i3 a+_i4 a_j4 a_j3
// a_j2 a_j1> at i1*n^7 + ... + j4, alpha positions first on each side. Every
// entry is computed, so the vectors are allocated without zeroing.
using Cumulant4Block = std::vector<double, DefaultInitAllocator<double>>;
using Cumulant4Blocks =
    std::tuple<Cumulant4Block, Cumulant4Block, Cumulant4Block, Cumulant4Block, Cumulant4Block>;

// The 4-body blocks with the connected 3- and 4-body cumulants dropped: each
// entry is the signed sum of the 18 products of two 2-body elements that pair
// the upper and lower positions (spin-forbidden pairings left out) minus twice
// the 4x4 determinant of the 1-body elements. Inputs as in
// compute_3rdm_cumulant_spin_resolved; n_orb in 0..14 (std::runtime_error
// above 14, with the storage estimate). Refuses with std::runtime_error, before
// allocating, when the blocks and the returned lists would not fit in the
// available memory (MemAvailable of `meminfo_path` and the process's limits).
Cumulant4Blocks compute_4rdm_cumulant_from_2rdm_spin_resolved(
    const std::vector<double>& gamma_aa, const std::vector<double>& gamma_bb,
    const std::vector<double>& Gamma_aa, const std::vector<double>& Gamma_ab,
    const std::vector<double>& Gamma_bb, int n_orb,
    const std::string& meminfo_path = "/proc/meminfo");

// The 4-body blocks from the exact 3-body blocks (aaa, aab, abb, bbb, n^6 each,
// as compute_3rdm_spin_resolved returns them): the 16 signed products of a
// 1-body and a 3-body element, plus products of two 2-body cumulants
// (lambda = Gamma - gamma^gamma), minus three times the 1-body determinant. Of
// the cumulant products, aaaa, bbbb, aabb and abbb keep those whose factor
// holding i1 also holds j1; aaab keeps every spin-allowed one. Limits and
// refusals as compute_4rdm_cumulant_from_2rdm_spin_resolved.
Cumulant4Blocks compute_4rdm_cumulant_from_3rdm_spin_resolved(
    const std::vector<double>& gamma_aa, const std::vector<double>& gamma_bb,
    const std::vector<double>& Gamma_aa, const std::vector<double>& Gamma_ab,
    const std::vector<double>& Gamma_bb, const std::vector<double>& Gamma3_aaa,
    const std::vector<double>& Gamma3_aab, const std::vector<double>& Gamma3_abb,
    const std::vector<double>& Gamma3_bbb, int n_orb,
    const std::string& meminfo_path = "/proc/meminfo");

// sum over i,j,k,l with |c_ijab[i,j,k,l]| >= 1e-15 of c_ijab[i,j,k,l] *
// (G[p,q,i,j] G[r,s,k,l] - G[p,q,i,k] G[r,s,j,l] + G[p,q,i,l] G[r,s,j,k]),
// G = Gamma2 (n^4), c_ijab n^4. 0.0 when n_orb < 1; otherwise p, q, r, s must
// lie in 0..n_orb-1.
double contract_4rdm_cumulant(const std::vector<double>& Gamma2, const std::vector<double>& c_ijab,
                              int p, int q, int r, int s, int n_orb);

// One (orbital, spin) operator; spin 0 is alpha, any other value beta.
using SpinOrbitalOperator = std::pair<int, int>;

// Work of one element's expansion: the partial sums it keeps and the block
// values it reads (upper bounds; blocks below 1e-15 prune further).
struct ElementExpansionCost {
    double partial_sums = 0.0;
    double block_evaluations = 0.0;
};
ElementExpansionCost element_expansion_cost(const std::vector<SpinOrbitalOperator>& creators,
                                            const std::vector<SpinOrbitalOperator>& annihilators);

// Every element of up to 14 operators per list stays below it (a few seconds
// at most); larger ones only when their spins split them well.
inline constexpr double kMaxElementBlockEvaluations = 3e8;

// The density element with upper indices `creators` and lower indices
// `annihilators` (in the 2-body order of Gamma), expanded over all partitions
// of its operators into 1-body blocks (gamma) and 2-body cumulant blocks, all
// cumulants of three or more bodies dropped. Blocks below 1e-15 in magnitude
// end their branch (from three operators per list on). 0.0 for lists of
// different lengths or spin counts, 1.0 for two empty lists. Orbitals in
// 0..n_orb-1, at most 2*n_orb operators per list. The expansion keeps one
// partial sum per set of remaining operators; an element whose estimated
// block evaluations exceed kMaxElementBlockEvaluations is refused with
// std::invalid_argument before any work.
double compute_rdm_element_cumulant2(const std::vector<SpinOrbitalOperator>& creators,
                                     const std::vector<SpinOrbitalOperator>& annihilators,
                                     const std::vector<double>& gamma_aa,
                                     const std::vector<double>& gamma_bb,
                                     const std::vector<double>& Gamma_aa,
                                     const std::vector<double>& Gamma_ab,
                                     const std::vector<double>& Gamma_bb, int n_orb);

}  // namespace velnor_core
