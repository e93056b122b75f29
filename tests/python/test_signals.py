"""SignalHub and SignalReceiver: broadcast, blocking and awaitable receives, lag, close, cancellation.

Nothing here can hang: every thread is a daemon joined with a time limit, and every wait on the
event loop runs under asyncio.wait_for.
"""

import asyncio
import contextvars
import gc
import random
import sys
import threading
import time
import unittest

from zelvo_core import SignalHub, SignalReceiver, State

from fakes import run_python

TIMEOUT = 10.0
# Long enough for a started thread or task to reach its wait; no result depends on it.
SETTLE = 0.05

RECV_ASYNC_DOC = (
    "Non-blocking async receive. Returns Python awaitable that can be cancelled.\n\n# Example\n```python\n"
    "msg = await rx.recv_async()\n# or with timeout:\nmsg = await asyncio.wait_for(rx.recv_async(), timeout=5.0)\n```"
)


def run(coroutine):
    """Runs a test coroutine on a new event loop, failing instead of hanging."""
    return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT))


async def awaited(receiver):
    return await asyncio.wait_for(receiver.recv_async(), TIMEOUT)


# The two ways to take one message, each called from synchronous code.
RECEIVES = {
    "recv": lambda receiver: receiver.recv(),
    "recv_async": lambda receiver: run(awaited(receiver)),
}


class Worker(threading.Thread):
    """Runs `call` on a daemon thread and keeps what it returned or raised."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call, self.result, self.error = call, None, None
        self.start()

    def run(self):
        try:
            self.result = self.call()
        except BaseException as error:  # handed to the test by outcome()
            self.error = error

    def outcome(self, test):
        self.join(TIMEOUT)
        test.assertFalse(self.is_alive(), "the thread did not finish in time")
        if self.error is not None:
            raise self.error
        return self.result


class SurfaceTest(unittest.TestCase):
    def test_methods_and_docs(self):
        cases = [
            (SignalHub.publish, "($self, msg)", None),
            (SignalHub.subscribe, "($self)", None),
            (SignalReceiver.recv, "($self)", "Blocking receive. intended to be called via asyncio.to_thread()"),
            (SignalReceiver.recv_async, "($self)", RECV_ASYNC_DOC),
        ]
        for method, signature, doc in cases:
            with self.subTest(method.__name__):
                self.assertEqual(method.__text_signature__, signature)
                self.assertEqual(method.__doc__, doc)

    def test_argument_errors(self):
        hub = SignalHub()
        cases = [
            (lambda: hub.publish(1), TypeError, "argument 'msg': 'int' object cannot be converted to 'PyString'"),
            (lambda: hub.publish(), TypeError, "SignalHub.publish() missing 1 required positional argument: 'msg'"),
            (lambda: hub.subscribe(1), TypeError, "SignalHub.subscribe() takes 0 positional arguments but 1 was given"),
            (lambda: SignalHub(1), TypeError, "SignalHub.__new__() takes 0 positional arguments but 1 was given"),
            (lambda: SignalReceiver(), TypeError, "No constructor defined for SignalReceiver"),
        ]
        for call, error, message in cases:
            with self.subTest(message), self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), message)
        with self.assertRaises(UnicodeEncodeError):
            hub.publish("\ud800")


class BroadcastTest(unittest.TestCase):
    def test_a_message_sent_to_nobody_is_dropped(self):
        hub = SignalHub()
        self.assertEqual(hub.publish("lost"), 0)
        receiver = hub.subscribe()
        self.assertEqual(hub.publish("seen"), 1)
        self.assertEqual(receiver.recv(), "seen")

    def test_every_receiver_gets_each_message_once(self):
        hub = SignalHub()
        receivers = [hub.subscribe(), hub.subscribe()]
        self.assertEqual(hub.publish("a"), 2)
        self.assertEqual(hub.publish("b"), 2)
        for receiver in receivers:
            self.assertEqual([receiver.recv(), receiver.recv()], ["a", "b"])

    def test_a_late_subscriber_sees_only_later_messages(self):
        hub = SignalHub()
        early = hub.subscribe()
        for text in ("1", "2", "3"):
            hub.publish(text)
        late = hub.subscribe()
        self.assertEqual(hub.publish("4"), 2)
        self.assertEqual(late.recv(), "4")
        self.assertEqual([early.recv() for _ in range(4)], ["1", "2", "3", "4"])

    def test_a_dropped_receiver_no_longer_counts(self):
        hub = SignalHub()
        kept, dropped = hub.subscribe(), hub.subscribe()
        del dropped
        self.assertEqual(hub.publish("x"), 1)
        self.assertEqual(kept.recv(), "x")

    def test_texts_arrive_unchanged(self):
        hub = SignalHub()
        receiver = hub.subscribe()
        for text in ("", "k:v", "zürich ✓", "a\0b"):
            with self.subTest(text):
                hub.publish(text)
                self.assertEqual(RECEIVES["recv"](receiver), text)
                hub.publish(text)
                self.assertEqual(RECEIVES["recv_async"](receiver), text)


class LagAndCloseTest(unittest.TestCase):
    def test_a_full_ring_loses_nothing(self):
        for name, receive in RECEIVES.items():
            with self.subTest(name):
                hub = SignalHub()
                receiver = hub.subscribe()
                for i in range(128):
                    hub.publish(str(i))
                self.assertEqual([receive(receiver) for _ in range(128)], [str(i) for i in range(128)])

    def test_an_overrun_is_reported_once_then_the_oldest_held_follows(self):
        for name, receive in RECEIVES.items():
            with self.subTest(name):
                hub = SignalHub()
                receiver = hub.subscribe()
                for i in range(130):
                    hub.publish(str(i))
                with self.assertRaises(RuntimeError) as caught:
                    receive(receiver)
                self.assertEqual(str(caught.exception), "Channel Lagged: missed 2 messages")
                self.assertEqual(receive(receiver), "2")
                self.assertEqual(receive(receiver), "3")

    def test_after_the_last_sender_held_messages_then_closed_every_time(self):
        for name, receive in RECEIVES.items():
            with self.subTest(name):
                hub = SignalHub()
                receiver = hub.subscribe()
                hub.publish("held")
                del hub
                self.assertEqual(receive(receiver), "held")
                for _ in range(2):
                    with self.assertRaises(StopAsyncIteration) as caught:
                        receive(receiver)
                    self.assertEqual(str(caught.exception), "Channel Closed")

    def test_closing_wakes_a_waiting_receive(self):
        hub = SignalHub()
        receiver = hub.subscribe()
        blocked = Worker(receiver.recv)

        async def close_while_awaiting():
            nonlocal hub
            pending = asyncio.ensure_future(awaited(receiver))
            await asyncio.sleep(SETTLE)
            hub = None
            with self.assertRaises(StopAsyncIteration):
                await pending

        run(close_while_awaiting())
        with self.assertRaises(StopAsyncIteration):
            blocked.outcome(self)


class StateHubTest(unittest.TestCase):
    def test_updates_reach_subscribers_of_any_hub_of_the_lineage(self):
        state = State()
        first, second = state.signal, state.signal
        self.assertIsNot(first, second)
        receiver = first.subscribe()
        newer = state.update(signal={"a": 1, "b": "x"})
        self.assertEqual([receiver.recv(), receiver.recv()], ["a:1", "b:x"])
        self.assertEqual(newer.signal.publish("direct"), 1)
        self.assertEqual(second.publish("other"), 1)
        self.assertEqual([receiver.recv(), receiver.recv()], ["direct", "other"])

    def test_a_hub_keeps_the_channel_open_after_the_states_are_gone(self):
        state = State()
        hub = state.signal
        receiver = hub.subscribe()
        del state
        gc.collect()
        self.assertEqual(hub.publish("alive"), 1)
        self.assertEqual(receiver.recv(), "alive")
        del hub
        with self.assertRaises(StopAsyncIteration):
            receiver.recv()

    def test_a_restricted_view_has_a_channel_of_its_own(self):
        state = State()
        receiver = state.signal.subscribe()
        view = state.restrict_view()
        view_receiver = view.signal.subscribe()
        view.update(signal={"v": 1})
        state.update(signal={"s": 2})
        self.assertEqual(receiver.recv(), "s:2")
        self.assertEqual(view_receiver.recv(), "v:1")


class BlockingReceiveTest(unittest.TestCase):
    def test_a_message_published_while_waiting_is_returned(self):
        hub = SignalHub()
        receiver = hub.subscribe()
        waiting = Worker(receiver.recv)
        time.sleep(SETTLE)  # the main thread runs while the receive waits
        hub.publish("late")
        self.assertEqual(waiting.outcome(self), "late")

    def test_two_threads_waiting_on_one_receiver_take_one_message_each(self):
        hub = SignalHub()
        receiver = hub.subscribe()
        workers = [Worker(receiver.recv), Worker(receiver.recv)]
        time.sleep(SETTLE)
        hub.publish("a")
        hub.publish("b")
        self.assertEqual(sorted(worker.outcome(self) for worker in workers), ["a", "b"])

    def test_a_thread_receives_everything_another_thread_publishes(self):
        hub = SignalHub()
        receivers = [hub.subscribe() for _ in range(3)]
        collectors = [Worker(lambda r=r: [r.recv() for _ in range(128)]) for r in receivers]
        publisher = Worker(lambda: [hub.publish(str(i)) for i in range(128)])
        self.assertEqual(publisher.outcome(self), [3] * 128)
        for collector in collectors:
            self.assertEqual(collector.outcome(self), [str(i) for i in range(128)])


    def test_a_signal_handler_that_raises_ends_the_wait_and_takes_nothing(self):
        result = run_python(
            "import os, signal, threading, time, zelvo_core\n"
            "hub = zelvo_core.SignalHub(); rx = hub.subscribe()\n"
            "class Mine(Exception): pass\n"
            "def raise_mine(*_): raise Mine()\n"
            "signal.signal(signal.SIGUSR1, raise_mine)\n"
            "signal.signal(signal.SIGUSR2, lambda *_: None)\n"
            "def later(seconds, call, *args): threading.Timer(seconds, call, args).start()\n"
            "for signum, expected in ((signal.SIGINT, KeyboardInterrupt), (signal.SIGUSR1, Mine)):\n"
            "    later(0.2, os.kill, os.getpid(), signum)\n"
            "    start = time.monotonic()\n"
            "    try: print('returned', rx.recv())\n"
            "    except expected: print(expected.__name__, time.monotonic() - start < 1.0)\n"
            "    hub.publish('next'); print(rx.recv())\n"
            "# A handler that returns lets the wait go on.\n"
            "later(0.1, os.kill, os.getpid(), signal.SIGUSR2); later(0.3, hub.publish, 'after')\n"
            "print(rx.recv())\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["KeyboardInterrupt True", "next", "Mine True", "next", "after"])

    def test_a_storm_of_raising_signal_handlers_takes_no_message(self):
        # A handler that raises inside recv() while a message is there, or arrives, leaves it to
        # the next receive. The handler raises only while the loop is inside recv() (it is armed
        # around the call alone, and disarms itself when it raises), so only a receive could lose
        # a message; the publisher keeps within the ring while all goes well.
        result = run_python(
            "import os, signal, threading, time, zelvo_core\n"
            "TOTAL = 20000\n"
            "hub = zelvo_core.SignalHub(); rx = hub.subscribe()\n"
            "class Interrupt(Exception): pass\n"
            "armed, stopped, received, interrupts = [False], [False], [], 0\n"
            "def handler(*_):\n"
            "    if armed[0]: armed[0] = False; raise Interrupt()\n"
            "signal.signal(signal.SIGUSR1, handler)\n"
            "def publish():\n"
            "    deadline = time.monotonic() + 30\n"
            "    for i in range(TOTAL):\n"
            "        while i - len(received) > 100 and time.monotonic() < deadline: time.sleep(0.0001)\n"
            "        hub.publish(str(i))\n"
            "    hub.publish('end')\n"
            "def storm():\n"
            "    while not stopped[0]: os.kill(os.getpid(), signal.SIGUSR1); time.sleep(0.0002)\n"
            "threading.Thread(target=publish, daemon=True).start()\n"
            "threading.Thread(target=storm, daemon=True).start()\n"
            "while True:\n"
            "    try:\n"
            "        armed[0] = True; text = rx.recv(); armed[0] = False\n"
            "    except Interrupt:\n"
            "        interrupts += 1\n"
            "        continue\n"
            "    if text == 'end': break\n"
            "    received.append(text)\n"
            "stopped[0] = True\n"
            "print(interrupts > 0, len(received), received == [str(i) for i in range(TOTAL)])\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["True", "20000", "True"])


class AwaitableReceiveTest(unittest.TestCase):
    def test_without_a_running_loop_it_raises(self):
        receiver = SignalHub().subscribe()
        with self.assertRaisesRegex(RuntimeError, "no running event loop"):
            receiver.recv_async()

    def test_it_yields_a_message_published_while_awaiting(self):
        hub = SignalHub()
        receiver = hub.subscribe()

        async def scenario():
            pending = asyncio.ensure_future(awaited(receiver))
            await asyncio.sleep(SETTLE)
            self.assertFalse(pending.done())
            hub.publish("hello")
            self.assertEqual(await pending, "hello")

        run(scenario())

    def test_receives_on_one_receiver_are_served_in_the_order_made(self):
        hub = SignalHub()
        receiver = hub.subscribe()

        async def scenario():
            futures = [receiver.recv_async() for _ in range(5)]
            for i in range(5):
                hub.publish(str(i))
            return await asyncio.wait_for(asyncio.gather(*futures), TIMEOUT)

        self.assertEqual(run(scenario()), ["0", "1", "2", "3", "4"])

    def test_blocking_and_awaitable_receives_share_the_order_of_arrival(self):
        hub = SignalHub()
        receiver = hub.subscribe()

        async def scenario():
            first = receiver.recv_async()
            blocked = Worker(receiver.recv)
            await asyncio.sleep(SETTLE)
            third = receiver.recv_async()
            for text in ("1", "2", "3"):
                hub.publish(text)
            results = await asyncio.wait_for(asyncio.gather(first, third), TIMEOUT)
            return results, blocked.outcome(self)

        self.assertEqual(run(scenario()), (["1", "3"], "2"))

    def test_receivers_of_one_hub_each_see_every_message(self):
        hub = SignalHub()
        receivers = [hub.subscribe() for _ in range(4)]

        async def scenario():
            futures = [receiver.recv_async() for receiver in receivers]
            self.assertEqual(hub.publish("all"), 4)
            return await asyncio.wait_for(asyncio.gather(*futures), TIMEOUT)

        self.assertEqual(run(scenario()), ["all"] * 4)

    def test_a_pending_receive_keeps_its_receiver(self):
        hub = SignalHub()
        receiver = hub.subscribe()

        async def scenario():
            nonlocal receiver
            future = receiver.recv_async()
            receiver = None
            gc.collect()
            self.assertEqual(hub.publish("kept"), 1)
            return await asyncio.wait_for(future, TIMEOUT)

        self.assertEqual(run(scenario()), "kept")


class ReadyTurnTest(unittest.TestCase):
    """A ready future that nobody has read holds its receiver's turn only until another receive
    waits: then it keeps its message, and the next receive has the next one. Read, the future
    has the message for good; cancelled first, it gives the message back to the next receive."""

    def test_a_task_on_a_stopped_loop_lets_other_threads_and_loops_receive(self):
        hub = SignalHub()
        receiver = hub.subscribe()
        loop = asyncio.new_event_loop()
        try:
            task = loop.create_task(awaited(receiver))
            loop.run_until_complete(asyncio.sleep(SETTLE))  # the task awaits; the loop stops
            others = [Worker(receiver.recv), Worker(lambda: run(awaited(receiver)))]
            time.sleep(SETTLE)
            for i in range(5):
                hub.publish(str(i))
            self.assertEqual(sorted(other.outcome(self) for other in others), ["1", "2"])
            self.assertEqual(loop.run_until_complete(task), "0")
            self.assertEqual(receiver.recv(), "3")
        finally:
            loop.close()

    def test_a_blocking_receive_on_the_loop_thread_gets_the_next_message(self):
        hub = SignalHub()
        receiver = hub.subscribe()

        async def scenario():
            future = receiver.recv_async()
            hub.publish("a")
            hub.publish("b")
            blocking = receiver.recv()  # while the loop cannot run: the future keeps "a"
            return blocking, future.cancel(), future.cancelled(), receiver.recv()

        self.assertEqual(Worker(lambda: asyncio.run(scenario())).outcome(self), ("b", True, True, "a"))

    def test_a_ready_future_kept_after_its_loop_closed_lets_the_next_receive_on(self):
        # Read later, it has its message; cancelled instead, the next receive gets it.
        for read in (True, False):
            with self.subTest(read=read):
                hub = SignalHub()
                receiver = hub.subscribe()
                hub.publish("first")
                loop = asyncio.new_event_loop()
                kept = []
                loop.call_soon(lambda: (kept.append(receiver.recv_async()), loop.stop()))
                loop.run_forever()
                loop.close()
                future = kept.pop()
                self.assertTrue(future.done())
                hub.publish("second")
                self.assertEqual(Worker(receiver.recv).outcome(self), "second")
                hub.publish("third")
                if read:
                    self.assertEqual(future.result(), "first")
                    self.assertFalse(future.cancel())
                    self.assertEqual(receiver.recv(), "third")
                else:
                    self.assertTrue(future.cancel())
                    self.assertEqual([receiver.recv(), receiver.recv()], ["first", "third"])

    def test_a_kept_message_cancelled_before_it_is_read_goes_to_the_next_receive(self):
        # To a receive that waits for the channel meanwhile, at once, or else to the next one made,
        # ahead of newer messages; either way exactly once.
        nexts = {
            "awaitable, waiting": lambda receiver: receiver.recv_async(),
            "awaitable, made after": None,
            "blocking, made after": "recv",
        }
        for name, waiting in nexts.items():
            with self.subTest(name):
                hub = SignalHub()
                receiver = hub.subscribe()

                async def scenario():
                    first, second = receiver.recv_async(), receiver.recv_async()
                    hub.publish("1")
                    hub.publish("2")
                    await asyncio.wait_for(asyncio.wait([first, second]), TIMEOUT)
                    third = waiting(receiver) if callable(waiting) else None
                    self.assertTrue(first.cancel())  # as a wait_for timeout in the step it became ready
                    self.assertEqual(second.result(), "2")
                    if third is not None:
                        got = await asyncio.wait_for(third, TIMEOUT)
                    elif waiting == "recv":
                        got = receiver.recv()
                    else:
                        got = await awaited(receiver)
                    hub.publish("3")
                    return got, await awaited(receiver)

                self.assertEqual(run(scenario()), ("1", "3"))


class CancellationTest(unittest.TestCase):
    def test_a_timed_out_receive_loses_nothing(self):
        for name, receive in RECEIVES.items():
            with self.subTest(name):
                hub = SignalHub()
                receiver = hub.subscribe()

                async def time_out():
                    with self.assertRaises(TimeoutError):
                        await asyncio.wait_for(receiver.recv_async(), SETTLE)

                run(time_out())
                hub.publish("next")
                self.assertEqual(receive(receiver), "next")

    def test_cancelled_waiting_and_queued_receives_take_nothing(self):
        hub = SignalHub()
        receiver = hub.subscribe()

        async def scenario():
            waiting, queued, kept = (receiver.recv_async() for _ in range(3))
            await asyncio.sleep(SETTLE)
            queued.cancel()
            waiting.cancel()
            await asyncio.sleep(0)  # the cancellations reach the receives
            hub.publish("1")
            hub.publish("2")
            self.assertEqual(await asyncio.wait_for(kept, TIMEOUT), "1")
            self.assertTrue(waiting.cancelled() and queued.cancelled())
            return await awaited(receiver)

        self.assertEqual(run(scenario()), "2")

    def test_a_future_cancelled_after_it_is_done_but_before_it_is_read_takes_nothing(self):
        # As when a wait_for timeout cancels the awaiting task in the step where the message
        # arrived: the outcome stays for the next receive, a lag report included.
        for published, first in ((["taken"], "taken"), ([str(i) for i in range(130)], "lag")):
            with self.subTest(first):
                hub = SignalHub()
                receiver = hub.subscribe()
                loop_errors = []

                async def scenario():
                    asyncio.get_running_loop().set_exception_handler(lambda loop, context: loop_errors.append(context))
                    for text in published:
                        hub.publish(text)
                    future = receiver.recv_async()
                    self.assertTrue(future.done())
                    self.assertTrue(future.cancel())
                    self.assertTrue(future.cancelled())
                    try:
                        return await awaited(receiver)
                    except RuntimeError as lag:
                        return "lag" if "missed 2" in str(lag) else str(lag)

                self.assertEqual(run(scenario()), first)
                self.assertEqual(loop_errors, [])

    def test_receives_left_on_a_closed_loop_take_nothing(self):
        # A future never awaited inside asyncio.run: the loop closes with the receive still
        # waiting, and with one queued behind it.
        for left in (1, 2):
            with self.subTest(left=left):
                hub = SignalHub()
                receiver = hub.subscribe()

                async def leave():
                    for _ in range(left):
                        receiver.recv_async()

                unraisable = []
                previous_hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
                try:
                    asyncio.run(leave())
                    hub.publish("late")
                    self.assertEqual(Worker(receiver.recv).outcome(self), "late")
                finally:
                    sys.unraisablehook = previous_hook
                hub.publish("later")
                self.assertEqual(RECEIVES["recv_async"](receiver), "later")
                self.assertEqual(unraisable, [])

    def test_cancelling_half_the_awaits_while_messages_arrive_loses_and_duplicates_nothing(self):
        # A cancelled future may have kept its message, which a later receive then gets: among
        # these competing receives the order is not the publish order, and a message given back
        # can follow a close that another receive saw first. One receive at a time takes the rest.
        total = 2000
        receiver = publishing_thread(total, pause_every=20)

        async def storm():
            events = []
            while not events or events[-1] != "closed":
                futures = [receiver.recv_async() for _ in range(10)]
                await asyncio.sleep(0)  # some of them have their message on the way by now
                for future in futures[::2]:
                    future.cancel()
                for outcome in await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), TIMEOUT):
                    if not isinstance(outcome, asyncio.CancelledError):
                        events.append(event_of(outcome))
            while (event := event_of(await receive_outcome(receiver))) != "closed":
                events.append(event)
            return events + ["closed"]

        check_stream(self, run(storm()), total, in_order=False)

    def test_competing_receives_under_a_storm_of_timeouts_get_each_message_once(self):
        # Tasks each await receives under random 0-10 ms timeouts, so that timeouts fire in the
        # step where a message reached a future. The publisher keeps within the ring.
        total = 3000
        for tasks in (1, 2, 8):
            with self.subTest(tasks=tasks):
                hub = SignalHub()
                receiver = hub.subscribe()
                received = []

                async def consume(rng):
                    while True:
                        try:
                            received.append(int(await asyncio.wait_for(receiver.recv_async(), rng.uniform(0, 0.010))))
                        except TimeoutError:
                            pass

                async def storm():
                    consumers = [asyncio.create_task(consume(random.Random(seed))) for seed in range(tasks)]
                    deadline = time.monotonic() + 60
                    for i in range(total):
                        while i - len(received) >= 64 and time.monotonic() < deadline:
                            await asyncio.sleep(0.001)
                        hub.publish(str(i))
                        if i % 8 == 7:
                            await asyncio.sleep(0.001)
                    while len(received) < total and time.monotonic() < deadline:
                        await asyncio.sleep(0.01)
                    for consumer in consumers:
                        consumer.cancel()
                    await asyncio.gather(*consumers, return_exceptions=True)

                asyncio.run(asyncio.wait_for(storm(), 90))
                self.assertEqual(sorted(received), list(range(total)))


class FutureProtocolTest(unittest.TestCase):
    """recv_async's future is taken by asyncio as one of its own, and taken exactly once."""

    def test_asyncio_tools_take_it_as_a_future(self):
        async def awaited_directly(future):
            return await future

        async def in_a_task(future):
            return await asyncio.create_task(awaited_directly(future))

        async def waited(future):
            done, _ = await asyncio.wait({future}, timeout=TIMEOUT)
            return done.pop().result()

        cases = {
            "await": awaited_directly,
            "wait_for": lambda future: asyncio.wait_for(future, TIMEOUT),
            "gather": lambda future: asyncio.gather(future),
            "gather with return_exceptions": lambda future: asyncio.gather(future, return_exceptions=True),
            "wait": waited,
            "shield": lambda future: asyncio.shield(future),
            "a task": in_a_task,
        }
        for name, use in cases.items():
            with self.subTest(name):
                hub = SignalHub()
                receiver = hub.subscribe()

                async def scenario():
                    future = receiver.recv_async()
                    self.assertTrue(asyncio.isfuture(future))
                    self.assertIs(asyncio.ensure_future(future), future)
                    self.assertIs(future.get_loop(), asyncio.get_running_loop())
                    pending = asyncio.ensure_future(use(future))
                    await asyncio.sleep(0)
                    hub.publish("m")
                    hub.publish("next")
                    result = await asyncio.wait_for(pending, TIMEOUT)
                    return result, await awaited(receiver)

                result, following = run(scenario())
                self.assertEqual(result if isinstance(result, str) else result[0], "m")
                self.assertEqual(following, "next")

    def test_states_and_their_errors(self):
        hub = SignalHub()
        receiver = hub.subscribe()

        async def scenario():
            pending = receiver.recv_async()
            self.assertEqual((pending.done(), pending.cancelled()), (False, False))
            for read, text in ((pending.result, "Result is not ready."), (pending.exception, "Exception is not set.")):
                with self.assertRaises(asyncio.InvalidStateError) as caught:
                    read()
                self.assertEqual(str(caught.exception), text)
            self.assertIs(next(pending), pending)  # handed to the task that awaits it
            with self.assertRaisesRegex(RuntimeError, "await wasn't used with future"):
                next(pending)  # but no task took it
            self.assertTrue(pending.cancel("why"))
            self.assertFalse(pending.cancel())
            self.assertEqual((pending.done(), pending.cancelled()), (True, True))
            for read in (pending.result, pending.exception):
                with self.assertRaises(asyncio.CancelledError) as caught:
                    read()
                self.assertEqual(caught.exception.args, ("why",))

            hub.publish("m")
            message = receiver.recv_async()
            self.assertEqual((message.done(), message.exception(), message.result()), (True, None, "m"))
            self.assertFalse(message.cancel())
            self.assertEqual(message.result(), "m")

            for i in range(130):
                hub.publish(str(i))
            lag = receiver.recv_async()
            self.assertIsInstance(lag.exception(), RuntimeError)
            with self.assertRaisesRegex(RuntimeError, "missed 2 messages"):
                lag.result()
            return await awaited(receiver)

        self.assertEqual(run(scenario()), "2")

    def test_done_callbacks(self):
        hub = SignalHub()
        receiver = hub.subscribe()
        seen = contextvars.ContextVar("seen")

        async def scenario():
            calls, loop_errors = [], []
            asyncio.get_running_loop().set_exception_handler(lambda loop, context: loop_errors.append(context["exception"]))
            future = receiver.recv_async()
            future.add_done_callback(lambda f: calls.append(("first", f is future)))
            future.add_done_callback(calls.append)
            future.add_done_callback(calls.append)
            self.assertEqual(future.remove_done_callback(calls.append), 2)
            context = contextvars.copy_context()
            context.run(seen.set, "in its context")
            future.add_done_callback(lambda f: calls.append(seen.get("outside")), context=context)
            future.add_done_callback(lambda f: calls.append("not a context"), context=42)  # its own error
            token = seen.set("where it was added")
            future.add_done_callback(lambda f: calls.append(seen.get("outside")))
            seen.reset(token)
            hub.publish("m")
            await asyncio.wait_for(future, TIMEOUT)  # the awaiting task wakes all the same
            future.add_done_callback(lambda f: calls.append("added when done"))
            await asyncio.sleep(0)
            return calls, [type(error) for error in loop_errors]

        self.assertEqual(run(scenario()),
                         ([("first", True), "in its context", "where it was added", "added when done"], [AttributeError]))

    def test_unread_futures_do_not_hold_the_receiver(self):
        # gather with return_exceptions reads nothing before all are done, and asyncio.wait reads
        # nothing at all: each future still lets the next receive have the next message.
        hub = SignalHub()
        receiver = hub.subscribe()

        async def scenario():
            gathered = asyncio.gather(*(receiver.recv_async() for _ in range(3)), return_exceptions=True)
            waited = [receiver.recv_async() for _ in range(2)]
            for i in range(5):
                hub.publish(str(i))
            await asyncio.wait(waited, timeout=TIMEOUT)
            return await asyncio.wait_for(gathered, TIMEOUT), [future.result() for future in waited]

        self.assertEqual(run(scenario()), (["0", "1", "2"], ["3", "4"]))

class LookingWhileItCompletesTest(unittest.TestCase):
    """The future is never found borrowed: not by another thread while its loop completes it, nor
    by the loop's own call_soon, which it calls as it completes."""

    def test_another_thread_reads_it_while_the_loop_completes_futures(self):
        # A tiny switch interval hands the interpreter to the reading thread inside the loop's
        # Python code (its call_soon among it) as often as it can.
        result = run_python(
            "import asyncio, sys, threading, zelvo_core\n"
            "sys.setswitchinterval(1e-6)\n"
            "hub = zelvo_core.SignalHub(); rx = hub.subscribe()\n"
            "errors, current, stop = [], [], threading.Event()\n"
            "def read_all():\n"
            "    while not stop.is_set():\n"
            "        for future in list(current):\n"
            "            for read in (future.done, future.cancelled, future.get_loop, future.result, future.exception):\n"
            "                try: read()\n"
            "                except asyncio.InvalidStateError: pass\n"
            "                except RuntimeError as error: errors.append(str(error))\n"
            "reader = threading.Thread(target=read_all, daemon=True)\n"
            "async def main():\n"
            "    reader.start()\n"
            "    for _ in range(200):\n"
            "        futures = [rx.recv_async() for _ in range(20)]\n"
            "        for future in futures:\n"
            "            for _ in range(5): future.add_done_callback(lambda f: None)\n"
            "        current[:] = futures\n"
            "        for i in range(20): hub.publish(str(i))\n"
            "        assert await asyncio.wait_for(asyncio.gather(*futures), 30) == [str(i) for i in range(20)]\n"
            "    stop.set()\n"
            "asyncio.run(main())\n"
            "reader.join(10)\n"
            "print(len(errors), sorted(set(errors)))\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "0 []\n")

    def test_a_loop_whose_call_soon_looks_at_the_future_wakes_the_task(self):
        # In a child: before, the callbacks were lost, and the loop waited for ever.
        result = run_python(
            "import asyncio, zelvo_core\n"
            "class Inspecting(asyncio.SelectorEventLoop):\n"
            "    def call_soon(self, callback, *args, context=None):\n"
            "        if args and asyncio.isfuture(args[0]): args[0].done(); args[0].get_loop()\n"
            "        return super().call_soon(callback, *args, context=context)\n"
            "hub = zelvo_core.SignalHub(); rx = hub.subscribe()\n"
            "async def main():\n"
            "    asyncio.get_running_loop().call_later(0.05, hub.publish, 'hello')\n"
            "    return await asyncio.wait_for(rx.recv_async(), 10)\n"
            "loop = Inspecting()\n"
            "try: print(loop.run_until_complete(main()))\n"
            "finally: loop.close()\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "hello\n")
        self.assertNotIn("borrowed", result.stderr)


class MemoryErrorTest(unittest.TestCase):
    def test_a_text_that_cannot_be_made_leaves_the_message(self):
        # In a child, where the first allocation after set_nomemory, the text's, fails.
        child_setup = (
            "import _testcapi, asyncio, zelvo_core\n"
            "hub = zelvo_core.SignalHub(); rx = hub.subscribe(); hub.publish('kept')\n"
            "def fails(read):\n"
            "    _testcapi.set_nomemory(0, 1)\n"
            "    try: read()\n"
            "    except MemoryError: return True\n"
            "    finally: _testcapi.remove_mem_hooks()\n"
        )
        cases = {
            "recv": ("print(fails(rx.recv), rx.recv())\n", "True kept\n"),
            "a future's result, which stays ready": (
                "async def main():\n"
                "    future = rx.recv_async()\n"
                "    print(fails(future.result), future.done(), future.result())\n"
                "    hub.publish('next'); print(await rx.recv_async())\n"
                "asyncio.run(main())\n",
                "True True kept\nnext\n"),
        }
        for name, (code, printed) in cases.items():
            with self.subTest(name):
                result = run_python(child_setup + code)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, printed)


class RaceTest(unittest.TestCase):
    def test_timeouts_racing_a_publisher_lose_and_duplicate_nothing(self):
        # Messages come in clusters with pauses around the timeout, and one burst outruns the
        # ring, so timeouts fire while messages and lag reports are on their way to the loop.
        for timeout in (0.0005, 0.001, 0.002, 0.005, 0.01):
            with self.subTest(timeout=timeout):
                total = 600
                receiver = publishing_thread(total, pause_every=5, pause=lambda: random.uniform(0, 2 * timeout),
                                             burst=range(300, 500))

                async def consume():
                    events = []
                    while not events or events[-1] != "closed":
                        try:
                            outcome = await asyncio.wait_for(receiver.recv_async(), timeout)
                        except TimeoutError:
                            continue
                        except (RuntimeError, StopAsyncIteration) as error:
                            outcome = error
                        events.append(event_of(outcome))
                    return events

                check_stream(self, asyncio.run(asyncio.wait_for(consume(), 60)), total)


def publishing_thread(total, pause_every, pause=lambda: 0.0005, burst=range(0)):
    """A receiver on a hub that a thread publishes "0" .. total-1 on and then drops, which closes
    the channel. The thread pauses after every `pause_every` messages, except within `burst`."""
    hub = SignalHub()
    receiver = hub.subscribe()
    hubs = [hub]
    del hub

    def publish():
        for i in range(total):
            hubs[0].publish(str(i))
            if i % pause_every == pause_every - 1 and i not in burst:
                time.sleep(pause())
        hubs.clear()

    threading.Thread(target=publish, daemon=True).start()
    return receiver


def event_of(outcome):
    """A receive's outcome as ("message", n), ("lag", missed) or "closed"."""
    if isinstance(outcome, str):
        return "message", int(outcome)
    if isinstance(outcome, StopAsyncIteration):
        return "closed"
    if isinstance(outcome, RuntimeError) and str(outcome).startswith("Channel Lagged"):
        return "lag", int(str(outcome).split()[3])
    raise outcome


async def receive_outcome(receiver):
    """What one awaited receive ended with: its message, or the lag or close report."""
    try:
        return await awaited(receiver)
    except (RuntimeError, StopAsyncIteration) as error:
        return error


def check_stream(test, events, total, in_order=True):
    """Every message came once, in order, or was counted in the lag report right where it is
    missing; then the close, and nothing but the close. Not `in_order`: every message came once
    or was counted in a lag report, and the last was the close."""
    if not in_order:
        test.assertEqual(events[-1], "closed")
        counted = [event for event in events if event != "closed"]
        messages = [value for kind, value in counted if kind == "message"]
        test.assertEqual(len(messages), len(set(messages)), "a message came twice")
        test.assertEqual(len(messages) + sum(value for kind, value in counted if kind == "lag"), total)
        return
    closed_at = events.index("closed")
    test.assertEqual(set(events[closed_at:]), {"closed"})
    expected = 0
    for kind, value in events[:closed_at]:
        if kind == "message":
            test.assertEqual(value, expected, f"message {value} where {expected} was due")
            expected += 1
        else:
            expected += value
    test.assertEqual(expected, total)


class ScaleTest(unittest.TestCase):
    def test_receivers_awaiting_on_one_loop_need_no_thread_each(self):
        result = run_python(
            "import asyncio, os, zelvo_core\n"
            "def threads(): return len(os.listdir('/proc/self/task'))\n"
            "hub = zelvo_core.SignalHub(); receivers = [hub.subscribe() for _ in range(2000)]\n"
            "before = threads()\n"
            "async def main():\n"
            "    futures = [receiver.recv_async() for receiver in receivers]\n"
            "    await asyncio.sleep(0.05)\n"
            "    peak = threads()\n"
            "    hub.publish('one')\n"
            "    results = await asyncio.wait_for(asyncio.gather(*futures), 30)\n"
            "    return results == ['one'] * 2000, max(peak, threads()) - before\n"
            "print(*asyncio.run(main()))\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        delivered, extra_threads = result.stdout.split()
        self.assertEqual(delivered, "True")
        self.assertLessEqual(int(extra_threads), 4)


class InterpreterExitTest(unittest.TestCase):
    def test_the_process_exits_cleanly_with_receives_still_waiting(self):
        # Finalisation drops the hub, which closes the channel and wakes both receives while the
        # interpreter is going away; neither may take the interpreter lock then.
        result = run_python(
            "import asyncio, threading, time, zelvo_core\n"
            "hub = zelvo_core.SignalHub(); rx = hub.subscribe()\n"
            "threading.Thread(target=rx.recv, daemon=True).start()\n"
            "async def start(): return rx.recv_async()\n"
            "loop = asyncio.new_event_loop(); future = loop.run_until_complete(start())\n"
            "time.sleep(0.1)\n"
            "print('done')\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "done\n")


if __name__ == "__main__":
    unittest.main()
