"""Outbox: OutboxMsg values, the OutboxCollector and Outbox views and their shared buffers."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

import zelvo_core
from zelvo_core import OutboxCollector, OutboxMsg


def outbox_class():
    """Outbox is bound in no module: its class is reached through an instance."""
    return type(zelvo_core.ProcessContext(zelvo_core.State(), {}).outbox)


def engine_collectors():
    """Two collectors from one engine's `outbox` getter."""
    engine = zelvo_core.ZelvoEngine()
    return engine, engine.outbox, engine.outbox


@contextlib.contextmanager
def fd2_redirected(target_fd):
    """Points file descriptor 2 at `target_fd` (or closes it, for None) for the block."""
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        if target_fd is None:
            os.close(2)
        else:
            os.dup2(target_fd, 2)
        yield
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)


@contextlib.contextmanager
def captured_fd2():
    """Collects the bytes that reach file descriptor 2 during the block into `out[0]`."""
    out = [b""]
    with tempfile.TemporaryFile() as sink:
        with fd2_redirected(sink.fileno()):
            yield out
        sink.seek(0)
        out[0] = sink.read()


class Payload:
    """A payload that equals nothing but itself, so identity is what the tests compare."""


class OutboxMsgTest(unittest.TestCase):
    def test_fields(self):
        payload = Payload()
        cases = [
            (("orders", payload), {}, "orders", payload),
            ((), {"topic": "orders", "payload": payload}, "orders", payload),
            (("naïve 🐢", None), {}, "naïve 🐢", None),
            (("", 0), {}, "", 0),
        ]
        for args, kwargs, topic, expected_payload in cases:
            with self.subTest(args=args, kwargs=kwargs):
                message = OutboxMsg(*args, **kwargs)
                self.assertEqual(message.topic, topic)
                self.assertIs(message.payload, expected_payload)

    def test_fields_are_read_only(self):
        message = OutboxMsg("t", 1)
        for name in ("topic", "payload"):
            with self.subTest(name), self.assertRaises(AttributeError):
                setattr(message, name, "other")

    def test_topic_must_be_str(self):
        for topic in (1, None, b"orders"):
            with self.subTest(topic=topic), self.assertRaises(TypeError) as caught:
                OutboxMsg(topic, 1)
            self.assertEqual(str(caught.exception),
                             f"argument 'topic': '{type(topic).__name__}' object cannot be converted to 'PyString'")


class OutboxCollectorClassTest(unittest.TestCase):
    def test_has_no_constructor(self):
        with self.assertRaises(TypeError) as caught:
            OutboxCollector()
        self.assertEqual(str(caught.exception), "No constructor defined for OutboxCollector")


class SharedBehaviourMixin:
    """What both views do with the messages they add. Each test class gives `add_view` and
    `read_view` (two views of one buffer), `take_all(view)` and `quiet()` around adds."""

    def add_all(self, messages):
        with self.quiet():
            for message in messages:
                self.add_view.add(message)

    def test_add_refuses_what_is_not_a_message(self):
        for value in ({"topic": "t", "payload": 1}, None, "t"):
            with self.subTest(value=value), self.assertRaises(TypeError) as caught:
                self.add_view.add(value)
            self.assertEqual(str(caught.exception),
                             f"argument 'msg': '{type(value).__name__}' object cannot be converted to 'OutboxMsg'")

    def test_messages_leave_as_new_objects_in_order(self):
        added = [OutboxMsg(f"topic-{i}", Payload()) for i in range(100)]  # the buffer grows several times
        self.add_all(added)
        taken = self.take_all(self.read_view)
        self.assertEqual([m.topic for m in taken], [m.topic for m in added])
        for out, original in zip(taken, added):
            self.assertIsNot(out, original)
            self.assertIs(out.payload, original.payload)

    def test_each_add_stores_a_copy(self):
        message = OutboxMsg("twice", Payload())
        self.add_all([message, message])
        first, second = self.take_all(self.read_view)
        self.assertIsNot(first, second)
        self.assertIs(first.payload, second.payload)


class CollectorTest(SharedBehaviourMixin, unittest.TestCase):
    def setUp(self):
        self.engine, self.add_view, self.read_view = engine_collectors()

    def take_all(self, collector):
        return collector.drain()

    def quiet(self):
        return contextlib.nullcontext()

    def test_collectors_of_one_engine_share_its_buffer(self):
        first, second = self.add_view, self.read_view
        payload = Payload()
        first.add(OutboxMsg("a", payload))
        self.assertEqual(second.len(), 1)
        self.assertEqual(first.len(), 1)
        [drained] = second.drain()
        self.assertEqual(first.len(), 0)
        self.assertEqual(first.drain(), [])
        self.assertEqual(drained.topic, "a")
        self.assertIs(drained.payload, payload)

    def test_drained_messages_release_their_payloads(self):
        payload = Payload()
        baseline = sys.getrefcount(payload)
        self.add_view.add(OutboxMsg("a", payload))
        self.assertGreater(sys.getrefcount(payload), baseline)
        self.read_view.drain()
        self.assertEqual(sys.getrefcount(payload), baseline)

    def test_add_writes_nothing_to_stderr(self):
        with captured_fd2() as out:
            self.add_view.add(OutboxMsg("quiet", 1))
        self.assertEqual(out[0], b"")


class OutboxTest(SharedBehaviourMixin, unittest.TestCase):
    def setUp(self):
        self.cls = outbox_class()
        self.add_view = self.read_view = self.cls()

    def take_all(self, outbox):
        return outbox.messages

    @contextlib.contextmanager
    def quiet(self):
        """Every Outbox.add writes its line; keep them out of the test report."""
        with open(os.devnull, "wb") as devnull, fd2_redirected(devnull.fileno()):
            yield

    def test_class_lives_in_no_module(self):
        self.assertEqual(self.cls.__module__, "zelvo_core")
        self.assertFalse(hasattr(zelvo_core, "Outbox"))

    def test_constructor_makes_a_buffer_of_its_own(self):
        first, second = self.cls(), self.cls()
        with self.quiet():
            first.add(OutboxMsg("only here", 1))
        self.assertEqual(len(first.messages), 1)
        self.assertEqual(second.messages, [])

    def test_messages_copies_and_leaves_the_buffer_unchanged(self):
        payload = Payload()
        self.add_all([OutboxMsg("a", payload)])
        first, second = self.add_view.messages, self.add_view.messages
        self.assertIsNot(first, second)
        self.assertIsNot(first[0], second[0])
        self.assertEqual([m.topic for m in first], ["a"])
        self.assertEqual([m.topic for m in second], ["a"])
        self.assertIs(first[0].payload, payload)
        self.assertIs(second[0].payload, payload)

    def test_add_writes_one_line_per_call_to_fd2(self):
        # Straight to the descriptor, not through sys.stderr. Control characters are escaped as
        # repr() writes them; everything else appears as given.
        cases = [
            ("orders.created", "orders.created"),
            ("", ""),
            ("naïve 🐢 back\\slash", "naïve 🐢 back\\slash"),
            ("a\nDEBUG: forged", "a\\nDEBUG: forged"),
            ("tab\there\r", "tab\\there\\r"),
            ("\x00\x1b[31mred\x7f", "\\x00\\x1b[31mred\\x7f"),
            ("c1\x85\x9b", "c1\\x85\\x9b"),
        ]
        for topic, shown in cases:
            with self.subTest(topic=topic):
                outbox = self.cls()
                with captured_fd2() as out, contextlib.redirect_stderr(io.StringIO()) as python_stderr:
                    outbox.add(OutboxMsg(topic, 1))
                    outbox.add(OutboxMsg(topic, 2))
                line = f"DEBUG: Outbox::add topic={shown}\n".encode()
                self.assertEqual(out[0], line * 2)
                self.assertEqual(python_stderr.getvalue(), "")
                self.assertEqual([m.topic for m in outbox.messages], [topic, topic])

    def test_a_failed_stderr_write_still_appends(self):
        with open(os.devnull, "rb") as read_only, open("/dev/full", "wb") as full:
            targets = {"closed": None, "read-only": read_only.fileno(), "full": full.fileno()}
            for name, target in targets.items():
                with self.subTest(name):
                    outbox = self.cls()
                    with fd2_redirected(target):
                        outbox.add(OutboxMsg("kept", 1))
                    self.assertEqual([m.topic for m in outbox.messages], ["kept"])


if __name__ == "__main__":
    unittest.main()
