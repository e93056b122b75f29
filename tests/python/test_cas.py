"""Compare-and-swap, and processes run through the engine."""
import asyncio
import threading
import time
import unittest

from zelvo_core import ContextError, OutboxMsg, ProcessContext, SchemaViolationError, State, Transaction, ZelvoEngine

from fakes import Schema, increment_by_cas


def engine_at(version, data=None, written=None):
    """An engine at `version`; `written` maps keys to the version that last wrote them."""
    engine = ZelvoEngine()
    state = State(data=data or {}, version=0)
    for key, at in sorted((written or {}).items(), key=lambda item: item[1]):
        while state.version < at - 1:
            state = state.update({}, None, None)
        state = state.update({key: f"v{at}"} if "." not in key else {key.split(".")[0]: {key.split(".")[1]: at}}, None, None)
    while state.version < version:
        state = state.update({}, None, None)
    engine.commit_state(state)
    return engine


class CompareAndSwapTest(unittest.TestCase):
    def test_outcomes(self):
        mismatch = "CAS Version Mismatch (Conflict Detected): Expected 4, Found 5 (Keys Changed)"
        cases = [
            ("matching version", dict(version=0), (0, {"a": 1}), None),
            ("any keys at the version", dict(version=5, written={"a": 5}), (5, {"a": 2}), None),
            ("key older than expected", dict(version=5, written={"a": 3}), (4, {"a": 2}), None),
            ("key newer than expected", dict(version=5, written={"a": 5}), (4, {"a": 2}), mismatch),
            ("only cfg.x is looked up", dict(version=5, written={"cfg.y": 5}), (4, {"cfg": {"x": 1}}), None),
            ("cfg.x newer", dict(version=5, written={"cfg.x": 5}), (4, {"cfg": {"x": 1}}), mismatch),
            ("expected above current", dict(version=5), (9, {"a": 1}), None),
            ("heavy keys checked too", dict(version=5, written={"h": 5}), (4, None, {"h": 1}), mismatch),
        ]
        for name, setup, arguments, error in cases:
            with self.subTest(name):
                engine = engine_at(**setup)
                before = engine.state
                if error:
                    with self.assertRaises(ContextError) as caught:
                        engine.compare_and_swap(*arguments)
                    self.assertEqual(str(caught.exception), error)
                    self.assertIs(engine.state, before)
                else:
                    engine.compare_and_swap(*arguments)
                    self.assertEqual(engine.state.version, before.version + 1)

    def test_strict_mode(self):
        engine = engine_at(5)
        engine.set_strict_cas(True)
        with self.assertRaises(ContextError) as caught:
            engine.compare_and_swap(9, {"a": 1})
        self.assertEqual(str(caught.exception), "Strict CAS Mismatch: Expected 9, Found 5 (Strict CAS Enabled)")
        engine.compare_and_swap(5, {"a": 1})
        self.assertEqual(engine.state.data["a"], 1)

    def test_priority(self):
        engine = engine_at(0)
        for _ in range(6):  # one more conflict than the engine's five retries: A takes priority
            engine.report_conflict("A")
        for requester in ("B", None):
            with self.subTest(requester=requester):
                with self.assertRaises(ContextError) as caught:
                    engine.compare_and_swap(0, {"a": 1}, requester=requester)
                self.assertEqual(str(caught.exception), "System Busy (VIP Access Only)")
        engine.compare_and_swap(0, {"a": 1}, requester="A")
        self.assertEqual(engine.state.version, 1)

    def test_argument_and_key_errors(self):
        engine = engine_at(5, written={"a": 5})
        with self.assertRaisesRegex(TypeError, "'int' object cannot be converted to 'PyString'"):
            engine.compare_and_swap(4, {1: "x"})
        with self.assertRaisesRegex(TypeError, "argument 'requester'"):
            engine.compare_and_swap(5, {"a": 1}, requester=3)
        with self.assertRaises(OverflowError):
            engine.compare_and_swap(-1)
        # At the matching version the keys are not looked at: State.update decides.
        with self.assertRaisesRegex(TypeError, "PyString"):
            engine.compare_and_swap(5, {1: "x"})
        self.assertEqual(engine.state.version, 5)

    def test_schema(self):
        engine = engine_at(0)
        engine.set_schema(Schema(error=ValueError("no")))
        with self.assertRaises(SchemaViolationError) as caught:
            engine.compare_and_swap(0, {"a": 1})
        self.assertTrue(str(caught.exception).startswith("Schema Violation (CAS): "))
        self.assertEqual(engine.state.version, 0)

    def test_the_last_version_leaves_the_state(self):
        engine = ZelvoEngine()
        engine.commit_state(State(version=2**64 - 1))
        before = engine.state
        with self.assertRaises(OverflowError):
            engine.compare_and_swap(2**64 - 1, {"a": 1})
        self.assertIs(engine.state, before)

    def test_uses_of_the_engine_from_inside_fail_with_the_borrow_error(self):
        engine = engine_at(0)
        seen = []

        class Reentrant:
            def model_validate(self, data):
                for use in (lambda: engine.commit_state(State()), lambda: engine.state,
                            lambda: engine.compare_and_swap(0), self.commit_a_transaction):
                    try:
                        use()
                    except RuntimeError as error:
                        seen.append(str(error))
                return data

            def commit_a_transaction(self):
                with engine.transaction() as tx:
                    tx.update(data={"b": 1})

        engine.set_schema(Reentrant())
        engine.compare_and_swap(0, {"a": 1})
        self.assertEqual(seen, ["Already borrowed", "Already mutably borrowed", "Already borrowed", "Already mutably borrowed"])
        self.assertEqual(engine.state.data.to_dict(), {"a": 1})

    def test_a_worker_may_compare_and_swap_on_its_engine(self):
        engine = engine_at(0)
        tx = engine.transaction()
        with tx:
            tx.outbox.add(OutboxMsg("t", 1))
        engine.attach_worker(lambda message: engine.compare_and_swap(engine.state.version, {"seen": message.payload}))
        engine.process_outbox()
        self.assertEqual(engine.state.data["seen"], 1)

    def test_threads_retrying_converge_without_losing_an_update(self):
        engine = engine_at(0, data={"count": 0})
        threads, per_thread = 4, 200
        errors = []

        def work(index):
            try:
                for _ in range(per_thread):
                    increment_by_cas(engine, f"worker{index}", wait_scale=1 / 100_000)
            except BaseException as error:
                errors.append(error)

        workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(timeout=120)
            self.assertFalse(worker.is_alive())
        self.assertEqual(errors, [])
        self.assertEqual(engine.state.data["count"], threads * per_thread)


class ExecuteProcessTest(unittest.TestCase):
    def test_a_plain_function_runs_on_a_worker_thread(self):
        engine = engine_at(0, data={"domain": {"n": 0}})
        seen = {}

        def process(ctx):
            seen.update(thread=threading.current_thread(), tx=ctx.tx, outbox=ctx.outbox, state=ctx.state)
            return "done"

        awaitable = engine.execute_process_async("p", process)
        result = asyncio.run(asyncio.wait_for(awaitable, 30))
        self.assertEqual(result, "done")
        self.assertIsNot(seen["thread"], threading.main_thread())
        self.assertIsNone(seen["tx"])
        self.assertIs(seen["state"], engine.state)

    def test_a_coroutine_function_is_returned_unrun_with_the_transactions_outbox(self):
        engine = engine_at(0)
        tx = engine.transaction()
        contexts = []

        async def process(ctx):
            contexts.append(ctx)
            ctx.outbox.add(OutboxMsg("t", 1))

        coroutine = engine.execute_process_async("p", process, tx)
        self.assertTrue(asyncio.iscoroutine(coroutine))
        asyncio.run(asyncio.wait_for(coroutine, 30))
        self.assertIs(contexts[0].tx, tx)
        self.assertEqual([(m.topic, m.payload) for m in tx.outbox.drain()], [("t", 1)])

    def test_argument_errors(self):
        engine = engine_at(0)
        with self.assertRaisesRegex(TypeError, "argument 'name'"):
            engine.execute_process_async(1, print)
        with self.assertRaises(TypeError) as caught:
            engine.execute_process_async("p", print, object())
        self.assertEqual(str(caught.exception), "'object' object cannot be converted to 'Transaction'")

    def test_processes_at_once_each_commit_their_own_keys(self):
        engine = engine_at(0, data={"domain": {f"p{i}": 0 for i in range(6)}})

        def plain(index):
            def process(ctx):
                ctx.domain[f"p{index}"] = index
                time.sleep(0.01)
            return process

        def asynchronous(index):
            async def process(ctx):
                domain = ctx.domain
                await asyncio.sleep(0.01)
                domain[f"p{index}"] = index
            return process

        async def run_all():
            transactions = [engine.transaction() for _ in range(6)]
            makers = [plain, asynchronous] * 3

            async def one(index):
                tx = transactions[index]
                with tx:
                    await engine.execute_process_async(f"p{index}", makers[index](index), tx)

            await asyncio.wait_for(asyncio.gather(*(one(i) for i in range(6))), 60)
            return transactions

        transactions = asyncio.run(run_all())
        self.assertEqual(engine.state.data["domain"], {f"p{i}": i for i in range(6)})
        for index, tx in enumerate(transactions):
            self.assertEqual(tx.get_delta_log(), [f"domain[p{index}]"])


if __name__ == "__main__":
    unittest.main()
