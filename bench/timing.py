"""Wall-time and memory measurements shared by the Python benchmarks."""
import os
import threading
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


def rss_bytes():
    """Resident set size of this process in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def timed_with_peak(f):
    """(seconds, value, peak RSS growth in bytes) of f(), the RSS sampled
    every millisecond while f runs."""
    base = rss_bytes()
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_bytes())
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    t0 = time.perf_counter()
    value = f()
    elapsed = time.perf_counter() - t0
    done.set()
    sampler.join()
    peak[0] = max(peak[0], rss_bytes())
    return elapsed, value, peak[0] - base
