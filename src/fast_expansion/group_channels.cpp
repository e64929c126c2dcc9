/*
 * Multiplies off-diagonal blocks of the Hamiltonian by a vector, one group or pair of groups at a
 * time. The two same-string entry points share a routine that compares each row with its whole
 * group and tells singles from doubles by the number of differing bits. The mixed routine fixes
 * the alpha half of the element once, then finds beta singles by scanning the partner group or
 * through a hash table of it. Each row writes its own output entry only.
 */
#include "fast_expansion/group_channels.hpp"

#include <cstdint>

#include "core/determinant.hpp"
#include "core/flat_hash.hpp"
#include "fast_expansion/spin_kernels.hpp"

namespace velnor_core::fe {

namespace {

// Groups of fewer rows run on the calling thread.
constexpr std::size_t kSerialGroup = 64;

// Rows of one group sharing `shared` (alpha when same_alpha, else beta).
std::vector<double> same_string_group(unsigned long shared, const unsigned long* strings,
                                      std::size_t m, const double* v, const OneBodyIntegrals& h1,
                                      const std::vector<double>& eri, int n_orb, bool same_alpha) {
    std::vector<double> out(m, 0.0);
    if (m == 0) return out;
    std::vector<double> J(static_cast<std::size_t>(n_orb) * n_orb);
    // J depends on the shared string alone, so one build before the parallel loop serves all the
    // group's singles.
    string_coulomb_matrix(shared, eri, n_orb, J.data());
    const std::int64_t rows = static_cast<std::int64_t>(m);
    const int double_type = same_alpha ? kSameAlphaDouble : kSameBetaDouble;
#pragma omp parallel for schedule(dynamic, 16) if (m >= kSerialGroup)
    for (std::int64_t i = 0; i < rows; ++i) {
        const unsigned long si = strings[i];
        double acc = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            const unsigned long sj = strings[j];
            // Moving one electron clears one bit and sets another, so a single differs in 2 bits
            // and a double in 4: 0b0011 against 0b0101 gives 2, against 0b1100 gives 4. Distance
            // 0, the row itself or a repeat of it, adds nothing.
            const int d = __builtin_popcountl(si ^ sj);
            double h;
            if (d == 2)
                h = string_single_element(si, sj, h1, eri, J.data(), n_orb);
            else if (d == 4)
                h = same_alpha ? element_by_excitation_type(shared, si, shared, sj, double_type,
                                                            h1, eri, n_orb)
                               : element_by_excitation_type(si, shared, sj, shared, double_type,
                                                            h1, eri, n_orb);
            else
                continue;
            acc += h * v[j];
        }
        out[i] = acc;
    }
    return out;
}

}  // namespace

std::vector<double> matvec_same_alpha_group(unsigned long alpha, const unsigned long* betas,
                                            std::size_t m, const double* v,
                                            const OneBodyIntegrals& h1,
                                            const std::vector<double>& eri, int n_orb) {
    return same_string_group(alpha, betas, m, v, h1, eri, n_orb, true);
}

std::vector<double> matvec_same_beta_group(unsigned long beta, const unsigned long* alphas,
                                           std::size_t m, const double* v,
                                           const OneBodyIntegrals& h1,
                                           const std::vector<double>& eri, int n_orb) {
    return same_string_group(beta, alphas, m, v, h1, eri, n_orb, false);
}

std::vector<double> matvec_mixed_pair(unsigned long alpha_self, const unsigned long* betas_self,
                                      std::size_t m, unsigned long alpha_partner,
                                      const unsigned long* betas_partner, std::size_t m_partner,
                                      const double* v_partner, const std::vector<double>& eri,
                                      int n_orb) {
    std::vector<double> out(m, 0.0);
    if (m == 0 || m_partner == 0) return out;
    const std::size_t n = static_cast<std::size_t>(n_orb);
    // Counting trailing zeros is undefined for 0, so each alpha string must hold an orbital the
    // other lacks: pa is occupied in self only, qa in the partner only.
    const int pa = __builtin_ctzl(alpha_self & ~alpha_partner);
    const int qa = __builtin_ctzl(alpha_partner & ~alpha_self);
    const int sa = string_excitation_phase(pa, qa, alpha_partner);
    // Start of the n * n block of eri for this alpha pair: with n = 4, pa = 2, qa = 1 it is 9 * 16
    // = 144, and pb = 0, qb = 3 then reads entry 147.
    const std::size_t base = (static_cast<std::size_t>(pa) * n + qa) * n * n;
    const auto element = [&](unsigned long si, unsigned long pj) {
        const int pb = __builtin_ctzl(si & ~pj);
        const int qb = __builtin_ctzl(pj & ~si);
        const int sb = string_excitation_phase(pb, qb, pj);
        return sb * sa * eri[base + static_cast<std::size_t>(pb) * n + qb];
    };
    // A large partner group is entered into a table, and each row looks up
    // its beta singles there instead of scanning the group (not when a
    // partner string repeats).
    FlatMap<unsigned long, std::uint32_t, MixedSpinStringHash> where;
    // A shift by 64 would be undefined, hence the separate full mask.
    const unsigned long within = n_orb >= 64 ? ~0UL : (1UL << n_orb) - 1UL;
    const int electrons = __builtin_popcountl(betas_self[0]);
    const std::size_t singles = static_cast<std::size_t>(electrons) * (n - electrons);
    // With 5 electrons in 10 orbitals a row has 5 * 5 = 25 beta singles, so the table is built
    // only for more than 50 partner rows.
    if (m_partner > 2 * singles) {
        where.reserve(m_partner);
        for (std::size_t j = 0; j < m_partner; ++j)
            if (!where.try_emplace(betas_partner[j], static_cast<std::uint32_t>(j)).second) {
                where.clear();
                // The emptied table tells the row loop to scan, which adds every copy of a
                // repeated string; the table could hold just one.
                break;
            }
    }
    const std::int64_t rows = static_cast<std::int64_t>(m);
#pragma omp parallel for schedule(dynamic, 16) if (m >= kSerialGroup)
    for (std::int64_t i = 0; i < rows; ++i) {
        const unsigned long si = betas_self[i];
        double acc = 0.0;
        if (!where.empty() && __builtin_popcountl(si) == electrons) {
            for (unsigned long occ = si; occ; occ &= occ - 1) {
                const unsigned long hole = occ & (~occ + 1);
                for (unsigned long vir = within & ~si; vir; vir &= vir - 1) {
                    // Clears one occupied bit and sets one empty bit: from 0b0011, hole 0b0001 and
                    // new bit 0b0100 give 0b0110.
                    const auto it = where.find((si ^ hole) | (vir & (~vir + 1)));
                    if (it != where.end()) acc += element(si, it->first) * v_partner[it->second];
                }
            }
        } else {
            for (std::size_t j = 0; j < m_partner; ++j) {
                const unsigned long pj = betas_partner[j];
                if (__builtin_popcountl(si ^ pj) == 2) acc += element(si, pj) * v_partner[j];
            }
        }
        out[i] = acc;
    }
    return out;
}

}  // namespace velnor_core::fe
