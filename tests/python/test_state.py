"""State: construction, update by structure sharing, restrict_view, views and the meta zone."""

import gc
import unittest
import weakref

from zelvo_core import ContextError, FrozenDict, MetaLogEntry, State

from fakes import DICT_CHANGES


class Target:
    """A stand-in for a proxy: it answers supervisor_target with what it wraps."""

    def __init__(self, target):
        self.supervisor_target = target


class BrokenTarget:
    @property
    def supervisor_target(self):
        raise RuntimeError("no target")


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class RaisesOnUse:
    """A value whose supervisor_target and str() raise the error it is given."""

    def __init__(self, error):
        self.error = error

    @property
    def supervisor_target(self):
        raise self.error

    def __str__(self):
        raise self.error


class Stop(BaseException):
    """Neither an Exception nor one of the interpreter's own BaseExceptions."""


class ChangesDictOnce:
    """A value whose supervisor_target getter and str(), the first time either runs, run
    `change`: Python code that changes the dict update is walking."""

    def __init__(self):
        self.change = None

    def run_change(self):
        change, self.change = self.change, None
        if change:
            change()

    @property
    def supervisor_target(self):
        self.run_change()
        return 1

    def __str__(self):
        self.run_change()
        return "m"


class RehashingKey(str):
    """A text key whose hashing, once armed, runs `change`."""

    change = None

    def __hash__(self):
        change, self.change = self.change, None
        if change:
            change()
        return str.__hash__(self)


class ConstructionTest(unittest.TestCase):
    def test_defaults(self):
        state = State()
        self.assertEqual(state.version, 1)
        self.assertEqual(state.data.to_dict(), {})
        self.assertEqual(state.heavy.to_dict(), {})
        self.assertEqual(state.signals.to_dict(), {})
        self.assertEqual(state.meta, [])
        self.assertEqual(State(version=0).version, 0)
        self.assertEqual(State(version=2**64 - 1).version, 2**64 - 1)

    def test_values_are_stored_by_reference(self):
        value = {"x": [1]}
        state = State(data={"a": value}, heavy={"h": value}, signal={"ignored": 1})
        self.assertIs(state.data["a"], value)
        self.assertIs(state.heavy["h"], value)
        self.assertEqual(state.signals.to_dict(), {})

    def test_argument_errors(self):
        cases = [
            ({"data": []}, TypeError, "'list' object cannot be converted to 'PyDict'"),
            ({"heavy": 5}, TypeError, "'int' object cannot be converted to 'PyDict'"),
            ({"data": {1: "x"}}, TypeError, "'int' object cannot be converted to 'PyString'"),
            ({"version": -1}, OverflowError, "can't convert negative int to unsigned"),
            ({"version": 2**64}, OverflowError, "int too big to convert"),
            ({"version": "1"}, TypeError, "argument 'version': 'str' object cannot be interpreted as an integer"),
            ({"bogus": 1}, TypeError, "State.__new__() got an unexpected keyword argument 'bogus'"),
        ]
        for kwargs, error, message in cases:
            with self.subTest(kwargs), self.assertRaises(error) as caught:
                State(**kwargs)
            self.assertEqual(str(caught.exception), message)

    def test_huge_meta_capacity_costs_nothing_up_front(self):
        state = State(meta_capacity=10**12)
        state.log_meta("k", "m")
        self.assertEqual(len(state.meta), 1)

    def test_subclass_and_immutability(self):
        class Sub(State):
            pass

        state = Sub(data={"a": 1})
        self.assertIsInstance(state, Sub)
        self.assertIs(type(state.update()), State)
        self.assertIs(type(state.restrict_view()), State)
        for name in ("version", "data", "anything"):
            with self.subTest(name), self.assertRaises(ContextError) as caught:
                setattr(State(), name, 3)
            self.assertEqual(str(caught.exception), "State is Immutable. Use .update() to create a new version.")
        with self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
            del State().version
        with self.assertRaises(TypeError):
            weakref.ref(State())


class UpdateTest(unittest.TestCase):
    def test_update_without_arguments(self):
        state = State(data={"a": 1})
        following = state.update()
        self.assertEqual(following.version, 2)
        self.assertEqual(following.data.to_dict(), {"a": 1})
        self.assertEqual(following.signals.to_dict(), {})
        [entry] = following.meta
        self.assertEqual((entry.key, entry.message), ("state_update", "State updated to version 2"))

    def test_nested_merge_copies_and_leaves_the_old_state_alone(self):
        old_value = {"x": 0, "y": 2, "deep": {"p": 1, "q": 2}}
        state = State(data={"a": old_value})
        following = state.update(data={"a": {"x": 1, "deep": {"p": 9}}})
        self.assertEqual(following.data["a"], {"x": 1, "y": 2, "deep": {"p": 9, "q": 2}})
        self.assertEqual(state.data["a"], {"x": 0, "y": 2, "deep": {"p": 1, "q": 2}})
        self.assertIs(state.data["a"], old_value)
        self.assertIsNot(following.data["a"]["deep"], old_value["deep"])

    def test_which_dict_is_stored(self):
        first = {"x": 1}
        state = State().update(data={"a": first})
        self.assertIs(state.data["a"], first)  # a new key stores the caller's dict
        second = {"y": 2}
        merged = state.update(data={"a": second})
        self.assertIsNot(merged.data["a"], second)
        self.assertEqual(merged.data["a"], {"x": 1, "y": 2})
        self.assertEqual(state.update(data={"a": 5}).data["a"], 5)
        empty = state.update(data={"a": {}})
        self.assertEqual(empty.data["a"], {"x": 1})
        self.assertIsNot(empty.data["a"], first)

    def test_heavy_zone_merges_like_data(self):
        state = State(data={"a": 1}, heavy={"h": {"x": 1}})
        following = state.update(heavy={"a": 2, "h": {"y": 2}})
        self.assertEqual(following.data["a"], 1)
        self.assertEqual(following.heavy.to_dict(), {"a": 2, "h": {"x": 1, "y": 2}})

    def test_supervisor_target_is_unwrapped(self):
        inner = {"x": 1}
        broken = BrokenTarget()
        state = State().update(data={"a": Target(inner), "b": broken})
        self.assertIs(state.data["a"], inner)
        self.assertIs(state.data["b"], broken)

    def test_errors_leave_the_meta_entry_and_the_receiver(self):
        cases = [
            ({"data": 5}, "'int' object cannot be converted to 'PyDict'"),
            ({"data": {"a": {1: 2}}}, "'int' object cannot be converted to 'PyString'"),
            ({"heavy": {2: 1}}, "'int' object cannot be converted to 'PyString'"),
            ({"signal": [{"a": 1}, 7]}, "'int' object cannot be converted to 'PyDict'"),
            ({"signal": {3: 1}}, "'int' object cannot be converted to 'PyString'"),
        ]
        for kwargs, message in cases:
            with self.subTest(kwargs):
                state = State(data={"k": 1})
                with self.assertRaises(TypeError) as caught:
                    state.update(**kwargs)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual([e.message for e in state.meta], ["State updated to version 2"])
                self.assertEqual(state.data.to_dict(), {"k": 1})

    def test_signals(self):
        state = State().update(signal={"a": 1, "b": "x"})
        self.assertEqual(state.signals.to_dict(), {"a": "1", "b": "x"})
        self.assertEqual(state.update().signals.to_dict(), {})
        self.assertEqual(State().update(signal=3).signals.to_dict(), {})
        listed = State().update(signal=[{"a": 1}, {"a": 2, "c": None}])
        self.assertEqual(listed.signals.to_dict(), {"a": "2", "c": "None"})

    def test_unprintable_signal_value(self):
        import sys

        reported = []
        old_hook = sys.unraisablehook
        sys.unraisablehook = reported.append
        try:
            state = State().update(signal={"a": Unprintable()})
        finally:
            sys.unraisablehook = old_hook
        self.assertEqual(state.signals["a"], "<unprintable Unprintable object>")
        self.assertEqual(len(reported), 1)
        self.assertIsInstance(reported[0].exc_value, ValueError)

    def test_cyclic_merge_raises_recursion_error(self):
        cyclic = {}
        cyclic["self"] = cyclic
        state = State(data={"a": cyclic})
        with self.assertRaises(RecursionError):
            state.update(data={"a": cyclic})

    def test_last_version_cannot_be_updated(self):
        state = State(version=2**64 - 1)
        with self.assertRaises(OverflowError):
            state.update(data={"a": 1})
        self.assertEqual(state.meta, [])

    def test_many_versions_share_structure(self):
        state = State(data={f"k{i}": i for i in range(1000)})
        versions = [state]
        for i in range(50):
            versions.append(versions[-1].update(data={f"k{i}": -i}))
        self.assertEqual(versions[0].data["k3"], 3)
        self.assertEqual(versions[-1].data["k3"], -3)
        self.assertEqual(len(versions[-1].data), 1000)


def source_changed_by_its_value(change):
    """{"before": 0, "m": value, "after": 2}, whose value's supervisor_target getter (or str())
    runs change on it."""
    value = ChangesDictOnce()
    source = {"before": 0, "m": value, "after": 2}
    value.change = lambda: change(source)
    return source


def source_changed_by_hashing_a_key(change):
    """The same dict, whose key "m" runs change on it when hashed (as merging into a stored dict does)."""
    key = RehashingKey("m")
    source = {"before": 0, key: 1, "after": 2}
    key.change = lambda: change(source)
    return source


class DictChangedDuringUpdateTest(unittest.TestCase):
    """A dict that Python code run by update changes under its walk is an internal fault, never a
    merge with keys silently dropped or added."""

    # (site, the update's arguments around the changing source, where the source ends up)
    SITES = [
        ("data", lambda change: {"data": source_changed_by_its_value(change)}, lambda state: state.data.to_dict()),
        ("heavy", lambda change: {"heavy": source_changed_by_its_value(change)}, lambda state: state.heavy.to_dict()),
        ("signal", lambda change: {"signal": source_changed_by_its_value(change)}, lambda state: state.signals.to_dict()),
        ("signal list", lambda change: {"signal": [source_changed_by_its_value(change)]}, lambda state: state.signals.to_dict()),
        ("merge into a stored dict", lambda change: {"data": {"nested": source_changed_by_hashing_a_key(change)}},
         lambda state: state.data["nested"]),
    ]

    def test_changes(self):
        for site, arguments, merged in self.SITES:
            for name, change, fault in DICT_CHANGES:
                with self.subTest(site=site, change=name):
                    stored = {"before": -1}
                    state = State(data={"nested": stored})
                    if fault is None:
                        self.assertLessEqual({"before", "m", "after"}, set(merged(state.update(**arguments(change)))))
                        continue
                    with self.assertRaises(BaseException) as caught:
                        state.update(**arguments(change))
                    error = caught.exception
                    self.assertNotIsInstance(error, Exception)
                    self.assertEqual((type(error).__module__, type(error).__qualname__), ("zelvo_core", "InternalFault"))
                    self.assertEqual(str(error), fault)
                    self.assertEqual(state.data.to_dict(), {"nested": {"before": -1}})
                    self.assertIs(state.data["nested"], stored)
                    self.assertEqual((state.heavy.to_dict(), state.signals.to_dict()), ({}, {}))


class SwallowedErrorTest(unittest.TestCase):
    """A failing supervisor_target or str() has a fallback for an Exception only; an interrupt or
    another BaseException propagates unchanged and no version is made."""

    SITES = [
        ("data supervisor_target", lambda value: {"data": {"a": value}}, lambda state, value: state.data["a"] is value),
        ("heavy supervisor_target", lambda value: {"heavy": {"a": value}}, lambda state, value: state.heavy["a"] is value),
        ("signal str", lambda value: {"signal": {"a": value}},
         lambda state, value: state.signals["a"] == "<unprintable RaisesOnUse object>"),
    ]

    def test_only_exceptions_take_the_fallback(self):
        import sys

        for site, arguments, fallback_taken in self.SITES:
            for error in (KeyboardInterrupt("stop"), SystemExit(3), Stop("stop")):
                with self.subTest(site=site, error=type(error).__name__):
                    state = State(data={"k": 1})
                    with self.assertRaises(type(error)) as caught:
                        state.update(**arguments(RaisesOnUse(error)))
                    self.assertIs(caught.exception, error)
                    self.assertEqual(state.data.to_dict(), {"k": 1})
            with self.subTest(site=site, error="ValueError"):
                value = RaisesOnUse(ValueError("ordinary"))
                old_hook, sys.unraisablehook = sys.unraisablehook, lambda report: None
                try:
                    self.assertTrue(fallback_taken(State().update(**arguments(value)), value))
                finally:
                    sys.unraisablehook = old_hook


class RestrictViewTest(unittest.TestCase):
    def test_shares_zones_and_meta_log(self):
        state = State(data={"a": 1}, heavy={"h": 2}, version=7)
        view = state.restrict_view()
        self.assertEqual((view.version, view.data.to_dict(), view.heavy.to_dict()), (7, {"a": 1}, {"h": 2}))
        view.log_meta("k", "from the view")
        self.assertEqual([e.message for e in state.meta], ["from the view"])


class MetaZoneTest(unittest.TestCase):
    def test_capacity(self):
        cases = [(0, []), (3, ["m2", "m3", "m4"]), (10, ["m0", "m1", "m2", "m3", "m4"])]
        for capacity, expected in cases:
            with self.subTest(capacity):
                state = State(meta_capacity=capacity)
                for i in range(5):
                    state.log_meta("k", f"m{i}")
                self.assertEqual([e.message for e in state.get_meta_logs()], expected)

    def test_lineage_shares_one_log_and_entries_are_copies(self):
        state = State(meta_capacity=2)
        following = state.update()
        state.log_meta("late", "after")
        self.assertEqual([e.key for e in following.meta], ["state_update", "late"])
        entry = state.meta[0]
        state.log_meta("x", "y")
        state.log_meta("x", "z")
        self.assertEqual(entry.key, "state_update")
        self.assertEqual([e.key for e in State().meta], [])

    def test_entries(self):
        state = State()
        state.log_meta("k", "m")
        [entry] = state.meta
        self.assertIsInstance(entry, MetaLogEntry)
        self.assertIsInstance(entry.timestamp, float)
        self.assertGreater(entry.timestamp, 1.6e9)
        self.assertEqual(repr(entry), f"MetaLogEntry(time={entry.timestamp!r}, key=k, msg=m)")

    def test_log_meta_arguments(self):
        for args, message in (((1, "m"), "argument 'key'"), (("k", None), "argument 'message'")):
            with self.subTest(args), self.assertRaisesRegex(TypeError, message):
                State().log_meta(*args)


class ViewsTest(unittest.TestCase):
    def test_views_are_new_each_time_and_hold_the_stored_objects(self):
        value = [1]
        state = State(data={"a": value})
        first, second = state.data, state.data
        self.assertIsInstance(first, FrozenDict)
        self.assertIsNot(first, second)
        self.assertIsNot(first.to_dict(), second.to_dict())
        self.assertIs(first["a"], second["a"])
        self.assertIs(first["a"], value)

    def test_views_release_what_they_hold(self):
        class Tracked:
            pass

        value = Tracked()
        alive = weakref.ref(value)
        state = State(data={"a": value}).update(data={"b": 1})
        del value
        self.assertIsNotNone(alive())
        del state
        gc.collect()
        self.assertIsNone(alive())


class StateProxyTest(unittest.TestCase):
    def test_domain_and_global(self):
        from zelvo_core import SupervisorProxy

        domain, glob = {"x": 1}, {"g": 2}
        state = State(data={"domain": domain, "global": glob})
        for proxy, stored in ((state.domain, domain), (getattr(state, "global"), glob), (state.domain_proxy(), domain)):
            with self.subTest(stored=stored):
                self.assertIsInstance(proxy, SupervisorProxy)
                self.assertIs(proxy.supervisor_target, stored)
                self.assertTrue(proxy.read_only)
                self.assertEqual(proxy.capabilities, 1)
        self.assertIsNot(getattr(state, "global"), getattr(state, "global"))
        self.assertIsNone(State().domain)
        self.assertIsNone(State().domain_proxy(read_only=False))

    def test_domain_proxy_read_only_argument(self):
        proxy = State(data={"domain": {}}).domain_proxy(read_only=False)
        self.assertFalse(proxy.read_only)
        self.assertEqual(proxy.capabilities, 1)
        with self.assertRaisesRegex(PermissionError, "UPDATE capability required"):
            proxy["x"] = 1
        with self.assertRaisesRegex(TypeError, "argument 'read_only': 'int' object cannot be converted to 'PyBool'"):
            State(data={"domain": {}}).domain_proxy(read_only=0)


class BorrowTest(unittest.TestCase):
    def test_shared_borrows_nest(self):
        # A value's __str__ runs inside update's shared borrow of the receiver and reads it again.
        state = State(data={"a": 1})

        class Reader:
            def __str__(self):
                return str(state.version) + str(state.data["a"])

        self.assertEqual(state.update(signal={"s": Reader()}).signals["s"], "11")

    def test_wrong_self_type(self):
        with self.assertRaises(TypeError):
            State.update(FrozenDict({}))


if __name__ == "__main__":
    unittest.main()
