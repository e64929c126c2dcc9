// The workflow over the engine's services, checked against exact
// diagonalisation of small random systems.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/slater_condon.hpp"
#include "workflow/iterative_workflow.hpp"

using namespace velnor_core;

namespace {

// One model problem. The two-electron integrals are a flat array of n_orb^4 values addressed
// through eri_index; random_system fills the members by position, so their order matters.
struct System {
    int n_orb, n_alpha, n_beta;
    OneBodyIntegrals h1;
    std::vector<double> eri;
};

// Random real integrals with the permutational symmetries of molecular ones
// and increasing orbital energies, so that the lowest determinant dominates.
System random_system(int n, int n_alpha, int n_beta, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    System s{n, n_alpha, n_beta, OneBodyIntegrals(n, std::vector<double>(n)),
             std::vector<double>(static_cast<std::size_t>(n) * n * n * n)};
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q) {
            // Orbital energies rise in steps of 0.6 from -2.0 (-2.0, -1.4, -0.8, ...), while the
            // couplings are random with a width of only 0.15. Both triangles get the same number,
            // which keeps the matrix symmetric.
            const double v = p == q ? -2.0 + 0.6 * p : 0.15 * normal(rng);
            s.h1[p][q] = s.h1[q][p] = v;
        }
    auto at = [n](int p, int q, int r, int t) { return eri_index(n, p, q, r, t); };
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            for (int r = 0; r < n; ++r)
                for (int t = 0; t < n; ++t) {
                    // Skips an index when swapping within a pair, or swapping the two pairs, gives
                    // a smaller one. Whichever index passes writes its value to all eight
                    // equivalent places below, so the symmetry holds and a later mirror image does
                    // not draw a new number.
                    if (at(p, q, r, t) > at(q, p, r, t) || at(p, q, r, t) > at(p, q, t, r) ||
                        at(p, q, r, t) > at(r, t, p, q))
                        continue;
                    double v = 0.05 * normal(rng);
                    // Raises the integrals with p == q and r == t by 0.5, well above the random
                    // part of width 0.05.
                    if (p == q && r == t) v += 0.5;
                    for (auto idx : {at(p, q, r, t), at(q, p, r, t), at(p, q, t, r), at(q, p, t, r),
                                     at(r, t, p, q), at(t, r, p, q), at(r, t, q, p), at(t, r, q, p)})
                        s.eri[idx] = v;
                }
    return s;
}

// All strings of n_el electrons in ascending order, found by trying every bit pattern: 6 orbitals
// and 3 electrons give 20. It is meant for small n_orb, since the loop runs 2^n_orb times.
std::vector<unsigned long> strings_with(int n_orb, int n_el) {
    std::vector<unsigned long> out;
    for (unsigned long s = 0; s < (1UL << n_orb); ++s)
        if (__builtin_popcountl(s) == n_el) out.push_back(s);
    return out;
}

template <class W>
DeterminantT<W> det_from(unsigned long a, unsigned long b) {
    // Value initialisation clears the words that are not set below. Wide determinants rely on
    // this, because only word 0 receives electrons.
    DeterminantT<W> d{};
    words(d.alpha)[0] = a;
    words(d.beta)[0] = b;
    return d;
}

template <class W>
std::vector<DeterminantT<W>> full_space(const System& s) {
    std::vector<DeterminantT<W>> dets;
    for (unsigned long a : strings_with(s.n_orb, s.n_alpha))
        for (unsigned long b : strings_with(s.n_orb, s.n_beta)) dets.push_back(det_from<W>(a, b));
    return dets;
}

// Builds the dense matrix over the full space and returns its lowest eigenvalue. No nuclear
// repulsion is included, so callers add it themselves before comparing.
double exact_energy(const System& s) {
    const auto dets = full_space<unsigned long>(s);
    const Eigen::Index n = static_cast<Eigen::Index>(dets.size());
    Eigen::MatrixXd h(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j <= i; ++j)
            h(i, j) = h(j, i) = compute_H_ij(dets[i], dets[j], s.h1, s.eri);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(h, Eigen::EigenvaluesOnly);
    // Eigen sorts the eigenvalues of a self-adjoint solver in increasing order, so the first is
    // the ground state.
    return solver.eigenvalues()(0);
}

template <class W>
IterativeWorkflowResult<W> run_workflow(const System& s, const IterativeWorkflowParams& p,
                                        double nuclear) {
    // Starts from one determinant with the lowest orbitals filled: 3 electrons give (1 << 3) - 1 =
    // 0b111.
    const std::vector<DeterminantT<W>> initial{
        det_from<W>((1UL << s.n_alpha) - 1, (1UL << s.n_beta) - 1)};
    testing::internal::CaptureStdout();
    auto r = iterative_workflow<W>(s.h1, s.eri, s.n_alpha, s.n_beta, s.n_orb, "random", initial,
                                   {1.0}, nuclear, p);
    testing::internal::GetCapturedStdout();
    return r;
}

// A schedule that ends with the whole space and zarn groups that keep every
// pool determinant.
IterativeWorkflowParams full_space_params(int configurations) {
    IterativeWorkflowParams p;
    // The last two stages both ask for the whole space, so the closing iteration starts from a
    // core set that can already be complete.
    p.core_set_schedule = {30, 120, configurations, configurations};
    p.keep_ratio = 1.0;
    p.num_groups = 4;
    p.max_rounds = 0;
    p.threshold = 1e-3;
    p.threshold_decay = 0.1;
    p.verbosity = 0;
    return p;
}

}  // namespace

TEST(IterativeWorkflow, ReachesTheExactEnergyWhenTheScheduleCoversTheSpace) {
    struct Case {
        int n_orb, n_alpha, n_beta;
        unsigned seed;
    };
    for (const Case c : {Case{6, 3, 3, 1}, Case{6, 3, 2, 2}, Case{7, 2, 2, 3}}) {
        const System s = random_system(c.n_orb, c.n_alpha, c.n_beta, c.seed);
        const double exact = exact_energy(s);
        // Full spaces here are small enough for dense diagonalisation: 20 * 20 = 400, 20 * 15 =
        // 300 and 21 * 21 = 441 determinants.
        const int configurations = static_cast<int>(full_space<unsigned long>(s).size());
        const auto r = run_workflow<unsigned long>(s, full_space_params(configurations), 1.5);
        ASSERT_TRUE(r.success);
        EXPECT_EQ(r.final_dets.size(), static_cast<std::size_t>(configurations));
        EXPECT_NEAR(r.final_energy, exact + 1.5, 1e-8) << c.n_orb << " " << c.seed;
        EXPECT_EQ(r.iteration_history.back().stop_reason, "schedule_exhausted");
        // The energy in a subspace cannot lie below the exact one, so this must hold in every
        // iteration and not just the last. The 1e-9 allows for rounding.
        for (const auto& info : r.iteration_history)
            EXPECT_GE(info.raw_energy, exact + 1.5 - 1e-9);
        double norm = 0.0;
        for (double x : r.final_coeffs) norm += x * x;
        EXPECT_NEAR(norm, 1.0, 1e-10);
    }
}

TEST(IterativeWorkflow, WideDeterminantsGiveTheSameEnergy) {
    const System s = random_system(6, 3, 2, 2);
    const double exact = exact_energy(s);
    // 300 is the full space of this system, 20 alpha strings times 15 beta strings, so the
    // schedule ends with everything included and the exact energy applies.
    const auto r = run_workflow<SpinString<2>>(s, full_space_params(300), 0.0);
    EXPECT_NEAR(r.final_energy, exact, 1e-8);
}

TEST(IterativeWorkflow, DefaultParametersStayVariational) {
    const System s = random_system(7, 3, 3, 5);
    const double exact = exact_energy(s);
    IterativeWorkflowParams p;
    p.verbosity = 0;
    // The full space has 35 * 35 = 1225 determinants, so the run has to stop on a truncated one.
    p.max_final_dets = 300;
    const auto r = run_workflow<unsigned long>(s, p, 0.0);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.iteration_history.back().stop_reason, "max_final_dets");
    EXPECT_GE(r.final_energy, exact - 1e-9);
    // 7 is 0b111, the determinant from which run_workflow starts; its energy is the starting point
    // to improve on.
    const double reference = compute_H_ij(det_from<unsigned long>(7, 7),
                                          det_from<unsigned long>(7, 7), s.h1, s.eri);
    EXPECT_LT(r.final_energy, reference);
    // The truncated run must recover more than 95 percent of the gap between the starting
    // determinant and the exact energy.
    EXPECT_LT(r.final_energy - exact, 0.05 * (reference - exact));
    EXPECT_EQ(r.final_coeffs.size(), r.final_dets.size());
}
