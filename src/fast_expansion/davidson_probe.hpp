// The probe of a Davidson solve whose start vectors were completed: a seeded
// vector with a part along every eigenvector, refined in a basis of its own
// beside the Ritz pairs the solve follows, so that a state of a symmetry or
// spin that no start vector holds still enters the solve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fast_expansion/davidson.hpp"

namespace velnor_core::fe {

inline constexpr std::uint64_t kProbeSeed = 0x243f6a8885a308d3ULL;
// Share of the part over the whole space beside the start block's part.
inline constexpr double kProbeTail = 0.3;
// A probe is settled once its Ritz value lies this many residual norms above
// the highest returned Ritz value (and its second-order lowering keeps it
// above): a probe still descending has a residual of about its distance.
inline constexpr double kProbeRatio = 5.0;

// The probe's start: a seeded random combination of the start block's
// eigenvectors from the `skip`-th on, weighted by 1 / (e_k - e_skip +
// kShiftMargin), plus kProbeTail of a seeded random vector over every index
// weighted by 1 / (diag_i - min diag + kShiftMargin). Normalised; the same
// at any thread count. Without a block only the second part.
std::vector<double> probe_start(const std::vector<double>& diag, const StartBlock& block,
                                std::size_t skip);

inline bool probe_settled(double theta, double lowering, double norm, double theta_top,
                          double energy_tol) {
    return spare_settled(theta, lowering, theta_top, energy_tol) &&
           theta - kProbeRatio * norm > theta_top - std::max(energy_tol, 0.0);
}

// The probe's basis (at most `limit` vectors, then restarted to its Ritz
// vector) and images, projected off the followed Ritz vectors in every
// iteration; its lowest Ritz pair there is the lowest state the solve sees
// beside them.
class DavidsonProbe {
public:
    using Vec = std::vector<double>;

    DavidsonProbe(std::size_t n, std::size_t limit);

    bool active() const { return !basis_.empty(); }
    double theta() const { return theta_; }
    double norm() const { return norm_; }
    const Vec& x() const { return x_; }
    const Vec& y() const { return y_; }
    const Vec& residual() const { return r_; }
    const std::vector<Vec>& basis() const { return basis_; }
    const std::vector<Vec>& images() const { return images_; }

    // Appends v (orthonormal to the basis) with its image w = H v; a full
    // basis restarts to the lowest Ritz vectors of the last refine first.
    void add(Vec v, Vec w);

    // Projects the basis off x[0..count) (the images off y), orthonormalises
    // it and forms its lowest Ritz pair and residual; false when nothing is
    // left.
    bool refine(const std::vector<Vec>& x, const std::vector<Vec>& y, std::size_t count);

    // t orthogonalised against x[0..count) and the basis, then normalised;
    // false when nothing is left of it.
    bool orthogonalize(Vec& t, const std::vector<Vec>& x, std::size_t count) const;

private:
    std::size_t n_, limit_;
    std::vector<Vec> basis_, images_;
    Vec x_, y_, r_;
    double theta_ = 0.0, norm_ = 0.0;
    std::vector<double> q_;            // eigenvectors of the last refine, columns
    std::vector<std::size_t> lowest_;  // their order, ascending
};

}  // namespace velnor_core::fe
