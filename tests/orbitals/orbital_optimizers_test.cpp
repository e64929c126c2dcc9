#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Dense>

#include "../core/fake_meminfo.hpp"
#include "core/memory_budget.hpp"
#include "core/slater_condon.hpp"
#include "orbitals/orbital_optimizers.hpp"
#include "orbitals/orbital_use.hpp"
#include "orbopt_fixtures.hpp"

using namespace velnor_core;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Six orbitals with ascending orbital energies and random couplings; orbital
// 0 doubly occupied, one electron of each spin in orbitals 1..3, 4 and 5
// empty: a small CAS list whose orbitals are worth optimising.
struct CasModel {
    velnor_test::Integrals ints{6};
    std::vector<Determinant<1>> dets;

    CasModel() {
        const auto c = velnor_test::CompactIntegrals::random(6, 7, 0.05);
        for (int p = 0; p < 6; ++p)
            for (int q = 0; q < 6; ++q) {
                ints.h1[p][q] = 0.1 * c.hc(p, q) + (p == q ? -2.0 + 0.6 * p : 0.0);
                for (int r = 0; r < 6; ++r)
                    for (int s = 0; s < 6; ++s)
                        ints.g(p, q, r, s) =
                            c.gc(p, q, r, s) + ((p == q && r == s) ? 0.4 : 0.0);
            }
        for (int a = 1; a <= 3; ++a)
            for (int b = 1; b <= 3; ++b) dets.push_back({1UL | (1UL << a), 1UL | (1UL << b)});
    }
};

// Lowest eigenpair of the dense Hamiltonian of dets: an independent solver.
std::tuple<double, std::vector<double>> dense_ground_state(const std::vector<Determinant<1>>& dets,
                                                           const OneBodyIntegrals& h1,
                                                           const std::vector<double>& eri) {
    const int L = static_cast<int>(dets.size());
    MatrixXd H(L, L);
    for (int i = 0; i < L; ++i)
        for (int j = 0; j < L; ++j) H(i, j) = compute_H_ij(dets[i], dets[j], h1, eri);
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(H);
    const VectorXd v = es.eigenvectors().col(0);
    return {es.eigenvalues()[0], std::vector<double>(v.data(), v.data() + L)};
}

OrbOptResult bfgs(const CasModel& m, const OrbOptEnergyCallback& callback, int max_iter = 8) {
    return orbital_bfgs_optimize<unsigned long>(
        m.dets, {}, m.ints.h1, m.ints.eri, 6, -1, -1, max_iter, 1e-6, 1e-10, 1.0, 1e-5, 0.2,
        1e-3, 1e-6, 5.0, 0.97, 0.25, 4.0, true, 6, 0.5, 0.0, 1e-11, 500, true, true, callback);
}

}  // namespace

TEST(OrbitalOptimizers, CallbackMatchesTheBuiltInSolver) {
    const CasModel m;
    int calls = 0;
    std::vector<std::size_t> guess_sizes;
    const OrbOptEnergyCallback dense = [&](const OneBodyIntegrals& h1,
                                           const std::vector<double>& eri,
                                           const std::vector<double>& guess) {
        ++calls;
        guess_sizes.push_back(guess.size());
        return dense_ground_state(m.dets, h1, eri);
    };
    const OrbOptResult with = bfgs(m, dense);
    const OrbOptResult without = bfgs(m, OrbOptEnergyCallback{});

    EXPECT_NEAR(std::get<4>(with), std::get<4>(without), 1e-9);
    EXPECT_LT(std::get<4>(with), std::get<0>(dense_ground_state(m.dets, m.ints.h1, m.ints.eri)));
    EXPECT_LT((std::get<0>(with) - std::get<0>(without)).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_EQ(std::get<6>(with), std::get<6>(without));
    // One initial solve with the caller's (empty) guess, then warm starts.
    ASSERT_GE(calls, 2);
    EXPECT_EQ(guess_sizes[0], 0u);
    for (int c = 1; c < calls; ++c) EXPECT_EQ(guess_sizes[c], m.dets.size());
}

TEST(OrbitalOptimizers, CallbackResultOfWrongLengthIsRefused) {
    const CasModel m;
    for (const int bad_call : {0, 1}) {
        int calls = 0;
        const OrbOptEnergyCallback cb = [&](const OneBodyIntegrals& h1,
                                            const std::vector<double>& eri,
                                            const std::vector<double>&) {
            auto [e, c] = dense_ground_state(m.dets, h1, eri);
            if (calls++ == bad_call) c.pop_back();
            return std::make_tuple(e, c);
        };
        EXPECT_THROW(bfgs(m, cb), std::invalid_argument) << "bad call " << bad_call;
    }
}

TEST(OrbitalOptimizers, ProfileLineLeavesTheStreamFormat) {
    const CasModel m;
    const auto flags = std::cout.flags();
    const auto precision = std::cout.precision();
    bfgs(m, OrbOptEnergyCallback{}, 2);
    EXPECT_EQ(std::cout.flags(), flags);
    EXPECT_EQ(std::cout.precision(), precision);
}

// Once the connection lists exist, an optimisation whose solves go through a
// callback is not charged for them again nor for a Hamiltonian it never
// builds; the built-in solver is, and a shortage is refused with the estimate.
TEST(OrbitalOptimizers, MemoryBesideTheConnectionListsIsWhatIsStillToCome) {
    // 10^8 pairs: 0.4 GB of lists, a 2.4 GB Hamiltonian with its build copy.
    const std::size_t pairs = 100000000;
    const std::string gib = velnor_test::fake_meminfo("velnor_orbopt_meminfo_1g", 1 << 20);
    if (available_memory_bytes(gib) != std::size_t{1} << 30)
        GTEST_SKIP() << "a limit of the machine is tighter than the fake 1 GiB";
    EXPECT_NO_THROW(require_memory_beside_connection_lists(30000, pairs, 12, 12, true, gib));
    try {
        require_memory_beside_connection_lists(30000, pairs, 12, 12, false, gib);
        ADD_FAILURE() << "the built-in solver's Hamiltonian was not charged";
    } catch (const MemoryLimitExceeded& e) {
        EXPECT_GE(e.estimate_bytes(), 24 * pairs);
        EXPECT_EQ(e.available_bytes(), std::size_t{1} << 30);
        EXPECT_NE(std::string(e.what()).find("30000 determinants (100000000 connected pairs)"),
                  std::string::npos)
            << e.what();
    }
    // Over 60 orbitals two integral arrays alone take 207 MB: a callback run
    // with 64 MiB left beside its lists is refused.
    const std::string small = velnor_test::fake_meminfo("velnor_orbopt_meminfo_64m", 64 << 10);
    EXPECT_THROW(require_memory_beside_connection_lists(30000, pairs, 60, 12, true, small),
                 MemoryLimitExceeded);
}

TEST(OrbitalOptimizers, BfgsUpdateSatisfiesTheSecantCondition) {
    const int m = 5;
    MatrixXd A = MatrixXd::Random(m, m);
    MatrixXd B = A * A.transpose() + MatrixXd::Identity(m, m);
    const VectorXd s = VectorXd::Random(m);
    const VectorXd y = B * s + 0.1 * VectorXd::Random(m);
    const VectorXd Bs = B * s;
    bfgs_hessian_update(B, y, y.dot(s), Bs, s.dot(Bs));
    EXPECT_LT((B * s - y).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((B - B.transpose()).cwiseAbs().maxCoeff(), 1e-12);

    const VectorXd g = VectorXd::Random(m);
    const VectorXd p = bfgs_solve_step(Eigen::HouseholderQR<MatrixXd>(B), g);
    EXPECT_LT((B * p + g).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_FALSE(bfgs_solve_step(Eigen::HouseholderQR<MatrixXd>(MatrixXd::Zero(m, m)), g)
                     .allFinite());
}

// Pairs whose excitations keep a list within itself leave its energy as it
// is: core-core, virtual-virtual and, in a complete active space, the active
// pairs. Without the determinant that fills orbital 3 twice, the active pairs
// with orbital 3 count again; pair (1, 2) still keeps the list.
TEST(OrbitalUse, ClosedPairsOfACompleteActiveSpace) {
    const CasModel m;
    const RotationPairs pairs = rotation_pairs(6);
    const auto kind = [](int p) { return p == 0 ? 0 : (p <= 3 ? 1 : 2); };
    const OrbitalUse cas = orbital_use(m.dets, 6, pairs);
    EXPECT_EQ(cas.occupied, (std::vector<int>{0, 1, 2, 3}));
    std::vector<Determinant<1>> fewer(m.dets.begin(), m.dets.end() - 1);
    const OrbitalUse partial = orbital_use(fewer, 6, pairs);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const int a = kind(pairs[k].first), b = kind(pairs[k].second);
        EXPECT_EQ(cas.rotated[k], a != b) << k;
        const bool with_3 = pairs[k].second == 3;
        EXPECT_EQ(partial.rotated[k], a != b || (a == 1 && with_3)) << k;
    }
}
