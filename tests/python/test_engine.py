"""ZelvoEngine: slots and flags, conflict reports, state installation and outbox delivery."""

import unittest

from zelvo_core import OutboxCollector, OutboxMsg, RetryDecision, State, Transaction, ZelvoEngine


def queue(engine, *topics):
    """Commits one transaction whose outbox holds a message per topic."""
    with engine.transaction() as tx:
        for topic in topics:
            tx.outbox.add(OutboxMsg(topic, {"t": topic}))


class EngineTest(unittest.TestCase):
    def test_initial_state(self):
        engine = ZelvoEngine()
        self.assertEqual(engine.state.version, 0)
        self.assertEqual(engine.state.data.to_dict(), {})
        self.assertIs(engine.state, engine.state)

    def test_outbox_collectors_share_one_buffer(self):
        engine = ZelvoEngine()
        first, second = engine.outbox, engine.outbox
        self.assertIsInstance(first, OutboxCollector)
        self.assertIsNot(first, second)
        first.add(OutboxMsg("t", 1))
        self.assertEqual(second.len(), 1)

    def test_flags_take_exact_bools(self):
        engine = ZelvoEngine()
        for setter in (engine.set_strict_cas, engine.set_strict_guards):
            with self.subTest(setter.__name__):
                setter(True)
                setter(False)
                with self.assertRaises(TypeError) as caught:
                    setter(1)
                self.assertEqual(str(caught.exception), "argument 'enabled': 'int' object cannot be converted to 'PyBool'")

    def test_commit_state(self):
        engine = ZelvoEngine()
        state = State(data={"a": 1}, version=9)
        self.assertIsNone(engine.commit_state(state))
        self.assertIs(engine.state, state)
        with self.assertRaises(TypeError) as caught:
            engine.commit_state(5)
        self.assertEqual(str(caught.exception), "argument 'state': 'int' object cannot be converted to 'State'")
        self.assertIs(engine.state, state)

    def test_borrow_errors_while_commit_state_holds_the_engine(self):
        # Replacing the state drops the old one inside commit_state's exclusive borrow; its
        # __del__ then reaches back into the engine.
        import sys

        engine = ZelvoEngine()
        errors = []

        class Reentrant(State):
            def __del__(self):
                for call in (lambda: engine.state, lambda: engine.commit_state(State())):
                    try:
                        call()
                    except RuntimeError as error:
                        errors.append(str(error))

        engine.commit_state(Reentrant())
        old_hook, sys.unraisablehook = sys.unraisablehook, lambda *_: None
        try:
            engine.commit_state(State())
        finally:
            sys.unraisablehook = old_hook
        self.assertEqual(errors, ["Already mutably borrowed", "Already borrowed"])

    def test_conflict_reports(self):
        engine = ZelvoEngine()
        decision = engine.report_conflict("p")
        self.assertIsInstance(decision, RetryDecision)
        self.assertTrue(decision.should_retry)
        self.assertIn(decision.wait_ms, (1, 2))
        self.assertIsNone(engine.report_success("p"))
        with self.assertRaisesRegex(TypeError, "argument 'process_name'"):
            engine.report_conflict(1)

    def test_transaction_factory(self):
        engine = ZelvoEngine()
        tx = engine.transaction(write_timeout_ms=7)
        self.assertIs(type(tx), Transaction)
        self.assertEqual(tx.write_timeout_ms, 7)
        with self.assertRaises(OverflowError):
            engine.transaction(-1)

    def test_subclass_takes_part_in_commits(self):
        installed = []

        class Engine(ZelvoEngine):
            def commit_state(self, state):
                installed.append(state.version)
                super().commit_state(state)

        engine = Engine()
        with Transaction(engine) as tx:
            tx.update(data={"a": 1})
        self.assertEqual(installed, [1])
        self.assertEqual(engine.state.data["a"], 1)


class ProcessOutboxTest(unittest.TestCase):
    def test_delivers_in_order_and_empties(self):
        engine = ZelvoEngine()
        delivered = []
        engine.attach_worker(delivered.append)
        queue(engine, "a", "b")
        self.assertIsNone(engine.process_outbox())
        self.assertEqual([(m.topic, m.payload) for m in delivered], [("a", {"t": "a"}), ("b", {"t": "b"})])
        self.assertEqual(engine.outbox.len(), 0)

    def test_without_worker_messages_are_dropped(self):
        engine = ZelvoEngine()
        queue(engine, "a")
        engine.process_outbox()
        self.assertEqual(engine.outbox.len(), 0)

    def test_failing_worker_puts_the_unseen_messages_back(self):
        engine = ZelvoEngine()
        seen = []

        def worker(message):
            seen.append(message.topic)
            if message.topic == "b":
                raise ValueError("worker failed")

        engine.attach_worker(worker)
        queue(engine, "a", "b", "c", "d")
        with self.assertRaisesRegex(ValueError, "worker failed"):
            engine.process_outbox()
        self.assertEqual(seen, ["a", "b"])
        self.assertEqual([m.topic for m in engine.outbox.drain()], ["c", "d"])

    def test_none_worker_is_stored(self):
        engine = ZelvoEngine()
        engine.attach_worker(None)
        engine.process_outbox()
        queue(engine, "a")
        with self.assertRaises(TypeError):
            engine.process_outbox()
        self.assertEqual(engine.outbox.len(), 0)

    def test_worker_may_commit_into_the_same_engine(self):
        engine = ZelvoEngine()

        def worker(message):
            with engine.transaction() as tx:
                tx.update(data={message.topic: True})

        engine.attach_worker(worker)
        queue(engine, "x")
        engine.process_outbox()
        self.assertEqual(engine.state.data.to_dict(), {"x": True})


if __name__ == "__main__":
    unittest.main()
