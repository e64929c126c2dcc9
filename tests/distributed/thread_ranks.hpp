// Ranks as threads of the test process: a dist::Transport whose collectives
// meet at a barrier, and run_ranks, which runs a body on every rank the way
// the bindings do (a failing rank tells the others through fail).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "distributed/communicator.hpp"
#include "distributed/transport.hpp"

namespace velnor_test {

// The state shared by all ranks: one slot per rank and a reusable barrier. A rank writes only its
// own slot and reads the others after a barrier, whose mutex also makes those writes visible. The
// group must outlive the transports that refer to it.
class ThreadGroup {
public:
    explicit ThreadGroup(int size) : size_(size), slots_(static_cast<std::size_t>(size)) {}
    int size() const { return size_; }

    void barrier() {
        std::unique_lock<std::mutex> lock(m_);
        // Waiting for the generation to change, not for arrived_ to reach a value, lets the
        // barrier be reused at once: a fast rank may enter the next round and raise arrived_
        // before a slow one has woken. It also covers spurious wake-ups.
        const std::uint64_t gen = generation_;
        // The last rank to arrive opens the barrier and does not wait, so a group of one never
        // blocks.
        if (++arrived_ == size_) {
            arrived_ = 0;
            ++generation_;
            cv_.notify_all();
        } else {
            cv_.wait(lock, [&] { return generation_ != gen; });
        }
    }

    // What each rank offers to a collective.
    struct Slot {
        // Borrowed pointers into the offering rank's buffers, to be read only until the barrier
        // that closes the collective.
        const void* data = nullptr;
        const std::size_t* counts = nullptr;
    };
    std::vector<Slot>& slots() { return slots_; }

private:
    int size_;
    std::vector<Slot> slots_;
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    std::uint64_t generation_ = 0;
};

// Each collective has the same three steps: offer the buffers, read those of the other ranks, meet
// at a second barrier. Until that barrier no rank may change or free what it offered. Counts are
// in words of 8 bytes.
class ThreadTransport final : public velnor_core::dist::Transport {
public:
    ThreadTransport(ThreadGroup& g, int rank) : g_(g), rank_(rank) {}
    int rank() const override { return rank_; }
    int size() const override { return g_.size(); }

    void max(std::int64_t* values, std::size_t count) override {
        offer(values, nullptr);
        // The result is built in a private copy because other ranks may still be reading values;
        // it is written back only after the barrier.
        std::vector<std::int64_t> out(values, values + count);
        for (const auto& s : g_.slots())
            for (std::size_t k = 0; k < count; ++k)
                out[k] = std::max(out[k], static_cast<const std::int64_t*>(s.data)[k]);
        g_.barrier();
        std::copy(out.begin(), out.end(), values);
    }
    void broadcast(void* words, std::size_t count, int root) override {
        offer(words, nullptr);
        // The root's source and target are the same memory, which memcpy does not allow. The test
        // for zero keeps a possibly null pointer of an empty array away from memcpy.
        if (rank_ != root && count > 0)
            std::memcpy(words, g_.slots()[static_cast<std::size_t>(root)].data, 8 * count);
        // Holds the root here until all ranks have copied from its buffer.
        g_.barrier();
    }
    void gather_all(const void* mine, void* all, const std::size_t* counts) override {
        offer(mine, nullptr);
        auto* out = static_cast<char*>(all);
        // Pieces are packed in rank order: with counts {0, 1, 2}, rank 1 lands at byte 0 and rank
        // 2 at byte 8.
        for (int r = 0; r < size(); ++r) {
            if (counts[r] > 0)
                std::memcpy(out, g_.slots()[static_cast<std::size_t>(r)].data, 8 * counts[r]);
            out += 8 * counts[r];
        }
        g_.barrier();
    }
    void exchange(const void* send, const std::size_t* send_counts, void* recv,
                  const std::size_t* recv_counts) override {
        offer(send, send_counts);
        auto* out = static_cast<char*>(recv);
        for (int q = 0; q < size(); ++q) {
            const ThreadGroup::Slot& s = g_.slots()[static_cast<std::size_t>(q)];
            // Rank q packs its pieces by receiver, so this rank's piece starts after those for
            // lower ranks. With send counts {4, 0, 3}, rank 2 reads from word 4, byte 32. The
            // length is taken from recv_counts[q], which must agree with the count q sent.
            std::size_t at = 0;
            for (int r = 0; r < rank_; ++r) at += s.counts[r];
            if (recv_counts[q] > 0)
                std::memcpy(out, static_cast<const char*>(s.data) + 8 * at, 8 * recv_counts[q]);
            out += 8 * recv_counts[q];
        }
        g_.barrier();
    }

private:
    void offer(const void* data, const std::size_t* counts) {
        g_.slots()[static_cast<std::size_t>(rank_)] = {data, counts};
        // After this barrier every slot belongs to the current collective.
        g_.barrier();
    }
    ThreadGroup& g_;
    int rank_;
};

// How one rank's body ended: nothing thrown, a RemoteFailure (another rank
// failed) or its own exception.
struct RankOutcome {
    enum { ok, remote, own } how = ok;
    std::string what;
    // Tells something only when how is remote or own.
    velnor_core::dist::FailureKind kind = velnor_core::dist::FailureKind::runtime;
};

// Runs body(comm) on `size` ranks (threads), each ending with finish() as
// the bindings do; a rank whose body throws calls fail (kind runtime, or
// value for std::invalid_argument).
inline std::vector<RankOutcome> run_ranks(
    int size, const std::function<void(velnor_core::dist::Communicator&)>& body) {
    using velnor_core::dist::Communicator;
    using velnor_core::dist::FailureKind;
    using velnor_core::dist::RemoteFailure;
    ThreadGroup group(size);
    // Full size from the start: each thread writes its own element without a lock, and no
    // reference into the vector moves.
    std::vector<RankOutcome> out(static_cast<std::size_t>(size));
    std::vector<std::thread> threads;
    for (int r = 0; r < size; ++r)
        threads.emplace_back([&, r] {
            ThreadTransport t(group, r);
            Communicator c(t);
            RankOutcome& o = out[static_cast<std::size_t>(r)];
            try {
                body(c);
                // Inside the try, so that another rank's late failure is caught below as remote.
                c.finish();
            } catch (const RemoteFailure& f) {
                // No call to fail here: the failure belongs to another rank.
                o = {RankOutcome::remote, f.what(), f.kind()};
            } catch (const std::invalid_argument& e) {
                // This handler has to precede the one for std::exception, its base class, which
                // would record the kind as runtime.
                c.fail(FailureKind::value, e.what());
                o = {RankOutcome::own, e.what(), FailureKind::value};
            } catch (const std::exception& e) {
                c.fail(FailureKind::runtime, e.what());
                o = {RankOutcome::own, e.what(), FailureKind::runtime};
            }
        });
    // The threads hold references to group, out and body, so all must end before the function
    // returns.
    for (auto& t : threads) t.join();
    return out;
}

}  // namespace velnor_test
