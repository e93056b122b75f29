"""State views at 100,000 keys against a dict copy of the same size.

Run with the module built in release mode:  bench/run
"""

import timeit

from zelvo_core import State

from turns import in_turns

SIZE = 100_000
TARGET = 3.0


ROUNDS = 7


def ms_per_call(function, number=20):
    return timeit.timeit(function, number=number) / number * 1e3


def main():
    data = {f"key{i}": i for i in range(SIZE)}
    state = State(data=data)
    state.data  # the first view builds what later views copy

    current = [state]

    def update_then_view():
        current[0] = current[0].update({"key7": -1})
        current[0].data

    update_only = [state]

    def update_alone():
        update_only[0] = update_only[0].update({"key7": -1})

    cases = [lambda: dict(data), lambda: state.data, update_then_view, update_alone]
    copy_ms, view_ms, update_ms, update_alone_ms = in_turns([lambda case=case: ms_per_call(case) for case in cases], ROUNDS)
    for name, ms in (("view of a state", view_ms), ("first view of the next version", update_ms - update_alone_ms)):
        ratio = ms / copy_ms
        print(f"{name}: {ms:.2f} ms against a dict copy of {copy_ms:.2f} ms: {ratio:.2f}x "
              f"(target <= {TARGET}x: {'holds' if ratio <= TARGET else 'MISSED'})")


if __name__ == "__main__":
    main()
