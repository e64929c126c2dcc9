"""Best-of-n wall time shared by the Python benchmarks."""
import time


def best_time(f, repeats):
    """Shortest of `repeats` runs of f() in seconds, and f's last value."""
    best = float("inf")
    value = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        value = f()
        best = min(best, time.perf_counter() - t0)
    return best, value
