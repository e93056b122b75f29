"""WorkflowEngine.execute: 10,000 process steps, and a while loop of 10,000 passes.

Each is timed against a Python loop that does the same work by hand in the same run: calls the
same executor with each name, asks asyncio.iscoroutine about its result (as the engine must, to
find the coroutines it waits for) and keeps the executed names, and, for the loop, evaluates the same
condition with eval over a namespace built as the engine builds it (the whitelisted builtins and
the context): once with the condition compiled once, as the engine keeps it, and once with the
text itself, as a host would most simply write it. The target: the engine's time per step within
2x of the Python loop's.

Run with the module built in release mode:  bench/run
"""

import asyncio
import builtins
import timeit

from zelvo_core import WorkflowEngine

TARGET = 2.0
STEPS = 10_000
PASSES = 10_000
CONDITION = "count[0] < limit"
WHITELIST = ("len", "int", "float", "str", "bool", "abs", "min", "max", "sum")


def best_seconds(function, repeat=7):
    return min(timeit.repeat(function, number=1, repeat=repeat))


def process_steps():
    names = [f"p{i % 10}" for i in range(STEPS)]
    engine = WorkflowEngine("steps: [" + ", ".join(names) + "]", max_ops=STEPS)
    seen = {}

    def executor(name):
        seen[name] = seen.get(name, 0) + 1

    def by_engine():
        engine.execute({}, executor)

    def by_hand():
        executed = []
        for name in names:
            asyncio.iscoroutine(executor(name))
            executed.append(name)

    return best_seconds(by_engine) / STEPS, best_seconds(by_hand) / STEPS


def while_passes():
    engine = WorkflowEngine(
        f"steps: [{{flux: while, condition: '{CONDITION}', do: [tick]}}]", max_ops=2 * PASSES + 1)
    count = [0]

    def executor(name):
        count[0] += 1

    def by_engine():
        count[0] = 0
        engine.execute({"count": count, "limit": PASSES}, executor)

    def namespace(ctx):
        whitelist = {name: getattr(builtins, name) for name in WHITELIST}
        whitelist.update({"True": True, "False": False, "None": None})
        return {"__builtins__": whitelist, **ctx}

    def by_hand(condition):
        def loop():
            count[0] = 0
            ctx = {"count": count, "limit": PASSES}
            executed = []
            while eval(condition, namespace(ctx)):
                asyncio.iscoroutine(executor("tick"))
                executed.append("tick")
        return loop

    compiled = compile(CONDITION, "<string>", "eval")
    return tuple(best_seconds(loop) / PASSES for loop in (by_engine, by_hand(compiled), by_hand(CONDITION)))


def report(label, engine_seconds, hand_seconds):
    ratio = engine_seconds / hand_seconds
    verdict = "holds" if ratio <= TARGET else "MISSED"
    print(f"{label}: engine {engine_seconds * 1e9:,.0f} ns, Python loop {hand_seconds * 1e9:,.0f} ns per step, "
          f"{ratio:.2f}x (target <= {TARGET}x: {verdict})")


def main():
    report(f"{STEPS:,} process steps", *process_steps())
    engine, compiled_once, text_each_pass = while_passes()
    report(f"while loop of {PASSES:,} passes, eval of code compiled once", engine, compiled_once)
    report(f"while loop of {PASSES:,} passes, eval of the text", engine, text_each_pass)


if __name__ == "__main__":
    main()
