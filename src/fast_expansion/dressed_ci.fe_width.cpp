// Sketch-based dressed CI for the width VELNOR_K.
#include "fast_expansion/dressed_ci.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <new>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>
#include <sys/mman.h>

#include "core/argument_checks.hpp"
#include "core/excitation_visitor.hpp"
#include "core/excited_diagonal.hpp"
#include "core/fallback_notices.hpp"
#include "core/flat_hash.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/slater_condon.hpp"
#include "core/stream_format.hpp"
#include "fast_expansion/correction_log.hpp"
#include "fast_expansion/corrections.hpp"
#include "fast_expansion/count_sketch.hpp"
#include "fast_expansion/dressed_solve.hpp"
#include "fast_expansion/external_enumeration.hpp"

namespace velnor_core::fe {

namespace {

// Table entries (multiply-adds) per thread below which a sketch sweep stays
// on the calling thread.
constexpr std::int64_t kSketchCellsPerThread = std::int64_t{1} << 20;
// Entries of one block of the column-split weighted sum.
constexpr std::size_t kSketchBlock = 2048;

// One coupling met in the sketch pass: external id, core index, H_ia.
struct DressedCouplingEntry {
    std::uint32_t ext;
    std::int32_t core;
    double H;
};

// The couplings in pass order, in fixed-size chunks (growing never copies).
class DressedCouplingLog {
public:
    static constexpr std::size_t kChunkBytes = (std::size_t{1} << 18) * sizeof(DressedCouplingEntry);

    // Whether the next push needs a new chunk (add_chunk first).
    bool full() const { return chunks_.empty() || chunks_.back().size() == kChunk; }
    void add_chunk() {
        chunks_.emplace_back();
        chunks_.back().reserve(kChunk);
    }
    void push(const DressedCouplingEntry& e) {
        chunks_.back().push_back(e);
        ++size_;
    }
    std::size_t size() const { return size_; }
    // Reserved entries not yet written (pages not yet touched).
    std::size_t spare_bytes() const {
        return full() ? 0 : (kChunk - chunks_.back().size()) * sizeof(DressedCouplingEntry);
    }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& c : chunks_)
            for (const DressedCouplingEntry& e : c) f(e);
    }

private:
    static constexpr std::size_t kChunk = kChunkBytes / sizeof(DressedCouplingEntry);
    std::vector<std::vector<DressedCouplingEntry>> chunks_;
    std::size_t size_ = 0;
};

// The couplings grouped by external id (ids in order of first acceptance),
// each group in core order: group e is [offsets[e], offsets[e + 1]).
struct DressedCouplings {
    std::vector<std::uint64_t> offsets;
    std::vector<std::int32_t> core;
    std::vector<double> H;

    bool empty() const { return offsets.size() <= 1; }
    std::size_t n_externals() const { return offsets.empty() ? 0 : offsets.size() - 1; }

    // Bytes of the grouping of `couplings` couplings of `externals`
    // externals, with its cursor per external.
    static std::size_t bytes(std::size_t couplings, std::size_t externals) {
        return sat_add(sat_mul(couplings, sizeof(std::int32_t) + sizeof(double)),
                       sat_mul(sat_add(externals, std::size_t{1}), 2 * sizeof(std::uint64_t)));
    }
};

// Refuses the doubling of a vector about to grow that the available memory
// cannot hold.
template <class V>
void check_vector_growth(const V& v, const char* what) {
    if (v.size() == v.capacity())
        require_memory(sat_mul(std::max<std::size_t>(v.capacity(), 16),
                               2 * sizeof(typename V::value_type)),
                       what);
}

// Capacity of a vector beyond its size, in bytes (pages not yet touched).
template <class V>
std::size_t spare_bytes(const V& v) {
    return (v.capacity() - v.size()) * sizeof(typename V::value_type);
}

// Storage of the per-determinant sketch tables, zero at the start: large
// tables are fresh anonymous pages (asked for as huge pages, so that the
// first touches of the sketch pass fault in few pages); small ones calloc'd.
class ZeroedDoubles {
public:
    explicit ZeroedDoubles(std::size_t n) : bytes_(sat_mul(std::max<std::size_t>(n, 1), sizeof(double))) {
        if (bytes_ >= kMapped) {
            void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            madvise(p, bytes_, MADV_HUGEPAGE);  // advice only; failure is harmless
            data = static_cast<double*>(p);
            mapped_ = true;
        } else {
            data = static_cast<double*>(std::calloc(bytes_ / sizeof(double), sizeof(double)));
            if (!data) throw std::bad_alloc();
        }
    }
    ~ZeroedDoubles() {
        if (mapped_)
            munmap(data, bytes_);
        else
            std::free(data);
    }
    ZeroedDoubles(const ZeroedDoubles&) = delete;
    ZeroedDoubles& operator=(const ZeroedDoubles&) = delete;

    double* data = nullptr;

private:
    static constexpr std::size_t kMapped = std::size_t{4} << 20;
    std::size_t bytes_;
    bool mapped_ = false;
};

// Per-determinant sketch tables, contiguous, all sharing the hash functions
// of one CountSketch (whose own table serves as the combined sketch).
struct DressedSketches {
    CountSketch shape;
    std::size_t cells;  // depth x rounded width
    ZeroedDoubles tables;

    DressedSketches(std::size_t n, std::uint64_t w, std::uint64_t d, std::uint64_t seed)
        : shape(w, d, seed), cells(shape.table.size()), tables(sat_mul(n, cells)) {}

    double* of(std::size_t i) { return tables.data + i * cells; }
    const double* of(std::size_t i) const { return tables.data + i * cells; }
    double median(const double* a, const double* b) const {
        return sketch_row_median(a, b, shape.width, shape.depth);
    }
};

// dest = sum over j in `active` (ascending) of w[j] * sketch j, entry by
// entry. Threads split the entries, so the sum of every entry runs in the
// same order whatever the thread count.
void weighted_sketch_sum(const DressedSketches& s, const std::vector<std::size_t>& active,
                         const std::vector<double>& w, double* dest) {
    const std::size_t cells = s.cells;
    std::fill(dest, dest + cells, 0.0);
    if (active.empty()) return;
    const std::int64_t n_blocks = static_cast<std::int64_t>((cells + kSketchBlock - 1) / kSketchBlock);
    const int threads = threads_for_work(
        sat_mul(static_cast<std::int64_t>(active.size()), static_cast<std::int64_t>(cells)),
        kSketchCellsPerThread);
    ParallelErrors errors;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (std::int64_t b = 0; b < n_blocks; ++b) {
        errors.run([&] {
            const std::size_t lo = static_cast<std::size_t>(b) * kSketchBlock;
            const std::size_t hi = std::min(cells, lo + kSketchBlock);
            for (std::size_t j : active) {
                const double x = w[j];
                const double* src = s.of(j);
                for (std::size_t k = lo; k < hi; ++k) dest[k] += x * src[k];
            }
        });
    }
    errors.rethrow();
}

// out[i] = f(i) for i < n, in parallel when the n medians over `cells`
// entries each are worth it.
template <class F>
void for_each_median(std::size_t n, std::size_t cells, F&& f) {
    const int threads = threads_for_work(
        sat_mul(static_cast<std::int64_t>(n), static_cast<std::int64_t>(cells)),
        kSketchCellsPerThread);
    const int chunk = static_cast<int>(std::clamp<std::size_t>(n / (16 * static_cast<std::size_t>(threads)), 1, 64));
    ParallelErrors errors;
#pragma omp parallel for num_threads(threads) schedule(dynamic, chunk) if (threads > 1)
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
        if (errors.stopped()) continue;
        errors.run([&] { f(static_cast<std::size_t>(i)); });
    }
    errors.rethrow();
}

std::string sci(double x, int precision) {
    std::ostringstream s;
    s << std::scientific << std::setprecision(precision) << x;
    return s.str();
}

template <class T>
class DressedCI {
public:
    using Det = DeterminantT<T>;

    DressedCI(const std::vector<Det>& dets, const std::vector<double>& coeffs, double energy_var,
              const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
              const DressedCIConfig& config)
        : dets_(dets), coeffs_(coeffs), E_(energy_var), h1_(h1), eri_(eri), n_orb_(n_orb),
          cfg_(config), N_(dets.size()), v_(config.verbose) {}

    DressedCIResult<T> run() {
        const auto t_start = CorrectionClock::now();
        r_.energy_var = E_;
        if (N_ == 0) return std::move(r_);
        // The exact K and the export read the couplings grouped by external;
        // the dressed-vector PT2 reads them in pass order, or walks the
        // externals again when they do not fit.
        group_ = cfg_.compute_exact_K || cfg_.export_external_data;
        record_ = group_ || cfg_.compute_pt2_dressed;
        if (record_) checked_int32_index(N_ - 1, "dressed CI: core index");

        // Width, the memory the set-up needs, the core set (refusing a
        // determinant listed twice) and the header.
        w_ = tuned_sketch_width(cfg_, N_);
        const std::uint64_t d = cfg_.sketch_depth;
        require_setup_memory(d);
        build_core_set();
        if (cfg_.memory_budget_mb > 0.0)
            log_line(v_ > 0, "[DressedCI] Auto-tune: N_core=", N_, ", budget=",
                     cfg_.memory_budget_mb, " MB → w=", w_);
        log_line(v_ > 0, "[DressedCI] Starting sketch-based Dressed CI");
        log_line(v_ > 0, "  Core dets:     ", N_);
        log_line(v_ > 0, "  n_orb:         ", n_orb_);
        log_line(v_ > 0, "  Sketch:        w=", w_, ", d=", d);
        if (v_ > 0) {
            // What the tables of the determinants' sketches take.
            r_.sketch_memory_mb = static_cast<double>(dressed_sketch_bytes(N_, w_, d)) / 1048576.0;
            log_line(true, "  Sketch memory: ", fixed_text(r_.sketch_memory_mb, 1), " MB");
        }
        lists_.build(dets_, h1_, eri_.data(), n_orb_);
        const auto t_sketch = CorrectionClock::now();
        sk_ = std::make_unique<DressedSketches>(N_, w_, d, cfg_.sketch_seed);
        sketch_pass();
        exact_pt2();
        r_.time_sketches = seconds_since(t_sketch);
        log_line(v_ > 0, "  Sketch pass:   ", r_.n_external, " externals, ",
                 fixed_text(r_.time_sketches, 2), " s");
        log_line(v_ > 0, "  ΔE_PT2 (exact) = ", fixed_text(r_.delta_pt2, 10));
        log_line(v_ > 0, "  Intruder:      ", r_.n_intruder_skipped);
        log_line(v_ > 0 && r_.n_external_below_energy > 0, "  Below E_var:   ",
                 r_.n_external_below_energy, " externals (their sketch entries use |E - H_aa|)");
        release_pass_tables();
        if (group_) group_couplings();

        combined_estimate();
        if (cfg_.compute_exact_K) exact_dressing();
        if (!cfg_.compute_pt2_dressed && !cfg_.export_external_data)
            couplings_ = DressedCouplings();

        const DavidsonResult dr = dressed_solve();
        r_.energy_improvement = r_.energy_dressed - (E_ + r_.delta_pt2);
        sk_.reset();
        if (cfg_.compute_pt2_dressed && !ext_haa_.empty() && !r_.coefficients_dressed.empty())
            dressed_vector_pt2();
        if (cfg_.export_external_data && !couplings_.empty()) export_couplings();
        couplings_ = DressedCouplings();
        log_ = DressedCouplingLog();
        r_.time_total = seconds_since(t_start);
        final_lines(dr);
        return std::move(r_);
    }

private:
    // The core set; a determinant listed twice is refused.
    void build_core_set() {
        core_.reserve(N_);
        for (std::size_t i = 0; i < N_; ++i)
            if (!core_.insert(dets_[i]).second)
                repeated_entry_error(dets_, i, "the determinants (alpha, beta)", "a determinant");
    }

    // The sketches with the combined and a product's temporary one, the core
    // set, the orbital lists and, with the exact K, its two matrices.
    void require_setup_memory(std::uint64_t d) const {
        std::size_t need = dressed_sketch_bytes(sat_add(N_, std::size_t{2}), w_, d);
        need = sat_add(need, flat_table_bytes<FlatSet<Det>>(N_));
        need = sat_add(need, CoreOrbitalLists::bytes(N_, n_orb_));
        const std::uint64_t width = sketch_table_bytes(w_, 1) / sizeof(double);
        std::string what = "the dressed-CI sketches of " + std::to_string(N_) +
                           " determinants (" + std::to_string(N_ + 2) + " tables of " +
                           std::to_string(d) + " x " + std::to_string(width) +
                           " doubles) with their core set and orbital lists";
        if (cfg_.compute_exact_K) {
            need = sat_add(need, dressed_exact_K_bytes(N_));
            what += " and the exact and sketch K matrices";
        }
        require_memory(need, what);
    }

    // One candidate a of core determinant i. An accepted external gets
    // accept(id, H); one new to the pass is numbered in order of first
    // acceptance, after fresh(H_aa).
    template <class Fresh, class Accept>
    void visit(std::size_t i, const Det& a, Fresh&& fresh, Accept&& accept) {
        if (core_.count(a) || intruders_.count(a)) return;
        const double H = compute_H_ij(dets_[i], a, h1_, eri_);
        if (std::fabs(H) < kDressedZero) return;
        std::uint64_t id;
        auto it = externals_.find(a);
        if (it != externals_.end()) {
            id = it->second;
        } else {
            const double h_aa = compute_excited_diagonal(dets_[i], a, lists_.occ_a[i],
                                                         lists_.occ_b[i], h1_, eri_,
                                                         lists_.diag[i], n_orb_);
            if (is_dressed_intruder(E_ - h_aa, cfg_.intruder_threshold)) {
                beside_log("the dressed-CI intruder set",
                           [&](const char* what) { check_growth_memory(intruders_, what); });
                intruders_.insert(a);
                return;
            }
            beside_log("the dressed-CI external determinants",
                       [&](const char* what) { check_growth_memory(externals_, what); });
            id = externals_.size();
            if (record_ && id > std::numeric_limits<std::uint32_t>::max())
                throw std::overflow_error("dressed CI: more than 2^32 external determinants");
            fresh(h_aa);
            externals_.emplace(a, id);
        }
        accept(id, H);
    }

    // Serial, in core order, so that every coupling list is in core order.
    // Checks meanwhile count the sketch pages still to be touched.
    void sketch_pass() {
        std::size_t at = 0;
        const UntouchedMemory untouched([&] {
            return sat_add(sat_add(sat_mul((N_ - at) * sk_->cells, sizeof(double)),
                                   log_.spare_bytes()),
                           sat_add(spare_bytes(ext_haa_), spare_bytes(ext_num_)));
        });
        for (std::size_t i = 0; i < N_; ++i)
            if (std::fabs(coeffs_[i]) >= kDressedZero) ++n_visited_;
        const auto fresh = [&](double h_aa) {
            if (h_aa < E_) ++r_.n_external_below_energy;
            beside_log("the dressed-CI external diagonals",
                       [&](const char* what) { check_vector_growth(ext_haa_, what); });
            beside_log("the dressed-CI PT2 numerators",
                       [&](const char* what) { check_vector_growth(ext_num_, what); });
            ext_haa_.push_back(h_aa);
            ext_num_.push_back(0.0);
        };
        for (std::size_t i = 0; i < N_; ++i) {
            // Already zero; clearing it here brings it into cache before the
            // scattered additions of this determinant.
            std::fill(sk_->of(i), sk_->of(i) + sk_->cells, 0.0);
            at = i + 1;
            if (std::fabs(coeffs_[i]) < kDressedZero) continue;
            ++visited_;
            double* sketch = sk_->of(i);
            const double c = coeffs_[i];
            for_each_excitation(dets_[i], n_orb_, [&](const Det& a) {
                visit(i, a, fresh, [&](std::uint64_t id, double H) {
                    sk_->shape.add_key_into(sketch, sketch_key(a),
                                            H / std::sqrt(std::fabs(E_ - ext_haa_[id])));
                    ext_num_[id] += H * c;
                    if (record_) log_coupling(id, i, H);
                });
            });
            if (v_ > 1 && (i + 1) % 1000 == 0)
                std::cout << "\r  Sketch pass: " << i + 1 << "/" << N_ << " (" << externals_.size()
                          << " externals)" << std::flush;
        }
        if (v_ > 1) std::cout << std::endl;
        r_.n_intruder_skipped = intruders_.size();
    }

    // What the whole coupling log would take at the rate of the pass so far,
    // at least its next chunk.
    std::size_t projected_log_bytes() const {
        const std::size_t held = log_.size() * sizeof(DressedCouplingEntry);
        const double rate = static_cast<double>(n_visited_) / static_cast<double>(visited_);
        return std::max(sat_add(held, DressedCouplingLog::kChunkBytes),
                        size_saturating(static_cast<double>(held) * rate));
    }

    static std::string log_text(std::size_t bytes) {
        return "the dressed-CI coupling log (16 bytes per coupling, about " +
               std::to_string(bytes / sizeof(DressedCouplingEntry)) + " couplings)";
    }

    // Appends a coupling of core determinant i, taking a new chunk when the
    // last is full. A chunk that does not fit refuses the run when the
    // couplings are to be grouped; when only the dressed-vector PT2 reads
    // them, the log is given up instead.
    void log_coupling(std::uint64_t id, std::size_t i, double H) {
        if (log_.full()) {
            try {
                require_memory(DressedCouplingLog::kChunkBytes, "the dressed-CI coupling log");
            } catch (const MemoryLimitExceeded& e) {
                const std::size_t projected = projected_log_bytes();
                if (group_)
                    throw MemoryLimitExceeded(log_text(projected), projected, e.available_bytes());
                give_up_log(projected, e.available_bytes(), "");
                return;
            }
            log_.add_chunk();
        }
        log_.push({static_cast<std::uint32_t>(id), static_cast<std::int32_t>(i), H});
    }

    // Runs check(what), the growth check of a table of the pass. A coupling
    // log that only the dressed-vector PT2 reads gives way to a table that
    // does not fit beside it.
    template <class Check>
    void beside_log(const char* what, Check&& check) {
        try {
            check(what);
        } catch (const MemoryLimitExceeded& e) {
            if (!record_ || group_ || log_.size() == 0) throw;
            const std::size_t held = log_.size() * sizeof(DressedCouplingEntry);
            const std::size_t left = sat_add(e.available_bytes(), held);
            give_up_log(projected_log_bytes(),
                        left > e.estimate_bytes() ? left - e.estimate_bytes() : 0,
                        std::string(" beside ") + what);
            check(what);
        }
    }

    // Releases the coupling log that only the dressed-vector PT2 reads; that
    // PT2 then walks the externals again (once per run on standard error).
    void give_up_log(std::size_t need, std::size_t room, const std::string& beside) {
        const auto [need_text, room_text] = format_memory_pair(need, room);
        FallbackNotices::report("dressed-CI coupling log",
                                "[DressedCI] Warning: " + log_text(need) + " of " + need_text +
                                    " does not fit in the " + room_text + " available" + beside +
                                    "; the PT2 of the dressed vector walks the externals again");
        log_ = DressedCouplingLog();
        record_ = false;
    }

    void exact_pt2() {
        double dE = 0.0, var = 0.0;
        for (std::size_t e = 0; e < ext_num_.size(); ++e) {
            const double num = ext_num_[e];
            dE += num * num / (E_ - ext_haa_[e]);
            var += num * num;
        }
        r_.delta_pt2 = dE;
        r_.variance_ext = var;
        r_.n_external = ext_num_.size();
    }

    void release_pass_tables() {
        intruders_ = FlatSet<Det>();
        core_ = FlatSet<Det>();
        externals_ = FlatMap<Det, std::uint64_t>();
        ext_num_ = std::vector<double>();
    }

    // The coupling log grouped by external (a stable counting sort, so each
    // group stays in core order); the log is released.
    void group_couplings() {
        const std::size_t n_ext = ext_haa_.size();
        require_memory(DressedCouplings::bytes(log_.size(), n_ext),
                       "the grouping of the dressed-CI couplings by external (" +
                           std::to_string(log_.size()) + " couplings of " +
                           std::to_string(n_ext) + " externals)");
        DressedCouplings& g = couplings_;
        g.offsets.assign(n_ext + 1, 0);
        log_.for_each([&](const DressedCouplingEntry& x) { ++g.offsets[x.ext + 1]; });
        for (std::size_t e = 0; e < n_ext; ++e) g.offsets[e + 1] += g.offsets[e];
        g.core.resize(log_.size());
        g.H.resize(log_.size());
        std::vector<std::uint64_t> next(g.offsets.begin(), g.offsets.end() - 1);
        log_.for_each([&](const DressedCouplingEntry& x) {
            const std::uint64_t k = next[x.ext]++;
            g.core[k] = x.core;
            g.H[k] = x.H;
        });
        log_ = DressedCouplingLog();
    }

    // Indices with |x| passing `keep`, ascending.
    template <class Keep>
    std::vector<std::size_t> active_indices(const std::vector<double>& x, Keep&& keep) const {
        std::vector<std::size_t> out;
        for (std::size_t j = 0; j < x.size(); ++j)
            if (keep(std::fabs(x[j]))) out.push_back(j);
        return out;
    }

    // c^T K c from the combined sketch sum_i c_i S_i.
    void combined_estimate() {
        const auto active = active_indices(coeffs_, [](double a) { return a >= kDressedZero; });
        weighted_sketch_sum(*sk_, active, coeffs_, sk_->shape.table.data());
        r_.cKc_sketch = -sk_->shape.squared_norm();
        log_line(v_ > 0, "  c^T K c (sketch) = ", fixed_text(r_.cKc_sketch, 10));
        log_line(v_ > 0, "  ΔE_PT2 (exact)   = ", fixed_text(r_.delta_pt2, 10));
        log_line(v_ > 0, "  Relative error:  ",
                 sci(std::fabs(r_.cKc_sketch - r_.delta_pt2) / std::fabs(r_.delta_pt2), 10));
    }

    // Dense exact K from the couplings, c^T K c, and the dense sketch estimate.
    void exact_dressing() {
        const auto t0 = CorrectionClock::now();
        require_memory(dressed_exact_K_bytes(N_), "the exact and sketch K matrices");
        std::vector<double> K(N_ * N_, 0.0);
        const DressedCouplings& g = couplings_;
        for (std::size_t e = 0; e < g.n_externals(); ++e) {
            const double inv = 1.0 / (E_ - ext_haa_[e]);
            for (std::uint64_t p = g.offsets[e]; p < g.offsets[e + 1]; ++p) {
                const std::size_t ip = static_cast<std::size_t>(g.core[p]);
                const double u = inv * g.H[p];
                K[ip * N_ + ip] += u * g.H[p];
                for (std::uint64_t q = p + 1; q < g.offsets[e + 1]; ++q) {
                    const std::size_t iq = static_cast<std::size_t>(g.core[q]);
                    K[ip * N_ + iq] += g.H[q] * u;
                    K[iq * N_ + ip] += u * g.H[q];
                }
            }
        }
        double cKc = 0.0;
        for (std::size_t i = 0; i < N_; ++i) {
            double row = 0.0;
            for (std::size_t j = 0; j < N_; ++j) row += K[i * N_ + j] * coeffs_[j];
            cKc += coeffs_[i] * row;
        }
        r_.cKc_exact = cKc;
        if (std::fabs(cKc) > kDressedZero)
            r_.K_sketch_rel_error = std::fabs(r_.cKc_sketch - cKc) / std::fabs(cKc);
        r_.time_exact_K = seconds_since(t0);
        r_.K_exact_matrix = std::move(K);
        log_line(v_ > 0, "  c^T K c (exact)  = ", fixed_text(r_.cKc_exact, 10));
        log_line(v_ > 0, "  Sketch rel error = ", sci(r_.K_sketch_rel_error, 10));
        log_line(v_ > 0, "  K matrix:        ", (8 * N_ * N_) >> 20, " MB, ",
                 fixed_text(r_.time_exact_K, 2), " s");

        const auto t1 = CorrectionClock::now();
        std::vector<double> Ks(N_ * N_, 0.0);
        const DressedSketches& s = *sk_;
        for_each_median(N_, s.cells * (N_ + 1) / 2, [&](std::size_t i) {
            Ks[i * N_ + i] = -s.median(s.of(i), s.of(i));
            for (std::size_t j = i + 1; j < N_; ++j) {
                const double m = -s.median(s.of(i), s.of(j));
                Ks[i * N_ + j] = m;
                Ks[j * N_ + i] = m;
            }
        });
        r_.K_sketch_matrix = std::move(Ks);
        log_line(v_ > 0, "  K_sketch matrix: ", fixed_text(seconds_since(t1), 2), " s");
    }

    // Lowest eigenpair of H_CC + K, K estimated from the sketches per product.
    // A coupling log that only the dressed-vector PT2 reads gives way to a
    // solve that would not fit beside it.
    DavidsonResult dressed_solve() {
        const DavidsonParams params = dressed_davidson_params(cfg_);
        const DressedSketches& s = *sk_;
        // Beside a cache the solve takes its own vectors, the weights and
        // the temporary sketch.
        const std::size_t kept = sat_add(
            solve_beside_cache_bytes(N_, davidson_memory_bytes(N_, params), params.n_states),
            sat_mul(sat_add(N_, s.cells), sizeof(double)));
        if (record_ && !group_ && log_.size() > 0) {
            const std::size_t avail = available_memory_bytes();
            const std::size_t held = log_.size() * sizeof(DressedCouplingEntry);
            if (avail != 0 && kept > avail)
                give_up_log(held, sat_add(avail, held) - std::min(sat_add(avail, held), kept),
                            " beside the dressed Davidson solve");
        }
        const DressedCoreHamiltonian<T> hcc(dets_, h1_, eri_, n_orb_, kDressedCacheLimit, kept);
        std::vector<double> diag = hcc.diagonal();
        for_each_median(N_, s.cells, [&](std::size_t i) { diag[i] -= s.median(s.of(i), s.of(i)); });

        std::vector<double> temp(s.cells);
        std::vector<double> weights(N_);
        const MatVec action = [&](const double* x, double* sigma, std::size_t) {
            hcc.apply(x, sigma);
            weights.assign(x, x + N_);
            const auto active = active_indices(weights, [](double a) { return a > kDressedZero; });
            weighted_sketch_sum(s, active, weights, temp.data());
            for_each_median(N_, s.cells,
                            [&](std::size_t i) { sigma[i] -= s.median(s.of(i), temp.data()); });
        };
        log_dressed_solve_start(v_ > 0, params);
        return solve_dressed(action, diag, params, coeffs_, r_);
    }

    // n_a = sum_i c_d[i] H_ia of every external, the terms in core order:
    // from the grouped couplings, from the log in pass order, or, when the
    // couplings were not kept, from a second walk over the same pairs.
    std::vector<double> dressed_numerators() {
        const std::vector<double>& cd = r_.coefficients_dressed;
        std::vector<double> nums(ext_haa_.size(), 0.0);
        if (!couplings_.empty()) {
            const DressedCouplings& g = couplings_;
            for (std::size_t e = 0; e < g.n_externals(); ++e)
                for (std::uint64_t p = g.offsets[e]; p < g.offsets[e + 1]; ++p)
                    nums[e] += cd[g.core[p]] * g.H[p];
        } else if (record_) {
            log_.for_each([&](const DressedCouplingEntry& x) { nums[x.ext] += cd[x.core] * x.H; });
        } else {
            build_core_set();
            for (std::size_t i = 0; i < N_; ++i) {
                if (std::fabs(coeffs_[i]) < kDressedZero) continue;
                for_each_excitation(dets_[i], n_orb_, [&](const Det& a) {
                    visit(i, a, [](double) {},
                          [&](std::uint64_t id, double H) { nums[id] += cd[i] * H; });
                });
            }
            release_pass_tables();
        }
        return nums;
    }

    // PT2 of the dressed vector over the recorded couplings.
    void dressed_vector_pt2() {
        const auto t0 = CorrectionClock::now();
        const std::vector<double> nums = dressed_numerators();
        double cKc = 0.0;
        for (std::size_t e = 0; e < nums.size(); ++e)
            cKc += nums[e] * nums[e] / (E_ - ext_haa_[e]);
        r_.cKc_dressed = cKc;
        r_.energy_var_dressed = r_.energy_dressed - cKc;
        double dE = 0.0;
        for (std::size_t e = 0; e < nums.size(); ++e) {
            const double n_a = nums[e];
            const double D = r_.energy_var_dressed - ext_haa_[e];
            if (is_dressed_intruder(D, cfg_.intruder_threshold)) continue;
            dE += n_a * n_a / D;
        }
        r_.delta_pt2_dressed = dE;
        r_.time_pt2_dressed = seconds_since(t0);
        log_line(v_ > 0, "\n  PT2 on dressed:");
        log_line(v_ > 0, "  <c_d|K|c_d>          = ", fixed_text(r_.cKc_dressed, 10));
        log_line(v_ > 0, "  <c_d|H_CC|c_d>       = ", fixed_text(r_.energy_var_dressed, 10));
        log_line(v_ > 0, "  ΔE_PT2(c_d)          = ", fixed_text(r_.delta_pt2_dressed, 10));
        log_line(v_ > 0, "  E_final = E_ref+PT2  = ",
                 fixed_text(r_.delta_pt2_dressed + r_.energy_var_dressed, 10));
        log_line(v_ > 0, "  Time:                ", fixed_text(r_.time_pt2_dressed, 2), " s");
    }

    // The last reader of the grouped couplings: their arrays move into the
    // result.
    void export_couplings() {
        DressedCouplings& g = couplings_;
        const std::size_t n_ext = g.n_externals();
        const std::size_t pairs = g.H.size();
        checked_int32_index(n_ext - 1, "dressed CI: external index");
        r_.external_H_aa.assign(ext_haa_.begin(), ext_haa_.begin() + n_ext);
        r_.coupling_ext_idx.resize(pairs);
        for (std::size_t e = 0; e < n_ext; ++e)
            std::fill(r_.coupling_ext_idx.begin() + g.offsets[e],
                      r_.coupling_ext_idx.begin() + g.offsets[e + 1], static_cast<std::int32_t>(e));
        r_.coupling_core_idx = std::move(g.core);
        r_.coupling_H_ia = std::move(g.H);
        log_line(v_ > 0, "  Exported ", r_.external_H_aa.size(), " external dets, ", pairs,
                 " couplings");
    }

    void final_lines(const DavidsonResult& dr) {
        log_dressed_solve_summary(v_ > 0, r_.davidson_iters, r_.davidson_converged,
                                  dr.residual_norm);
        log_dressed_results_header(v_ > 0);
        log_line(v_ > 0, "  E_var:               ", fixed_text(E_, 10));
        log_line(v_ > 0, "  E_var + PT2:         ", fixed_text(E_ + r_.delta_pt2, 10));
        log_line(v_ > 0, "  E_dressed:           ", fixed_text(r_.energy_dressed, 10));
        if (v_ > 0) {
            std::string share;
            if (std::fabs(r_.delta_pt2) > kDressedZero)
                share = " (" + fixed_text(r_.energy_improvement / r_.delta_pt2 * 100.0, 1) +
                        "% of PT2 correction)";
            log_line(true, "  Improvement:         ", sci(r_.energy_improvement, 10), share);
            std::string times = "  Time: sketches=" + fixed_text(r_.time_sketches, 2) + "s";
            if (cfg_.compute_exact_K) times += ", exactK=" + fixed_text(r_.time_exact_K, 2) + "s";
            times += ", davidson=" + fixed_text(r_.time_davidson, 2) +
                     "s, total=" + fixed_text(r_.time_total, 2) + "s";
            log_line(true, times);
        }
    }

    const std::vector<Det>& dets_;
    const std::vector<double>& coeffs_;
    const double E_;
    const OneBodyIntegrals& h1_;
    const std::vector<double>& eri_;
    const int n_orb_;
    const DressedCIConfig& cfg_;
    const std::size_t N_;
    const int v_;

    DressedCIResult<T> r_;
    bool group_ = false;           // the couplings are grouped by external
    bool record_ = false;          // the pass logs the couplings
    std::size_t w_ = 0;
    std::size_t n_visited_ = 0;    // core determinants the pass visits
    std::size_t visited_ = 0;      // of which it has visited
    FlatSet<Det> core_;
    FlatSet<Det> intruders_;
    FlatMap<Det, std::uint64_t> externals_;   // external -> id
    std::vector<double> ext_haa_, ext_num_;      // by id
    DressedCouplingLog log_;
    DressedCouplings couplings_;
    CoreOrbitalLists lists_;
    std::unique_ptr<DressedSketches> sk_;
};

}  // namespace

template <class T>
DressedCIResult<T> compute_dressed_ci(const std::vector<DeterminantT<T>>& dets,
                                      const std::vector<double>& coeffs, double energy_var,
                                      const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                      int n_orb, const DressedCIConfig& config) {
    check_dressed_ci_config(config);
    check_correction_inputs(dets, coeffs, energy_var, h1, eri, n_orb);
    return DressedCI<T>(dets, coeffs, energy_var, h1, eri, n_orb, config).run();
}

template DressedCIResult<SpinString<VELNOR_K>> compute_dressed_ci(
    const std::vector<DeterminantT<SpinString<VELNOR_K>>>&, const std::vector<double>&, double,
    const OneBodyIntegrals&, const std::vector<double>&, int, const DressedCIConfig&);

}  // namespace velnor_core::fe
