"""Transaction: lifecycle and commit, pending buffers, shadows and the delta log."""

import copy
import pickle
import threading
import time
import unittest

from zelvo_core import (ContextError, OutboxMsg, SchemaViolationError, State, Transaction, WriteTimeoutError,
                        ZelvoEngine)

from fakes import Schema


class Uncopyable:
    def __deepcopy__(self, memo):
        raise TypeError("no copies")


class Lockable:
    """Deep copies of it get _lock_manager reset to None."""

    def __init__(self):
        self._lock_manager = object()


class ArrayResult:
    def __init__(self, all_value):
        self.all_value = all_value

    def __bool__(self):
        raise ValueError("ambiguous")

    def all(self):
        if isinstance(self.all_value, Exception):
            raise self.all_value
        return self.all_value


class ArrayLike:
    """Compares like an array: == gives an object that answers only through all()."""

    def __init__(self, all_value):
        self.all_value = all_value

    def __eq__(self, other):
        return ArrayResult(self.all_value)

    def __deepcopy__(self, memo):
        return ArrayLike(self.all_value)


class LifecycleTest(unittest.TestCase):
    def test_commit_makes_the_next_version(self):
        engine = ZelvoEngine()
        with engine.transaction() as tx:
            tx.update(data={"a": 1}, heavy={"h": 2}, signal={"s": 3})
        state = engine.state
        self.assertEqual(state.version, 1)
        self.assertEqual((state.data.to_dict(), state.heavy.to_dict(), state.signals.to_dict()),
                         ({"a": 1}, {"h": 2}, {"s": "3"}))

    def test_exception_in_block_commits_nothing(self):
        engine = ZelvoEngine()
        with self.assertRaisesRegex(KeyError, "inside"):
            with engine.transaction() as tx:
                tx.update(data={"a": 1})
                raise KeyError("inside")
        self.assertEqual(engine.state.version, 0)

    def test_exit_without_enter_has_no_time_check(self):
        engine = ZelvoEngine()
        tx = Transaction(engine, write_timeout_ms=0)
        time.sleep(0.005)
        self.assertIsNone(tx.__exit__(None, None, None))
        self.assertEqual(engine.state.version, 1)

    def test_write_timeout(self):
        engine = ZelvoEngine()
        with self.assertRaises(WriteTimeoutError) as caught:
            with Transaction(engine, write_timeout_ms=1):
                time.sleep(0.02)
        self.assertRegex(str(caught.exception), r"^Transaction timed out after \d+ms \(limit 1ms\)$")
        self.assertEqual(engine.state.version, 0)

    def test_schema_validation(self):
        engine = ZelvoEngine()
        schema = Schema()
        engine.set_schema(schema)
        with engine.transaction() as tx:
            tx.update(data={"a": 1})
        self.assertEqual(schema.seen, [{"a": 1}])
        self.assertEqual(engine.state.version, 1)

        engine.set_schema(Schema(ValueError("bad")))
        tx = engine.transaction()
        tx.log_delta("b", None, 2)
        with self.assertRaises(SchemaViolationError) as caught:
            with tx:
                pass
        self.assertEqual(str(caught.exception), "Schema Violation: ValueError: bad")
        self.assertEqual(engine.state.version, 1)
        self.assertEqual(tx.pending_heavy, {})
        self.assertEqual(tx.pending_data, {"b": 2})

    def test_none_schema_fails_every_commit(self):
        engine = ZelvoEngine()
        engine.set_schema(None)
        with self.assertRaises(SchemaViolationError) as caught:
            with engine.transaction():
                pass
        self.assertIn("'NoneType' object has no attribute 'model_validate'", str(caught.exception))

    def test_outbox_hand_over(self):
        engine = ZelvoEngine()
        engine.outbox.add(OutboxMsg("earlier", None))
        with engine.transaction() as tx:
            tx.outbox.add(OutboxMsg("mine", 1))
        self.assertEqual(tx.outbox.len(), 0)
        self.assertEqual([m.topic for m in engine.outbox.drain()], ["earlier", "mine"])

    def test_flush_outbox(self):
        engine = ZelvoEngine()
        tx = engine.transaction()
        tx.outbox.add(OutboxMsg("t", 1))
        tx.flush_outbox()
        self.assertEqual((tx.outbox.len(), engine.outbox.len()), (0, 1))

    def test_second_block_commits_the_same_pending_content_again(self):
        engine = ZelvoEngine()
        tx = engine.transaction()
        tx.update(data={"a": {"n": 1}})
        for _ in range(2):
            with tx:
                pass
        self.assertEqual(engine.state.version, 2)
        self.assertEqual(engine.state.data["a"], {"n": 1})

    def test_private_engine_and_argument_errors(self):
        with Transaction() as tx:
            tx.update(data={"a": 1})
        with self.assertRaises(TypeError) as caught:
            Transaction(5)
        self.assertEqual(str(caught.exception), "argument 'engine': 'int' object cannot be converted to 'ZelvoEngine'")
        with self.assertRaisesRegex(OverflowError, "can't convert negative int to unsigned"):
            Transaction(write_timeout_ms=-1)

    def test_commit_during_another_threads_use_of_the_engine(self):
        engine = ZelvoEngine()
        errors = []

        def commit_many():
            try:
                for i in range(200):
                    with engine.transaction() as tx:
                        tx.update(data={f"k{i % 5}": i})
            except Exception as error:  # pragma: no cover - reported below
                errors.append(error)

        threads = [threading.Thread(target=commit_many) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        self.assertEqual(engine.state.version, 800)


def commit(engine, **data):
    with engine.transaction() as tx:
        tx.update(data=data)


class InSchemaOnce:
    """A schema that runs `step` in the first validation it is asked for, and passes every one."""

    def __init__(self, step):
        self.step, self.validated = step, []

    def model_validate(self, data):
        self.validated.append(dict(data))
        if len(self.validated) == 1:
            self.step()
        return data


class CommitAfterTheStateMovedTest(unittest.TestCase):
    """A commit validates once; when another commit installs between its build and its install,
    its changes go onto the version installed then."""

    def test_the_changes_go_onto_what_was_installed_meanwhile(self):
        engine = ZelvoEngine()
        commit(engine, cfg={"x": 0, "y": 0}, kept=1)
        schema = InSchemaOnce(lambda: commit(engine, cfg={"x": 1}, nested=1))
        engine.set_schema(schema)
        commit(engine, cfg={"y": 2}, outer=1)
        self.assertEqual(engine.state.data.to_dict(), {"cfg": {"x": 1, "y": 2}, "kept": 1, "nested": 1, "outer": 1})
        self.assertEqual(engine.state.version, 3)
        # The outer commit was validated once, on the state it read; the nested one by itself.
        self.assertEqual([sorted(data) for data in schema.validated], [["cfg", "kept", "outer"], ["cfg", "kept", "nested"]])

    def test_a_commit_built_again_sends_its_signals_once(self):
        engine = ZelvoEngine()
        receiver = engine.state.signal.subscribe()
        engine.set_schema(InSchemaOnce(lambda: commit(engine, nested=1)))
        with engine.transaction() as tx:
            tx.update(data={"outer": 1}, signal={"ready": 1})
        engine.state.signal.publish("end")
        seen = []
        while seen[-1:] != ["end"]:
            seen.append(receiver.recv())
        self.assertEqual(seen, ["ready:1", "end"])
        self.assertEqual(engine.state.signals.to_dict(), {"ready": "1"})

    def test_a_state_subclass_merges_again_without_validating_again(self):
        merged = []

        class Recording(State):
            def update(self, data=None, heavy=None, signal=None):
                merged.append(sorted(data))
                return Recording(data={**self.data.to_dict(), **data}, version=self.version + 1)

        engine = ZelvoEngine()
        engine.commit_state(Recording(data={}, version=0))
        schema = InSchemaOnce(lambda: commit(engine, nested=1))
        engine.set_schema(schema)
        commit(engine, outer=1)
        self.assertEqual(merged, [["outer"], ["nested"], ["outer"]])  # built, the nested commit, built again
        self.assertEqual(len(schema.validated), 2)
        self.assertEqual((engine.state.data.to_dict(), engine.state.version), ({"nested": 1, "outer": 1}, 2))

    def test_engine_overrides_keep_what_others_installed(self):
        auditing = []

        class AuditedFirst(ZelvoEngine):
            def commit_state(self, state):
                if not auditing:  # the audit entry's own commit goes straight in
                    auditing.append(state.version)
                    try:
                        commit(self, audit=state.version)
                    finally:
                        auditing.pop()
                super().commit_state(state)

        class Twice(ZelvoEngine):
            def commit_state(self, state):
                super().commit_state(state)
                super().commit_state(state)

        class FromAnotherThread(ZelvoEngine):
            def commit_state(self, state):
                thread = threading.Thread(target=ZelvoEngine.commit_state, args=(self, state))
                thread.start()
                thread.join()

        cases = [(AuditedFirst, {"audit": 3, "a": 1, "b": 2}, 4), (Twice, {"a": 1, "b": 2}, 4),
                 (FromAnotherThread, {"a": 1, "b": 2}, 2)]
        for engine_class, data, version in cases:
            with self.subTest(engine=engine_class.__name__):
                engine = engine_class()
                commit(engine, a=1)
                commit(engine, b=2)
                installed = ZelvoEngine.state.__get__(engine)
                self.assertEqual((installed.data.to_dict(), installed.version), (data, version))

    def test_an_engine_whose_state_getter_gives_a_new_equal_state_each_time_commits(self):
        class Fresh(ZelvoEngine):
            @property
            def state(self):
                installed = ZelvoEngine.state.__get__(self)
                return State(data=installed.data.to_dict(), version=installed.version)

        engine = Fresh()
        commit(engine, a=1)
        commit(engine, b=2)
        installed = ZelvoEngine.state.__get__(engine)
        self.assertEqual((installed.data.to_dict(), installed.version), ({"a": 1, "b": 2}, 2))


class PendingTest(unittest.TestCase):
    def test_update_rules(self):
        tx = Transaction()
        with self.assertRaisesRegex(ContextError, "^update data must be a dict$"):
            tx.update(data=[1])
        with self.assertRaisesRegex(ContextError, "^heavy update data must be a dict$"):
            tx.update(data={"a": 1}, heavy=5)
        self.assertEqual(tx.pending_data, {"a": 1})
        tx.update(signal={"s": 1})
        tx.update(signal="second")
        self.assertEqual(tx.pending_signal, [{"s": 1}, "second"])

    def test_deltas_are_applied_shortest_path_first(self):
        tx = Transaction()
        tx.log_delta("a.b", None, 1)
        tx.log_delta("a", None, {"x": 0})
        tx.commit()
        # The commit writes a first and then a.b into that dict ...
        self.assertEqual(tx.build_pending_from_deltas()["a"], {"x": 0, "b": 1})
        # ... while a fresh replay in log order lets the dict at a replace a.b.
        replay = Transaction()
        replay.log_delta("a.b", None, 1)
        replay.log_delta("a", None, {"x": 0})
        self.assertEqual(replay.pending_data, {"a": {"x": 0}})

    def test_heavy_routing(self):
        tx = Transaction()
        tx.log_delta("heavy.frames.0", None, "f")
        tx.log_delta("heavy", None, "whole")
        tx.log_delta("heavy_cache.x", None, "c")
        tx.log_delta("nothing", None, None)
        tx.commit()
        self.assertEqual(tx.pending_heavy, {"frames": {"0": "f"}, "heavy": "whole", "heavy_cache": {"x": "c"}})
        self.assertNotIn("nothing", tx.pending_data)

    def test_buffers_never_written_before(self):
        # The heavy and signal buffers a transaction has not written yet are the ones it commits:
        # what the caller puts in them through the getters lands.
        engine = ZelvoEngine()
        with engine.transaction() as tx:
            self.assertIs(tx.pending_heavy, tx.pending_heavy)
            self.assertIs(tx.pending_signal, tx.pending_signal)
            self.assertEqual((tx.pending_heavy, tx.pending_signal), ({}, []))
            tx.pending_heavy["blob"] = b"x"
        self.assertEqual(engine.state.heavy["blob"], b"x")

    def test_a_state_subclass_gets_empty_buffers(self):
        calls = []

        class Recording(State):
            def update(self, data=None, heavy=None, signal=None):
                calls.append((data, heavy, signal))
                return super().update(data=data, heavy=heavy, signal=signal)

        engine = ZelvoEngine()
        engine.commit_state(Recording(data={"a": 0}))
        with engine.transaction() as tx:
            tx.update(data={"a": 1})
        self.assertEqual(calls, [({"a": 1}, {}, [])])
        self.assertEqual(engine.state.data["a"], 1)

    def test_pending_data_is_rebuilt_on_each_read_without_logging(self):
        tx = Transaction()
        shadow = tx.get_shadow({"v": 1}, "domain")
        shadow["v"] = 2
        first, second = tx.pending_data, tx.pending_data
        self.assertEqual(first, {"domain": {"v": 2}})
        self.assertIsNot(first, second)
        self.assertEqual(tx.get_delta_log(), [])

    def test_refuses_pickling_and_copying(self):
        tx = Transaction()
        with self.assertRaisesRegex(RuntimeError, "^Transaction objects cannot be pickled/deepcopied"):
            pickle.dumps(tx)
        with self.assertRaisesRegex(RuntimeError, "^Transaction objects cannot be deepcopied"):
            copy.deepcopy(tx)


class ShadowTest(unittest.TestCase):
    def test_one_shadow_per_original(self):
        tx = Transaction()
        original = {"a": [1]}
        shadow = tx.get_shadow(original, "domain.x")
        self.assertIsNot(shadow, original)
        self.assertEqual(shadow, original)
        self.assertIs(tx.get_shadow(original, "elsewhere"), shadow)
        self.assertTrue(tx.is_known_shadow(original))
        self.assertFalse(tx.is_known_shadow(shadow))
        self.assertFalse(tx.is_known_shadow({}))

    def test_heavy_values_are_their_own_shadow(self):
        tx = Transaction()
        frame = {"pixels": 1}
        self.assertIs(tx.get_shadow(frame, "heavy.frame"), frame)
        self.assertTrue(tx.is_known_shadow(frame))
        frame["pixels"] = 2
        tx.infer_shadow_deltas()
        self.assertEqual(tx.get_delta_log(), [])

    def test_lock_manager_is_reset_on_copies(self):
        shadow = Transaction().get_shadow(Lockable(), "domain.l")
        self.assertIsNone(shadow._lock_manager)

    def test_uncopyable_values(self):
        for path, shown in (("domain.lock", 'Some("domain.lock")'), (None, "None"), ('a"b\n', 'Some("a\\"b\\n")')):
            with self.subTest(path):
                with self.assertRaises(RuntimeError) as caught:
                    Transaction().get_shadow(Uncopyable(), path)
                self.assertEqual(
                    str(caught.exception),
                    f"Transaction isolation failure: cannot deepcopy object of type 'Uncopyable' at path {shown}. "
                    "Store non-copyable objects in Heavy Zone instead. Original error: TypeError: no copies")

    def test_inference(self):
        tx = Transaction()
        changed_original, unchanged_original = {"n": 1}, {"n": 1}
        tx.get_shadow(changed_original, "domain.c")["n"] = 2
        tx.get_shadow(unchanged_original, "domain.u")
        tx.get_shadow({"n": 1}, None)["n"] = 5  # no path: never inferred
        tx.infer_shadow_deltas()
        tx.infer_shadow_deltas()
        self.assertEqual(tx.get_delta_log(), ["domain.c"])
        tx.commit()
        self.assertEqual(tx.build_pending_from_deltas(), {"domain": {"c": {"n": 2}}})

    def test_array_like_shadows_decide_through_all(self):
        cases = [(True, []), (False, ["domain.v"]), (RuntimeError("no all"), ["domain.v"])]
        for all_value, expected in cases:
            with self.subTest(all_value=all_value):
                tx = Transaction()
                tx.get_shadow(ArrayLike(all_value), "domain.v")
                tx.infer_shadow_deltas()
                self.assertEqual(tx.get_delta_log(), expected)

    def test_changes_after_a_commit_reach_the_next_commit(self):
        engine = ZelvoEngine()
        tx = engine.transaction()
        original = {"n": 1}
        shadow = tx.get_shadow(original, "domain")
        shadow["n"] = 2
        with tx:
            pass
        self.assertEqual(engine.state.data["domain"], {"n": 2})
        tx.log_delta("domain", None, {"n": 9})  # a write logged after the inferred one
        shadow["n"] = 3
        with tx:
            pass
        self.assertEqual(engine.state.data["domain"], {"n": 3})
        self.assertEqual(tx.get_delta_log(), ["domain", "domain"])
        with tx:  # nothing changed since: the logged write is not overtaken again
            pass
        self.assertEqual(tx.get_delta_log(), ["domain", "domain"])

    def test_shadow_updates(self):
        tx = Transaction()
        first = tx.get_shadow({"a": 1}, "domain.a")
        tx.get_shadow({"b": 1}, "domain.b")
        tx.get_shadow({"g": 1}, "[0].x")
        self.assertEqual(tx.get_shadow_updates(), {})
        tx.log_delta("domain.x", None, 1)
        tx.log_delta("[0]", None, 1)
        updates = tx.get_shadow_updates()
        self.assertIs(updates["domain"], first)
        self.assertEqual(set(updates), {"domain", ""})
        tx.update(data={"domain": "pending wins"})
        self.assertEqual(tx.get_shadow_updates()["domain"], "pending wins")

    def test_log_internal_records_nothing(self):
        tx = Transaction()
        self.assertIsNone(tx.log_internal("p", "SET", 1, 2, 3, "k"))
        self.assertEqual(tx.get_delta_log(), [])
        with self.assertRaisesRegex(TypeError, "argument '_key'"):
            tx.log_internal("p", "SET", _key=3)
        with self.assertRaisesRegex(TypeError, "argument 'path'"):
            tx.log_delta(1)


if __name__ == "__main__":
    unittest.main()
