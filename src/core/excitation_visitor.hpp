// Visits every single and double excitation of a determinant within orbitals
// 0 .. n_orb-1 without building a list.
#pragma once

#include <vector>

#include "core/determinant.hpp"

namespace velnor_core {

// Calls visit(const DeterminantT<W>&) for alpha singles, alpha-alpha doubles,
// beta singles, beta-beta doubles, then alpha-beta doubles, each block in the
// lexicographic order of (occupied, virtual) orbitals (pairs with the lower
// orbital first). Bits at or above n_orb are never moved; n_orb <= 0 visits
// nothing; n_orb is taken at most up to the width's capacity.
template <class W, class Visit>
void for_each_excitation(const DeterminantT<W>& det, int n_orb, Visit&& visit) {
    using Det = DeterminantT<W>;
    const int n = n_orb < kMaxOrbitals<W> ? n_orb : kMaxOrbitals<W>;
    if (n <= 0) return;

    int occ_a[kMaxOrbitals<W>], vir_a[kMaxOrbitals<W>];
    int occ_b[kMaxOrbitals<W>], vir_b[kMaxOrbitals<W>];
    int noa = 0, nva = 0, nob = 0, nvb = 0;
    for (int p = 0; p < n; ++p) {
        if (test_bit(det.alpha, p)) occ_a[noa++] = p; else vir_a[nva++] = p;
        if (test_bit(det.beta, p)) occ_b[nob++] = p; else vir_b[nvb++] = p;
    }

    // Singles then same-spin doubles of one spin string.
    auto same_spin = [&](W Det::*spin, const int* occ, int no, const int* vir, int nv) {
        for (int x = 0; x < no; ++x)
            for (int y = 0; y < nv; ++y) {
                Det d = det;
                flip_bit(d.*spin, occ[x]);
                flip_bit(d.*spin, vir[y]);
                visit(static_cast<const Det&>(d));
            }
        for (int p = 0; p < no; ++p)
            for (int q = p + 1; q < no; ++q) {
                Det base = det;
                flip_bit(base.*spin, occ[p]);
                flip_bit(base.*spin, occ[q]);
                for (int x = 0; x < nv; ++x)
                    for (int y = x + 1; y < nv; ++y) {
                        Det d = base;
                        flip_bit(d.*spin, vir[x]);
                        flip_bit(d.*spin, vir[y]);
                        visit(static_cast<const Det&>(d));
                    }
            }
    };
    same_spin(&Det::alpha, occ_a, noa, vir_a, nva);
    same_spin(&Det::beta, occ_b, nob, vir_b, nvb);

    for (int x = 0; x < noa; ++x)
        for (int y = 0; y < nva; ++y) {
            Det da = det;
            flip_bit(da.alpha, occ_a[x]);
            flip_bit(da.alpha, vir_a[y]);
            for (int u = 0; u < nob; ++u)
                for (int v = 0; v < nvb; ++v) {
                    Det d = da;
                    flip_bit(d.beta, occ_b[u]);
                    flip_bit(d.beta, vir_b[v]);
                    visit(static_cast<const Det&>(d));
                }
        }
}

}  // namespace velnor_core
