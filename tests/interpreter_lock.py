"""Whether a call lets other Python threads run while it works."""
import sys
import threading


def ran_during_call(f, *args, **kwargs):
    """Whether the main thread got the interpreter lock while f ran in another thread.

    With a huge switch interval the lock changes hands only when a thread
    releases it, so the main thread runs before f returns only if f releases it.
    """
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        state = {"done": False}
        started = threading.Event()

        def work():
            started.set()
            f(*args, **kwargs)
            state["done"] = True

        t = threading.Thread(target=work)
        t.start()
        started.wait()
        ran = not state["done"]
        t.join()
    finally:
        sys.setswitchinterval(old)
    return ran


def released_in_some_call(f, *args, tries=50, **kwargs):
    """Whether f let the main thread run in one of up to `tries` calls.

    A short call may take the lock back before the waiting thread is scheduled,
    which on a busy machine can happen many times in a row.
    """
    return any(ran_during_call(f, *args, **kwargs) for _ in range(tries))
