// The processes that run one engine call together, or the calling process
// alone (the default). Collectives carry the engine's data in rank order, so
// every rank holds the same bits after each one, whatever the library's own
// algorithms; and each collective first takes a step with every rank, in
// which a failure on one rank, or ranks that reached different collectives,
// turn into an exception on every rank instead of a wait that never ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "distributed/transport.hpp"

namespace velnor_core::dist {

// The kind of exception a failure is, so that every rank raises the same
// Python exception: RuntimeError, ValueError, IndexError, OverflowError,
// MemoryError, TypeError.
enum class FailureKind : std::int64_t { runtime = 1, value, index, overflow, memory, type };

// Raised on the ranks whose own part went well when another rank failed (see
// Communicator::fail), or on every rank when the ranks were not at the same
// collective. what() is "rank R of P: " and the message.
class RemoteFailure : public std::runtime_error {
public:
    // rank < 0: no single rank failed (the ranks were out of step).
    RemoteFailure(FailureKind kind, int rank, int size, const std::string& message);
    FailureKind kind() const noexcept { return kind_; }

private:
    FailureKind kind_;
};

// Indices 0 .. total-1 divided into contiguous blocks, block r for rank r:
// [offsets[r], offsets[r + 1]).
struct Blocks {
    std::vector<std::size_t> offsets{0};

    std::size_t first(int r) const { return offsets[static_cast<std::size_t>(r)]; }
    std::size_t count(int r) const {
        return offsets[static_cast<std::size_t>(r) + 1] - offsets[static_cast<std::size_t>(r)];
    }
    std::size_t total() const { return offsets.back(); }
    int parts() const { return static_cast<int>(offsets.size()) - 1; }
};

// n indices in `parts` blocks whose sizes differ by at most one.
Blocks even_blocks(std::size_t n, int parts);

// Blocks of consecutive units (unit u weighs weights[u]) that end where the
// running weight first reaches r / parts of the total, r = 1 .. parts - 1;
// even blocks when nothing weighs.
Blocks weighted_blocks(const std::vector<std::uint64_t>& weights, int parts);

class Communicator {
public:
    // The calling process alone: every collective is a copy or nothing.
    Communicator() = default;
    explicit Communicator(Transport& transport) : t_(&transport) {}

    int rank() const { return t_ ? t_->rank() : 0; }
    int size() const { return t_ ? t_->size() : 1; }
    bool is_root() const { return rank() == 0; }
    // More than one rank takes part.
    bool divided() const { return size() > 1; }

    // --- collectives: every rank calls them in the same order ---

    // Every rank raises a ValueError-kind RemoteFailure naming `what` unless
    // all ranks pass the same value.
    void check_same(std::uint64_t value, const std::string& what);

    // Rank root's value (trivially copyable) on every rank.
    template <class T>
    void broadcast(T& value, int root = 0) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::vector<unsigned char> bytes(sizeof(T));
        std::memcpy(bytes.data(), static_cast<const void*>(&value), sizeof(T));
        broadcast(bytes, root);
        std::memcpy(static_cast<void*>(&value), bytes.data(), sizeof(T));
    }

    // Rank root's vector (resized on the others) on every rank.
    template <class T>
    void broadcast(std::vector<T>& values, int root = 0) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!t_) return;
        std::int64_t n = rank() == root ? static_cast<std::int64_t>(values.size()) : 0;
        step(kBroadcast, &n, 1);
        const std::size_t count = static_cast<std::size_t>(n);
        std::vector<std::uint64_t> words(words_for<T>(count));
        if (rank() == root && count > 0)
            std::memcpy(words.data(), static_cast<const void*>(values.data()), count * sizeof(T));
        t_->broadcast(words.data(), words.size(), root);
        values.resize(count);
        if (count > 0)
            std::memcpy(static_cast<void*>(values.data()), words.data(), count * sizeof(T));
    }

    // The ranks' arrays one after another (rank 0 first); counts[r] receives
    // the length of rank r's.
    template <class T>
    std::vector<T> gather_all(const T* mine, std::size_t count,
                              std::vector<std::size_t>* counts = nullptr) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!t_) {
            if (counts) counts->assign(1, count);
            return std::vector<T>(mine, mine + count);
        }
        step(kGather);
        const std::vector<std::size_t> lengths = gather_lengths(count);
        std::vector<std::size_t> word_counts(lengths.size());
        std::size_t total = 0, words = 0;
        for (std::size_t r = 0; r < lengths.size(); ++r) {
            word_counts[r] = words_for<T>(lengths[r]);
            total += lengths[r];
            words += word_counts[r];
        }
        std::vector<std::uint64_t> send(word_counts[static_cast<std::size_t>(rank())]);
        if (count > 0) std::memcpy(send.data(), static_cast<const void*>(mine), count * sizeof(T));
        std::vector<std::uint64_t> all(words);
        t_->gather_all(send.data(), all.data(), word_counts.data());
        std::vector<T> out(total);
        std::size_t at = 0, word = 0;
        for (std::size_t r = 0; r < lengths.size(); ++r) {
            if (lengths[r] > 0)
                std::memcpy(static_cast<void*>(out.data() + at), all.data() + word,
                            lengths[r] * sizeof(T));
            at += lengths[r];
            word += word_counts[r];
        }
        if (counts) *counts = lengths;
        return out;
    }

    // values[k] = the sum over the ranks, added in rank order.
    void sum(double* values, std::size_t count);
    void sum(std::uint64_t* values, std::size_t count);
    double min(double value);
    double max(double value);
    // Whether any rank passes true.
    bool any(bool value);

    // `partial` holds `vectors` vectors of blocks.total() values (vector k at
    // k * total) on every rank; `mine` receives this rank's block of each of
    // their sums over the ranks (vector k at k * count), added in rank order.
    void sum_blocks(const double* partial, double* mine, const Blocks& blocks,
                    std::size_t vectors = 1);

    // `full` receives every rank's block (`vectors` vectors of count values
    // each in `mine`), vector k at k * total.
    void gather_blocks(const double* mine, double* full, const Blocks& blocks,
                       std::size_t vectors = 1);

    // --- failures ---

    // Called by a rank whose part of the call failed, instead of its next
    // collective: the other ranks raise RemoteFailure at theirs (the lowest
    // failing rank's kind and message). The failing rank then goes on with
    // its own exception. No collective may follow on any rank.
    void fail(FailureKind kind, const std::string& message);

    // The last step of a call on every rank: a failure after the last
    // collective reaches the other ranks here.
    void finish();

private:
    enum Step : std::uint64_t {
        kCheck = 1,
        kBroadcast,
        kGather,
        kSum,
        kBlocks,
        kFinish,
    };

    template <class T>
    static std::size_t words_for(std::size_t count) {
        return (count * sizeof(T) + 7) / 8;
    }

    // A step exchanges the failure code, its tag and its negation, and up to
    // four further values.
    static constexpr std::size_t kStepValues = 7;

    // Every rank's `count`, without a step of its own.
    std::vector<std::size_t> gather_lengths(std::size_t count);
    // The step of every collective: exchanges the ranks' states and, through
    // a largest-value reduction, `extra` (a value that only one rank gives,
    // the others 0, reaches all).
    void step(std::uint64_t what, std::int64_t* extra = nullptr, std::size_t n_extra = 0);
    // The failure of the lowest failing rank, `code` = size - that rank:
    // sends it from there, receives it elsewhere.
    RemoteFailure pass_failure(std::int64_t code, FailureKind kind, const std::string& message);

    Transport* t_ = nullptr;
    std::uint64_t steps_ = 0;
};

}  // namespace velnor_core::dist
