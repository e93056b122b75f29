"""State.update of one key against a plain dict copy, on states of growing size.

Run with the module built in release mode:  bench/run  (or PYTHONPATH=build-release/python python3.13 bench/bench_state.py)
"""

import sys
import timeit

from zelvo_core import State

SIZES = (10, 1_000, 100_000, 1_000_000)


def per_call_ns(statement, namespace, budget=0.5):
    timer = timeit.Timer(statement, globals=namespace)
    count, elapsed = timer.autorange()
    repeats = max(3, int(budget / max(elapsed, 1e-9)))
    best = min(timer.repeat(repeat=min(repeats, 7), number=count))
    return best / count * 1e9


def main():
    print(f"{'keys':>10} {'State.update':>14} {'dict copy':>14} {'copy/update':>12}")
    results = {}
    for size in SIZES:
        data = {f"key{i}": i for i in range(size)}
        namespace = {"state": State(data=data), "d": data, "k": "key7", "v": -1}
        update_ns = per_call_ns("state.update(data={k: v})", namespace)
        copy_ns = per_call_ns("d2 = dict(d); d2[k] = v", namespace)
        results[size] = update_ns
        print(f"{size:>10} {update_ns:>11.0f} ns {copy_ns:>11.0f} ns {copy_ns / update_ns:>11.0f}x")
    growth = results[SIZES[-1]] / results[SIZES[0]]
    print(f"growth of State.update from {SIZES[0]} to {SIZES[-1]} keys: {growth:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
