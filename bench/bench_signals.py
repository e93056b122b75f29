"""Publish plus receive on one SignalHub against queue.Queue put plus get, with 1 and 4 receivers.

Run with the module built in release mode:  bench/run  (or PYTHONPATH=build-release/python python3.13 bench/bench_signals.py)

Every receiver is a thread doing blocking receives (SignalReceiver.recv, Queue.get). The
publisher sends a window of messages and then waits until every receiver has taken the whole
window, so the hub never holds more than its 128 slots and no receiver lags. The queue case runs
the same windows with one queue per receiver, since a queue hands each item to one consumer and
a hub hands each message to all: a publish is matched by one put per receiver. A figure is
deliveries (messages times receivers) per second, the median over rounds that time each case
once in turn; the ratio is the median of the rounds' own ratios, each taken from two runs made
one right after the other, so that a slow phase of the machine hits both sides of it alike. The
target is a hub at least twice as fast as the queues.

Both sides pay the same thread switches per window (the receivers' wake-ups and the publisher's),
and on a loaded machine those switches take longer; the ratio then shrinks towards the one of
the switches alone, which is 1. Single-threaded, publish plus recv costs about a sixth of put
plus get.
"""

import queue
import statistics
import sys
import threading
import time

from zelvo_core import SignalHub

WINDOW = 120  # below the hub's 128 slots
WINDOWS = 100
ROUNDS = 15
RECEIVER_COUNTS = (1, 4)
TARGET = 2.0
PATIENCE = 30.0  # seconds a window may take before the run is declared stuck


class Receivers:
    """Consumer threads that each take WINDOWS windows through `take` and report every window."""

    def __init__(self, takes):
        self.window_done = threading.Semaphore(0)
        self.errors = []
        self.threads = [threading.Thread(target=self.consume, args=(take,), daemon=True) for take in takes]
        for thread in self.threads:
            thread.start()

    def consume(self, take):
        try:
            for _ in range(WINDOWS):
                for _ in range(WINDOW):
                    take()
                self.window_done.release()
        except BaseException as error:  # reported by the publisher, which would wait forever otherwise
            self.errors.append(error)
            self.window_done.release()

    def wait_for_window(self):
        for _ in self.threads:
            if not self.window_done.acquire(timeout=PATIENCE) or self.errors:
                raise RuntimeError(f"a receiver failed or stalled: {self.errors}")

    def join(self):
        for thread in self.threads:
            thread.join(PATIENCE)


def timed(publish_one, receivers):
    start = time.perf_counter()
    for _ in range(WINDOWS):
        for _ in range(WINDOW):
            publish_one()
        receivers.wait_for_window()
    elapsed = time.perf_counter() - start
    receivers.join()
    return elapsed


def hub_run(count):
    hub = SignalHub()
    receivers = Receivers([hub.subscribe().recv for _ in range(count)])
    publish = hub.publish
    return timed(lambda: publish("signal"), receivers)


def queue_run(count):
    queues = [queue.Queue() for _ in range(count)]
    receivers = Receivers([q.get for q in queues])
    puts = [q.put for q in queues]

    def publish_one():
        for put in puts:
            put("signal")

    return timed(publish_one, receivers)


def main():
    for count in RECEIVER_COUNTS:  # warm-up
        hub_run(count)
        queue_run(count)
    seconds = {(kind, count): [] for kind in ("hub", "queue") for count in RECEIVER_COUNTS}
    ratios = {count: [] for count in RECEIVER_COUNTS}
    for _ in range(ROUNDS):
        for count in RECEIVER_COUNTS:
            hub, queued = hub_run(count), queue_run(count)
            seconds["hub", count].append(hub)
            seconds["queue", count].append(queued)
            ratios[count].append(queued / hub)

    print(f"{'receivers':>9} {'SignalHub':>16} {'queue.Queue':>16} {'hub/queue':>10}  target {TARGET:.0f}x")
    holds = True
    for count in RECEIVER_COUNTS:
        deliveries = WINDOW * WINDOWS * count
        hub_rate = deliveries / statistics.median(seconds["hub", count])
        queue_rate = deliveries / statistics.median(seconds["queue", count])
        ratio = statistics.median(ratios[count])
        holds &= ratio >= TARGET
        print(f"{count:>9} {hub_rate / 1e6:>11.2f} M/s {queue_rate / 1e6:>11.2f} M/s {ratio:>9.2f}x  "
              f"{'holds' if ratio >= TARGET else 'MISSED'}")
    print(f"target of {TARGET:.0f}x the queue: {'holds' if holds else 'missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
