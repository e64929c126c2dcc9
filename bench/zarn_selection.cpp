// One zarn selection round on a synthetic molecule-like system: time split
// (set-up, partition, alpha table, group builds, group solves, final
// diagonalisation), thread scaling of the whole selection, and peak memory.
//
// usage: bench_zarn_selection [--pool N] [--core N] [--groups M] [--keep K]
//                             [--orbitals N] [--electrons N] [--threads 1,2,4,8]
// Defaults: a pool of 100000 determinants holding a core of 10000, the
// workflow's default of 10 groups, 200 kept per group, 20 orbitals, 5 + 5
// electrons. Target: a speed-up of at least 0.6 x the thread count.
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/determinant_hash.hpp"
#include "core/slater_condon.hpp"
#include "hamiltonian/sparse_hamiltonian.hpp"
#include "screening/sparsity_detection.hpp"
#include "selection/alpha_topology.hpp"
#include "selection/subspace_diagonalizer.hpp"
#include "selection/zarn.hpp"
#include "selection/zarn_groups.hpp"

#include "process_usage.hpp"

using namespace velnor_core;
using W = SpinString<1>;
using Det = DeterminantT<W>;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Integrals with the molecular symmetries: rising orbital energies, weaker
// couplings between distant orbitals.
void make_integrals(int n, OneBodyIntegrals& h1, std::vector<double>& eri) {
    // The fixed seed makes the integrals repeatable. The values also depend on the order of the
    // draws, so reordering the loops below changes the test system.
    std::mt19937_64 rng(2024);
    std::normal_distribution<double> nd(0.0, 1.0);
    h1.assign(n, std::vector<double>(n, 0.0));
    for (int p = 0; p < n; ++p) {
        for (int q = 0; q < p; ++q) h1[p][q] = h1[q][p] = 0.05 * nd(rng) / (1.0 + std::abs(p - q));
        // Diagonal energies rise evenly: -3.0 for orbital 0, -1.0 for orbital 5.
        h1[p][p] = -3.0 + 0.4 * p;
    }
    const std::size_t nn = static_cast<std::size_t>(n);
    eri.assign(nn * nn * nn * nn, 0.0);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q)
            for (int r = 0; r < n; ++r)
                for (int s = 0; s <= r; ++s) {
                    // p * n + q numbers the pair (p, q), and only combinations whose first pair is
                    // not the smaller are drawn. With n = 20, (1,0) against (2,1) gives 20 < 41
                    // and is skipped; it is filled when the loops reach (2,1) against (1,0).
                    if (p * n + q < r * n + s) continue;
                    double v = 0.02 * nd(rng) / (1.0 + std::abs(p - q) + std::abs(r - s));
                    // Adds a positive part where both pairs are diagonal: 0.5 for p == r, falling
                    // to 0.25 at a distance of 10 orbitals.
                    if (p == q && r == s) v += 0.5 / (1.0 + 0.1 * std::abs(p - r));
                    // Writes the one drawn value to all eight index orders that are equal for real
                    // orbitals. When indices coincide some targets repeat, which only stores the
                    // same value again.
                    for (auto [a, b, c, d] : {std::array<int, 4>{p, q, r, s}, {q, p, r, s},
                                              {p, q, s, r}, {q, p, s, r}, {r, s, p, q},
                                              {s, r, p, q}, {r, s, q, p}, {s, r, q, p}})
                        eri[eri_index(nn, a, b, c, d)] = v;
                }
}

// Distinct determinants up to quadruple excitations of the reference.
std::vector<Det> make_determinants(int n_orb, int n_alpha, int n_beta, std::size_t count) {
    std::mt19937_64 rng(7);
    const Det ref = generate_reference_det<W>(n_alpha, n_beta);
    std::unordered_set<Det, DeterminantHash> seen{ref};
    std::vector<Det> out{ref};
    // Moves electrons one at a time on its own copy of the string. The occupied and empty lists
    // are rebuilt for each move, so a later move can shift the same electron again or undo an
    // earlier one; the result may thus differ from the reference by fewer excitations than moves.
    auto excite = [&](W s, int moves) {
        for (int x = 0; x < moves; ++x) {
            std::vector<int> occ, vir;
            for (int p = 0; p < n_orb; ++p) (test_bit(s, p) ? occ : vir).push_back(p);
            // One bit is cleared and one set, so the electron count is kept. Both lists were taken
            // before the clearing, so the electron can't return to its orbital within the same
            // move. Each list needs at least one entry, as its size is the divisor.
            clear_bit(s, occ[rng() % occ.size()]);
            set_bit(s, vir[rng() % vir.size()]);
        }
        return s;
    };
    while (out.size() < count) {
        const int level = 1 + static_cast<int>(rng() % 4);
        // Splits the level between the spins: level 3 gives 0 to 3 alpha moves and the rest to
        // beta.
        const int on_alpha = static_cast<int>(rng() % (level + 1));
        // Braced initialisers are evaluated left to right, so the alpha draws come before the beta
        // draws and the sequence is repeatable.
        const Det d{excite(ref.alpha, on_alpha), excite(ref.beta, level - on_alpha)};
        // Repeats are dropped here, and the vector keeps the order of discovery, so the result
        // doesn't depend on the hash set's iteration order.
        if (seen.insert(d).second) out.push_back(d);
    }
    return out;
}

// An empty text gives an empty list, which main then replaces by its default thread counts.
std::vector<int> parse_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

// Wall seconds of the steps of one round; total() leaves out the separate run_zarn call, which is
// timed on its own.
struct Split {
    double setup = 0, partition = 0, table = 0, builds = 0, solves = 0, final_diag = 0;
    double total() const { return setup + partition + table + builds + solves + final_diag; }
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t pool_size = 100000, core_size = 10000;
    int m = 10, k = 200, n_orb = 20, n_elec = 10;
    std::vector<int> threads;
    // Options are read as key and value pairs, so a last key without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--pool") pool_size = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "--core") core_size = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "--groups") m = std::atoi(value.c_str());
        else if (key == "--keep") k = std::atoi(value.c_str());
        else if (key == "--orbitals") n_orb = std::atoi(value.c_str());
        else if (key == "--electrons") n_elec = std::atoi(value.c_str());
        else if (key == "--threads") threads = parse_list(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    const int max_threads = omp_get_max_threads();
    if (threads.empty())
        for (int t = 1; t <= max_threads; t *= 2) threads.push_back(t);
    // Adds the full thread count if the list stops below it: with 12 threads the default becomes
    // 1, 2, 4, 8, 12. A list given by the user is extended in the same way.
    if (threads.back() != max_threads && max_threads > threads.back()) threads.push_back(max_threads);

    OneBodyIntegrals h1;
    std::vector<double> eri;
    make_integrals(n_orb, h1, eri);
    // With an odd electron number the extra one goes to beta: 5 electrons become 2 + 3.
    std::vector<Det> pool = make_determinants(n_orb, n_elec / 2, n_elec - n_elec / 2, pool_size);
    std::vector<double> diag(pool.size());
    for (std::size_t i = 0; i < pool.size(); ++i) diag[i] = compute_H_ij(pool[i], pool[i], h1, eri);
    std::vector<std::size_t> order(pool.size());
    std::iota(order.begin(), order.end(), 0);
    // Only the core_size lowest diagonal energies are needed in order; the rest of the permutation
    // stays unsorted, which saves a full sort of the pool.
    std::partial_sort(order.begin(), order.begin() + static_cast<long>(core_size), order.end(),
                      [&](auto a, auto b) { return diag[a] < diag[b]; });
    std::vector<Det> core;
    for (std::size_t i = 0; i < core_size; ++i) core.push_back(pool[order[i]]);
    const std::unordered_set<Det, DeterminantHash> core_set(core.begin(), core.end());

    std::printf("zarn selection: pool %zu (core %zu inside), %d groups, keep %d, %d orbitals, "
                "%d electrons, %d cores available\n",
                pool.size(), core.size(), m, k, n_orb, n_elec, max_threads);
    std::printf("%8s %8s %9s %7s %8s %8s %8s %8s %9s %8s %9s\n", "threads", "setup", "partition",
                "table", "builds", "solves", "final", "sum", "run_zarn", "speedup", "peak_MiB");

    double base = 0.0, last_speedup = 1.0;
    for (int t : threads) {
        omp_set_num_threads(t);
        Split sp;
        // The steps of one round, timed one by one.
        auto t0 = Clock::now();
        const SparsityInfo info = detect_sparsity(n_orb, h1, eri);
        // A null pointer tells the later steps to work without sparsity information when the
        // integrals are not sparse enough for it.
        const SparsityInfo* in_use = info.is_sparse ? &info : nullptr;
        // Built once per round, then passed to both the group builds and the group solves.
        const SparseHamiltonian core_h =
            build_sparse_hamiltonian<W>(core, h1, eri, false, n_orb, in_use, 0, -1, nullptr, nullptr);
        sp.setup = since(t0);

        t0 = Clock::now();
        // Core determinants are left out of the shuffle, because the core is handed to the
        // partition separately.
        std::vector<Det> free_pool;
        for (const Det& d : pool)
            if (!core_set.count(d)) free_pool.push_back(d);
        std::vector<std::uint64_t> perm(free_pool.size());
        std::iota(perm.begin(), perm.end(), 0);
        // The seed is the thread count, so rows with different counts partition the pool
        // differently and their energies need not agree to the last digit.
        std::shuffle(perm.begin(), perm.end(), std::mt19937_64(t));
        const auto groups = partition_into_groups<W>(free_pool, perm, m, core);
        sp.partition = since(t0);

        t0 = Clock::now();
        std::vector<Det> round_dets(pool);
        round_dets.insert(round_dets.end(), core.begin(), core.end());
        const AlphaTopology<W> table = build_alpha_topology(round_dets, n_orb);
        sp.table = since(t0);

        t0 = Clock::now();
        auto hs = build_group_hamiltonians<W>(groups, core_h, &table, h1, eri, false, n_orb, in_use);
        sp.builds = since(t0);
        // Counted outside the timed steps, and before the solves because the matrices are released
        // after them.
        std::size_t nnz = 0;
        for (const auto& h : hs) nnz += static_cast<std::size_t>(h.nonZeros());

        t0 = Clock::now();
        std::vector<Det> selected = solve_groups<W>(groups, hs, core_h, k, 1e-3, "lowest_diag_noise", core, {});
        // Swapping with an empty vector frees the group matrices' storage at once, so they don't
        // add to the memory of the final diagonalisation. The release counts towards the solve
        // time.
        std::vector<SparseHamiltonian>().swap(hs);
        sp.solves = since(t0);

        t0 = Clock::now();
        selected.insert(selected.end(), core.begin(), core.end());
        const auto final_state = diagonalize_subspace_davidson<W>(
            selected, h1, eri, false, 200, 1e-3, 0, n_orb, {}, in_use, "lowest_diag_noise");
        sp.final_diag = since(t0);

        // The same round through the driver.
        t0 = Clock::now();
        const auto res = run_zarn<W>(pool, h1, eri, "bench", n_elec, 1e-3, n_orb, {m}, {k}, false,
                                     core, 0, nullptr, {}, "lowest_diag_noise");
        const double whole = since(t0);

        // Only the first row sets the base. If the list starts at 2 threads and takes 6 s, base is
        // 12 s and that row shows a speed-up of 2.00.
        if (t == threads.front()) base = whole * t;  // ideal scaling below the first count
        const double speedup = base / whole;
        last_speedup = speedup;
        std::printf("%8d %8.3f %9.3f %7.3f %8.3f %8.3f %8.3f %8.3f %9.3f %8.2f %9.0f\n", t,
                    sp.setup, sp.partition, sp.table, sp.builds, sp.solves, sp.final_diag,
                    sp.total(), whole, speedup, peak_memory_mib());
        // The two energies come from the timed steps and from the driver, so they show whether
        // both routes reach similar results.
        std::printf("         group nnz %zu, kept %zu, E(steps)=%.8f E(run_zarn)=%.8f\n", nnz,
                    std::get<1>(res).size(), final_state.first, std::get<0>(res));
    }
    const int t_max = threads.back();
    // Judges the last row only: at 8 threads the speed-up must reach 4.80. The verdict is just
    // printed, and the exit code stays 0 either way.
    std::printf("run_zarn speed-up at %d threads: %.2f, target %.2f (0.6 x threads): %s\n", t_max,
                last_speedup, 0.6 * t_max, last_speedup >= 0.6 * t_max ? "met" : "NOT met");
    return 0;
}
