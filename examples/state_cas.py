"""A counter in the state, raised at once by threads and by asyncio tasks.

A read-modify-write of a key that others write too is done with compare-and-swap: read the state,
compute the new value, and install it only if nobody changed that key since the version read. A
writer that loses is told by the engine how long to wait before it tries again.
"""

import asyncio
import threading
import time

from zelvo_core import ContextError, State, ZelvoEngine

THREADS, TASKS, INCREMENTS = 4, 4, 25

engine = ZelvoEngine()
engine.commit_state(State(data={"visits": 0, "region": "eu"}, version=0))


def write_next(state, requester):
    """Installs visits + 1 over `state`, the version read: None when it landed, else the engine's
    advice on how long to wait before reading again, in milliseconds."""
    try:
        engine.compare_and_swap(state.version, {"visits": state.data["visits"] + 1}, requester=requester)
    except ContextError:  # "visits" changed since `state` was read, or another writer has priority
        return engine.report_conflict(requester).wait_ms
    except RuntimeError:  # another thread is inside the engine at this instant: read again at once
        return 0
    engine.report_success(requester)
    return None


def thread_worker(name):
    for _ in range(INCREMENTS):
        while True:
            state = engine.state
            time.sleep(0)  # stands for the work a real writer does between its read and its write
            wait_ms = write_next(state, name)
            if wait_ms is None:
                break
            time.sleep(wait_ms / 1000)


async def task_worker(name):
    for _ in range(INCREMENTS):
        while True:
            state = engine.state
            await asyncio.sleep(0)  # stands for the I/O a real task awaits between its read and its write
            wait_ms = write_next(state, name)
            if wait_ms is None:
                break
            await asyncio.sleep(wait_ms / 1000)


# A stale write is refused, and the engine says how long to back off.
stale = engine.state
engine.compare_and_swap(stale.version, {"visits": 1})
try:
    engine.compare_and_swap(stale.version, {"visits": stale.data["visits"] + 1}, requester="late")
except ContextError as error:
    print("refused:", error)
    print("retry advised:", engine.report_conflict("late").should_retry)
engine.report_success("late")
# Another key is no conflict: only "region" is checked against the version read.
engine.compare_and_swap(stale.version, {"region": "us"})
print("unrelated key written from the old version:", engine.state.data["region"])


async def main():
    threads = [threading.Thread(target=thread_worker, args=(f"thread-{i}",)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    await asyncio.gather(*(task_worker(f"task-{i}") for i in range(TASKS)))
    for thread in threads:
        await asyncio.to_thread(thread.join)


start = engine.state
asyncio.run(main())
final = engine.state
print(f"{THREADS} threads and {TASKS} tasks added {INCREMENTS} each")
print("visits:", final.data["visits"], "expected:", start.data["visits"] + (THREADS + TASKS) * INCREMENTS)
print("one version per landed write:", final.version - start.version == (THREADS + TASKS) * INCREMENTS)
