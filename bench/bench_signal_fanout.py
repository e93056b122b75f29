"""One publish fanned out to 10,000 receivers awaiting on one event loop, against the same fan-out
through 10,000 asyncio.Queues.

Run with the module built in release mode:  bench/run  (or PYTHONPATH=build-release/python python3.13 bench/bench_signal_fanout.py)

Before the clock starts, every receiver has an awaitable receive outstanding: in the first case
the 10,000 recv_async() futures are gathered, in the second a task awaits each of them. The
clock then runs from the publish until every receive has its message. The queue side is the
same fan-out with asyncio's own tools: a task waits in get() on each queue, all gathered, and the
clock runs from the first put_nowait until the gather is done. A figure is the time of one
fan-out, the median over rounds that time each case once in turn; the ratio is the median of the
rounds' own ratios. The target is a fan-out at most twice as slow as the queues'.

The receives wait without a thread each: the extra threads that the process has at the peak,
counted while the receives wait and after the publish, are printed too (at most 4 is the aim).
"""

import asyncio
import os
import statistics
import sys
import time

from zelvo_core import SignalHub

RECEIVERS = 10_000
ROUNDS = 15
TARGET = 2.0
MAX_EXTRA_THREADS = 4
PATIENCE = 30.0  # seconds a fan-out may take before the run is declared stuck


def threads():
    return len(os.listdir("/proc/self/task"))


class Hub:
    """The receivers of one hub, and the most threads seen while they waited."""

    def __init__(self):
        self.hub = SignalHub()
        self.receivers = [self.hub.subscribe() for _ in range(RECEIVERS)]
        self.peak_threads = 0

    async def fan_out(self, awaiting):
        waiting = asyncio.gather(*awaiting(self.receivers))
        await asyncio.sleep(0)  # the tasks, if any, reach their await
        self.peak_threads = max(self.peak_threads, threads())
        start = time.perf_counter()
        self.hub.publish("signal")
        results = await asyncio.wait_for(waiting, PATIENCE)
        elapsed = time.perf_counter() - start
        self.peak_threads = max(self.peak_threads, threads())
        if results != ["signal"] * RECEIVERS:
            raise RuntimeError("a receiver missed the message")
        return elapsed


def futures(receivers):
    return [receiver.recv_async() for receiver in receivers]


async def awaited(receiver):
    return await receiver.recv_async()


def tasks(receivers):
    return [asyncio.ensure_future(awaited(receiver)) for receiver in receivers]


async def queue_fan_out(queues):
    waiting = asyncio.gather(*(queue.get() for queue in queues))
    await asyncio.sleep(0)  # every get() waits
    start = time.perf_counter()
    for queue in queues:
        queue.put_nowait("signal")
    await asyncio.wait_for(waiting, PATIENCE)
    return time.perf_counter() - start


CASES = (("futures gathered", futures), ("a task awaiting each", tasks))


async def main():
    threads_before = threads()
    hub = Hub()
    queues = [asyncio.Queue() for _ in range(RECEIVERS)]
    for _, awaiting in CASES:  # warm-up
        await hub.fan_out(awaiting)
        await queue_fan_out(queues)
    seconds = {name: [] for name, _ in CASES}
    queue_seconds = []
    ratios = {name: [] for name, _ in CASES}
    for _ in range(ROUNDS):
        for name, awaiting in CASES:
            fanned, queued = await hub.fan_out(awaiting), await queue_fan_out(queues)
            seconds[name].append(fanned)
            queue_seconds.append(queued)
            ratios[name].append(fanned / queued)

    print(f"{'10,000 receivers':<22} {'SignalHub':>11} {'asyncio.Queue':>14} {'hub/queue':>10}  target at most {TARGET:.0f}x")
    holds = True
    for name, _ in CASES:
        ratio = statistics.median(ratios[name])
        holds &= ratio <= TARGET
        print(f"{name:<22} {statistics.median(seconds[name]) * 1e3:>8.1f} ms {statistics.median(queue_seconds) * 1e3:>11.1f} ms "
              f"{ratio:>9.2f}x  {'holds' if ratio <= TARGET else 'MISSED'}")
    extra = hub.peak_threads - threads_before
    print(f"extra threads at the peak: {extra} (at most {MAX_EXTRA_THREADS})")
    holds &= extra <= MAX_EXTRA_THREADS
    print(f"targets: {'hold' if holds else 'missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
