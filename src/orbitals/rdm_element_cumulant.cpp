// One density element of any order from the 1- and 2-body densities: the sum
// over all partitions of its operators into 1-body blocks (gamma) and 2-body
// cumulant blocks, each partition signed by the permutation that brings its
// blocks' operators together.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/argument_checks.hpp"
#include "orbitals/rdm.hpp"

namespace velnor_core {

namespace {

// Blocks below this magnitude end their partitions.
constexpr double kNegligibleBlock = 1e-15;

struct ElementInputs {
    const std::vector<SpinOrbitalOperator>& creators;
    const std::vector<SpinOrbitalOperator>& annihilators;
    const double* ga;
    const double* gb;
    const double* Gaa;
    const double* Gab;
    const double* Gbb;
    std::int64_t n;

    // gamma between a creator and an annihilator; 0 when their spins differ.
    double one_body(const SpinOrbitalOperator& c, const SpinOrbitalOperator& a) const {
        if (c.second != a.second) return 0.0;
        return (c.second == 0 ? ga : gb)[c.first * n + a.first];
    }

    // Whether the two creators and the two annihilators hold as many alpha operators.
    static bool same_alpha_count(const SpinOrbitalOperator& c0, const SpinOrbitalOperator& c1,
                                 const SpinOrbitalOperator& a0, const SpinOrbitalOperator& a1) {
        return (c0.second == 0) + (c1.second == 0) == (a0.second == 0) + (a1.second == 0);
    }

    // The 2-body cumulant of creators (c0, c1) and annihilators (a0, a1) in
    // this order; the caller checks same_alpha_count.
    double cumulant(const SpinOrbitalOperator& c0, const SpinOrbitalOperator& c1,
                    const SpinOrbitalOperator& a0, const SpinOrbitalOperator& a1) const {
        const int alphas = (c0.second == 0) + (c1.second == 0);
        if (alphas != 1) {
            const double* g = alphas == 2 ? ga : gb;
            const double* G = alphas == 2 ? Gaa : Gbb;
            const std::int64_t p = c0.first, q = c1.first, r = a0.first, s = a1.first;
            return G[((p * n + q) * n + r) * n + s] - g[p * n + r] * g[q * n + s] +
                   g[p * n + s] * g[q * n + r];
        }
        const bool c_alpha_first = c0.second == 0;
        const bool a_alpha_first = a0.second == 0;
        const std::int64_t pa = (c_alpha_first ? c0 : c1).first;
        const std::int64_t pb = (c_alpha_first ? c1 : c0).first;
        const std::int64_t ra = (a_alpha_first ? a0 : a1).first;
        const std::int64_t rb = (a_alpha_first ? a1 : a0).first;
        const double v = Gab[((pa * n + pb) * n + ra) * n + rb] - ga[pa * n + ra] * gb[pb * n + rb];
        return c_alpha_first == a_alpha_first ? v : -v;
    }
};

// Sum over the partitions of the creators at positions `cpos` and the
// annihilators at `apos` (equal lengths, ascending). The first creator is
// placed in a block of one or two; the lists are restored before returning.
double cumulant_partitions(std::vector<int>& cpos, std::vector<int>& apos,
                           const ElementInputs& in) {
    const std::size_t k = cpos.size();
    if (k == 0) return 1.0;
    const int first = cpos[0];
    const SpinOrbitalOperator& c = in.creators[first];
    double sum = 0.0;

    // Blocks of one.
    for (std::size_t i = 0; i < k; ++i) {
        const int ai = apos[i];
        const SpinOrbitalOperator& a = in.annihilators[ai];
        if (a.second != c.second) continue;
        const double v = in.one_body(c, a);
        if (std::abs(v) < kNegligibleBlock) continue;
        cpos.erase(cpos.begin());
        apos.erase(apos.begin() + i);
        const double rest = cumulant_partitions(cpos, apos, in);
        apos.insert(apos.begin() + i, ai);
        cpos.insert(cpos.begin(), first);
        sum += (i % 2 ? -v : v) * rest;
    }
    if (k == 1) return sum;

    // Blocks of two.
    for (std::size_t h = 1; h < k; ++h) {
        const int ch = cpos[h];
        for (std::size_t j = 0; j + 1 < k; ++j)
            for (std::size_t l = j + 1; l < k; ++l) {
                const int aj = apos[j], al = apos[l];
                const SpinOrbitalOperator& c1 = in.creators[ch];
                const SpinOrbitalOperator& a0 = in.annihilators[aj];
                const SpinOrbitalOperator& a1 = in.annihilators[al];
                if (!ElementInputs::same_alpha_count(c, c1, a0, a1)) continue;
                const double v = in.cumulant(c, c1, a0, a1);
                if (std::abs(v) < kNegligibleBlock) continue;
                cpos.erase(cpos.begin() + h);
                cpos.erase(cpos.begin());
                apos.erase(apos.begin() + l);
                apos.erase(apos.begin() + j);
                const double rest = cumulant_partitions(cpos, apos, in);
                apos.insert(apos.begin() + j, aj);
                apos.insert(apos.begin() + l, al);
                cpos.insert(cpos.begin(), first);
                cpos.insert(cpos.begin() + h, ch);
                sum += ((h + j + l) % 2 ? -v : v) * rest;
            }
    }
    return sum;
}

void check_operators(const std::vector<SpinOrbitalOperator>& ops, int n_orb, const char* name) {
    const std::size_t most = 2 * static_cast<std::size_t>(n_orb);
    if (ops.size() > most)
        argument_error(std::string(name) + " holds " + std::to_string(ops.size()) +
                       " operators, more than 2*n_orb = " + std::to_string(most));
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (ops[i].first < 0 || ops[i].first >= n_orb)
            argument_error(std::string(name) + "[" + std::to_string(i) + "] acts on orbital " +
                           std::to_string(ops[i].first) + ", outside 0.." +
                           std::to_string(n_orb - 1));
        else if (ops[i].second != 0 && ops[i].second != 1)
            argument_error(std::string(name) + "[" + std::to_string(i) + "] has spin " +
                           std::to_string(ops[i].second) + ", expected 0 (alpha) or 1 (beta)");
}

}  // namespace

double compute_rdm_element_cumulant2(const std::vector<SpinOrbitalOperator>& creators,
                                     const std::vector<SpinOrbitalOperator>& annihilators,
                                     const std::vector<double>& gamma_aa,
                                     const std::vector<double>& gamma_bb,
                                     const std::vector<double>& Gamma_aa,
                                     const std::vector<double>& Gamma_ab,
                                     const std::vector<double>& Gamma_bb, int n_orb) {
    check_at_least(n_orb, 0, "n_orb");
    check_operators(creators, n_orb, "creators");
    check_operators(annihilators, n_orb, "annihilators");
    check_block(gamma_aa, n_orb, 2, "gamma_aa");
    check_block(gamma_bb, n_orb, 2, "gamma_bb");
    check_block(Gamma_aa, n_orb, 4, "Gamma_aa");
    check_block(Gamma_ab, n_orb, 4, "Gamma_ab");
    check_block(Gamma_bb, n_orb, 4, "Gamma_bb");
    if (creators.size() != annihilators.size()) return 0.0;

    const ElementInputs in{creators,        annihilators,    gamma_aa.data(), gamma_bb.data(),
                           Gamma_aa.data(), Gamma_ab.data(), Gamma_bb.data(), n_orb};
    const std::size_t m = creators.size();
    if (m == 0) return 1.0;
    if (m == 1) return in.one_body(creators[0], annihilators[0]);
    if (m == 2) {
        const auto &c0 = creators[0], &c1 = creators[1];
        const auto &a0 = annihilators[0], &a1 = annihilators[1];
        const double k =
            ElementInputs::same_alpha_count(c0, c1, a0, a1) ? in.cumulant(c0, c1, a0, a1) : 0.0;
        return k + in.one_body(c0, a0) * in.one_body(c1, a1) -
               in.one_body(c0, a1) * in.one_body(c1, a0);
    }
    std::vector<int> cpos(m), apos(m);
    for (std::size_t i = 0; i < m; ++i) cpos[i] = apos[i] = static_cast<int>(i);
    return cumulant_partitions(cpos, apos, in);
}

}  // namespace velnor_core
