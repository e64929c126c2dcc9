// The keyword `comm` of the entry points that run across processes: the
// engine's collectives over the caller's mpi4py communicator, and the rules
// by which a failure on one rank becomes the same Python exception on every
// rank. mpi4py is imported only when a communicator is passed.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/byte_checksum.hpp"
#include "distributed/communicator.hpp"
#include "distributed/transport.hpp"

namespace velnor_core {

// dist::Transport over an mpi4py communicator, for the thread that holds it
// (engine threads never call it). Every collective takes the interpreter lock
// for itself and waits for its non-blocking request with the lock released,
// sleeping between tests, so that a waiting rank neither holds the lock nor
// spins on a core another process needs. An error of the library ends the job
// (comm.Abort).
class MpiTransport final : public dist::Transport {
public:
    // With the lock held. Raises TypeError unless comm is an mpi4py.MPI.Comm.
    explicit MpiTransport(const pybind11::object& comm);

    int rank() const override { return rank_; }
    int size() const override { return size_; }
    void max(std::int64_t* values, std::size_t count) override;
    void broadcast(void* words, std::size_t count, int root) override;
    void gather_all(const void* mine, void* all, const std::size_t* counts) override;
    void exchange(const void* send, const std::size_t* send_counts, void* recv,
                  const std::size_t* recv_counts) override;

private:
    template <class Start>
    void run(const char* what, Start&& start);

    pybind11::object comm_;
    pybind11::object mpi_;
    int rank_ = 0;
    int size_ = 1;
};

// The Python exception kind of a local exception, and its message (of a
// Python exception: str of its value; with the lock held).
dist::FailureKind failure_kind(const std::exception& e);
std::string failure_message(const std::exception& e);

// Raises on this rank the Python exception that `f` stands for.
[[noreturn]] void raise_remote_failure(const dist::RemoteFailure& f);

// Adds to c, name by name, what the public attributes of an option record
// (and of the records it holds) read: records of equal fields add the same.
void add_record(ByteChecksum& c, const pybind11::handle& record);

// Every rank raises ValueError unless all were given the same `inputs`.
inline void check_same_inputs(dist::Communicator& comm, const ByteChecksum& inputs) {
    comm.check_same(inputs.value(),
                    "inputs (determinants, coefficients, integrals or configuration)");
}

// Runs body(communicator) with the lock held: without `comm` (None) or with a
// communicator of one rank on a communicator of this process alone; else on
// the caller's ranks, ending with the step that tells every rank of a
// failure. A rank whose body raises tells the others (which raise the same
// kind of exception, "rank R of P: " and its message) and raises its own.
template <class Body>
auto across_ranks(const pybind11::object& comm, Body&& body) {
    if (comm.is_none()) {
        dist::Communicator alone;
        return body(alone);
    }
    MpiTransport transport(comm);
    if (transport.size() == 1) {
        dist::Communicator alone;
        return body(alone);
    }
    dist::Communicator c(transport);
    try {
        auto result = body(c);
        c.finish();
        return result;
    } catch (const dist::RemoteFailure& f) {
        raise_remote_failure(f);
    } catch (pybind11::error_already_set& e) {
        c.fail(failure_kind(e), failure_message(e));
        throw;
    } catch (const std::exception& e) {
        c.fail(failure_kind(e), failure_message(e));
        throw;
    }
}

}  // namespace velnor_core
