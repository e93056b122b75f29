"""SupervisorProxy container methods (wrapping reads, gated and reported writes), pickling and to_dict."""

import contextvars
import copy
import pickle
import sys
import types
import unittest

from zelvo_core import SupervisorProxy, Transaction, ZelvoEngine

from fakes import FakeTransaction, NoLogDelta, shallow_copy

READ, APPEND, UPDATE, DELETE, ADMIN = 0x01, 0x02, 0x04, 0x08, 0x10


class Abort(BaseException):
    """Not an Exception: a report failing with it must stop the write."""


class StrayContains(dict):
    """__contains__ answers 1 instead of a bool."""

    def __contains__(self, key):
        return 1


class ItemsOnly:
    """items() mixes pairs with elements that are not pairs; keys() is a sentinel."""

    sentinel = object()

    def items(self):
        return [("a", 1), "ab", ("b", 2, 3), ("c", 2)]

    def keys(self):
        return self.sentinel


class ProxyTestCase(unittest.TestCase):
    def run(self, result=None):
        # A proxy built or read under a transaction writes it into the module's context variable;
        # an empty context per test keeps that from leaking between tests (and from other modules).
        return contextvars.Context().run(super().run, result)

    def make_current(self, tx):
        """Makes `tx` current through the host's route: zelvo.guards._current_tx."""
        module = types.ModuleType("zelvo.guards")
        module._current_tx = contextvars.ContextVar("current_tx")
        module._current_tx.set(tx)
        previous = sys.modules.get("zelvo.guards")
        sys.modules["zelvo.guards"] = module
        self.addCleanup(self._restore_host, previous)
        return tx

    @staticmethod
    def _restore_host(previous):
        if previous is None:
            sys.modules.pop("zelvo.guards", None)
        else:
            sys.modules["zelvo.guards"] = previous


# (method, args, fresh target, bit, shows the lens in its refusal)
MUTATIONS = [
    ("append", (9,), lambda: [3, 1, 2], APPEND, False),
    ("extend", ([9],), lambda: [3, 1, 2], APPEND, False),
    ("insert", (0, 9), lambda: [3, 1, 2], APPEND, False),
    ("remove", (1,), lambda: [3, 1, 2], DELETE, False),
    ("sort", (), lambda: [3, 1, 2], UPDATE, False),
    ("reverse", (), lambda: [3, 1, 2], UPDATE, False),
    ("clear", (), lambda: [3, 1, 2], DELETE, False),
    ("pop", ("a",), lambda: {"a": 1}, DELETE, True),
    ("popitem", (), lambda: {"a": 1}, DELETE, True),
    ("update", ({"a": 2},), lambda: {"a": 1}, UPDATE, True),
    ("setdefault", ("a", 0), lambda: {"a": 1}, UPDATE, True),  # a present key still needs UPDATE
]
BIT_NAMES = {APPEND: "APPEND", UPDATE: "UPDATE", DELETE: "DELETE"}


class GateTest(ProxyTestCase):
    def test_a_missing_bit_refuses_with_the_members_text_and_changes_nothing(self):
        for name, args, fresh, bit, shows_lens in MUTATIONS:
            caps = 0x1F & ~bit
            with self.subTest(name):
                target = fresh()
                tx = self.make_current(FakeTransaction())
                proxy = SupervisorProxy(target, "domain", capabilities=caps)
                text = f"Permission Denied: {BIT_NAMES[bit]} capability required for .{name}() at 'domain'"
                if shows_lens:
                    text += f". (Current Lens: {caps:04b})"
                with self.assertRaises(PermissionError) as caught:
                    getattr(proxy, name)(*args)
                self.assertEqual(str(caught.exception), text)
                self.assertEqual(target, fresh())
                self.assertEqual(tx.reports, [])

    def test_the_one_bit_of_the_member_is_enough(self):
        # member: (result, target afterwards), for the args and fresh target of MUTATIONS
        effects = {
            "append": (None, [3, 1, 2, 9]),
            "extend": (None, [3, 1, 2, 9]),
            "insert": (None, [9, 3, 1, 2]),
            "remove": (None, [3, 2]),
            "sort": (None, [1, 2, 3]),
            "reverse": (None, [2, 1, 3]),
            "clear": (None, []),
            "pop": (1, {}),
            "popitem": (("a", 1), {}),
            "update": (None, {"a": 2}),
            "setdefault": (1, {"a": 1}),
        }
        for name, args, fresh, bit, _ in MUTATIONS:
            with self.subTest(name):
                target = fresh()
                result = getattr(SupervisorProxy(target, "domain", capabilities=bit), name)(*args)
                self.assertEqual((result, target), effects[name])

    def test_a_read_only_proxy_refuses_every_member_before_its_bit(self):
        for caps in (15, 1):
            for name, args, fresh, _, _ in MUTATIONS:
                with self.subTest(name, caps=caps):
                    target = fresh()
                    proxy = SupervisorProxy(target, "domain", read_only=True, capabilities=caps)
                    with self.assertRaises(PermissionError) as caught:
                        getattr(proxy, name)(*args)
                    self.assertEqual(str(caught.exception), "PURE process cannot write to 'domain'")
                    self.assertEqual(target, fresh())

    def test_the_lens_text_shows_every_bit_of_the_byte(self):
        proxy = SupervisorProxy({"a": 1}, "", capabilities=0x21)
        with self.assertRaises(PermissionError) as caught:
            proxy.pop("a")
        self.assertEqual(str(caught.exception),
                         "Permission Denied: DELETE capability required for .pop() at ''. (Current Lens: 100001)")


class ListMembersTest(ProxyTestCase):
    def test_change_first_then_report_the_whole_target(self):
        cases = [
            ("append", (9,), [3, 1, 2, 9]),
            ("extend", ((7, 8),), [3, 1, 2, 7, 8]),
            ("insert", (0, 9), [9, 3, 1, 2]),
            ("remove", (1,), [3, 2]),
            ("sort", (), [1, 2, 3]),
            ("sort", ({"reverse": True},), [3, 2, 1]),
            ("reverse", (), [2, 1, 3]),
            ("clear", (), []),
        ]
        for name, args, after in cases:
            with self.subTest(name, args=args):
                target = [3, 1, 2]
                tx = self.make_current(FakeTransaction(watch=target))
                self.assertIsNone(getattr(SupervisorProxy(target, "domain.l"), name)(*args))
                self.assertEqual(target, after)
                self.assertEqual(tx.reports, [("domain.l", None, target)])
                self.assertIs(tx.reports[0][2], target)
                self.assertEqual(tx.snapshots, [after])

    def test_pop_reports_before_it_removes(self):
        cases = [((), 2, [3, 1]), ((0,), 3, [1, 2]), ((None, "ignored"), 2, [3, 1])]
        for args, popped, after in cases:
            with self.subTest(args=args):
                target = [3, 1, 2]
                tx = self.make_current(FakeTransaction(watch=target))
                self.assertEqual(SupervisorProxy(target, "q").pop(*args), popped)
                self.assertEqual(target, after)
                self.assertEqual(tx.reports, [("q", None, target)])
                self.assertEqual(tx.snapshots, [[3, 1, 2]])

    def test_a_failing_call_propagates_and_an_earlier_report_stands(self):
        target = []
        tx = self.make_current(FakeTransaction(watch=target))
        proxy = SupervisorProxy(target, "q")
        with self.assertRaises(IndexError):
            proxy.pop()
        self.assertEqual(tx.reports, [("q", None, target)])
        with self.assertRaises(ValueError):
            proxy.remove(5)  # called first, so nothing more is reported
        with self.assertRaises(AttributeError):
            SupervisorProxy({}, "q").append(1)
        self.assertEqual(len(tx.reports), 1)

    def test_sort_takes_its_keywords_as_one_dict(self):
        proxy = SupervisorProxy(["b", "A", "c"], "q")
        proxy.sort(kwargs={"key": str.lower})
        self.assertEqual(proxy.supervisor_target, ["A", "b", "c"])
        for call, text in [
            (lambda: proxy.sort([1]), "argument 'kwargs': 'list' object cannot be converted to 'PyDict'"),
            (lambda: proxy.sort(reverse=True), None),
            (lambda: proxy.sort({"nope": 1}), None),
        ]:
            with self.subTest(text=text), self.assertRaises(TypeError) as caught:
                call()
            if text:
                self.assertEqual(str(caught.exception), text)


class DictMembersTest(ProxyTestCase):
    def test_pop_by_key(self):
        target = {"a": 1, "b": 2}
        tx = self.make_current(FakeTransaction(watch=target))
        proxy = SupervisorProxy(target, "domain")
        self.assertEqual(proxy.pop("a"), 1)
        self.assertEqual(tx.reports, [("domain.a", 1, None)])
        self.assertEqual(tx.snapshots, [{"a": 1, "b": 2}])
        # A missing key gives the default (None when absent) and reports nothing.
        self.assertIsNone(proxy.pop("zz"))
        self.assertEqual(proxy.pop(key_or_index="zz", default=7), 7)
        self.assertEqual(len(tx.reports), 1)
        with self.assertRaises(TypeError) as caught:
            proxy.pop()
        self.assertEqual(str(caught.exception), "pop() expected at least 1 argument, got 0")
        self.assertEqual(target, {"b": 2})

    def test_popitem_reports_the_removed_pair_unwrapped(self):
        target = {"a": 1, "b": {"c": 2}}
        tx = self.make_current(FakeTransaction(watch=target))
        proxy = SupervisorProxy(target, "domain")
        self.assertEqual(proxy.popitem(), ("b", {"c": 2}))
        self.assertEqual(tx.reports, [("domain.b", {"c": 2}, None)])
        self.assertEqual(tx.snapshots, [{"a": 1}])  # the call comes first
        proxy.popitem()
        with self.assertRaises(KeyError):
            proxy.popitem()
        self.assertEqual(len(tx.reports), 2)

    def test_update_reports_each_merged_key_before_the_target_changes(self):
        target = {"a": 1}
        tx = self.make_current(FakeTransaction(watch=target))
        SupervisorProxy(target, "domain").update([("b", 2), ("a", 3), ("b", 4)], {"c": 5})
        self.assertEqual(tx.reports, [("domain.b", None, 4), ("domain.a", 1, 3), ("domain.c", None, 5)])
        self.assertEqual(tx.snapshots, [{"a": 1}] * 3)
        self.assertEqual(target, {"a": 3, "b": 4, "c": 5})

    def test_update_merges_before_its_bit_but_after_read_only(self):
        cases = [
            ({}, (5,), {}, TypeError),
            ({}, ([(1,)],), {}, ValueError),
            ({}, (), {"kwargs": {1: 2}}, TypeError),
            ({"read_only": True}, (5,), {}, PermissionError),
            ({}, ({"a": 1},), {}, PermissionError),
            ({}, (), {"kwargs": [1]}, TypeError),
        ]
        for options, args, kwargs, error in cases:
            with self.subTest(options=options, args=args, kwargs=kwargs):
                target = {}
                with self.assertRaises(error):
                    SupervisorProxy(target, "d", capabilities=READ, **options).update(*args, **kwargs)
                self.assertEqual(target, {})

    def test_setdefault(self):
        target = {"a": {"x": 1}}
        tx = self.make_current(FakeTransaction(watch=target))
        proxy = SupervisorProxy(target, "domain", capabilities=UPDATE | READ)
        child = proxy.setdefault("a", 0)
        self.assertIsInstance(child, SupervisorProxy)
        self.assertEqual((child.path(), child.capabilities), ("domain.a", UPDATE | READ))
        self.assertEqual(tx.reports, [])
        self.assertEqual(proxy.setdefault("n", 5), 5)
        self.assertIsNone(proxy.setdefault("m"))
        self.assertEqual(tx.reports, [("domain.n", None, 5), ("domain.m", None, None)])
        self.assertEqual(tx.snapshots, [{"a": {"x": 1}}, {"a": {"x": 1}, "n": 5}])
        self.assertEqual(target, {"a": {"x": 1}, "n": 5, "m": None})

    def test_a_key_that_would_split_a_path_is_reported_as_one_key(self):
        target = {}
        tx = self.make_current(FakeTransaction())
        SupervisorProxy(target, "domain").update({"a.b": 1, 3: 2})
        self.assertEqual([path for path, _, _ in tx.reports], ["domain['a.b']", "domain.3"])
        self.assertEqual(target, {"a.b": 1, 3: 2})

    def test_an_unreadable_old_value_is_reported_as_none(self):
        class FailingGet(dict):
            def __init__(self, error, **items):
                super().__init__(**items)
                self.error = error

            def get(self, key, default=None):
                raise self.error

        tx = self.make_current(FakeTransaction())
        target = FailingGet(ValueError("no"), a=1)
        SupervisorProxy(target, "d").update({"a": 2})
        self.assertEqual(SupervisorProxy(target, "d").pop("a"), 2)
        self.assertEqual(tx.reports, [("d.a", None, 2), ("d.a", None, None)])
        # Only ordinary failures stand for "no value"; anything else stops the write.
        target = FailingGet(Abort(), a=1)
        with self.assertRaises(Abort):
            SupervisorProxy(target, "d").pop("a")
        self.assertEqual(target, {"a": 1})

    def test_a_contains_that_is_not_a_bool_stops_the_write(self):
        self.make_current(FakeTransaction())
        target = StrayContains(a=1)
        proxy = SupervisorProxy(target, "d")
        for call in (lambda: proxy.pop("a"), lambda: proxy.setdefault("n", 1)):
            with self.assertRaises(TypeError):
                call()
        self.assertEqual(target, {"a": 1})


class ReportFailureTest(ProxyTestCase):
    def test_ordinary_failures_of_the_report_are_swallowed(self):
        for tx in (FakeTransaction(log_error=RuntimeError("boom")), NoLogDelta()):
            with self.subTest(type(tx).__name__):
                self.make_current(tx)
                listing, mapping = [1], {"a": 1}
                SupervisorProxy(listing, "l").append(2)
                self.assertEqual(SupervisorProxy(mapping, "d").pop("a"), 1)
                SupervisorProxy(mapping, "d").update({"b": 1})
                self.assertEqual((listing, mapping), ([1, 2], {"b": 1}))

    def test_a_report_failing_with_a_base_exception_stops_a_write_not_yet_made(self):
        # (call, target, target afterwards): the dict members and list pop report first, so the
        # target stays; the list members report after their call, so the change is already made.
        cases = [
            (lambda p: p.pop("a"), {"a": 1}, {"a": 1}),
            (lambda p: p.update({"a": 2}), {"a": 1}, {"a": 1}),
            (lambda p: p.setdefault("n", 1), {"a": 1}, {"a": 1}),
            (lambda p: p.pop(), [1, 2], [1, 2]),
            (lambda p: p.append(3), [1, 2], [1, 2, 3]),
        ]
        for call, target, after in cases:
            with self.subTest(target=target, after=after):
                self.make_current(FakeTransaction(log_error=Abort()))
                with self.assertRaises(Abort):
                    call(SupervisorProxy(target, "d"))
                self.assertEqual(target, after)

    def test_without_a_transaction_the_target_changes_and_no_contains_is_asked(self):
        target = StrayContains(a=1)
        proxy = SupervisorProxy(target, "d")
        self.assertEqual(proxy.pop("a"), 1)
        proxy.clear()
        self.assertEqual(target, {})


class ReadingMethodsTest(ProxyTestCase):
    def test_children_keep_the_parents_byte_and_name_their_real_key(self):
        inner = {"v": 1}
        proxy = SupervisorProxy({"x": inner, 1: {}, "n": 5}, "sig", capabilities=READ | UPDATE)
        self.assertEqual(proxy["x"].capabilities, READ)  # item access narrows by the Signal zone
        got = proxy.get("x")
        items = proxy.items()
        values = proxy.values()
        self.assertEqual([key for key, _ in items], ["x", 1, "n"])
        self.assertEqual(items[2][1], 5)
        self.assertEqual(values[2], 5)
        for child, path in [(got, "sig.x"), (items[0][1], "sig.x"), (items[1][1], "sig.1"),
                            (values[0], "sig.x"), (values[1], "sig.1")]:
            with self.subTest(path=path):
                self.assertIsInstance(child, SupervisorProxy)
                self.assertEqual((child.path(), child.capabilities), (path, READ | UPDATE))
        self.assertIs(got.supervisor_target, inner)
        self.assertEqual(SupervisorProxy({"k": {}}).values()[0].path(), "k")

    def test_get_falls_back_and_does_not_wrap_plain_values(self):
        proxy = SupervisorProxy({"a": 1})
        self.assertEqual(proxy.get("a"), 1)
        self.assertIsNone(proxy.get("zz"))
        self.assertEqual(proxy.get(key="zz", default=3), 3)
        self.assertIsInstance(proxy.get("zz", {}), SupervisorProxy)

    def test_items_skip_what_is_not_a_pair_and_keys_is_the_targets_own(self):
        proxy = SupervisorProxy(ItemsOnly(), "d")
        self.assertEqual(proxy.items(), [("a", 1), ("c", 2)])
        self.assertEqual(proxy.values(), [1, 2])
        self.assertIs(proxy.keys(), ItemsOnly.sentinel)
        self.assertEqual(type(SupervisorProxy({}).keys()), type({}.keys()))

    def test_under_a_transaction_children_stand_over_shadows(self):
        listing, inner = [1], {"v": 1}
        tx = self.make_current(FakeTransaction(shadow=shallow_copy))
        proxy = SupervisorProxy({"l": listing, "d": inner}, "domain")
        shadow_list = proxy.get("l")
        self.assertIsInstance(shadow_list, list)  # a list comes back as the shadow itself
        self.assertEqual(shadow_list, listing)
        self.assertIsNot(shadow_list, listing)
        child = proxy.get("d")
        self.assertIsNot(child.supervisor_target, inner)
        self.assertTrue(child.__getstate__()[3])  # is_shadow
        self.assertEqual(tx.shadow_calls, [([1], "domain.l"), ({"v": 1}, "domain.d")])

    def test_without_a_transaction_a_list_comes_back_itself(self):
        listing = [1]
        self.assertIs(SupervisorProxy({"l": listing}).get("l"), listing)


class EndToEndTest(ProxyTestCase):
    def test_container_writes_reach_the_committed_state_and_leave_the_original(self):
        engine = ZelvoEngine()
        original = {"cfg": {"a": 1}, "log": [1]}
        with Transaction(engine) as tx:
            root = SupervisorProxy(original, "domain", transaction=tx)
            root.get("cfg").update({"b": 2})
            root["log"].append(2)
            root.get("cfg").pop("a")
            self.assertEqual(tx.get_delta_log()[:3], ["domain.cfg.b", "domain[log]", "domain.cfg.a"])
        self.assertEqual(original, {"cfg": {"a": 1}, "log": [1]})
        self.assertEqual(engine.state.data["domain"], {"cfg": {"b": 2}, "log": [1, 2]})


class PicklingTest(ProxyTestCase):
    def test_pickling_keeps_the_settings_but_never_the_transaction(self):
        proxy = SupervisorProxy({"a": [1]}, "domain", transaction=FakeTransaction(), is_shadow=True, capabilities=5)
        self.assertEqual(proxy.__getstate__(), ({"a": [1]}, "domain", False, True, 5))
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(protocol=protocol):
                restored = pickle.loads(pickle.dumps(proxy, protocol))
                self.assertEqual(restored.__getstate__(), ({"a": [1]}, "domain", False, True, 5))
                with self.assertRaises(PermissionError) as caught:
                    restored["x"] = 1
                self.assertEqual(str(caught.exception),
                                 "Supervisor blocked mutation to path 'domain[x]': No active transaction found.")
        self.assertEqual(proxy.__getnewargs__(), (None, "", True, None, False, 15))

    def test_copy_shares_the_target_and_deepcopy_copies_it(self):
        target = {"a": [1]}
        proxy = SupervisorProxy(target, "domain", capabilities=7)
        shallow, deep = copy.copy(proxy), copy.deepcopy(proxy)
        self.assertIs(shallow.supervisor_target, target)
        self.assertIsNot(deep.supervisor_target, target)
        self.assertIsNot(deep.supervisor_target["a"], target["a"])
        self.assertEqual(deep.__getstate__()[1:], ("domain", False, False, 7))
        shallow._set_capabilities(1)
        self.assertEqual((proxy.capabilities, shallow.capabilities), (7, 1))

    def test_setstate_fills_defaults_and_drops_the_transaction(self):
        proxy = SupervisorProxy({}, "old", transaction=FakeTransaction(), is_shadow=True, capabilities=3)
        self.assertIsNone(proxy.__setstate__(([], "new", True)))
        self.assertEqual(proxy.__getstate__(), ([], "new", True, False, 15))
        proxy.__setstate__(({}, "p", False, True, 255, "extra"))
        self.assertEqual(proxy.__getstate__(), ({}, "p", False, True, 255))
        with self.assertRaises(PermissionError):  # has_transaction went with the restore
            proxy["x"] = 1

    def test_a_refused_state_changes_nothing(self):
        class Index:
            def __index__(self):
                return 4

        cases = [
            ([[], "p", False], TypeError),
            (([], "p"), IndexError),
            (([], 5, False), TypeError),
            (([], "p", 1), TypeError),
            (([], "p", False, "yes"), TypeError),
            (([], "p", False, False, 256), OverflowError),
            (([], "p", False, False, -1), OverflowError),
            (([], "p", False, False, "5"), TypeError),
        ]
        for state, error in cases:
            with self.subTest(state=state):
                target = {"keep": 1}
                proxy = SupervisorProxy(target, "old", is_shadow=True, capabilities=9)
                with self.assertRaises(error):
                    proxy.__setstate__(state)
                self.assertEqual(proxy.__getstate__(), ({"keep": 1}, "old", False, True, 9))
                self.assertIs(proxy.supervisor_target, target)
        proxy = SupervisorProxy({})
        proxy.__setstate__(({}, "p", False, False, Index()))
        self.assertEqual(proxy.capabilities, 4)

    def test_setstate_holds_the_proxy_exclusively(self):
        proxy = SupervisorProxy({}, "old")

        class Peek:
            def __index__(self):
                proxy.path()
                return 1

        with self.assertRaises(RuntimeError) as caught:
            proxy.__setstate__(({}, "new", False, False, Peek()))
        self.assertEqual(str(caught.exception), "Already mutably borrowed")
        self.assertEqual(proxy.path(), "old")


class ToDictTest(ProxyTestCase):
    def test_conversion_order(self):
        class Model:
            def model_dump(self):
                return "dumped"

            def dict(self):
                return "dict"

            def to_dict(self):
                return "to_dict"

        class Legacy:
            def dict(self):
                return {"legacy": 1}

            def to_dict(self):
                return "to_dict"

        class Plain:
            def to_dict(self):
                return None

        class Items(dict):
            def copy(self):
                return "own copy"

        for target, expected in [(Model(), "dumped"), (Legacy(), {"legacy": 1}), (Plain(), None), (Items(), "own copy")]:
            with self.subTest(type(target).__name__):
                self.assertEqual(SupervisorProxy(target).to_dict(), expected)

    def test_a_dict_gives_a_shallow_copy(self):
        inner = [1]
        target = {"a": inner}
        result = SupervisorProxy(target, read_only=True, capabilities=0).to_dict()
        self.assertEqual(result, target)
        self.assertIsNot(result, target)
        self.assertIs(result["a"], inner)
        self.assertEqual(type(SupervisorProxy(target).__class__.__dict__["__dict__"].__get__(SupervisorProxy(target))), dict)

    def test_failures(self):
        class Broken:
            @property
            def model_dump(self):
                raise ValueError("lookup failed")

        class Missing:
            @property
            def model_dump(self):
                raise AttributeError("absent")

        with self.assertRaises(AttributeError) as caught:
            SupervisorProxy([1]).to_dict()
        self.assertEqual(str(caught.exception), "Wrapped object has no to_dict/model_dump")
        with self.assertRaises(AttributeError):
            SupervisorProxy(Missing()).to_dict()
        with self.assertRaisesRegex(ValueError, "lookup failed"):
            SupervisorProxy(Broken()).to_dict()


class SurfaceTest(unittest.TestCase):
    def test_text_signatures_and_docstrings(self):
        signatures = {
            "get": "($self, key, default=None)", "keys": "($self)", "values": "($self)", "items": "($self)",
            "append": "($self, item)", "extend": "($self, iterable)", "insert": "($self, index, item)",
            "remove": "($self, value)", "sort": "($self, kwargs=None)", "reverse": "($self)", "clear": "($self)",
            "pop": "($self, key_or_index=None, default=None)", "popitem": "($self)",
            "update": "($self, other=None, kwargs=None)", "setdefault": "($self, key, default=None)",
            "to_dict": "($self)", "__getstate__": "($self)", "__setstate__": "($self, state)",
            "__getnewargs__": "($self)",
        }
        for name, signature in signatures.items():
            with self.subTest(name):
                method = getattr(SupervisorProxy, name)
                self.assertEqual(method.__text_signature__, signature)
                if name != "to_dict":
                    self.assertFalse(method.__doc__)
        self.assertEqual(SupervisorProxy.to_dict.__doc__, "Conversion to dict (Delegates to target or returns None)")


if __name__ == "__main__":
    unittest.main()
