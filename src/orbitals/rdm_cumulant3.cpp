// 3-body density from the 1- and 2-body densities with the connected 3-body
// cumulant dropped: Gamma3 = 3 gamma^Gamma2 - 2 gamma^gamma^gamma, per spin block.
#include <cstdint>
#include <tuple>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "orbitals/rdm.hpp"

namespace velnor_core {

namespace {

// Builds four dense three-index-pair density blocks entry by entry from lower-order blocks. The
// entry point checks sizes and memory, allocates the outputs, and then runs one flat parallel loop
// over block and upper index triple. Each entry is computed independently by the element function
// for its spin pattern, which reads the inputs through a shared read-only view of borrowed
// pointers. The caller's vectors must therefore outlive the loop, and no locking is needed because
// the output runs do not overlap.
struct Cumulant3Inputs {
    std::int64_t n;
    const double* ga;  // gamma_aa
    const double* gb;  // gamma_bb
    const double* Gaa;
    const double* Gab;
    const double* Gbb;

    double g(const double* x, std::int64_t p, std::int64_t q) const { return x[p * n + q]; }
    double G(const double* x, std::int64_t p, std::int64_t q, std::int64_t r,
             std::int64_t s) const {
        // Row-major with the first index slowest and no bounds check; for n = 3, (1, 0, 2, 1)
        // reads element ((1*3+0)*3+2)*3+1 = 34.
        return x[((p * n + q) * n + r) * n + s];
    }
};

// Same-spin block from one 1-body block g and one same-spin 2-body block G.
double same_spin_element(const Cumulant3Inputs& in, const double* g, const double* G,
                         std::int64_t p, std::int64_t q, std::int64_t r, std::int64_t s,
                         std::int64_t t, std::int64_t u) {
    // Nine terms pair one upper index with one lower index and leave the rest, in order, to G. The
    // sign is (-1)^(a+b) for upper position a and lower position b, so q (1) with u (2) is
    // subtracted.
    double x = in.g(g, p, s) * in.G(G, q, r, t, u);
    x -= in.g(g, p, t) * in.G(G, q, r, s, u);
    x += in.g(g, p, u) * in.G(G, q, r, s, t);
    x -= in.g(g, q, s) * in.G(G, p, r, t, u);
    x += in.g(g, q, t) * in.G(G, p, r, s, u);
    x -= in.g(g, q, u) * in.G(G, p, r, s, t);
    x += in.g(g, r, s) * in.G(G, p, q, t, u);
    x -= in.g(g, r, t) * in.G(G, p, q, s, u);
    x += in.g(g, r, u) * in.G(G, p, q, s, t);
    const double det3 =
        in.g(g, p, s) * (in.g(g, q, t) * in.g(g, r, u) - in.g(g, q, u) * in.g(g, r, t)) -
        in.g(g, p, t) * (in.g(g, q, s) * in.g(g, r, u) - in.g(g, q, u) * in.g(g, r, s)) +
        in.g(g, p, u) * (in.g(g, q, s) * in.g(g, r, t) - in.g(g, q, t) * in.g(g, r, s));
    // When G is itself the antisymmetrized product of g, the nine terms add up to three
    // determinants, so subtracting two leaves one. With g the identity and p=s=0, q=t=1, r=u=2: x
    // = 3, det3 = 1, result 1.
    return x - 2.0 * det3;
}

// p, q, s, t alpha; r, u beta.
double aab_element(const Cumulant3Inputs& in, std::int64_t p, std::int64_t q, std::int64_t r,
                   std::int64_t s, std::int64_t t, std::int64_t u) {
    // Of the nine pairings, the four that would join an alpha index to a beta one vanish, leaving
    // five. Gab is always read with its alpha index first in both pairs, so the arguments must not
    // be swapped.
    double x = in.g(in.ga, p, s) * in.G(in.Gab, q, r, t, u);
    x -= in.g(in.ga, q, s) * in.G(in.Gab, p, r, t, u);
    x -= in.g(in.ga, p, t) * in.G(in.Gab, q, r, s, u);
    x += in.g(in.ga, q, t) * in.G(in.Gab, p, r, s, u);
    x += in.g(in.gb, r, u) * in.G(in.Gaa, p, q, s, t);
    const double d = in.g(in.gb, r, u) * (in.g(in.ga, p, s) * in.g(in.ga, q, t) -
                                          in.g(in.ga, p, t) * in.g(in.ga, q, s));
    return x - 2.0 * d;
}

// p, s alpha; q, r, t, u beta.
double abb_element(const Cumulant3Inputs& in, std::int64_t p, std::int64_t q, std::int64_t r,
                   std::int64_t s, std::int64_t t, std::int64_t u) {
    // Here the lone alpha pair p, s multiplies Gbb, and the four beta pairings use Gab. Signs
    // still follow positions in the full triple, hence the minus for r with t and for q with u.
    double x = in.g(in.ga, p, s) * in.G(in.Gbb, q, r, t, u);
    x += in.g(in.gb, q, t) * in.G(in.Gab, p, r, s, u);
    x -= in.g(in.gb, r, t) * in.G(in.Gab, p, q, s, u);
    x -= in.g(in.gb, q, u) * in.G(in.Gab, p, r, s, t);
    x += in.g(in.gb, r, u) * in.G(in.Gab, p, q, s, t);
    const double d = in.g(in.ga, p, s) * (in.g(in.gb, q, t) * in.g(in.gb, r, u) -
                                          in.g(in.gb, q, u) * in.g(in.gb, r, t));
    return x - 2.0 * d;
}

}  // namespace

std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock> compute_3rdm_cumulant_spin_resolved(
    const std::vector<double>& gamma_aa, const std::vector<double>& gamma_bb,
    const std::vector<double>& Gamma_aa, const std::vector<double>& Gamma_ab,
    const std::vector<double>& Gamma_bb, int n_orb) {
    check_at_least(n_orb, 0, "n_orb");
    // The element functions index raw pointers unchecked, so every length must be verified before
    // the loop starts.
    check_block(gamma_aa, n_orb, 2, "gamma_aa");
    check_block(gamma_bb, n_orb, 2, "gamma_bb");
    check_block(Gamma_aa, n_orb, 4, "Gamma_aa");
    check_block(Gamma_ab, n_orb, 4, "Gamma_ab");
    check_block(Gamma_bb, n_orb, 4, "Gamma_bb");
    const std::int64_t n = n_orb;
    std::size_t n6 = 1;
    // Saturating products keep an oversized n from wrapping round to a small count that would pass
    // the memory check.
    for (int k = 0; k < 6; ++k) n6 = sat_mul(n6, static_cast<std::size_t>(n));
    // Four blocks and their returned Python lists.
    const std::size_t estimate = sat_mul(sat_mul(n6, std::size_t(4)), 8 + kPythonFloatInListBytes);
    require_memory(estimate, "compute_3rdm_cumulant_spin_resolved");

    std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock> out;
    within_memory_estimate(estimate, "compute_3rdm_cumulant_spin_resolved", [&] {
        std::get<0>(out).assign(n6, 0.0);
        std::get<1>(out).assign(n6, 0.0);
        std::get<2>(out).assign(n6, 0.0);
        std::get<3>(out).assign(n6, 0.0);
    });
    // Taken only after the assigns, since resizing a vector can move its storage. The order aaa,
    // aab, abb, bbb must match the switch below.
    double* blocks[4] = {std::get<0>(out).data(), std::get<1>(out).data(),
                         std::get<2>(out).data(), std::get<3>(out).data()};
    const Cumulant3Inputs in{n,
                             gamma_aa.data(),
                             gamma_bb.data(),
                             Gamma_aa.data(),
                             Gamma_ab.data(),
                             Gamma_bb.data()};
    const std::int64_t n3 = n * n * n;
    // One item per block and creation triple; each writes its own n^3 run.
    const int threads = threads_for_work(4 * n3 * n3, 100000);
#pragma omp parallel for schedule(static) num_threads(threads)
    // With n = 0 the loop has no iterations, so the divisions by n3 and n are never reached.
    for (std::int64_t item = 0; item < 4 * n3; ++item) {
        const int block = static_cast<int>(item / n3);
        const std::int64_t pqr = item % n3;
        // Base-n digits of pqr: for n = 2, item 13 gives block 1 and pqr 5, hence p = 1, q = 0, r
        // = 1.
        const std::int64_t p = pqr / (n * n), q = (pqr / n) % n, r = pqr % n;
        double* out_run = blocks[block] + pqr * n3;
        for (std::int64_t s = 0; s < n; ++s)
            for (std::int64_t t = 0; t < n; ++t)
                for (std::int64_t u = 0; u < n; ++u) {
                    double v;
                    switch (block) {
                        case 0: v = same_spin_element(in, in.ga, in.Gaa, p, q, r, s, t, u); break;
                        case 1: v = aab_element(in, p, q, r, s, t, u); break;
                        case 2: v = abb_element(in, p, q, r, s, t, u); break;
                        // Block 3, the all-beta case; using default also guarantees that v is set
                        // on every path.
                        default: v = same_spin_element(in, in.gb, in.Gbb, p, q, r, s, t, u);
                    }
                    out_run[(s * n + t) * n + u] = v;
                }
    }
    return out;
}

}  // namespace velnor_core
