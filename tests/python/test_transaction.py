"""Transaction: lifecycle and commit, pending buffers, shadows and the delta log."""

import copy
import pickle
import signal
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


TIMEOUT = 60


class Gate:
    """Holds a validation until the test lets it go; the test can wait until one is held."""

    def __init__(self):
        self.held, self.go = threading.Semaphore(0), threading.Semaphore(0)

    def hold(self):
        self.held.release()
        if not self.go.acquire(timeout=TIMEOUT):
            raise AssertionError("the gate was never opened")

    def wait_until_held(self, test):
        test.assertTrue(self.held.acquire(timeout=TIMEOUT), "no validation reached the gate")


class ScriptedSchema:
    """Runs the next of `steps` in each validation made on `thread`; other validations pass."""

    def __init__(self, thread, steps):
        self.thread, self.steps = thread, list(steps)

    def model_validate(self, data):
        if threading.current_thread() is self.thread and self.steps:
            self.steps.pop(0)()
        return data


def commit(engine, **data):
    with engine.transaction() as tx:
        tx.update(data=data)


class AlarmAfter:
    """Runs `handler` on the main thread from a signal `seconds` after entry."""

    def __init__(self, seconds, handler):
        self.seconds, self.handler = seconds, handler

    def __enter__(self):
        self.previous = signal.signal(signal.SIGALRM, lambda signum, frame: self.handler())
        signal.setitimer(signal.ITIMER_REAL, self.seconds)

    def __exit__(self, *exc_info):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)
        return False


@unittest.skipUnless(hasattr(signal, "setitimer"), "needs interval timers")
class CommitLineTest(unittest.TestCase):
    """A commit that lost its install goes first: later commits wait for it, for a while."""

    # How long the front's lost attempt lasts: the others wait for it four times as long, far
    # longer than the alarms below take to fire on a loaded machine.
    LOST_ATTEMPT = 1.0

    def setUp(self):
        self.engine = ZelvoEngine()
        self.gate = Gate()
        self.front = None

    def start_front(self, steps_at_the_front):
        """Starts a thread whose commit loses once (to a commit of the main thread) and then holds
        the front of the line while it runs `steps_at_the_front` in its validation."""
        self.front = threading.Thread(target=commit, args=(self.engine,), kwargs={"front": 1}, daemon=True)
        self.engine.set_schema(ScriptedSchema(self.front, [self.gate.hold, *steps_at_the_front]))
        self.front.start()
        self.gate.wait_until_held(self)
        commit(self.engine, lost_to=1)  # nobody in line yet: installs at once
        time.sleep(self.LOST_ATTEMPT)
        self.gate.go.release()

    def finish_front(self):
        self.front.join(timeout=TIMEOUT)
        self.assertFalse(self.front.is_alive(), "the commit at the front never finished")

    def test_ctrl_c_ends_a_wait_for_the_front_and_leaves_the_line(self):
        self.start_front([self.gate.hold])
        self.gate.wait_until_held(self)

        def interrupt():
            raise KeyboardInterrupt

        with AlarmAfter(0.5, interrupt), self.assertRaises(KeyboardInterrupt):
            commit(self.engine, interrupted=1)
        self.gate.go.release()
        self.finish_front()
        later = threading.Thread(target=commit, args=(self.engine,), kwargs={"later": 1}, daemon=True)
        later.start()
        later.join(timeout=TIMEOUT)
        self.assertFalse(later.is_alive(), "the interrupted commit kept its place in line")
        self.assertEqual(self.engine.state.data.to_dict(), {"front": 1, "lost_to": 1, "later": 1})

    def test_a_signal_handler_commits_while_its_thread_waits_in_line(self):
        self.start_front([self.gate.hold])
        self.gate.wait_until_held(self)

        def commit_from_handler():
            self.gate.go.release()
            commit(self.engine, from_handler=1)  # waiting behind its own thread's place would never end

        with AlarmAfter(0.5, commit_from_handler):
            commit(self.engine, waited=1)
        self.finish_front()
        self.assertEqual(self.engine.state.data.to_dict(), {"front": 1, "lost_to": 1, "from_handler": 1, "waited": 1})
        self.assertEqual(self.engine.state.version, 4)

    def test_the_schema_of_the_commit_at_the_front_commits_into_the_same_engine(self):
        self.start_front([lambda: commit(self.engine, nested=1)])
        self.finish_front()
        self.assertEqual(self.engine.state.data.to_dict(), {"front": 1, "lost_to": 1, "nested": 1})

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
