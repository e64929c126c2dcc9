// Excitation space of one-word determinants: basis state 0 is a reference
// expansion, basis state k >= 1 is excitation k - 1 applied to every reference
// determinant. Overlap and Hamiltonian matrices of the basis, the inverse map
// from determinants to the basis states holding them, and the enumeration of
// connected partners shared by the determinant-space builds.
#pragma once

#include <cstdint>
#include <vector>

#include "core/determinant.hpp"
#include "core/flat_hash.hpp"
#include "core/integral_view.hpp"
#include "core/slater_condon.hpp"

namespace velnor_core {

enum ExcitationType : std::int32_t {
    SingleAlpha = 0,
    SingleBeta = 1,
    DoubleAlphaAlpha = 2,
    DoubleAlphaBeta = 3,
    DoubleBetaBeta = 4,
};

struct AppliedExcitation {
    std::uint64_t alpha = 0;
    std::uint64_t beta = 0;
    std::int32_t sign = 0;  // 0: the excitation does not apply
};

namespace excitation_detail {

// Set bits of s strictly between orbitals p and q.
inline int between(std::uint64_t s, int p, int q) {
    const int lo = p < q ? p : q;
    const int hi = p < q ? q : p;
    if (hi - lo < 2) return 0;
    const std::uint64_t mask = ((~0ULL) << (lo + 1)) & ((1ULL << hi) - 1ULL);
    return __builtin_popcountll(s & mask);
}

inline bool has(std::uint64_t s, int p) { return (s >> p) & 1ULL; }

// Move i -> a on s (i occupied, a empty); false when it does not apply.
inline bool move(std::uint64_t& s, int i, int a, int& parity) {
    if (i == a || !has(s, i) || has(s, a)) return false;
    parity += between(s, i, a);
    s = (s ^ (1ULL << i)) | (1ULL << a);
    return true;
}

}  // namespace excitation_detail

// One excitation (code and four orbital indices, each in 0..63) applied to a
// determinant. Same-spin doubles move i -> a first, then j -> b on the
// result; a repeated orbital (i = j or a = b) or a code outside 0..4 gives
// sign 0.
inline AppliedExcitation apply_excitation(std::uint64_t alpha, std::uint64_t beta,
                                          std::int32_t type, const std::int32_t* idx) {
    namespace ex = excitation_detail;
    AppliedExcitation out;
    int parity = 0;
    switch (type) {
        case SingleAlpha:
            if (!ex::move(alpha, idx[0], idx[1], parity)) return out;
            break;
        case SingleBeta:
            if (!ex::move(beta, idx[0], idx[1], parity)) return out;
            break;
        case DoubleAlphaAlpha:
        case DoubleBetaBeta: {
            if (idx[0] == idx[1] || idx[2] == idx[3]) return out;
            std::uint64_t& s = type == DoubleAlphaAlpha ? alpha : beta;
            // Both sources occupied and both targets empty in the input.
            if (!ex::has(s, idx[0]) || !ex::has(s, idx[1]) || ex::has(s, idx[2]) ||
                ex::has(s, idx[3]))
                return out;
            if (!ex::move(s, idx[0], idx[2], parity) || !ex::move(s, idx[1], idx[3], parity))
                return out;
            break;
        }
        case DoubleAlphaBeta:
            if (!ex::move(alpha, idx[0], idx[2], parity) || !ex::move(beta, idx[1], idx[3], parity))
                return out;
            break;
        default:
            return out;
    }
    out.alpha = alpha;
    out.beta = beta;
    out.sign = (parity & 1) ? -1 : 1;
    return out;
}

using Det1 = DeterminantT<unsigned long>;

// The arrays of an excitation space, read in place: n_ref reference
// determinants and n_exc excitations (four indices each, row by row).
struct ExcitationSpace {
    const std::uint64_t* ref_alpha = nullptr;
    const std::uint64_t* ref_beta = nullptr;
    const double* ref_coeffs = nullptr;
    std::int64_t n_ref = 0;
    const std::int32_t* exc_types = nullptr;
    const std::int32_t* exc_indices = nullptr;
    std::int64_t n_exc = 0;
};

struct BasisEntry {
    std::int32_t basis;
    double coef;
};

// Determinant -> the basis states holding it, ascending, with the merged
// coefficient in each (entries that cancel to 0.0 stay).
using InverseMap = FlatMap<Det1, std::vector<BasisEntry>, DeterminantHash>;

struct UniqueDet {
    std::uint64_t alpha;
    std::uint64_t beta;
    const std::vector<BasisEntry>* entries;
};

InverseMap build_inverse_map(const ExcitationSpace& space);

// The keys of a finished inverse map (which must not change afterwards).
std::vector<UniqueDet> collect_unique_dets(const InverseMap& map);

// <D_i|H|D_j> of two one-word determinants from flat h1 (n_orb^2) and eri.
inline double compute_H_ij_flat(std::uint64_t alpha_i, std::uint64_t beta_i, std::uint64_t alpha_j,
                                std::uint64_t beta_j, const double* h1, const double* eri,
                                int n_orb) {
    return slater_condon_element(Det1{alpha_i, beta_i}, Det1{alpha_j, beta_j},
                                 FlatIntegrals(h1, eri, static_cast<std::size_t>(n_orb)));
}

// Calls f(partner) for every determinant D' one single or double excitation
// away from d (moves among orbitals 0..n_orb-1) with D' > d in determinant
// order; each connected pair of a list is thus met once, from its smaller
// member.
template <class F>
inline void for_each_greater_partner(const Det1& d, int n_orb, F&& f) {
    const std::uint64_t a = d.alpha, b = d.beta;
    const std::uint64_t inside = n_orb >= 64 ? ~0ULL : ((1ULL << n_orb) - 1ULL);
    int occ_a[64], occ_b[64], vir_a[64], vir_b[64];
    const int na = list_set_bits(a, occ_a);
    const int nb = list_set_bits(b, occ_b);
    const int va = list_set_bits(static_cast<unsigned long>(~a & inside), vir_a);
    const int vb = list_set_bits(static_cast<unsigned long>(~b & inside), vir_b);
    // Singles: alpha' > alpha exactly when the target lies above the source.
    for (int x = 0; x < na; ++x)
        for (int y = 0; y < va; ++y)
            if (vir_a[y] > occ_a[x]) f(Det1{(a ^ (1UL << occ_a[x])) | (1UL << vir_a[y]), b});
    for (int x = 0; x < nb; ++x)
        for (int y = 0; y < vb; ++y)
            if (vir_b[y] > occ_b[x]) f(Det1{a, (b ^ (1UL << occ_b[x])) | (1UL << vir_b[y])});
    // Same-spin doubles.
    auto same_spin = [&](std::uint64_t s, const int* occ, int no, const int* vir, int nv,
                         bool alpha_side) {
        for (int x = 0; x < no; ++x)
            for (int x2 = x + 1; x2 < no; ++x2) {
                const std::uint64_t removed = s ^ (1ULL << occ[x]) ^ (1ULL << occ[x2]);
                for (int y = 0; y < nv; ++y)
                    for (int y2 = y + 1; y2 < nv; ++y2) {
                        const std::uint64_t t = removed | (1ULL << vir[y]) | (1ULL << vir[y2]);
                        if (t > s) f(alpha_side ? Det1{t, b} : Det1{a, t});
                    }
            }
    };
    same_spin(a, occ_a, na, vir_a, va, true);
    same_spin(b, occ_b, nb, vir_b, vb, false);
    // Opposite-spin doubles: greater exactly when the alpha move goes up.
    for (int x = 0; x < na; ++x)
        for (int y = 0; y < va; ++y) {
            if (vir_a[y] < occ_a[x]) continue;
            const std::uint64_t a2 = (a ^ (1ULL << occ_a[x])) | (1ULL << vir_a[y]);
            for (int u = 0; u < nb; ++u)
                for (int w = 0; w < vb; ++w)
                    f(Det1{a2, (b ^ (1ULL << occ_b[u])) | (1ULL << vir_b[w])});
        }
}

// S[k][l] += <Phi_k|Phi_l> into the zero-filled n_basis x n_basis row-major S
// (n_basis >= n_exc + 1).
void build_S_direct(const std::uint64_t* ref_alpha, const std::uint64_t* ref_beta,
                    const double* ref_coeffs, std::int64_t n_ref, const std::int32_t* exc_types,
                    const std::int32_t* exc_indices, std::int64_t n_exc, std::int64_t n_basis,
                    double* S);

// H[k][l] = <Phi_k|H|Phi_l> by pairs of expanded basis states (the reference
// route); every occupied orbital and excitation index lies below n_orb <= 64.
void build_H_direct_excspace(const std::uint64_t* ref_alpha, const std::uint64_t* ref_beta,
                             const double* ref_coeffs, std::int64_t n_ref,
                             const std::int32_t* exc_types, const std::int32_t* exc_indices,
                             std::int64_t n_exc, std::int64_t n_basis, const double* h1,
                             const double* eri, int n_orb, double* H);

enum class DetspaceMode { automatic, atomic, thread_local_copies };

// H[k][l] += <Phi_k|H|Phi_l> through the unique determinants of the space and
// their connected pairs. Writes its "[detspace]" mode line (and, with
// VELNOR_TIMING set, its timing block) to standard error. `mode` forces one
// accumulation (tests); automatic takes per-thread copies of H only when they
// fit both 2^36 bytes and the available memory.
void build_H_detspace(const std::uint64_t* ref_alpha, const std::uint64_t* ref_beta,
                      const double* ref_coeffs, std::int64_t n_ref, const std::int32_t* exc_types,
                      const std::int32_t* exc_indices, std::int64_t n_exc, std::int64_t n_basis,
                      const double* h1, const double* eri, int n_orb, double* H,
                      DetspaceMode mode = DetspaceMode::automatic);

struct GeneratedExcitations {
    std::vector<std::int32_t> types;
    std::vector<std::int32_t> indices;  // four per excitation
};

// Every single and double excitation of every reference determinant among
// orbitals 0..n_orb-1, weighted by the summed c^2 of the references it acts
// on; when more than max_excitations (>= 0) exist, the best by heat-bath
// (scoring_mode != 1) or floored Epstein-Nesbet (scoring_mode 1) score, in
// descending score. F_aa, F_bb: n_orb^2 row-major; writes one "[excgen]" line
// to standard error.
GeneratedExcitations generate_excitations_heatbath(const std::uint64_t* ref_alpha,
                                                   const std::uint64_t* ref_beta,
                                                   const double* ref_coeffs, std::int64_t n_ref,
                                                   int n_orb, const double* F_aa,
                                                   const double* F_bb, const double* eri,
                                                   std::int64_t max_excitations, int scoring_mode);

struct AlphaAdjacency {
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> indices;
};

// For each string, the positions of the strings one electron move (among
// orbitals 0..n_orb-1) away, in (vacated, filled) orbital order; a repeated
// string is known by its last position.
AlphaAdjacency build_alpha_adjacency(const std::vector<std::uint64_t>& alpha_strings, int n_orb);

}  // namespace velnor_core

namespace velnor_core {

// Every excitation code is one of the five types (0..4), and every orbital
// index that apply_excitation reads (singles: positions 0 and 1; doubles: all
// four) lies in 0..limit-1.
void check_excitation_indices(const std::int32_t* types, const std::int32_t* indices,
                              std::int64_t n_exc, int limit);

}  // namespace velnor_core
