"""A one-key commit on states of growing size, against the same step hand-rolled in Python, and
commits per second from several threads, with and without a schema that takes a millisecond,
beside the hand-rolled engine (which validates under its lock, as a Python engine must to install
only what it validated).

Run with the module built in release mode:  bench/run
"""

import sys
import threading
import time
import timeit

from zelvo_core import State, ZelvoEngine

from turns import in_turns


class HandRolledEngine:
    """The commit written in Python: a lock, a pending dict, a copied dict installed on exit."""

    def __init__(self, data):
        self.lock = threading.Lock()
        self.data = dict(data)
        self.version = 0
        self.schema = None

    def set_schema(self, schema):
        self.schema = schema

    def transaction(self):
        return HandRolledTransaction(self)


class HandRolledTransaction:
    __slots__ = ("engine", "pending")

    def __init__(self, engine):
        self.engine = engine
        self.pending = {}

    def __enter__(self):
        return self

    def update(self, data):
        self.pending.update(data)

    def __exit__(self, kind, value, traceback):
        if kind is None:
            engine = self.engine
            with engine.lock:
                installed = dict(engine.data)
                installed.update(self.pending)
                if engine.schema is not None:
                    engine.schema.model_validate(installed)
                engine.data = installed
                engine.version += 1
        return False


def best_ns(function, number):
    return min(timeit.repeat(function, number=number, repeat=5)) / number * 1e9


def engine_with(size):
    engine = ZelvoEngine()
    engine.commit_state(State(data={f"key{i}": i for i in range(size)}, version=0))
    return engine


def one_key_commit(engine):
    def step():
        with engine.transaction() as tx:
            tx.update(data={"key7": -1})
    return step


def hand_rolled_commit(engine):
    def step():
        with engine.transaction() as tx:
            tx.update({"key7": -1})
    return step


def dict_copy_step(data):
    def step():
        copy = dict(data)
        copy["key7"] = -1
    return step


class SlowSchema:
    """A validation that takes a millisecond, with the interpreter lock released as I/O would."""

    def model_validate(self, data):
        time.sleep(0.001)
        return data


def commits_per_second(engine, threads, seconds=1.0, schema=None):
    """Commits per second from `threads` threads into `engine`, how many commits failed, and each
    thread's share of the commits."""
    if schema is not None:
        engine.set_schema(schema)
    counts = [0] * threads
    failures = [0] * threads
    stop = time.perf_counter() + seconds

    def worker(slot):
        while time.perf_counter() < stop:
            try:
                with engine.transaction() as tx:
                    tx.update(data={f"t{slot}": counts[slot]})
            except RuntimeError:
                failures[slot] += 1
                continue
            counts[slot] += 1

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    installed = engine.version if isinstance(engine, HandRolledEngine) else engine.state.version
    assert installed == sum(counts)
    total = max(sum(counts), 1)
    return sum(counts) / seconds, sum(failures), [count / total for count in counts]


def print_rates(label, threads, schema):
    """Our engine and the hand-rolled one, one after the other, on states of 1,000 keys."""
    ours = commits_per_second(engine_with(1000), threads, schema=schema)
    hand = commits_per_second(HandRolledEngine({f"key{i}": i for i in range(1000)}), threads, schema=schema)
    for name, (rate, failed, shares) in (("ours", ours), ("a Python lock and dict", hand)):
        spread = ", ".join(f"{share:.1%}" for share in sorted(shares))
        print(f"{threads} thread(s), {label}, {name}: {rate:>9.0f} commits/s, {1e6 / max(rate, 1):.1f} us a commit, "
              f"{failed} failed, each thread's share: {spread}")
    print(f"{threads} thread(s), {label}: ours {hand[0] / max(ours[0], 1):.2f}x the time of a Python lock and dict")


def main():
    print(f"{'keys':>10} {'commit':>12} {'dict copy':>14}")
    costs = {}
    for size in (10, 1_000, 100_000):
        engine = engine_with(size)
        commit_ns = best_ns(one_key_commit(engine), 2000)
        data = {f"key{i}": i for i in range(size)}
        copy_ns = best_ns(dict_copy_step(data), max(5, 200_000 // size))
        costs[size] = commit_ns
        print(f"{size:>10} {commit_ns:>9.0f} ns {copy_ns:>11.0f} ns")
    print(f"one-key commit, 100000 keys vs 10 keys: {costs[100_000] / costs[10]:.2f}x")
    data = {f"key{i}": i for i in range(10)}
    ours = engine_with(10)
    hand = HandRolledEngine(data)
    ours_ns, hand_ns = in_turns([lambda: best_ns(one_key_commit(ours), 20_000), lambda: best_ns(hand_rolled_commit(hand), 20_000)], 3)
    verdict = "holds" if ours_ns < hand_ns else "MISSED"
    print(f"one-key commit at 10 keys: {ours_ns:.0f} ns against {hand_ns:.0f} ns hand-rolled in Python, "
          f"{ours_ns / hand_ns:.2f}x (target: faster: {verdict})")
    for schema, label in ((None, "no schema"), (SlowSchema(), "1 ms schema")):
        for threads in (1, 8):
            print_rates(label, threads, schema)
    return 0


if __name__ == "__main__":
    sys.exit(main())
