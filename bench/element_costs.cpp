// Cost of one compute_H_ij call per excitation class for K = 1, 2 and 8 at the
// same occupation, heap allocations inside the element kernels, and the
// thread scaling of evaluate_ci_energy.
//
//   element_costs [n_orb=50] [n_alpha=10] [n_beta=10] [n_dets=4000]
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "core/ci_energy.hpp"
#include "core/excited_diagonal.hpp"
#include "core/screened_element.hpp"
#include "core/slater_condon.hpp"

using namespace velnor_core;

// Counts every heap allocation of the process.
static std::atomic<long> g_allocations{0};
// Replaces the global allocation function, so library containers are counted too. A request for
// zero bytes becomes one byte, since malloc(0) may return null and that would be taken for a
// failure. Relaxed order is enough because only the total matters.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the function above, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// All forms of delete have to end in free, because the memory came from malloc. The sized forms
// ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// h1 is indexed as h1[p][q]. eri is a dense array of n^4 values reached through eri_index.
struct Integrals {
    int n;
    OneBodyIntegrals h1;
    std::vector<double> eri;
};

// Draws values with a standard deviation of 0.1 from a fixed seed, so every run measures the same
// integrals.
Integrals random_integrals(int n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd(0.0, 0.1);
    Integrals ints{n, OneBodyIntegrals(n, std::vector<double>(n)), {}};
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q) ints.h1[p][q] = ints.h1[q][p] = nd(rng);
    // Computed in size_t so the product is not formed in int. At n = 64 the array holds 16777216
    // doubles, 128 MiB.
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    ints.eri.assign(nn * nn, 0.0);
    // Symmetric by construction: fill the canonical entry, copy to the others.
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q)
            for (int r = 0; r < n; ++r)
                for (int s = 0; s <= r; ++s) {
                    // Of two index pairs only the order with the larger pair first is drawn, or
                    // the second visit would overwrite the first with another value. With n = 50,
                    // (1,0,2,0) has 50 < 100 and is skipped; (2,0,1,0) is drawn and fills both.
                    if (p * n + q < r * n + s) continue;
                    const double v = nd(rng);
                    // These are the eight index orders that share one value for real orbitals.
                    // When indices coincide, some of them name the same entry, which then just
                    // gets the same value again.
                    for (auto [a, b, c, d] : {std::array{p, q, r, s}, {q, p, r, s}, {p, q, s, r},
                                              {q, p, s, r}, {r, s, p, q}, {s, r, p, q},
                                              {r, s, q, p}, {s, r, q, p}})
                        ints.eri[eri_index(n, a, b, c, d)] = v;
                }
    return ints;
}

// An occupation as orbital lists; converted to any width.
struct Occupation {
    std::vector<int> alpha, beta;
};

// The order of the lists does not matter, since each orbital only sets its bit. Starting from a
// zeroed determinant is needed because set_bit clears nothing.
template <class W>
DeterminantT<W> to_det(const Occupation& o) {
    DeterminantT<W> d{};
    for (int p : o.alpha) set_bit(d.alpha, p);
    for (int p : o.beta) set_bit(d.beta, p);
    return d;
}

// The orbital list is shuffled once per spin, so the alpha and beta occupations are independent
// and may share orbitals. Taking the first na or nb entries keeps the orbitals of one spin
// distinct. Both counts must not exceed n.
Occupation random_occupation(int n, int na, int nb, std::mt19937_64& rng) {
    std::vector<int> orbs(n);
    for (int p = 0; p < n; ++p) orbs[p] = p;
    Occupation o;
    std::shuffle(orbs.begin(), orbs.end(), rng);
    o.alpha.assign(orbs.begin(), orbs.begin() + na);
    std::shuffle(orbs.begin(), orbs.end(), rng);
    o.beta.assign(orbs.begin(), orbs.begin() + nb);
    return o;
}

// Moves `count` random electrons of one spin list to random empty orbitals.
void move(std::vector<int>& occ, int n, int count, std::mt19937_64& rng) {
    for (int m = 0; m < count; ++m) {
        // The empty orbitals are listed afresh at every step, because the step before filled one
        // and vacated another. At least one electron and one empty orbital are needed, or the
        // remainder below divides by zero; the argument check in main provides for both.
        std::vector<int> empty;
        for (int p = 0; p < n; ++p)
            if (std::find(occ.begin(), occ.end(), p) == occ.end()) empty.push_back(p);
        occ[rng() % occ.size()] = empty[rng() % empty.size()];
    }
}

// The values index kClassNames and the rows of the cost table, and kClasses is their number. A new
// class goes before kClasses, with its name at the same position.
enum Class { kDiagonal, kSingle, kSameSpinDouble, kOppositeSpinDouble, kUnconnected, kClasses };
const char* kClassNames[] = {"diagonal", "single", "same-spin double", "opposite-spin double",
                             "unconnected (triple)"};

// Pairs of one class. Around a reference, det_i is the reference with up to
// two electrons moved (as in a CI expansion, the same integrals recur);
// otherwise every det_i is an independent random occupation.
std::vector<std::pair<Occupation, Occupation>> class_pairs(Class c, int n, int na, int nb,
                                                           int count, unsigned seed,
                                                           bool around_reference) {
    std::mt19937_64 rng(seed);
    const Occupation ref = random_occupation(n, na, nb, rng);
    std::vector<std::pair<Occupation, Occupation>> out;
    for (int k = 0; k < count; ++k) {
        Occupation i = ref;
        if (around_reference) {
            // Each spin gets zero or one move, so det_i is at most a double excitation of the
            // reference.
            move(i.alpha, n, static_cast<int>(rng() % 2), rng);
            move(i.beta, n, static_cast<int>(rng() % 2), rng);
        } else {
            i = random_occupation(n, na, nb, rng);
        }
        // det_j starts as a copy of det_i, so the moves in the switch alone decide how the two
        // differ.
        Occupation j = i;
        switch (c) {
            case kDiagonal: break;
            case kSingle: move(j.alpha, n, 1, rng); break;
            case kSameSpinDouble: move(j.alpha, n, 2, rng); break;
            case kOppositeSpinDouble:
                move(j.alpha, n, 1, rng);
                move(j.beta, n, 1, rng);
                break;
            default: move(j.alpha, n, 3, rng); break;
        }
        out.emplace_back(i, j);
    }
    return out;
}

// Collects the results of the timed calls and is printed at the end, so the optimiser cannot drop
// the calls as unused.
double g_sink = 0.0;

template <int K>
double ns_per_element(const std::vector<std::pair<Occupation, Occupation>>& occ,
                      const Integrals& ints, long& allocations) {
    using W = SpinString<K>;
    // The occupations are converted before the clock starts, so bit setting and vector growth are
    // not charged to the kernel.
    std::vector<std::pair<DeterminantT<W>, DeterminantT<W>>> pairs;
    for (const auto& [i, j] : occ) pairs.emplace_back(to_det<W>(i), to_det<W>(j));
    SparsityInfo sparsity;
    // The occupied orbitals of the first determinant, made before the allocation count is read so
    // that these lists do not count.
    const auto oa = alpha_occupied_orbitals(pairs[0].first);
    const auto ob = beta_occupied_orbitals(pairs[0].first);
    // Everything allocated between here and the second reading is charged to the kernels, so
    // nothing in between may allocate for other reasons.
    const long before = g_allocations.load();
    double best = 1e300;
    for (int trial = 0; trial < 5; ++trial) {
        // Forty passes over 2048 pairs make 81920 calls per trial, long enough for the clock. The
        // best of five trials is kept.
        const int reps = 40;
        double s = 0.0;
        const auto t0 = Clock::now();
        for (int r = 0; r < reps; ++r)
            for (const auto& [a, b] : pairs) s += compute_H_ij(a, b, ints.h1, ints.eri);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        g_sink += s;
        best = std::min(best, ns / (static_cast<double>(reps) * pairs.size()));
    }
    // The other kernels, for the allocation count only.
    for (const auto& [a, b] : pairs) {
        g_sink += compute_H_ij_sparse(a, b, ints.h1, ints.eri, &sparsity);
        g_sink += compute_H_ij_sparse(a, b, ints.h1, ints.eri, nullptr);
        // oa and ob describe the first determinant only, so the call is valid just for pairs that
        // start from that same one. The first pair always does.
        if (a == pairs[0].first)
            g_sink += compute_excited_diagonal(a, b, oa, ob, ints.h1, ints.eri, 0.0, ints.n);
    }
    // Adds to the caller's total, so one figure at the end covers all classes and widths.
    allocations += g_allocations.load() - before;
    return best;
}

// User plus system time of the whole process, all threads together, which is why it can exceed the
// wall time.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Best wall time of three runs and the processor time of that run (summed
// over threads): processor time close to the one-thread time means little
// parallel overhead, whatever other jobs do to the wall time.
std::pair<double, double> time_energy(const std::vector<unsigned long>& a,
                                      const std::vector<unsigned long>& b,
                                      const std::vector<double>& c, const Integrals& ints,
                                      int threads) {
    // The setting stays in force after the return; each call sets its own.
    omp_set_num_threads(threads);
    std::pair<double, double> best{1e300, 0.0};
    for (int trial = 0; trial < 3; ++trial) {
        const double cpu0 = process_cpu_seconds();
        const auto t0 = Clock::now();
        g_sink += evaluate_ci_energy(a, b, c, ints.h1, ints.eri, ints.n);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // The two times are replaced together, so the processor time belongs to the fastest run
        // and is not a minimum of its own.
        if (wall < best.first) best = {wall, process_cpu_seconds() - cpu0};
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 50;
    const int na = argc > 2 ? std::atoi(argv[2]) : 10;
    const int nb = argc > 3 ? std::atoi(argv[3]) : 10;
    const int n_dets = argc > 4 ? std::atoi(argv[4]) : 4000;
    // A spin string has to fit in one 64-bit word for the energy part. The triple class moves
    // three alpha electrons, which takes three filled and three empty orbitals, and beta moves
    // need at least one of each.
    if (n < 4 || n > 64 || na < 3 || nb < 1 || na > n - 3 || nb > n - 1 || n_dets < 1) {
        std::fprintf(stderr, "usage: element_costs [n_orb 4..64] [n_alpha] [n_beta] [n_dets]\n");
        return 2;
    }
    const Integrals ints = random_integrals(n, 1);
    auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    long allocations = 0;
    for (bool around : {true, false}) {
        std::printf("compute_H_ij, %d alpha + %d beta electrons in %d orbitals, %s (ns per call)\n",
                    na, nb, n,
                    around ? "pairs around one reference"
                           : "independent random occupations (integrals mostly uncached)");
        std::printf("%-22s %10s %10s %10s %12s\n", "class", "K=1", "K=2", "K=8", "K=8 / K=1");
        // Rows are classes and the columns stand for K = 1, 2 and 8 in that order.
        double cost[kClasses][3];
        for (int c = 0; c < kClasses; ++c) {
            // The seed depends on the class alone, and the three widths get the same pairs, so a
            // difference between columns comes from the width.
            const auto occ = class_pairs(static_cast<Class>(c), n, na, nb, 2048, 100 + c, around);
            cost[c][0] = ns_per_element<1>(occ, ints, allocations);
            cost[c][1] = ns_per_element<2>(occ, ints, allocations);
            cost[c][2] = ns_per_element<8>(occ, ints, allocations);
            std::printf("%-22s %10.1f %10.1f %10.1f %12.2f\n", kClassNames[c], cost[c][0],
                        cost[c][1], cost[c][2], cost[c][2] / cost[c][0]);
        }
        std::printf("targets\n");
        for (int c : {kDiagonal, kSingle}) {
            const double r = cost[c][2] / cost[c][0];
            std::printf("  K=8 %s <= 2x K=1: %.2fx (%s)\n", kClassNames[c], r, verdict(r <= 2.0));
        }
        // The doubles are compared with the diagonal of the same width, so the cost of wider
        // strings does not hide in the ratio.
        for (int c : {kSameSpinDouble, kOppositeSpinDouble})
            for (int k = 0; k < 3; ++k) {
                const double r = cost[c][k] / cost[kDiagonal][k];
                std::printf("  %s <= diagonal / 10, K=%d: %.3f of the diagonal (%s)\n",
                            kClassNames[c], k == 0 ? 1 : (k == 1 ? 2 : 8), r, verdict(r <= 0.1));
            }
        std::printf("\n");
    }
    std::printf("heap allocations in the element kernels (compute_H_ij, compute_H_ij_sparse,\n"
                "compute_excited_diagonal): %ld (%s)\n",
                allocations, verdict(allocations == 0));

    // evaluate_ci_energy on singles and doubles around one reference.
    std::mt19937_64 rng(7);
    const Occupation ref = random_occupation(n, na, nb, rng);
    std::set<std::pair<unsigned long, unsigned long>> seen;
    std::vector<unsigned long> a, b;
    std::vector<double> coeffs;
    std::normal_distribution<double> nd;
    // Duplicates are drawn again, so n_dets must stay within the number of determinants these
    // moves can reach. With 10 + 10 electrons in 50 orbitals that is 195901: the reference, 400
    // singles of each spin, 35100 beta doubles and 160000 mixed ones.
    while (static_cast<int>(a.size()) < n_dets) {
        Occupation o = ref;
        // Kind 0 leaves the reference unchanged, which is accepted once and then rejected as a
        // duplicate.
        const int kind = static_cast<int>(rng() % 4);
        if (kind == 1) move(o.alpha, n, 1, rng);
        if (kind == 2) move(o.beta, n, 2, rng);
        if (kind == 3) {
            move(o.alpha, n, 1, rng);
            move(o.beta, n, 1, rng);
        }
        const auto d = to_det<unsigned long>(o);
        if (!seen.insert({d.alpha, d.beta}).second) continue;
        a.push_back(d.alpha);
        b.push_back(d.beta);
        coeffs.push_back(nd(rng));
    }
    const int all = omp_get_num_procs();
    // The element count is the triangle of the matrix with its diagonal: 4000 determinants give
    // 0.5 * 4000 * 4001 = 8002000.
    std::printf("\nevaluate_ci_energy, %d determinants (%.3g elements), %d processors\n", n_dets,
                0.5 * n_dets * (n_dets + 1.0), all);
    double load[3] = {0, 0, 0};
    // getloadavg returns the number of samples it filled in, or -1 when it has none, in which case
    // the line is left out.
    if (getloadavg(load, 3) > 0) std::printf("  load average %.1f\n", load[0]);
    const auto [t1, cpu1] = time_energy(a, b, coeffs, ints, 1);
    std::printf("  %3d thread   %8.3f s wall %8.3f s cpu\n", 1, t1, cpu1);
    for (int t : {2, all}) {
        // On a machine with one processor the second entry is 1 and would repeat the run above.
        if (t <= 1) continue;
        const auto [tt, cpu] = time_energy(a, b, coeffs, ints, t);
        const double speedup = t1 / tt;
        // The target is 60 percent of perfect scaling: 8 threads have to reach a speed-up of 4.8.
        std::printf("  %3d threads  %8.3f s wall %8.3f s cpu  speed-up %.2f (target >= %.1f: %s)\n",
                    t, tt, cpu, speedup, 0.6 * t, verdict(speedup >= 0.6 * t));
    }
    std::printf("\n(checksum %.6g)\n", g_sink);
    return 0;
}
