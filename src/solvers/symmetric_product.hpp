// Products y = H x of a symmetric matrix held as its lower triangle with the
// diagonal (SparseHamiltonian). Large products outside an OpenMP region run
// in parallel over row blocks balanced by stored elements; each thread
// accumulates the contributions of the upper triangle in its own buffer,
// summed afterwards in thread order, so the result does not depend on the
// schedule.
#pragma once

#include <cstdint>
#include <vector>

#include "hamiltonian/sparse_hamiltonian.hpp"

namespace velnor_core {

// Threads a product with this many stored elements runs on, called from
// here, before the memory cap of its buffers: all of them when splitting
// saves the time of 240,000 elements or more (480,000 stored elements on
// two threads, 320,000 on four), else 1; 1 inside a parallel region.
int symmetric_product_threads(std::int64_t stored_elements);

// Whether a product with this many stored elements, called outside any
// parallel region where max_threads threads are available, runs on all of
// them; for a decision taken inside a region about a product to run after it.
bool symmetric_product_splits(std::int64_t stored_elements, int max_threads);

class SymmetricProduct {
public:
    explicit SymmetricProduct(const SparseHamiltonian& H);
    void apply(const double* x, double* y);
    int threads() const { return static_cast<int>(block_start_.size()) - 1; }

private:
    const SparseHamiltonian& H_;
    std::vector<int> block_start_;               // row blocks, one per thread
    std::vector<std::vector<double>> upper_;     // per thread, rows below its block end
};

}  // namespace velnor_core
