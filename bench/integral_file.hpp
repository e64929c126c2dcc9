// Molecular integrals written by bench/integral_file.py: three little-endian
// int32 (n_orb, n_alpha, n_beta), the core energy as a double, then h1 as
// n_orb^2 and eri as n_orb^4 doubles in chemists' order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/integrals.hpp"

struct BenchIntegrals {
    int n = 0, n_alpha = 0, n_beta = 0;
    double e_core = 0.0;
    velnor_core::OneBodyIntegrals h1;
    std::vector<double> eri;
};

inline BenchIntegrals read_integral_file(const std::string& path, int max_orbitals) {
    std::ifstream in(path, std::ios::binary);
    BenchIntegrals ints;
    std::int32_t head[3];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head) ||
        !in.read(reinterpret_cast<char*>(&ints.e_core), sizeof(double)))
        throw std::runtime_error("cannot read " + path);
    ints.n = head[0];
    ints.n_alpha = head[1];
    ints.n_beta = head[2];
    if (ints.n < 1 || ints.n > max_orbitals)
        throw std::runtime_error("orbital count " + std::to_string(ints.n) + " not supported");
    const std::size_t n = ints.n;
    std::vector<double> flat(n * n);
    ints.eri.resize(n * n * n * n);
    in.read(reinterpret_cast<char*>(flat.data()), flat.size() * sizeof(double));
    in.read(reinterpret_cast<char*>(ints.eri.data()), ints.eri.size() * sizeof(double));
    if (!in) throw std::runtime_error(path + " is too short");
    ints.h1.assign(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) ints.h1[i][j] = flat[i * n + j];
    return ints;
}
