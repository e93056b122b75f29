"""Compare-and-swap of one key on small and large states, and threads retrying on one engine.

Run with the module built in release mode:  bench/run
"""

import sys
import threading
import time
import timeit

from zelvo_core import ContextError, State, ZelvoEngine

TARGET = 2.0


def engine_with(size):
    engine = ZelvoEngine()
    engine.commit_state(State(data={f"key{i}": i for i in range(size)}, version=0))
    for _ in range(3):  # a few versions, so that the per-key check runs
        engine.compare_and_swap(engine.state.version, {"other": 1})
    return engine


def cas_ns(size, number=20000):
    engine = engine_with(size)
    expected = engine.state.version - 2  # behind the state: the per-key check decides
    # Each call writes a key no one wrote since `expected`, so every call passes the check.
    changes = iter([{f"fresh{i}": -1} for i in range(number * 5)])

    def step():
        engine.compare_and_swap(expected, next(changes))

    return min(timeit.repeat(step, number=number, repeat=5)) / number * 1e9


def contended(threads=4, per_thread=2000):
    engine = ZelvoEngine()
    engine.commit_state(State(data={"count": 0}, version=0))
    successes = [0] * threads
    retries = [0] * threads

    def work(index):
        name = f"w{index}"
        for _ in range(per_thread):
            while True:
                state = engine.state
                try:
                    engine.compare_and_swap(state.version, {"count": state.data["count"] + 1}, requester=name)
                except ContextError:
                    retries[index] += 1
                    time.sleep(engine.report_conflict(name).wait_ms / 1e6)
                    continue
                except RuntimeError:
                    retries[index] += 1
                    continue
                engine.report_success(name)
                successes[index] += 1
                break

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch often, so that the threads really contend
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    seconds = time.perf_counter() - start
    sys.setswitchinterval(interval)
    return engine.state.data["count"], sum(successes), sum(retries), seconds


def main():
    small, large = cas_ns(10), cas_ns(100_000)
    ratio = large / small
    print(f"CAS of one key: {small:.0f} ns at 10 keys, {large:.0f} ns at 100,000 keys, {ratio:.2f}x "
          f"(target <= {TARGET}x: {'holds' if ratio <= TARGET else 'MISSED'})")
    count, successes, retries, seconds = contended()
    lost = successes - count
    print(f"4 threads retrying: {successes} successful CAS in {seconds:.2f} s ({successes / seconds:,.0f}/s), "
          f"{retries} retries, lost updates {lost} ({'holds' if lost == 0 else 'MISSED'})")


if __name__ == "__main__":
    main()
