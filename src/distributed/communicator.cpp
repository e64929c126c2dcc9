/*
 * Divides index ranges among ranks and runs the collectives over a Transport. With a transport, a
 * collective first goes through step, a single max reduction carrying failure codes, a step tag
 * and a few small values; bulk data moves only once that has passed. A failing rank enters the
 * same reduction through fail, and both sides then meet in pass_failure, which broadcasts the
 * reason. The counter steps_ ties the ranks to one order of calls. Without a transport the
 * functions copy their input or return at once.
 */
#include "distributed/communicator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velnor_core::dist {

namespace {

std::string failure_text(int rank, int size, const std::string& message) {
    if (rank < 0) return message;
    return "rank " + std::to_string(rank) + " of " + std::to_string(size) + ": " + message;
}

}  // namespace

RemoteFailure::RemoteFailure(FailureKind kind, int rank, int size, const std::string& message)
    : std::runtime_error(failure_text(rank, size, message)), kind_(kind) {}

Blocks even_blocks(std::size_t n, int parts) {
    Blocks b;
    const std::size_t p = static_cast<std::size_t>(std::max(parts, 1));
    b.offsets.resize(p + 1);
    // The first n % p blocks take one extra index: n = 10 in 4 parts gives offsets 0, 3, 6, 8, 10.
    // Dividing before multiplying keeps n * r from overflowing.
    for (std::size_t r = 0; r <= p; ++r) b.offsets[r] = n / p * r + std::min(r, n % p);
    return b;
}

Blocks weighted_blocks(const std::vector<std::uint64_t>& weights, int parts) {
    const std::size_t p = static_cast<std::size_t>(std::max(parts, 1));
    long double total = 0.0L;
    for (const std::uint64_t w : weights) total += static_cast<long double>(w);
    if (total == 0.0L) return even_blocks(weights.size(), parts);
    Blocks b;
    // Cuts that the loop never sets stay at the end, so the offsets still cover every unit.
    b.offsets.assign(p + 1, weights.size());
    b.offsets[0] = 0;
    long double run = 0.0L;
    std::size_t r = 1;
    for (std::size_t u = 0; u < weights.size() && r < p; ++u) {
        run += static_cast<long double>(weights[u]);
        // One heavy unit can pass several cuts, which leaves empty blocks: weights 5, 1, 1, 1 in 4
        // parts give offsets 0, 1, 1, 2, 4, so block 1 is empty.
        while (r < p && run * static_cast<long double>(p) >= total * static_cast<long double>(r))
            b.offsets[r++] = u + 1;
    }
    return b;
}

// At most four extra values fit beside the three fixed ones. On return, extra holds the largest of
// each over the ranks.
void Communicator::step(std::uint64_t what, std::int64_t* extra, std::size_t n_extra) {
    if (!t_) return;
    ++steps_;
    // The low 8 bits hold the kind of step and the rest its number, so the same collective reached
    // at a different count also differs.
    const std::int64_t tag = static_cast<std::int64_t>((steps_ << 8) | what);
    // The same length on every rank, whatever the step.
    std::int64_t v[kStepValues] = {0, tag, -tag};
    for (std::size_t k = 0; k < n_extra; ++k) v[3 + k] = extra[k];
    t_->max(v, kStepValues);
    // Must come before the tag test: a rank in fail sends zero tags, which would otherwise look
    // like ranks out of step.
    if (v[0] > 0) throw pass_failure(v[0], FailureKind::runtime, {});
    // v[2] is the negated smallest tag, so equality means that the largest and smallest tags
    // agree.
    if (v[1] != -v[2])
        throw RemoteFailure(FailureKind::runtime, -1, size(),
                            "the ranks reached different collectives of one call (their inputs "
                            "or their course differed); every rank stops here");
    for (std::size_t k = 0; k < n_extra; ++k) extra[k] = v[3 + k];
}

// Both broadcasts must run on every rank, in this order; the first tells the receivers how many
// words the second has.
RemoteFailure Communicator::pass_failure(std::int64_t code, FailureKind kind,
                                         const std::string& message) {
    // The largest code belongs to the lowest failing rank: with 4 ranks, failures on 1 and 3 send
    // 3 and 1, and 4 - 3 = 1.
    const int from = size() - static_cast<int>(code);
    // Kind and length, then the text.
    std::uint64_t head[2] = {static_cast<std::uint64_t>(kind), message.size()};
    t_->broadcast(head, 2, from);
    std::vector<std::uint64_t> words(words_for<char>(head[1]));
    // Another failing rank may hold a longer message than the buffer sized for the sender's, so
    // only the sender copies.
    if (rank() == from && !message.empty()) std::memcpy(words.data(), message.data(), message.size());
    t_->broadcast(words.data(), words.size(), from);
    std::string text(head[1], '\0');
    if (head[1] > 0) std::memcpy(text.data(), words.data(), head[1]);
    return RemoteFailure(static_cast<FailureKind>(head[0]), from, size(), text);
}

void Communicator::fail(FailureKind kind, const std::string& message) {
    if (!t_) return;
    // The remaining values are zero, but the length must match the reduction in step, which the
    // other ranks are in.
    std::int64_t v[kStepValues] = {static_cast<std::int64_t>(size() - rank())};
    t_->max(v, kStepValues);
    // Called for its broadcasts; the returned exception is dropped because the caller raises its
    // own.
    pass_failure(v[0], kind, message);
}

void Communicator::finish() { step(kFinish); }

void Communicator::check_same(std::uint64_t value, const std::string& what) {
    if (!t_) return;
    // Equal everywhere exactly when the largest of each half equals the
    // largest of its negation, negated.
    const std::int64_t hi = static_cast<std::int64_t>(value >> 32);
    // Each half lies in 0 .. 2^32 - 1, so its negation always fits, unlike that of a full 64-bit
    // value.
    const std::int64_t lo = static_cast<std::int64_t>(value & 0xffffffffu);
    std::int64_t v[4] = {hi, -hi, lo, -lo};
    step(kCheck, v, 4);
    if (v[0] != -v[1] || v[2] != -v[3])
        throw RemoteFailure(FailureKind::value, -1, size(),
                            "the ranks were given different " + what +
                                "; every rank of a call needs the same");
}

// Needs a transport, and relies on the caller having taken the step already.
std::vector<std::size_t> Communicator::gather_lengths(std::size_t count) {
    const std::size_t p = static_cast<std::size_t>(size());
    std::vector<std::uint64_t> all(p);
    std::uint64_t mine = count;
    const std::vector<std::size_t> ones(p, 1);
    t_->gather_all(&mine, all.data(), ones.data());
    return std::vector<std::size_t>(all.begin(), all.end());
}

void Communicator::sum(double* values, std::size_t count) {
    // The count must be equal on every rank: one that returns here for zero takes no step.
    if (!t_ || count == 0) return;
    step(kSum);
    const std::size_t p = static_cast<std::size_t>(size());
    // Gathers all addends instead of reducing them, at the cost of size() * count values, because
    // floating-point sums depend on the order of addition.
    std::vector<double> all(p * count);
    const std::vector<std::size_t> counts(p, count);
    t_->gather_all(values, all.data(), counts.data());
    for (std::size_t k = 0; k < count; ++k) {
        double s = 0.0;
        for (std::size_t r = 0; r < p; ++r) s += all[r * count + k];
        values[k] = s;
    }
}

void Communicator::sum(std::uint64_t* values, std::size_t count) {
    if (!t_ || count == 0) return;
    step(kSum);
    const std::size_t p = static_cast<std::size_t>(size());
    std::vector<std::uint64_t> all(p * count);
    const std::vector<std::size_t> counts(p, count);
    t_->gather_all(values, all.data(), counts.data());
    for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t s = 0;
        for (std::size_t r = 0; r < p; ++r) {
            // Saturates instead of wrapping: with s two below the maximum, x = 5 exceeds the
            // remaining 2 and the sum becomes the maximum.
            const std::uint64_t x = all[r * count + k];
            s = x > std::numeric_limits<std::uint64_t>::max() - s
                    ? std::numeric_limits<std::uint64_t>::max()
                    : s + x;
        }
        values[k] = s;
    }
}

double Communicator::min(double value) {
    const std::vector<double> all = gather_all(&value, 1);
    // A NaN start is replaced by the next value, and a NaN x never compares smaller, so NaN, 3, 1
    // gives 1; the result is NaN only if all values are.
    double m = value;
    for (const double x : all)
        if (x < m || std::isnan(m)) m = x;
    return m;
}

double Communicator::max(double value) {
    const std::vector<double> all = gather_all(&value, 1);
    double m = value;
    for (const double x : all)
        if (x > m || std::isnan(m)) m = x;
    return m;
}

bool Communicator::any(bool value) {
    if (!t_) return value;
    std::int64_t v = value ? 1 : 0;
    // The reduction inside step already yields the answer, so no further exchange follows.
    step(kCheck, &v, 1);
    return v != 0;
}

void Communicator::sum_blocks(const double* partial, double* mine, const Blocks& blocks,
                              std::size_t vectors) {
    const std::size_t total = blocks.total();
    const std::size_t own = blocks.count(rank());
    if (!t_) {
        std::copy(partial, partial + vectors * total, mine);
        return;
    }
    step(kBlocks);
    const std::size_t p = static_cast<std::size_t>(size());
    // Every rank sends this one the same amount: its own block of each vector.
    std::vector<std::size_t> send_counts(p), recv_counts(p, own * vectors);
    for (std::size_t q = 0; q < p; ++q) send_counts[q] = blocks.count(static_cast<int>(q)) * vectors;
    // One vector's blocks already lie rank after rank; several are regrouped.
    std::vector<double> packed;
    const double* send = partial;
    if (vectors > 1) {
        packed.resize(vectors * total);
        double* out = packed.data();
        // The exchange needs each rank's data in one piece. Two vectors a and b with offsets 0, 2,
        // 3 are packed as a0 a1 b0 b1 for rank 0, then a2 b2 for rank 1.
        for (std::size_t q = 0; q < p; ++q)
            for (std::size_t k = 0; k < vectors; ++k) {
                const double* from = partial + k * total + blocks.first(static_cast<int>(q));
                out = std::copy(from, from + blocks.count(static_cast<int>(q)), out);
            }
        send = packed.data();
    }
    std::vector<double> recv(p * own * vectors);
    t_->exchange(send, send_counts.data(), recv.data(), recv_counts.data());
    const std::size_t stride = own * vectors;
    for (std::size_t k = 0; k < stride; ++k) {
        double s = 0.0;
        // Rank q's contribution starts at q * stride, already in the layout of mine.
        for (std::size_t q = 0; q < p; ++q) s += recv[q * stride + k];
        mine[k] = s;
    }
}

void Communicator::gather_blocks(const double* mine, double* full, const Blocks& blocks,
                                 std::size_t vectors) {
    const std::size_t total = blocks.total();
    if (!t_) {
        std::copy(mine, mine + vectors * total, full);
        return;
    }
    step(kGather);
    const std::size_t p = static_cast<std::size_t>(size());
    std::vector<std::size_t> counts(p);
    for (std::size_t q = 0; q < p; ++q) counts[q] = blocks.count(static_cast<int>(q)) * vectors;
    // A single vector's blocks arrive in their final places, so no buffer is needed.
    if (vectors == 1) {
        t_->gather_all(mine, full, counts.data());
        return;
    }
    std::vector<double> all(vectors * total);
    t_->gather_all(mine, all.data(), counts.data());
    const double* from = all.data();
    // Undoes the grouping by rank: a0 a1 b0 b1 a2 b2 becomes a0 a1 a2 b0 b1 b2. The pointer from
    // advances through the blocks in arrival order.
    for (std::size_t q = 0; q < p; ++q)
        for (std::size_t k = 0; k < vectors; ++k) {
            const std::size_t c = blocks.count(static_cast<int>(q));
            std::copy(from, from + c, full + k * total + blocks.first(static_cast<int>(q)));
            from += c;
        }
}

}  // namespace velnor_core::dist
