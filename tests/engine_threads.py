"""The engine's OpenMP thread count on the calling thread, for a block of code.

The engine shares the process's system OpenMP runtime; PySCF brings its own, so
this leaves PySCF's threads as they are."""
import contextlib
import ctypes

import velnor_core  # noqa: F401  (loads the engine's OpenMP runtime)

_OMP = ctypes.CDLL("libgomp.so.1")


@contextlib.contextmanager
def engine_threads(n):
    old = _OMP.omp_get_max_threads()
    _OMP.omp_set_num_threads(n)
    try:
        yield
    finally:
        _OMP.omp_set_num_threads(old)
