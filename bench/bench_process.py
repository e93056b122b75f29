"""A process's one-key write through its context, committed, against tx.update of the same key.

Run with the module built in release mode:  bench/run
"""

import timeit

from zelvo_core import ProcessContext, State, ZelvoEngine

from turns import in_turns

SIZES = (10, 1_000, 10_000, 100_000)
TARGET = 2.0


ROUNDS = 5


def us_per_call(function, number):
    return timeit.timeit(function, number=number) / number * 1e6


def engine_with(size):
    engine = ZelvoEngine()
    engine.commit_state(State(data={"domain": {f"key{i}": i for i in range(size)}}, version=0))
    return engine


def context_write(engine):
    def step():
        tx = engine.transaction()
        with tx:
            ProcessContext(engine.state, {}, tx).domain["key7"] = -1
    return step


def transaction_update(engine):
    def step():
        with engine.transaction() as tx:
            tx.update(data={"domain": {"key7": -1}})
    return step


def main():
    print(f"{'entries':>8} {'ctx.domain write':>17} {'tx.update':>10} {'ratio':>6}  target <= {TARGET}x")
    for size in SIZES:
        number = 2000 if size <= 1000 else 200
        write, update = context_write(engine_with(size)), transaction_update(engine_with(size))
        through_context, through_update = in_turns([lambda: us_per_call(write, number), lambda: us_per_call(update, number)], ROUNDS)
        ratio = through_context / through_update
        verdict = "holds" if ratio <= TARGET else "MISSED"
        print(f"{size:>8} {through_context:>14.1f} us {through_update:>7.1f} us {ratio:>5.2f}x  {verdict}")


if __name__ == "__main__":
    main()
