"""SignalHub and SignalReceiver: broadcast, blocking and awaitable receives, lag, close, cancellation.

Nothing here can hang: every thread is a daemon joined with a time limit, and every wait on the
event loop runs under asyncio.wait_for.
"""

import asyncio
import gc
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

    def test_a_message_taken_before_the_cancellation_is_dropped_quietly(self):
        hub = SignalHub()
        receiver = hub.subscribe()

        loop_errors = []

        async def scenario():
            asyncio.get_running_loop().set_exception_handler(lambda loop, context: loop_errors.append(context))
            hub.publish("taken")
            future = receiver.recv_async()
            future.cancel()
            await asyncio.sleep(SETTLE)
            hub.publish("after")
            return await awaited(receiver)

        # Either the receive was stopped before it took "taken", or it took it and the outcome was
        # dropped because the future was cancelled; never does a later receive lose "after".
        self.assertIn(run(scenario()), ("taken", "after"))
        self.assertEqual(loop_errors, [])

    def test_an_abandoned_future_and_a_closed_loop_are_harmless(self):
        result = run_python(
            "import asyncio, time, zelvo_core\n"
            "hub = zelvo_core.SignalHub(); rx = hub.subscribe()\n"
            "async def leave(): rx.recv_async()\n"
            "asyncio.run(leave())\n"
            "hub.publish('to a closed loop'); time.sleep(0.2)\n"
            "print(hub.publish('still open'), rx.recv())\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "1 still open\n")
        self.assertNotIn("Traceback", result.stderr)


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
