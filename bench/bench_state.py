"""State.update of one key against a plain dict copy, on states of growing size.

Run with the module built in release mode:  bench/run  (or PYTHONPATH=build-release/python python3.13 bench/bench_state.py)

The machines this runs on change speed for seconds at a time, so the cases are measured in
rounds: every round times each case once (a batch of about 20 ms), and each figure is the median
over the rounds. A slow phase then hits all cases alike instead of one case's whole batch, and
one slow round moves a median less than it moves a best-of or a mean. Every case runs once
before the first round as a warm-up. The result of every update is dropped, so its cost includes
destroying the version it made.
"""

import statistics
import sys
import timeit

from zelvo_core import State

SIZES = (10, 1_000, 100_000, 1_000_000)
ROUNDS = 11
BATCH_SECONDS = 0.02

CASES = {
    "update": "state.update(data={k: v})",
    # Dropped inside the statement like the update's result: a batch of one call would otherwise
    # leave the copy's destruction outside the timing.
    "copy": "d2 = dict(d); d2[k] = v; del d2",
    # The state never keeps the key, so every call inserts it anew.
    "insert": "state.update(data={fresh: v})",
}


class Case:
    def __init__(self, statement, namespace):
        self.timer = timeit.Timer(statement, globals=namespace)
        count, elapsed = self.timer.autorange()  # also the warm-up
        self.count = max(1, int(count * BATCH_SECONDS / max(elapsed, 1e-9)))
        self.per_call_ns = []

    def run_once(self):
        self.per_call_ns.append(self.timer.timeit(self.count) / self.count * 1e9)

    def median_ns(self):
        return statistics.median(self.per_call_ns)


def main():
    cases = {}
    for size in SIZES:
        data = {f"key{i}": i for i in range(size)}
        namespace = {"state": State(data=data), "d": data, "k": "key7", "fresh": "not-a-key", "v": -1}
        for name, statement in CASES.items():
            cases[size, name] = Case(statement, namespace)
    for _ in range(ROUNDS):
        for case in cases.values():
            case.run_once()

    print(f"{'keys':>10} {'State.update':>14} {'dict copy':>14} {'copy/update':>12} {'update new key':>15}")
    for size in SIZES:
        update_ns, copy_ns, insert_ns = (cases[size, name].median_ns() for name in CASES)
        print(f"{size:>10} {update_ns:>11.0f} ns {copy_ns:>11.0f} ns {copy_ns / update_ns:>11.0f}x {insert_ns:>12.0f} ns")
    growth = cases[SIZES[-1], "update"].median_ns() / cases[SIZES[0], "update"].median_ns()
    print(f"growth of State.update from {SIZES[0]} to {SIZES[-1]} keys: {growth:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
