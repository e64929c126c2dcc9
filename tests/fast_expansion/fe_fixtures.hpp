// Determinant spaces and integrals shared by the fast-expansion tests: seven
// active orbitals (across the 63|64 word boundary for two words), the full
// sector of 3 alpha and 2 beta electrons and a random subset, both in random
// order, with the dense Hamiltonian from compute_H_ij as reference.
#pragma once

#include <algorithm>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "../core/model_integrals.hpp"
#include "core/slater_condon.hpp"
#include "fast_expansion/ab_index.hpp"
#include "fast_expansion/sigma.hpp"
#include "fast_expansion/spin_kernels.hpp"

namespace velnor_test {

// Typed tests over the two fast-expansion widths.
template <int K>
struct FeWidth : std::integral_constant<int, K> {};
using FeWidthTypes = ::testing::Types<FeWidth<1>, FeWidth<2>>;

template <int K>
struct FeSystem {
    using W = velnor_core::SpinString<K>;
    using Dets = std::vector<velnor_core::DeterminantT<W>>;

    int n_orb;
    Integrals ints;
    Dets full;
    Dets subset;

    static const FeSystem& get() {
        static const FeSystem sys;
        return sys;
    }

    static std::vector<int> active() {
        return K == 1 ? std::vector<int>{0, 1, 2, 3, 61, 62, 63}
                      : std::vector<int>{59, 60, 61, 62, 63, 64, 65};
    }

private:
    FeSystem()
        : n_orb(K == 1 ? 64 : 66),
          ints(model_integrals(n_orb, active(), CompactIntegrals::random(7, 40 + K))) {
        full = all_determinants<W>(active(), 3, 2);
        std::mt19937_64 rng(7 + K);
        std::shuffle(full.begin(), full.end(), rng);
        subset = full;
        std::shuffle(subset.begin(), subset.end(), rng);
        subset.resize(subset.size() * 2 / 5);
    }
};

template <class W>
Eigen::MatrixXd dense_hamiltonian(const std::vector<velnor_core::DeterminantT<W>>& dets,
                                  const Integrals& ints) {
    const Eigen::Index n = static_cast<Eigen::Index>(dets.size());
    Eigen::MatrixXd H(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j)
            H(i, j) = velnor_core::compute_H_ij(dets[i], dets[j], ints.h1, ints.eri);
    return H;
}

inline std::vector<double> random_vector(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

// Index, diagonal and context over one list (owns what the context refers to).
template <class W>
struct Prepared {
    const std::vector<velnor_core::DeterminantT<W>>& dets;
    velnor_core::fe::ABIndex<W> index;
    std::vector<double> diag;
    velnor_core::fe::SigmaContext<W> ctx;

    Prepared(const std::vector<velnor_core::DeterminantT<W>>& d, const Integrals& ints, int n_orb)
        : dets(d),
          index(built(d, n_orb)),
          diag(velnor_core::fe::compute_diagonals(d, ints.h1, ints.eri)),
          ctx{dets, index, ints.h1, ints.eri, n_orb, diag} {}

    static velnor_core::fe::ABIndex<W> built(const std::vector<velnor_core::DeterminantT<W>>& d,
                                             int n_orb) {
        velnor_core::fe::ABIndex<W> ix;
        ix.build(d, n_orb);
        return ix;
    }
};

// Largest absolute difference.
inline double max_diff(const std::vector<double>& a, const Eigen::VectorXd& b) {
    double m = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::abs(a[i] - b(static_cast<Eigen::Index>(i))));
    return m;
}

}  // namespace velnor_test
