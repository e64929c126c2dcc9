// What the engine needs of a message-passing library to run one call across
// several processes (ranks 0 .. size-1 of the caller's group): four
// collectives on buffers of 64-bit words (counts are in words). Every rank calls the same collectives in the
// same order; the calls block until every rank has taken part. The engine
// holds no library of its own: the Python bindings implement this with the
// caller's mpi4py communicator. A collective that the library cannot
// complete ends the job (it neither returns nor throws): the other ranks
// would wait for it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velnor_core::dist {

class Transport {
public:
    virtual ~Transport() = default;

    virtual int rank() const = 0;
    virtual int size() const = 0;

    // values[k] becomes the largest values[k] over the ranks.
    virtual void max(std::int64_t* values, std::size_t count) = 0;

    // The `count` words of rank `root` reach every rank.
    virtual void broadcast(void* words, std::size_t count, int root) = 0;

    // Every rank receives in `all` the words of rank 0, then rank 1, ...:
    // counts[r] words from rank r (every rank passes the same counts).
    virtual void gather_all(const void* mine, void* all, const std::size_t* counts) = 0;

    // Rank r sends send_counts[q] words to each rank q, taken one rank after
    // another from `send`, and receives recv_counts[q] words from each rank q
    // into `recv`, one rank after another.
    virtual void exchange(const void* send, const std::size_t* send_counts, void* recv,
                          const std::size_t* recv_counts) = 0;
};

}  // namespace velnor_core::dist
