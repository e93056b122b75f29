"""ProcessContext: fields, domain/global proxies, attribute fallback; a process run end to end."""

import contextvars
import unittest

from zelvo_core import (OutboxMsg, ProcessContext, SchemaViolationError, State, SupervisorProxy, Transaction,
                        ZelvoEngine)

from fakes import Schema


class ProcessContextTest(unittest.TestCase):
    def test_fields(self):
        state, local = State(), {"scratch": 1}
        ctx = ProcessContext(state, local)
        self.assertIs(ctx.state, state)
        self.assertIs(ctx.local, local)
        self.assertIsNone(ctx.tx)
        self.assertIsNone(ctx.transaction)
        self.assertIsNone(ctx.domain)
        self.assertIsNone(ctx.global_ctx)

    def test_read_only_proxies_without_transaction(self):
        stored = {"x": 1}
        ctx = ProcessContext(State(data={"domain": stored}), {})
        proxy = ctx.domain
        self.assertIsInstance(proxy, SupervisorProxy)
        self.assertIs(proxy.supervisor_target, stored)
        self.assertTrue(proxy.read_only)
        self.assertEqual(proxy.capabilities, 15)
        self.assertIsNot(ctx.domain, ctx.domain_ctx)
        with self.assertRaises(PermissionError):
            proxy["x"] = 2

    def test_writable_proxies_over_the_process_view_with_transaction(self):
        stored = {"x": 1}
        tx = Transaction()
        ctx = ProcessContext(State(data={"domain": stored}), {}, tx)
        self.assertIs(ctx.tx, tx)
        proxy = contextvars.copy_context().run(lambda: ctx.domain)
        self.assertFalse(proxy.read_only)
        self.assertEqual(proxy.capabilities, 15)
        # The process sees the stored entry until it writes; its first write copies it.
        self.assertIs(proxy.supervisor_target, stored)
        proxy["x"] = 2
        self.assertIsNot(proxy.supervisor_target, stored)
        self.assertEqual(proxy.supervisor_target, {"x": 2})
        self.assertEqual(stored, {"x": 1})
        self.assertIsNone(ctx.global_ctx)

    def test_attribute_fallback_to_the_state(self):
        state = State(data={"a": 1}, version=4)
        ctx = ProcessContext(state, {})
        self.assertEqual(ctx.version, 4)
        self.assertEqual(ctx.data["a"], 1)
        ctx.log_meta("k", "m")
        self.assertEqual([e.message for e in state.meta], ["m"])
        with self.assertRaises(AttributeError) as caught:
            ctx.nothing
        self.assertEqual(str(caught.exception), "'ProcessContext' object has no attribute 'nothing'")

    def test_outbox(self):
        tx = Transaction()
        ctx = ProcessContext(State(), {}, tx)
        first, second = ctx.outbox, ctx.outbox
        self.assertIsNot(first, second)
        first.add(OutboxMsg("t", 1))
        self.assertEqual([m.topic for m in second.messages], ["t"])
        self.assertEqual(tx.outbox.len(), 0)  # a context made from Python has a buffer of its own

    def test_argument_errors(self):
        cases = [
            (({}, {}), "argument 'state': 'dict' object cannot be converted to 'State'"),
            ((State(), []), "argument 'local': 'list' object cannot be converted to 'PyDict'"),
            ((State(), {}, 5), "argument 'tx': 'int' object cannot be converted to 'Transaction'"),
            ((), "ProcessContext.__new__() missing 2 required positional arguments: 'state' and 'local'"),
        ]
        for args, message in cases:
            with self.subTest(message), self.assertRaises(TypeError) as caught:
                ProcessContext(*args)
            self.assertEqual(str(caught.exception), message)


class EndToEndTest(unittest.TestCase):
    def setUp(self):
        self.engine = ZelvoEngine()
        self.engine.commit_state(State(data={"domain": {"count": 1, "items": [1]}, "global": {"mode": "a"}}, version=0))
        self.first = self.engine.state

    def run_process(self, process):
        def body():
            with self.engine.transaction() as tx:
                process(ProcessContext(self.engine.state, {}, tx))
        contextvars.copy_context().run(body)

    def test_writes_reach_the_next_version_only(self):
        def process(ctx):
            ctx.domain["count"] = ctx.domain["count"] + 1
            ctx.domain["items"].append(2)
            ctx.global_ctx.mode = "b"

        self.run_process(process)
        state = self.engine.state
        self.assertEqual(state.version, 1)
        self.assertEqual(state.data["domain"], {"count": 2, "items": [1, 2]})
        self.assertEqual(state.data["global"], {"mode": "b"})
        self.assertEqual(self.first.data["domain"], {"count": 1, "items": [1]})
        self.assertEqual(self.first.data["global"], {"mode": "a"})

    def test_failed_commit_leaves_every_version_as_it_was(self):
        self.engine.set_schema(Schema(ValueError("refused")))

        def process(ctx):
            ctx.domain["count"] = 99
            ctx.domain.extra = True

        with self.assertRaises(SchemaViolationError):
            self.run_process(process)
        self.assertIs(self.engine.state, self.first)
        self.assertEqual(self.first.data["domain"], {"count": 1, "items": [1]})


if __name__ == "__main__":
    unittest.main()
