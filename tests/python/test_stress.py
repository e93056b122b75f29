"""Thread stress, bounded in count and time: compare-and-swap with a host's retry loop, and commits
while other threads read proxies of the current state."""
import sys
import threading
import time
import unittest

import asyncio

from zelvo_core import ProcessContext, SignalHub, State, ZelvoEngine

from fakes import increment_by_cas

TIMEOUT = 120


class Threads:
    """Runs `work(index)` on `count` threads; errors are kept for the test to report."""

    def __init__(self, count, work):
        self.errors = []
        self.threads = [threading.Thread(target=self.guarded, args=(work, i)) for i in range(count)]

    def guarded(self, work, index):
        try:
            work(index)
        except BaseException as error:
            self.errors.append(error)

    def run(self, test):
        for thread in self.threads:
            thread.start()
        deadline = time.monotonic() + TIMEOUT
        for thread in self.threads:
            thread.join(timeout=max(0.0, deadline - time.monotonic()))
            test.assertFalse(thread.is_alive(), "a thread did not finish in time")
        test.assertEqual(self.errors, [])


class StressTest(unittest.TestCase):
    def setUp(self):
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)  # switch often, so that the threads contend

    def tearDown(self):
        sys.setswitchinterval(self.interval)

    def test_compare_and_swap_with_the_hosts_retry_loop_loses_nothing(self):
        engine = ZelvoEngine()
        engine.commit_state(State(data={"count": 0}, version=0))
        threads, per_thread = 8, 10_000

        def work(index):
            for _ in range(per_thread):
                increment_by_cas(engine, f"worker{index}")

        Threads(threads, work).run(self)
        self.assertEqual(engine.state.data["count"], threads * per_thread)
        self.assertEqual(engine.state.version, threads * per_thread)

    def test_commits_under_a_slow_schema_never_give_up(self):
        # Each validation takes a millisecond, in which the other threads install theirs: a commit
        # that lost must still get its turn.
        class SlowSchema:
            def model_validate(self, data):
                time.sleep(0.001)
                return data

        engine = ZelvoEngine()
        engine.set_schema(SlowSchema())
        threads, per_thread = 8, 200

        def work(index):
            for n in range(per_thread):
                with engine.transaction() as tx:
                    tx.update(data={f"t{index}_{n}": n})

        Threads(threads, work).run(self)
        self.assertEqual(engine.state.data.to_dict(),
                         {f"t{index}_{n}": n for index in range(threads) for n in range(per_thread)})
        self.assertEqual(engine.state.version, threads * per_thread)

    def test_engine_subclasses_lose_no_write(self):
        # An override's Python code runs between a commit's look at the state and its install:
        # the install its super() call makes must still look again.
        class PassThrough:
            def model_validate(self, data):
                return data

        class CommitOverride(ZelvoEngine):
            def commit_state(self, state):
                super().commit_state(state)  # a host adding a log line or a metric does this

        class StateOverride(ZelvoEngine):
            @property
            def state(self):
                return super().state

        class BothOverridden(CommitOverride, StateOverride):
            pass

        threads, per_thread = 4, 500
        for engine_class in (ZelvoEngine, CommitOverride, StateOverride, BothOverridden):
            for schema in (None, PassThrough()):
                with self.subTest(engine=engine_class.__name__, schema=schema is not None):
                    engine = engine_class()
                    if schema:
                        engine.set_schema(schema)

                    def work(index):
                        for n in range(per_thread):
                            with engine.transaction() as tx:
                                tx.update(data={f"t{index}_{n}": n})

                    Threads(threads, work).run(self)
                    installed = ZelvoEngine.state.__get__(engine)
                    self.assertEqual(len(installed.data.keys()), threads * per_thread)
                    self.assertEqual(installed.version, threads * per_thread)

    def test_commits_while_other_threads_read_proxies(self):
        writers, readers, commits = 4, 4, 1_000
        engine = ZelvoEngine()
        engine.commit_state(State(data={"domain": {f"w{i}": 0 for i in range(writers)}}, version=0))
        stop = threading.Event()

        def write(index):
            for n in range(1, commits + 1):
                tx = engine.transaction()
                with tx:
                    ProcessContext(engine.state, {}, tx).domain[f"w{index}"] = n

        def read(index):
            while not stop.is_set():
                state = engine.state
                domain = state.domain
                values = [domain[f"w{i}"] for i in range(writers)]
                # A version is never written after it was installed, so what one read sees stays.
                self.assertEqual(values, [state.domain[f"w{i}"] for i in range(writers)])
                list(domain.items())

        reading = Threads(readers, read)
        for thread in reading.threads:
            thread.start()
        try:
            Threads(writers, write).run(self)
        finally:
            stop.set()
            for thread in reading.threads:
                thread.join(timeout=TIMEOUT)
        self.assertEqual(reading.errors, [])
        self.assertEqual(engine.state.data["domain"], {f"w{i}": commits for i in range(writers)})
        self.assertEqual(engine.state.version, writers * commits)

    def test_a_hub_with_eight_receivers_on_threads_and_one_awaiting(self):
        hub = SignalHub()
        # Fewer messages than the channel holds, so that no receiver can lag behind.
        messages = [f"m{i}" for i in range(100)]
        receivers = [hub.subscribe() for _ in range(8)]
        awaiting = hub.subscribe()
        received = [[] for _ in receivers]

        def receive(index):
            for _ in messages:
                received[index].append(receivers[index].recv())

        async def receive_async():
            return [await asyncio.wait_for(awaiting.recv_async(), TIMEOUT) for _ in messages]

        threads = Threads(len(receivers), receive)
        for thread in threads.threads:
            thread.start()
        publisher = threading.Thread(target=lambda: [hub.publish(message) for message in messages])
        publisher.start()
        got = asyncio.run(receive_async())
        publisher.join(timeout=TIMEOUT)
        for thread in threads.threads:
            thread.join(timeout=TIMEOUT)
            self.assertFalse(thread.is_alive(), "a receiving thread did not finish in time")
        self.assertEqual(threads.errors, [])
        self.assertEqual(got, messages)
        self.assertEqual(received, [messages] * len(receivers))


if __name__ == "__main__":
    unittest.main()
