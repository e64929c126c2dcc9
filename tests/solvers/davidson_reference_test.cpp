// The solver against outside references: PySCF's FCI energy on the full
// determinant space of small molecules, NumPy's eigh on dense matrices. A
// Python script (next to this file) writes the reference data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hamiltonian/sparse_hamiltonian.hpp"
#include "solvers/davidson_sparse.hpp"

using namespace velnor_core;

namespace {

std::string source_dir() {
    const std::string file = __FILE__;
    return file.substr(0, file.find_last_of('/'));
}

// Runs the reference script for one kind of data; returns the folder it wrote.
std::string write_reference(const std::string& kind, const std::string& names = "") {
    const std::string folder = testing::TempDir() + "velnor_reference_" + kind + "_" +
                               std::to_string(::getpid());
    const std::string cmd =
        "OMP_NUM_THREADS=1 python3 " + source_dir() + "/reference_data.py " + kind + " " + folder + names;
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    return folder;
}

struct MoleculeData {
    int n_orb = 0, n_alpha = 0, n_beta = 0;
    double e_core = 0.0, e_fci = 0.0;
    OneBodyIntegrals h1;
    std::vector<double> eri;
};

MoleculeData read_molecule(const std::string& path) {
    std::ifstream in(path);
    MoleculeData m;
    in >> m.n_orb >> m.n_alpha >> m.n_beta >> m.e_core >> m.e_fci;
    const std::size_t n = static_cast<std::size_t>(m.n_orb);
    m.h1.assign(n, std::vector<double>(n));
    for (auto& row : m.h1)
        for (double& v : row) in >> v;
    m.eri.resize(n * n * n * n);
    for (double& v : m.eri) in >> v;
    EXPECT_TRUE(static_cast<bool>(in)) << path;
    return m;
}

// Every determinant of n_alpha and n_beta electrons in n_orb orbitals.
std::vector<Determinant<1>> full_space(int n_orb, int n_alpha, int n_beta) {
    std::vector<unsigned long> alphas, betas;
    for (unsigned long s = 0; s < (1UL << n_orb); ++s) {
        if (__builtin_popcountl(s) == n_alpha) alphas.push_back(s);
        if (__builtin_popcountl(s) == n_beta) betas.push_back(s);
    }
    std::vector<Determinant<1>> dets;
    for (unsigned long a : alphas)
        for (unsigned long b : betas) dets.push_back({a, b});
    return dets;
}

const std::vector<std::string> kModes = {"lowest_diag", "lowest_diag_noise", "random",
                                         "multi_random", "warm"};

}  // namespace

TEST(DavidsonReference, FullSpaceEnergyEqualsPySCFFullCI) {
    const std::vector<std::string> names = {"h2o_sto3g", "lih_sto3g", "o2_triplet_sto3g",
                                            "ch2_triplet_sto3g"};
    std::string args;
    for (const auto& name : names) args += " " + name;
    const std::string folder = write_reference("molecules", args);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const MoleculeData m = read_molecule(folder + "/" + name + ".txt");
        const auto dets = full_space(m.n_orb, m.n_alpha, m.n_beta);
        const int n = static_cast<int>(dets.size());
        const SparseHamiltonian H = build_sparse_hamiltonian(dets, m.h1, m.eri, false, m.n_orb,
                                                             nullptr, 0, -1, nullptr, nullptr);
        // Warm start: the lowest diagonal determinant with a small admixture of
        // every other.
        std::vector<double> guess(n, 1e-3);
        int idx = 0;
        for (int i = 1; i < n; ++i)
            if (H.coeff(i, i) < H.coeff(idx, idx)) idx = i;
        guess[idx] = 1.0;
        // Random starts repeat: from a start far above the ground state (LiH's
        // core-hole determinants) the solver must not settle on an excited state.
        for (const std::string& mode : kModes)
            for (const auto& g : {guess, std::vector<double>{}}) {
                if (mode != "warm" && g.empty()) continue;
                const bool randomised = mode != "lowest_diag" && !(mode == "warm" && !g.empty());
                for (int rep = 0; rep < (randomised ? 6 : 1); ++rep) {
                    auto [e, c] = davidson_sparse(H, n, 1000, 0, g, 1e-7, mode);
                    EXPECT_NEAR(e + m.e_core, m.e_fci, 1e-8)
                        << mode << (g.empty() ? " (no guess)" : "");
                }
            }
    }
}

TEST(DavidsonReference, LowestEigenvalueEqualsNumPyEigh) {
    const std::string folder = write_reference("dense");
    std::ifstream in(folder + "/dense.txt");
    int count = 0;
    in >> count;
    ASSERT_GT(count, 0);
    for (int k = 0; k < count; ++k) {
        int n = 0;
        double e_ref = 0.0;
        in >> n >> e_ref;
        std::vector<HamiltonianTriplet> lower;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double v;
                in >> v;
                if (j <= i) lower.emplace_back(i, j, v);
            }
        ASSERT_TRUE(static_cast<bool>(in));
        SparseHamiltonian H(n, n);
        H.setFromTriplets(lower.begin(), lower.end());
        for (const std::string& mode : kModes) {
            auto [e, c] = davidson_sparse(H, n, 1000, 0, std::vector<double>(n, 1.0), 1e-10, mode);
            EXPECT_NEAR(e, e_ref, 1e-9) << "n=" << n << " " << mode;
        }
    }
}
