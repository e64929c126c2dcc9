/*
 * Checks excitations applied to bit-string determinants, the overlap and Hamiltonian matrices
 * built from them, and the Davidson solver for the generalized eigenvalue problem. Excitation
 * signs are tested against a hand-worked table. The matrices are tested against each other: a
 * direct build serves as reference for the determinant-space build in its three modes and for the
 * matrix-free products. One shared fixture supplies the references, excitations and integrals,
 * including entries that must contribute nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "hamiltonian/excitation_space.hpp"
#include "solvers/generalized_davidson.hpp"
#include "solvers/matfree_graph.hpp"
#include "../selection/model_systems.hpp"

using namespace velnor_core;

namespace {

// Orbital p becomes bit p, so {0, 1, 3} gives 0b1011 = 11. The unsigned 64-bit one keeps the shift
// valid up to orbital 63.
std::uint64_t bits(std::initializer_list<int> orbitals) {
    std::uint64_t s = 0;
    for (int p : orbitals) s |= 1ULL << p;
    return s;
}

// A small excitation space on random integrals: three reference
// determinants (one listed twice), every excitation of the first one plus an
// inapplicable one and an unknown code.
struct Space {
    velnor_test::ModelSystem sys = velnor_test::random_molecule(6, 21);
    std::vector<double> h1_flat;
    std::vector<std::uint64_t> ra = {bits({0, 1}), bits({0, 2}), bits({1, 2}), bits({0, 1})};
    std::vector<std::uint64_t> rb = {bits({0, 1}), bits({0, 1}), bits({0, 3}), bits({0, 1})};
    // Entries 0 and 3 are the same determinant with coefficients 0.6 and 0.25, together 0.85, so
    // the builds are compared on a reference list with a repeat.
    std::vector<double> rc = {0.6, -0.3, 0.2, 0.25};
    std::vector<std::int32_t> types;
    std::vector<std::int32_t> idx;

    Space() {
        for (const auto& row : sys.h1) h1_flat.insert(h1_flat.end(), row.begin(), row.end());
        const std::vector<double> f(36, 0.0);
        // The count of 1 passes just the first reference determinant, so the excitations start
        // from orbitals 0 and 1 in both spins.
        GeneratedExcitations g = generate_excitations_heatbath(ra.data(), rb.data(), rc.data(), 1, 6,
                                                               f.data(), f.data(), sys.eri.data(), -1, 0);
        types = g.types;
        idx = g.indices;
        // The two entries that cannot act are appended last on purpose: the matrix test finds them
        // as the last two basis states. Every type needs exactly four indices in idx, with unused
        // places filled by zeros, or the later entries would shift.
        types.push_back(SingleAlpha);  // orbital 5 is empty everywhere
        idx.insert(idx.end(), {5, 4, 0, 0});
        types.push_back(7);
        idx.insert(idx.end(), {0, 1, 2, 3});
    }
    std::int64_t n_exc() const { return static_cast<std::int64_t>(types.size()); }
    // One state more than there are excitations. Excitation e sits at index e + 1, which is why
    // the last two excitations own rows nb - 2 and nb - 1.
    std::int64_t n_basis() const { return n_exc() + 1; }
    std::vector<double> zeros() const { return std::vector<double>(n_basis() * n_basis(), 0.0); }
};

}  // namespace

TEST(ApplyExcitation, SignsAndApplicability) {
    struct Case {
        std::uint64_t alpha, beta;
        std::int32_t type;
        std::vector<std::int32_t> idx;
        std::uint64_t new_alpha, new_beta;
        int sign;
    };
    const std::uint64_t a012 = bits({0, 1, 2});
    // The sign of a single is -1 to the number of occupied orbitals strictly between source and
    // target. From orbitals 0, 1, 2 the move 0 to 3 passes two (+1), 1 to 3 passes one (-1) and 2
    // to 3 passes none (+1). In a same-spin double, swapping the two targets flips the sign. In an
    // opposite-spin double, the first and third index move the alpha electron and the second and
    // fourth the beta electron.
    const std::vector<Case> cases = {
        {a012, 0, SingleAlpha, {0, 3, 0, 0}, bits({1, 2, 3}), 0, 1},
        {a012, 0, SingleAlpha, {1, 3, 0, 0}, bits({0, 2, 3}), 0, -1},
        {a012, 0, SingleAlpha, {2, 3, 0, 0}, bits({0, 1, 3}), 0, 1},   // adjacent
        {a012, 0, SingleAlpha, {4, 5, 0, 0}, 0, 0, 0},                // source empty
        {a012, 0, SingleAlpha, {0, 1, 0, 0}, 0, 0, 0},                // target occupied
        {a012, 0, SingleAlpha, {1, 1, 0, 0}, 0, 0, 0},                // i = a
        {0, a012, SingleBeta, {1, 3, 0, 0}, 0, bits({0, 2, 3}), -1},
        {a012, 0, DoubleAlphaAlpha, {0, 1, 3, 4}, bits({2, 3, 4}), 0, 1},
        {a012, 0, DoubleAlphaAlpha, {0, 1, 4, 3}, bits({2, 3, 4}), 0, -1},
        {a012, 0, DoubleAlphaAlpha, {0, 0, 3, 4}, 0, 0, 0},           // i = j
        {a012, 0, DoubleAlphaAlpha, {0, 1, 3, 3}, 0, 0, 0},           // a = b
        {0, a012, DoubleBetaBeta, {0, 1, 4, 3}, 0, bits({2, 3, 4}), -1},
        {0, a012, DoubleBetaBeta, {2, 2, 3, 4}, 0, 0, 0},
        // Opposite spins: product of the two single phases (-1 * -1).
        {a012, a012, DoubleAlphaBeta, {1, 1, 3, 3}, bits({0, 2, 3}), bits({0, 2, 3}), 1},
        {a012, bits({0, 1}), DoubleAlphaBeta, {1, 0, 3, 5}, bits({0, 2, 3}), bits({1, 5}), 1},
        {a012, bits({0, 2, 4}), DoubleAlphaBeta, {1, 0, 3, 5}, bits({0, 2, 3}), bits({2, 4, 5}), -1},
        {a012, 0, 5, {0, 3, 0, 0}, 0, 0, 0},
        {a012, 0, -1, {0, 3, 0, 0}, 0, 0, 0},
        {bits({63}), 0, SingleAlpha, {63, 0, 0, 0}, bits({0}), 0, 1},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        const AppliedExcitation e = apply_excitation(k.alpha, k.beta, k.type, k.idx.data());
        EXPECT_EQ(e.sign, k.sign) << "case " << c;
        // Sign 0 means the excitation does not apply; the zero strings in those rows are fillers
        // and are not compared.
        if (k.sign != 0) {
            EXPECT_EQ(e.alpha, k.new_alpha) << "case " << c;
            EXPECT_EQ(e.beta, k.new_beta) << "case " << c;
        }
    }
}

// Both accumulation modes of the determinant-space build equal the pairwise
// build; the matrix-free products on unit vectors give the columns of S and H.
TEST(ExcitationSpace, DeterminantSpaceModesAndProductsAgreeWithTheDirectBuild) {
    const Space s;
    const std::int64_t nb = s.n_basis();
    std::vector<double> direct = s.zeros(), S = s.zeros();
    build_H_direct_excspace(s.ra.data(), s.rb.data(), s.rc.data(), 4, s.types.data(), s.idx.data(),
                            s.n_exc(), nb, s.h1_flat.data(), s.sys.eri.data(), 6, direct.data());
    build_S_direct(s.ra.data(), s.rb.data(), s.rc.data(), 4, s.types.data(), s.idx.data(), s.n_exc(),
                   nb, S.data());
    // Which accumulation mode ran is visible just in the log, so stderr is captured around the
    // three builds and searched afterwards.
    testing::internal::CaptureStderr();
    for (DetspaceMode mode : {DetspaceMode::atomic, DetspaceMode::thread_local_copies,
                              DetspaceMode::automatic}) {
        // Each mode starts from its own zeroed matrix, so values left by the previous mode cannot
        // hide a missing term.
        std::vector<double> H = s.zeros();
        build_H_detspace(s.ra.data(), s.rb.data(), s.rc.data(), 4, s.types.data(), s.idx.data(),
                         s.n_exc(), nb, s.h1_flat.data(), s.sys.eri.data(), 6, H.data(), mode);
        for (std::size_t i = 0; i < H.size(); ++i)
            ASSERT_NEAR(H[i], direct[i], 1e-12) << "mode " << static_cast<int>(mode) << " at " << i;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("; using atomic mode\n"), std::string::npos) << log;
    EXPECT_NE(log.find("thread-local copies"), std::string::npos) << log;

    MatfreeGraph graph;
    // Has to come before precompute_sc_connections, which is given integrals but no determinants
    // and so depends on those already stored in the graph.
    graph.build_inverse_map(s.ra.data(), s.rb.data(), s.rc.data(), 4, s.types.data(), s.idx.data(),
                            s.n_exc());
    graph.precompute_sc_connections(s.h1_flat.data(), s.sys.eri.data(), 6);
    std::vector<double> unit(nb, 0.0), y(nb);
    // Applying a matrix to the unit vector k yields its column k, so y[l] is compared with entry l
    // * nb + k of the row-major matrix. The vector y is not cleared in between, so each product
    // must overwrite it.
    for (std::int64_t k = 0; k < nb; ++k) {
        unit[k] = 1.0;
        matfree_apply_S(unit.data(), y.data(), nb, graph);
        for (std::int64_t l = 0; l < nb; ++l) ASSERT_NEAR(y[l], S[l * nb + k], 1e-12);
        matfree_apply_H(unit.data(), y.data(), nb, graph);
        for (std::int64_t l = 0; l < nb; ++l) ASSERT_NEAR(y[l], direct[l * nb + k], 1e-12);
        // Clears the entry again, so the next pass also works on a unit vector.
        unit[k] = 0.0;
    }
    // The two dead states (inapplicable, unknown code) are zero rows.
    for (std::int64_t l = 0; l < nb; ++l) {
        // Compared exactly, not within a tolerance: a state that does not exist must receive no
        // term at all.
        EXPECT_EQ(S[(nb - 1) * nb + l], 0.0);
        EXPECT_EQ(S[(nb - 2) * nb + l], 0.0);
    }
    // Every connected pair once: popcount of the XOR at most 4 over both spins.
    for (const ScConnection& c : graph.connections) {
        const UniqueDet& a = graph.unique_dets[c.i];
        const UniqueDet& b = graph.unique_dets[c.j];
        // Moving one electron changes two bits and moving two changes four; determinants further
        // apart have no matrix element under one- and two-body integrals.
        EXPECT_LE(__builtin_popcountll(a.alpha ^ b.alpha) + __builtin_popcountll(a.beta ^ b.beta), 4);
        // The strict order excludes a determinant connected to itself and a pair stored in both
        // directions.
        EXPECT_TRUE((Det1{a.alpha, a.beta} < Det1{b.alpha, b.beta}));
    }
}

TEST(GeneralizedDavidson, EdgeCases) {
    // Empty problem.
    DavidsonGepResult r = davidson_gep(Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0), 10, 1e-8, 5, 0, {});
    // With no basis at all the solver must return zero energy and an empty vector instead of
    // failing; mismatched shapes, in contrast, must throw.
    EXPECT_EQ(r.energy, 0.0);
    EXPECT_EQ(r.vector.size(), 0);
    EXPECT_THROW(davidson_gep(Eigen::MatrixXd::Identity(3, 3), Eigen::MatrixXd::Identity(3, 4), 10,
                              1e-8, 5, 0, {}),
                 std::invalid_argument);
    // 1 x 1: the first pass cannot converge (E_prev = 0), its correction is
    // rejected, the second converges.
    Eigen::MatrixXd H(1, 1), S(1, 1);
    H << 3.0;
    S << 4.0;
    r = davidson_gep(H, S, 10, 1e-8, 5, 0, {});
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 2);
    // The eigenvalue of 3 x = E 4 x is 3 / 4. The vector is normalized in the metric S, so 4 x * x
    // = 1 gives x = 0.5.
    EXPECT_DOUBLE_EQ(r.energy, 0.75);
    EXPECT_DOUBLE_EQ(r.vector[0], 0.5);
    // S zero: no Ritz vector exists.
    r = davidson_gep(Eigen::MatrixXd::Identity(3, 3), Eigen::MatrixXd::Zero(3, 3), 10, 1e-8, 5, 0, {});
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.energy, 0.0);
    // With no usable direction the result falls back to zero energy and the first unit vector,
    // still of the full length 3.
    EXPECT_EQ(r.vector, Eigen::VectorXd::Unit(3, 0));
}
