// Integrals of the PT2 external enumeration in heat-bath order: for every
// pair of orbitals an electron pair can leave, the double excitations sorted
// by decreasing |coupling|, so that a determinant with coefficient c walks
// only the couplings at or above eps / |c|; and the tables that give the
// coupling of a single excitation and the diagonal of an external.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/integrals.hpp"

namespace velnor_core::fe {

// One double excitation of an orbital pair (p, r): p -> q, r -> s with
// coupling `value` (before the fermionic sign). `shift` is the part of the
// external's diagonal that depends on the four orbitals alone: the external
// of a parent with diagonal H and orbital energies e (ExternalParent) has
// H + e[q] + e[s] - e[p] - e[r] + shift.
struct PairExcitation {
    double value = 0.0;
    double shift = 0.0;
    std::int32_t q = 0;
    std::int32_t s = 0;
};

// A single excitation p -> q with an upper bound on its coupling.
struct SingleBound {
    double bound = 0.0;
    std::int32_t q = 0;
};

// Couplings of magnitude below this are left out of the lists (and of the
// corrections): they add nothing a double can hold.
inline constexpr double kNegligibleCoupling = 1e-15;

struct PT2IntegralLists {
    int n_orb = 0;
    // Couplings below this magnitude are left out (no determinant of the
    // corrections these lists serve looks below it).
    double floor = kNegligibleCoupling;
    // Same spin, p < r: (q < s, (pq|rs) - (ps|rq)) at same_offsets[p*n + r]
    // .. same_offsets[p*n + r + 1], by |value| descending.
    std::vector<PairExcitation> same;
    std::vector<std::size_t> same_offsets;
    // Opposite spin, alpha p and beta r: (q != p, s != r, (pq|rs)), likewise.
    std::vector<PairExcitation> opposite;
    std::vector<std::size_t> opposite_offsets;
    // h[p*n + q] = h1[p][q]; J[p*n + q] = (pp|qq); K[p*n + q] = (pq|qp).
    std::vector<double> h, J, K;
    // single_same[(p*n + q)*n + j] = (pq|jj) - (pj|jq) for j != p and 0 for
    // j = p, single_other[...] = (pq|jj): the coupling of p -> q is h1[p][q]
    // plus the first summed over the electrons of its spin and the second
    // over the others.
    std::vector<double> single_same, single_other;
    // Singles of spin 0 (alpha) and 1 (beta) by orbital p: (bound, q) at
    // single_offsets[p] .. [p + 1] by bound descending, the bound being at
    // least |coupling| of p -> q for any determinant of the electron counts
    // the lists were built for. Moves whose bound is 0 are left out.
    std::vector<SingleBound> singles[2];
    std::vector<std::size_t> single_offsets[2];

    double jk(int p, int q) const {
        const std::size_t i = static_cast<std::size_t>(p) * n_orb + q;
        return J[i] - K[i];
    }
};

// Builds the lists for determinants of n_alpha and n_beta electrons, keeping
// the couplings of magnitude at least `floor` (at least kNegligibleCoupling);
// refuses (MemoryLimitExceeded) lists that do not fit in the available
// memory, after counting them.
PT2IntegralLists build_pt2_integral_lists(const OneBodyIntegrals& h1,
                                          const std::vector<double>& eri, int n_orb,
                                          int n_alpha, int n_beta,
                                          double floor = kNegligibleCoupling);

// The floor a correction of the coefficients `coeffs` at eps_hc_filter `eps`
// needs: the smallest eps / |c| (kNegligibleCoupling when eps <= 0).
double pt2_coupling_floor(const std::vector<double>& coeffs, double eps);

// The lists of one set of integrals, built on first use and kept for later
// corrections on the same integrals; clear() when they change.
class PT2ListCache {
public:
    // Lists down to at least `floor`, built again when the kept ones stop
    // above it (with a margin, so that a slowly falling floor does not
    // rebuild them every time).
    const PT2IntegralLists& get(const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                int n_orb, int n_alpha, int n_beta, double floor) {
        floor = std::max(floor, kNegligibleCoupling);
        if (!built_ || n_orb != lists_.n_orb || n_alpha != n_alpha_ || n_beta != n_beta_ ||
            lists_.floor > floor) {
            lists_ = build_pt2_integral_lists(h1, eri, n_orb, n_alpha, n_beta, 0.1 * floor);
            n_alpha_ = n_alpha;
            n_beta_ = n_beta;
            built_ = true;
        }
        return lists_;
    }
    void clear() {
        lists_ = PT2IntegralLists{};
        built_ = false;
    }

private:
    PT2IntegralLists lists_;
    int n_alpha_ = 0, n_beta_ = 0;
    bool built_ = false;
};

}  // namespace velnor_core::fe
