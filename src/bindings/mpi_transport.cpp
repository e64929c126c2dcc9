/*
 * Carries the engine's collectives over an mpi4py communicator and translates failures between C++
 * and Python exceptions. Each collective wraps the caller's memory in NumPy views, starts a
 * non-blocking request and polls it to completion inside run, so the buffers must stay valid until
 * the call returns. All ranks have to enter the same collectives in the same order, or the
 * requests never complete. On the failure path an exception is reduced to a kind and a message,
 * from which another rank raises a matching Python exception.
 */
#include "bindings/mpi_transport.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/numpy.h>

namespace py = pybind11;

namespace velnor_core {

namespace {

// A uint64 array over `count` words at p, without a copy; a one-word
// placeholder stands in for an empty buffer.
py::array words_view(const void* p, std::size_t count) {
    static std::uint64_t placeholder = 0;
    // The pointer of an empty buffer may be null, which a capsule refuses. The view still has
    // length zero, so the shared word is neither read nor written.
    if (count == 0) p = &placeholder;
    // Giving the array a base object makes pybind11 wrap the memory; without one it would copy,
    // and received words would land in the copy. The deleter does nothing because the caller owns
    // the memory.
    const py::capsule keep(p, [](void*) {});
    return py::array(py::dtype::of<std::uint64_t>(),
                     {static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(8)},
                     const_cast<void*>(p), keep);
}

py::list ints(const std::vector<std::size_t>& v) {
    py::list out;
    for (const std::size_t x : v) out.append(py::int_(x));
    return out;
}

// Running sum of the counts before each rank, in words: counts 3, 0, 2 give offsets 0, 3, 3.
std::vector<std::size_t> displacements(const std::size_t* counts, int size) {
    std::vector<std::size_t> d(static_cast<std::size_t>(size), 0);
    for (int r = 1; r < size; ++r) d[r] = d[r - 1] + counts[r - 1];
    return d;
}

// Waits until the request has completed, testing it with the lock held: for
// the first 50 microseconds back to back (the other ranks are usually there
// already), then yielding the core between tests, and after a millisecond
// sleeping between them, without the lock, for up to about a millisecond.
void wait_for(py::object request) {
    using Clock = std::chrono::steady_clock;
    const py::object test = request.attr("Test");
    const auto start = Clock::now();
    for (int sleeps = 0;;) {
        if (test().cast<bool>()) return;
        const auto waited = Clock::now() - start;
        if (waited < std::chrono::microseconds(50)) continue;
        // Released only until the end of this pass, so the next Test call holds the lock again.
        py::gil_scoped_release release;
        if (waited < std::chrono::milliseconds(1)) {
            std::this_thread::yield();
        } else {
            // The pause doubles after every 16 sleeps and is capped: 20 microseconds for the first
            // 16, 40 for the next 16, and 20 << 6 = 1280 from the 97th on.
            const int doublings = std::min(sleeps++ / 16, 6);
            std::this_thread::sleep_for(std::chrono::microseconds(20 << doublings));
        }
    }
}

}  // namespace

MpiTransport::MpiTransport(const py::object& comm) {
    mpi_ = py::module_::import("mpi4py.MPI");
    if (!py::isinstance(comm, mpi_.attr("Comm")))
        throw py::type_error("comm must be an mpi4py communicator (mpi4py.MPI.Comm), got " +
                             std::string(py::str(py::type::of(comm).attr("__name__"))));
    comm_ = comm;
    // Rank and size are read once, so rank() and size() need no interpreter lock later.
    rank_ = comm.attr("Get_rank")().cast<int>();
    size_ = comm.attr("Get_size")().cast<int>();
}

template <class Start>
void MpiTransport::run(const char* what, Start&& start) {
    py::gil_scoped_acquire gil;
    try {
        // start may build its count lists from local vectors, since ints copies them into Python
        // objects; only the caller's buffers must outlive the request.
        wait_for(start());
    } catch (py::error_already_set& e) {
        // The other ranks would wait for this one for ever.
        std::cerr << "[velnor_core] rank " << rank_ << " of " << size_ << ": the collective "
                  << what << " failed (" << e.what() << "); the job ends" << std::endl;
        comm_.attr("Abort")(1);
        // Reached only if Abort returns.
        std::terminate();
    }
}

void MpiTransport::max(std::int64_t* values, std::size_t count) {
    run("max", [&] {
        const py::capsule keep(values, [](void*) {});
        const py::array a(py::dtype::of<std::int64_t>(), {static_cast<py::ssize_t>(count)},
                          {static_cast<py::ssize_t>(8)}, values, keep);
        // In place, values is both input and result: ranks holding {1, 5} and {3, 2} both end with
        // {3, 5}. count must agree on all ranks.
        return comm_.attr("Iallreduce")(mpi_.attr("IN_PLACE"), a, py::arg("op") = mpi_.attr("MAX"));
    });
}

void MpiTransport::broadcast(void* words, std::size_t count, int root) {
    run("broadcast", [&] {
        // The root's words are sent and the other ranks' words are overwritten; all must pass the
        // same count and root.
        return comm_.attr("Ibcast")(words_view(words, count), py::arg("root") = root);
    });
}

void MpiTransport::gather_all(const void* mine, void* all, const std::size_t* counts) {
    run("gather", [&] {
        // counts holds one entry per rank and must be the same everywhere. With counts 3, 0, 2,
        // all receives 5 words and rank 2's block starts at word 3.
        const std::vector<std::size_t> c(counts, counts + size_);
        const py::object u64 = mpi_.attr("UINT64_T");
        std::size_t total = 0;
        for (const std::size_t x : c) total += x;
        return comm_.attr("Iallgatherv")(
            py::make_tuple(words_view(mine, c[static_cast<std::size_t>(rank_)]), u64),
            py::make_tuple(words_view(all, total),
                           py::make_tuple(ints(c), ints(displacements(counts, size_))), u64));
    });
}

void MpiTransport::exchange(const void* send, const std::size_t* send_counts, void* recv,
                            const std::size_t* recv_counts) {
    // Blocks lie back to back in rank order in both buffers. recv_counts[r] here must equal what
    // rank r has in send_counts for this rank.
    run("exchange", [&] {
        const py::object u64 = mpi_.attr("UINT64_T");
        std::size_t sent = 0, received = 0;
        for (int r = 0; r < size_; ++r) {
            sent += send_counts[r];
            received += recv_counts[r];
        }
        const std::vector<std::size_t> sc(send_counts, send_counts + size_);
        const std::vector<std::size_t> rc(recv_counts, recv_counts + size_);
        return comm_.attr("Ialltoallv")(
            py::make_tuple(words_view(send, sent),
                           py::make_tuple(ints(sc), ints(displacements(send_counts, size_))), u64),
            py::make_tuple(words_view(recv, received),
                           py::make_tuple(ints(rc), ints(displacements(recv_counts, size_))), u64));
    });
}

dist::FailureKind failure_kind(const std::exception& e) {
    using K = dist::FailureKind;
    // matches also accepts subclasses, so the order decides for a class with two bases: NumPy's
    // AxisError is both an IndexError and a ValueError and counts as index. Needs the interpreter
    // lock.
    if (const auto* p = dynamic_cast<const py::error_already_set*>(&e)) {
        if (p->matches(PyExc_MemoryError)) return K::memory;
        if (p->matches(PyExc_TypeError)) return K::type;
        if (p->matches(PyExc_IndexError)) return K::index;
        if (p->matches(PyExc_OverflowError)) return K::overflow;
        if (p->matches(PyExc_ValueError)) return K::value;
        return K::runtime;
    }
    if (dynamic_cast<const py::type_error*>(&e)) return K::type;
    if (dynamic_cast<const py::value_error*>(&e)) return K::value;
    // The standard exceptions are sorted as pybind11 translates them, so the remote ranks raise
    // the same Python type as the failing one.
    if (dynamic_cast<const py::index_error*>(&e) || dynamic_cast<const std::out_of_range*>(&e))
        return K::index;
    if (dynamic_cast<const std::bad_alloc*>(&e)) return K::memory;
    if (dynamic_cast<const std::overflow_error*>(&e)) return K::overflow;
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e) ||
        dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
        return K::value;
    return K::runtime;
}

namespace {

void add_value(ByteChecksum& c, const py::handle& v, int depth) {
    if (v.is_none() || py::isinstance<py::bool_>(v) || py::isinstance<py::int_>(v) ||
        py::isinstance<py::float_>(v) || py::isinstance<py::str>(v)) {
        // A float's repr identifies its value, so unequal finite floats add different text.
        const std::string text = py::repr(v);
        c.add(text.data(), text.size());
    } else if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
        // Sequences pass depth on unchanged; only steps into attributes count towards the limit.
        for (const py::handle e : v) add_value(c, e, depth);
    } else if (depth < 4) {
        // dir returns sorted names, so ranks visit the fields in the same order. Below the depth
        // limit of 4 an object adds nothing but the name its holder added for it.
        for (const py::handle name : py::list(py::module_::import("builtins").attr("dir")(v))) {
            const std::string key = py::str(name);
            if (key.empty() || key[0] == '_') continue;
            const py::object field = v.attr(name);
            if (PyCallable_Check(field.ptr())) continue;
            c.add(key.data(), key.size());
            add_value(c, field, depth + 1);
        }
    }
}

}  // namespace

void add_record(ByteChecksum& c, const py::handle& record) { add_value(c, record, 0); }

std::string failure_message(const std::exception& e) {
    // what() of a Python error also carries the type name and traceback; str of the value is the
    // bare message.
    if (const auto* p = dynamic_cast<const py::error_already_set*>(&e))
        return py::str(p->value()).cast<std::string>();
    return e.what();
}

void raise_remote_failure(const dist::RemoteFailure& f) {
    PyObject* type = PyExc_RuntimeError;
    switch (f.kind()) {
        case dist::FailureKind::value: type = PyExc_ValueError; break;
        case dist::FailureKind::index: type = PyExc_IndexError; break;
        case dist::FailureKind::overflow: type = PyExc_OverflowError; break;
        case dist::FailureKind::memory: type = PyExc_MemoryError; break;
        case dist::FailureKind::type: type = PyExc_TypeError; break;
        case dist::FailureKind::runtime: break;
    }
    PyErr_SetString(type, f.what());
    // The constructor of error_already_set takes over the pending Python error, so PyErr_SetString
    // has to come first.
    throw py::error_already_set();
}

}  // namespace velnor_core
