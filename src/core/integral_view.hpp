// Read access to molecular integrals for the element kernels. The kernels are
// templates over the access type: DenseIntegrals reads h1 as n rows of n
// values and eri as the flat n^4 array; any type with the same two members
// (h(p, q) and g(p, q, r, s) = (pq|rs)) works in its place.
#pragma once

#include <cstddef>
#include <vector>

#include "core/integrals.hpp"

namespace velnor_core {

class DenseIntegrals {
public:
    // n is the number of rows of h1 unless given.
    DenseIntegrals(const OneBodyIntegrals& h1, const std::vector<double>& eri)
        : h1_(h1.data()), eri_(eri.data()), n_(h1.size()) {}
    DenseIntegrals(const OneBodyIntegrals& h1, const std::vector<double>& eri, std::size_t n)
        : h1_(h1.data()), eri_(eri.data()), n_(n) {}

    std::size_t n_orb() const { return n_; }
    double h(int p, int q) const { return h1_[p][q]; }
    double g(int p, int q, int r, int s) const {
        return eri_[eri_index(n_, static_cast<std::size_t>(p), static_cast<std::size_t>(q),
                              static_cast<std::size_t>(r), static_cast<std::size_t>(s))];
    }

private:
    const std::vector<double>* h1_;
    const double* eri_;
    std::size_t n_;
};

// h1 as one flat row-major array of n^2 values beside the flat eri.
class FlatIntegrals {
public:
    FlatIntegrals(const double* h1, const double* eri, std::size_t n) : h1_(h1), eri_(eri), n_(n) {}

    std::size_t n_orb() const { return n_; }
    double h(int p, int q) const {
        return h1_[static_cast<std::size_t>(p) * n_ + static_cast<std::size_t>(q)];
    }
    double g(int p, int q, int r, int s) const {
        return eri_[eri_index(n_, static_cast<std::size_t>(p), static_cast<std::size_t>(q),
                              static_cast<std::size_t>(r), static_cast<std::size_t>(s))];
    }

private:
    const double* h1_;
    const double* eri_;
    std::size_t n_;
};

}  // namespace velnor_core
