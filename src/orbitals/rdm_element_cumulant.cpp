// One density element of any order from the 1- and 2-body densities: the sum
// over all partitions of its operators into 1-body blocks (gamma) and 2-body
// cumulant blocks, each partition signed by the permutation that brings its
// blocks' operators together.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "core/argument_checks.hpp"
#include "core/determinant_hash.hpp"
#include "core/flat_hash.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "core/spin_string.hpp"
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

// The block values between operator positions: one-body values of a creator
// and an annihilator, two-body cumulants of two creators and two annihilators
// in list order (0 where the spins do not allow the block).
class BlockTables {
public:
    BlockTables(const ElementInputs& in, int m)
        : m_(m), one_(static_cast<std::size_t>(m) * m), two_(sat_pow(m, 4), 0.0) {
        for (int c = 0; c < m; ++c)
            for (int a = 0; a < m; ++a)
                one_[c * m + a] = in.one_body(in.creators[c], in.annihilators[a]);
        for (int c0 = 0; c0 < m; ++c0)
            for (int c1 = c0 + 1; c1 < m; ++c1)
                for (int a0 = 0; a0 < m; ++a0)
                    for (int a1 = a0 + 1; a1 < m; ++a1) {
                        const auto &x0 = in.creators[c0], &x1 = in.creators[c1];
                        const auto &y0 = in.annihilators[a0], &y1 = in.annihilators[a1];
                        if (ElementInputs::same_alpha_count(x0, x1, y0, y1))
                            two_[((c0 * m + c1) * m + a0) * m + a1] = in.cumulant(x0, x1, y0, y1);
                    }
    }

    double one(int c, int a) const { return one_[c * m_ + a]; }
    double two(int c0, int c1, int a0, int a1) const {
        return two_[((c0 * m_ + c1) * m_ + a0) * m_ + a1];
    }

private:
    int m_;
    std::vector<double> one_;
    std::vector<double> two_;
};

// Only sums over three or more remaining operators per list are kept; smaller
// ones cost less than finding their place.
constexpr int kSmallestKeptSum = 3;

// C(x, k) for 0 <= x, k <= 64 (0 for k > x), as 64-bit integers.
class BinomialTable {
public:
    BinomialTable() {
        for (int x = 0; x <= 64; ++x)
            for (int k = 0; k <= 64; ++k) c_[x][k] = binomial_saturating(x, k);
    }
    std::uint64_t operator()(int x, int k) const { return k < 0 ? 0 : c_[x][k]; }

private:
    std::uint64_t c_[65][65] = {};
};

// Sum over the partitions of the remaining creators and annihilators (equal
// counts). The first remaining creator is placed in a block of one or two;
// the signs count the list positions the block's operators are taken from.
//
// The sum over a set of remaining operators does not depend on how the set
// was reached, so it is computed once and kept (the same operations give the
// same value as recomputing it). Kept sums lie in one table: each set of
// remaining creators owns a range, and the remaining annihilators (whose spin
// counts equal the creators') are placed in it by the ranks of their alpha
// and beta members among the alpha and beta annihilators.
class PartitionSum {
public:
    PartitionSum(const ElementInputs& in, const BlockTables& blocks, std::size_t expected_sums)
        : blocks_(blocks), m_(static_cast<int>(in.creators.size())) {
        for (int p = 0; p < m_; ++p) {
            creator_alpha_[p] = in.creators[p].second == 0;
            const bool alpha = in.annihilators[p].second == 0;
            annihilator_alpha_[p] = alpha;
            spin_index_[p] = alpha ? n_spin_[0]++ : n_spin_[1]++;
        }
        value_.resize(expected_sums);
        done_.assign(expected_sums, 0);
    }

    double total() {
        const unsigned long all = (1UL << m_) - 1;
        return sum({all, all}, m_ >= kSmallestKeptSum ? place(all, all) : 0);
    }

private:
    struct Remaining {
        unsigned long creators;
        unsigned long annihilators;
    };

    // The remaining annihilators in list order, with their spins and their
    // ranks' parts: removing one or two of them changes the colex ranks of
    // the alpha and beta members by sums kept here.
    struct AnnihilatorRanks {
        int k = 0;
        int pos[64];
        int spin[64];    // 0 alpha, 1 beta
        int order[64];   // index among the remaining of its spin
        int count[2] = {0, 0};
        // Per spin, over the remaining members x_0 < x_1 < ... (spin indices):
        // before[t] = sum_{t' < t} C(x_t', t' + 1), after1[t] = sum_{t' >= t}
        // C(x_t', t'), after2[t] = sum_{t' >= t} C(x_t', t' - 1).
        std::uint64_t before[2][65], after1[2][66], after2[2][66];
    };

    double sum(Remaining r, std::size_t index) {
        if (r.creators == 0) return 1.0;
        if (popcount(r.creators) < kSmallestKeptSum) return expand(r);
        if (!done_[index]) {
            value_[index] = expand(r);
            done_[index] = 1;
        }
        return value_[index];
    }

    void rank_parts(unsigned long annihilators, AnnihilatorRanks& a) const {
        a.k = list_set_bits(annihilators, a.pos);
        int xs[2][64];
        for (int i = 0; i < a.k; ++i) {
            const int p = a.pos[i];
            const int s = annihilator_alpha_[p] ? 0 : 1;
            a.spin[i] = s;
            a.order[i] = a.count[s];
            xs[s][a.count[s]++] = spin_index_[p];
        }
        for (int s = 0; s < 2; ++s) {
            const int n = a.count[s];
            a.before[s][0] = 0;
            for (int t = 0; t < n; ++t) a.before[s][t + 1] = a.before[s][t] + binomial_(xs[s][t], t + 1);
            a.after1[s][n] = a.after2[s][n] = 0;
            a.after1[s][n + 1] = a.after2[s][n + 1] = 0;
            for (int t = n - 1; t >= 0; --t) {
                a.after1[s][t] = a.after1[s][t + 1] + binomial_(xs[s][t], t);
                a.after2[s][t] = a.after2[s][t + 1] + binomial_(xs[s][t], t - 1);
            }
        }
    }

    // Rank of one spin's members without those of order t (when t >= 0) and
    // u > t (when u >= 0).
    static std::uint64_t rank_without(const AnnihilatorRanks& a, int s, int t, int u = -1) {
        if (t < 0) return a.before[s][a.count[s]];
        if (u < 0) return a.before[s][t] + a.after1[s][t + 1];
        return a.before[s][t] + (a.after1[s][t + 1] - a.after1[s][u]) + a.after2[s][u + 1];
    }

    // Start of the range of a set of remaining creators (given a range on
    // first use).
    std::size_t base(unsigned long creators) {
        const auto it = bases_.find(creators);
        if (it != bases_.end()) return it->second;
        int alpha = 0;
        for (unsigned long c = creators; c != 0; c &= c - 1) alpha += creator_alpha_[lowest_set_bit(c)];
        const int beta = popcount(creators) - alpha;
        const std::size_t size = binomial_(n_spin_[0], alpha) * binomial_(n_spin_[1], beta);
        const std::size_t start = next_;
        next_ += size;
        if (next_ > value_.size()) {
            value_.resize(next_);
            done_.resize(next_, 0);
        }
        bases_.emplace(creators, start);
        return start;
    }

    // Table index of remaining creators and annihilators (kept sizes only).
    std::size_t place(unsigned long creators, unsigned long annihilators) {
        AnnihilatorRanks a;
        rank_parts(annihilators, a);
        return base(creators) + rank_without(a, 0, -1) * binomial_(n_spin_[1], a.count[1]) +
               rank_without(a, 1, -1);
    }

    double expand(Remaining r) {
        int cpos[64];
        const int k = list_set_bits(r.creators, cpos);
        AnnihilatorRanks a;
        rank_parts(r.annihilators, a);
        const int c = cpos[0];
        const unsigned long rest_creators = r.creators & ~bit(c);
        // Ranks of each spin's members with all of them, or without entry i.
        std::uint64_t full[2], without[64];
        for (int s = 0; s < 2; ++s) full[s] = rank_without(a, s, -1);
        for (int i = 0; i < k; ++i) without[i] = rank_without(a, a.spin[i], a.order[i]);
        // Beta range sizes with 0, 1 or 2 beta annihilators removed.
        std::uint64_t beta_range[3];
        for (int d = 0; d < 3; ++d) beta_range[d] = binomial_(n_spin_[1], a.count[1] - d);
        double sum_here = 0.0;

        // Blocks of one.
        const bool keep_one = k - 1 >= kSmallestKeptSum;
        const std::size_t start_one = keep_one ? base(rest_creators) : 0;
        for (int i = 0; i < k; ++i) {
            const double v = blocks_.one(c, a.pos[i]);
            if (std::abs(v) < kNegligibleBlock) continue;
            std::size_t index = 0;
            if (keep_one)
                index = start_one + (a.spin[i] == 0 ? without[i] * beta_range[0] + full[1]
                                                    : full[0] * beta_range[1] + without[i]);
            const double rest = sum({rest_creators, r.annihilators & ~bit(a.pos[i])}, index);
            sum_here += (i % 2 ? -v : v) * rest;
        }
        if (k == 1) return sum_here;

        // Blocks of two.
        const bool keep_two = k - 2 >= kSmallestKeptSum;
        for (int h = 1; h < k; ++h) {
            const unsigned long creators_left = rest_creators & ~bit(cpos[h]);
            const std::size_t start_two = keep_two ? base(creators_left) : 0;
            for (int j = 0; j + 1 < k; ++j)
                for (int l = j + 1; l < k; ++l) {
                    const double v = blocks_.two(c, cpos[h], a.pos[j], a.pos[l]);
                    if (std::abs(v) < kNegligibleBlock) continue;
                    std::size_t index = 0;
                    if (keep_two) {
                        const int sj = a.spin[j], sl = a.spin[l];
                        std::uint64_t ra, rb, range;
                        if (sj != sl) {
                            ra = without[sj == 0 ? j : l];
                            rb = without[sj == 0 ? l : j];
                            range = beta_range[1];
                        } else if (sj == 0) {
                            ra = rank_without(a, 0, a.order[j], a.order[l]);
                            rb = full[1];
                            range = beta_range[0];
                        } else {
                            ra = full[0];
                            rb = rank_without(a, 1, a.order[j], a.order[l]);
                            range = beta_range[2];
                        }
                        index = start_two + ra * range + rb;
                    }
                    const double rest = sum(
                        {creators_left, r.annihilators & ~bit(a.pos[j]) & ~bit(a.pos[l])}, index);
                    sum_here += ((h + j + l) % 2 ? -v : v) * rest;
                }
        }
        return sum_here;
    }

    static unsigned long bit(int p) { return 1UL << p; }

    const BlockTables& blocks_;
    const int m_;
    BinomialTable binomial_;
    bool creator_alpha_[64] = {};
    bool annihilator_alpha_[64] = {};
    int spin_index_[64] = {};
    int n_spin_[2] = {0, 0};
    FlatMap<unsigned long, std::size_t, std::hash<unsigned long>> bases_;
    std::size_t next_ = 0;
    std::vector<double> value_;
    std::vector<unsigned char> done_;
};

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

ElementExpansionCost element_expansion_cost(const std::vector<SpinOrbitalOperator>& creators,
                                            const std::vector<SpinOrbitalOperator>& annihilators) {
    ElementExpansionCost cost;
    const int m = static_cast<int>(creators.size());
    const auto is_alpha = [](const SpinOrbitalOperator& o) { return o.second == 0; };
    const int alpha = static_cast<int>(std::count_if(creators.begin(), creators.end(), is_alpha));
    if (annihilators.size() != creators.size() ||
        std::count_if(annihilators.begin(), annihilators.end(), is_alpha) != alpha)
        return cost;
    const int beta = m - alpha;
    // A set of remaining creators is reachable when its first creator p has
    // lost at most p creators after it (each step takes the first creator
    // and at most one more). Each such set pairs with every annihilator set
    // of the same spin counts.
    int alpha_after = alpha, beta_after = beta;
    for (int p = 0; p < m; ++p) {
        const bool p_alpha = is_alpha(creators[p]);
        (p_alpha ? alpha_after : beta_after) -= 1;
        for (int qa = 0; qa <= alpha_after && qa <= p; ++qa)
            for (int qb = 0; qb <= beta_after && qa + qb <= p; ++qb) {
                const int ka = p_alpha + alpha_after - qa;
                const int kb = !p_alpha + beta_after - qb;
                const int k = ka + kb;
                if (k < kSmallestKeptSum) continue;
                const double sets = static_cast<double>(binomial_saturating(alpha_after, qa)) *
                                    static_cast<double>(binomial_saturating(beta_after, qb)) *
                                    static_cast<double>(binomial_saturating(alpha, ka)) *
                                    static_cast<double>(binomial_saturating(beta, kb));
                cost.partial_sums += sets;
                cost.block_evaluations += sets * (k + (k - 1) * (0.5 * k * (k - 1)));
            }
    }
    return cost;
}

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

    const ElementExpansionCost cost = element_expansion_cost(creators, annihilators);
    if (cost.block_evaluations == 0.0) return 0.0;  // the spins admit no partition
    if (m > 64 || cost.block_evaluations > kMaxElementBlockEvaluations) {
        std::ostringstream os;
        os << "compute_rdm_element_cumulant2: an element of " << m
           << " operators per list needs an estimated " << std::setprecision(3)
           << cost.block_evaluations << " block evaluations, more than the limit of "
           << kMaxElementBlockEvaluations
           << " (every element of up to 14 operators per list is within it)";
        argument_error(os.str());
    }
    const std::size_t sums = static_cast<std::size_t>(cost.partial_sums);
    require_memory(sat_mul(sums, sizeof(double) + 1),
                   "compute_rdm_element_cumulant2");
    const BlockTables blocks(in, static_cast<int>(m));
    PartitionSum partitions(in, blocks, sums);
    return partitions.total();
}

}  // namespace velnor_core
