"""State.update of one key against a bare persistent-map set and a plain dict copy, on states of
growing size.

The persistent map is the interpreter's own (the HAMT behind contextvars, reached through
_testinternalcapi.hamt): the same work done bare, one key set in a new version that shares the
rest, called from Python like State.update.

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

try:
    from _testinternalcapi import hamt
except ImportError:  # an interpreter built without its test modules
    hamt = None

SIZES = (10, 1_000, 100_000, 1_000_000)
ROUNDS = 11
BATCH_SECONDS = 0.02
TARGET = 2.0

# The one-key dicts are made once: the figures are State.update's own, not the making of its
# argument.
CASES = {
    "update": "state.update(data=one)",
    # Dropped inside the statement like the update's result: a batch of one call would otherwise
    # leave the copy's destruction outside the timing.
    "copy": "d2 = dict(d); d2[k] = v; del d2",
    # The state never keeps the key, so every call inserts it anew.
    "insert": "state.update(data=fresh_one)",
    "map set": "bare.set(k, v)",
}


def bare_map(data):
    if hamt is None:
        return None
    made = hamt()
    for key, value in data.items():
        made = made.set(key, value)
    return made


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
        namespace = {"state": State(data=data), "d": data, "k": "key7", "v": -1, "one": {"key7": -1},
                     "fresh_one": {"not-a-key": -1}, "bare": bare_map(data)}
        for name, statement in CASES.items():
            if name == "map set" and hamt is None:
                continue
            cases[size, name] = Case(statement, namespace)
    for _ in range(ROUNDS):
        for case in cases.values():
            case.run_once()

    print(f"{'keys':>10} {'State.update':>14} {'map set':>11} {'update/map':>11} {'target':>8} "
          f"{'dict copy':>14} {'update new key':>15}")
    holds = True
    for size in SIZES:
        update_ns, copy_ns, insert_ns = (cases[size, name].median_ns() for name in ("update", "copy", "insert"))
        if hamt is None:
            map_text, ratio_text, verdict = "-", "-", "-"
        else:
            map_ns = cases[size, "map set"].median_ns()
            ratio = update_ns / map_ns
            holds &= ratio <= TARGET
            map_text, ratio_text = f"{map_ns:.0f} ns", f"{ratio:.2f}x"
            verdict = "holds" if ratio <= TARGET else "MISSED"
        print(f"{size:>10} {update_ns:>11.0f} ns {map_text:>11} {ratio_text:>11} {verdict:>8} "
              f"{copy_ns:>11.0f} ns {insert_ns:>12.0f} ns")
    growth = cases[SIZES[-1], "update"].median_ns() / cases[SIZES[0], "update"].median_ns()
    print(f"growth of State.update from {SIZES[0]} to {SIZES[-1]} keys: {growth:.2f}x")
    if hamt is None:
        print("no bare persistent map in this interpreter (_testinternalcapi): the comparison is not made")
    else:
        print(f"State.update within {TARGET}x of a bare persistent-map set at every size: "
              f"{'holds' if holds else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
