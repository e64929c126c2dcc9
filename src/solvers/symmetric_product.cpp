/*
 * Multiplies a symmetric matrix, stored as its lower triangle, by a vector. The constructor
 * settles the thread count and cuts the rows into blocks; apply fills one buffer per block with
 * the mirrored elements, then adds the buffers to y in a second pass. The matrix is held by
 * reference, so it must outlive the object unchanged, and the buffers are reused, so calls on one
 * object must not overlap.
 */
#include "solvers/symmetric_product.hpp"

#include <algorithm>
#include <cstdint>

#include <Eigen/Dense>
#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/parallel_work.hpp"

namespace velnor_core {

namespace {
// Stored elements whose product time a split must save, at least (see
// team_for_saved_work): 480,000 elements on two threads, 320,000 on four.
constexpr std::int64_t kSavedElements = 240000;
}  // namespace

int symmetric_product_threads(std::int64_t stored_elements) {
    return team_for_saved_work(stored_elements, kSavedElements);
}

bool symmetric_product_splits(std::int64_t stored_elements, int max_threads) {
    return split_saves(stored_elements, kSavedElements, max_threads);
}

SymmetricProduct::SymmetricProduct(const SparseHamiltonian& H) : H_(H) {
    const int n = static_cast<int>(H.rows());
    const std::int64_t nnz = H.nonZeros();
    int t = n < 2 ? 1 : symmetric_product_threads(nnz);
    if (t > 1) {
        // Buffers of at most n doubles per thread within a quarter of MemAvailable.
        const std::size_t avail = available_memory_bytes();
        const std::size_t per_thread = static_cast<std::size_t>(n) * sizeof(double);
        // t > 1 implies n >= 2, so per_thread is not zero; a reading of 0 leaves t uncapped. With
        // 3,200,000 bytes available and n = 100,000, a quarter holds one 800,000-byte buffer and t
        // drops to 1.
        if (avail != 0) t = static_cast<int>(std::min<std::size_t>(t, avail / 4 / per_thread));
        t = std::max(t, 1);
    }
    block_start_.assign(static_cast<std::size_t>(t) + 1, n);
    block_start_[0] = 0;
    const int* outer = H.outerIndexPtr();
    int row = 0;
    for (int b = 1; b < t; ++b) {
        // With 100 elements and t = 2, block 1 starts at the first row with outer[row] >= 50. One
        // very long row can leave later blocks empty, which apply accepts.
        const std::int64_t target = nnz * b / t;
        while (row < n && outer[row] < target) ++row;
        block_start_[b] = row;
    }
    if (t > 1) {
        upper_.resize(static_cast<std::size_t>(t));
        for (int b = 0; b < t; ++b) upper_[b].assign(static_cast<std::size_t>(block_start_[b + 1]), 0.0);
    }
}

// x and y must not overlap: y is written while other rows still read x.
void SymmetricProduct::apply(const double* x, double* y) {
    const int n = static_cast<int>(H_.rows());
    const int* outer = H_.outerIndexPtr();
    const int* inner = H_.innerIndexPtr();
    const double* value = H_.valuePtr();
    const int t = threads();
    if (t == 1) {
        Eigen::Map<const Eigen::VectorXd> xv(x, n);
        Eigen::Map<Eigen::VectorXd> yv(y, n);
        yv.noalias() = H_.selfadjointView<Eigen::Lower>() * xv;
        return;
    }
    // Nothing in these loops can throw.
#pragma omp parallel num_threads(t)
    {
        // A smaller team than asked for takes the remaining blocks in turn.
        const int team = omp_get_num_threads();
        // With t = 4 and a team of 2, thread 0 takes blocks 0 and 2, thread 1 blocks 1 and 3.
        for (int b = omp_get_thread_num(); b < t; b += team) {
            double* up = upper_[b].data();
            const int r0 = block_start_[b], r1 = block_start_[b + 1];
            std::fill(up, up + r1, 0.0);
            for (int i = r0; i < r1; ++i) {
                const double xi = x[i];
                double acc = 0.0;
                for (int k = outer[i]; k < outer[i + 1]; ++k) {
                    const int j = inner[k];
                    const double v = value[k];
                    // The mirrored element goes to the buffer because row j may belong to another
                    // thread's block.
                    if (j < i) {
                        acc += v * x[j];
                        up[j] += v * xi;
                    } else if (j == i) {
                        acc += v * xi;
                    }
                }
                y[i] = acc;
            }
        }
#pragma omp barrier
#pragma omp for schedule(static)
        // The barrier is needed because this pass reads every block's buffer.
        for (int i = 0; i < n; ++i) {
            double s = y[i];
            for (int c = 0; c < t; ++c)
                if (i < block_start_[c + 1]) s += upper_[c][i];
            y[i] = s;
        }
    }
}

}  // namespace velnor_core
