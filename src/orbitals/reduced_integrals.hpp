// The integrals of one orbital basis that a determinant list's energy and
// orbital gradient read.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "core/integrals.hpp"

namespace velnor_core {

// The integrals of one orbital basis that the energy and the orbital
// gradient of a determinant list over the orbitals `occ` (o of the n, the
// others empty in every determinant) read: every first index, the other
// three within occ.
//   h(q, r) = h1[q][occ[r]]                       (n x o)
//   g[((q o + r) o + s) o + t] = (q occ_r|occ_s occ_t)   (n o^3)
// With the Hessian blocks, also what the exact diagonal orbital Hessian adds:
//   h_diag[q] = h1[q][q], and at (q o + s) o + t
//   k = (q occ_s|occ_t q), j = (q q|occ_s occ_t)   (n o^2 each).
// A read-only view of such integrals: h column-major (h(q, r) at r n + q),
// the others as above; the Hessian pointers null without the blocks.
struct ReducedView {
    int n = 0;
    int o = 0;
    const int* occ = nullptr;
    const double* h = nullptr;
    const double* g = nullptr;
    const double* h_diag = nullptr;
    const double* k = nullptr;
    const double* j = nullptr;
};

struct ReducedIntegrals {
    int n = 0;
    std::vector<int> occ;
    Eigen::MatrixXd h;
    std::vector<double> g;
    Eigen::VectorXd h_diag;
    std::vector<double> k, j;

    int o() const { return static_cast<int>(occ.size()); }
    bool has_hessian_blocks() const { return h_diag.size() == n; }
    ReducedView view() const {
        const bool hb = has_hessian_blocks();
        return {n,        o(),   occ.data(), h.data(), g.data(), hb ? h_diag.data() : nullptr,
                hb ? k.data() : nullptr, hb ? j.data() : nullptr};
    }
    // The integrals of the list's own orbitals, renumbered 0..o-1 in the
    // order of occ: the rows occ of h and g.
    void occupied_integrals(OneBodyIntegrals& h1_out, std::vector<double>& eri_out) const;
};

}  // namespace velnor_core
