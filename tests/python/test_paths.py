"""Path writes, exercised through a transaction: log_delta + commit writes with the path writer,
update merges with the dict merger."""

import unittest

from zelvo_core import Transaction, ZelvoEngine

from fakes import DICT_CHANGES


class Holder:
    """An object met along a path: attributes are navigated and written."""


class ProxyLike:
    def __init__(self, target):
        self.supervisor_target = target


class ChangesDictOnce:
    """A value whose supervisor_target getter, the first time it is read, runs `change`: Python
    code that changes the dict being merged."""

    def __init__(self):
        self.change = None

    @property
    def supervisor_target(self):
        change, self.change = self.change, None
        if change:
            change()
        return 1


class Raising:
    """An object whose attributes named in `raising` raise `error` when read, and whose attribute
    writes raise it when "setattr" is named."""

    def __init__(self, error, *raising):
        object.__setattr__(self, "_error", error)
        object.__setattr__(self, "_raising", raising)

    def __getattribute__(self, name):
        if name in object.__getattribute__(self, "_raising"):
            raise object.__getattribute__(self, "_error")
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        if "setattr" in self._raising:
            raise self._error
        object.__setattr__(self, name, value)


class Stop(BaseException):
    """Neither an Exception nor one of the interpreter's own BaseExceptions."""


def commit_delta(tx, path):
    tx.log_delta(path, None, 1)
    tx.commit()


class SetValueAtPathTest(unittest.TestCase):
    def test_writes(self):
        cases = [
            ("a.b.c", {}, {"a": {"b": {"c": 1}}}),
            ("x[2]", {}, {"x": {"2": 1}}),
            ("x['2']", {}, {"x": {"2": 1}}),
            ("items[3]", {"items": []}, {"items": [None, None, None, 1]}),
            ("items[0]", {"items": ["old"]}, {"items": [1]}),
            ("", {"k": 0}, {"k": 0}),
            ("...", {"k": 0}, {"k": 0}),
        ]
        for path, start, expected in cases:
            with self.subTest(path):
                tx = Transaction()
                tx.update(data=start)
                tx.log_delta(path, None, 1)
                tx.commit()
                self.assertEqual(tx.build_pending_from_deltas(), expected)

    def test_errors(self):
        cases = [
            ("items[0].x", {"items": {"0": {}}}, TypeError, "Cannot navigate index [0] in non-list"),
            ("a.b.c", {"a": {"b": 5}}, TypeError, "Cannot set key 'c' on non-dict type 'int'"),
            ("a.b.c.d", {"a": {"b": 5}}, TypeError, "Cannot navigate key 'c' in non-dict type 'int'"),
            ("l['2']", {"l": [0, 1, 2]}, TypeError, "Cannot set key '2' on non-dict type 'list'"),
            ("l[5].x", {"l": [0]}, IndexError, "Index [5] out of range"),
            ("n[0]", {"n": 3}, TypeError, "Cannot set index [0] on non-list/dict"),
            ("l[1000005]", {"l": [0, 1, 2]}, IndexError, "Index [1000005] out of range"),
        ]
        for path, start, error, message in cases:
            with self.subTest(path):
                tx = Transaction()
                tx.update(data=start)
                tx.log_delta(path, None, 1)
                with self.assertRaises(error) as caught:
                    tx.commit()
                self.assertEqual(str(caught.exception), message)

    def test_index_within_the_bound_still_appends(self):
        items = []
        tx = Transaction()
        tx.update(data={"holder": {"l": items}})
        tx.log_delta("holder.l[1000000]", None, "end")
        tx.commit()
        self.assertEqual(len(items), 1_000_001)
        self.assertEqual(items[-1], "end")

    def test_objects_and_proxies_along_the_path(self):
        holder = Holder()
        holder.inner = {}
        target = {}
        proxied = ProxyLike(target)
        value = ProxyLike("unwrapped")
        tx = Transaction()
        tx.update(data={"h": {"obj": holder, "p": proxied, "l": []}})
        for path, new in (("h.obj.inner.k", value), ("h.obj.attr", 5), ("h.p.key", value), ("h.l[0]", value)):
            tx.log_delta(path, None, new)
        tx.commit()
        self.assertEqual(holder.inner, {"k": "unwrapped"})  # a dict stores the target of a proxy
        self.assertEqual(holder.attr, 5)
        self.assertEqual(target, {"key": "unwrapped"})
        self.assertIs(tx.build_pending_from_deltas()["h"]["l"][0], value)  # a list stores the proxy itself


class DeepMergeTest(unittest.TestCase):
    def merged(self, target, source):
        tx = Transaction()
        tx.update(data=target)
        tx.update(data=source)
        return tx.pending_data

    def test_merges(self):
        cases = [
            ({"a": {"c": 2}}, {"a": {"b": 1}}, {"a": {"c": 2, "b": 1}}),
            ({}, {"a.b": 1}, {"a": {"b": 1}}),
            ({}, {"a[0]": 1}, {"a[0]": 1}),
            ({"a": {"b": {"x": 1}}}, {"a.b": {"y": 2}}, {"a": {"b": {"x": 1, "y": 2}}}),
            ({"a": {"b": {"x": 1}}}, {"a.b": 3}, {"a": {"b": 3}}),
            ({"l": [0]}, {"l[0]": 1}, {"l[0]": 1, "l": [0]}),
            ({"a": {"l": [0]}}, {"a.l[0]": 9}, {"a": {"l": [9]}}),
            ({}, {"p": ProxyLike({"x": 1})}, {"p": {"x": 1}}),
        ]
        for target, source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(self.merged(target, source), expected)

    def test_source_dicts_are_copied(self):
        inner = {"x": 1}
        tx = Transaction()
        tx.update(data={"a": inner})
        self.assertEqual(tx.pending_data["a"], inner)
        self.assertIsNot(tx.pending_data["a"], inner)

    def test_error_half_way_keeps_earlier_effects(self):
        tx = Transaction()
        tx.update(data={"y": {"z": {}}})
        with self.assertRaises(TypeError) as caught:
            tx.update(data={"x": 1, "y.z[0]": 2})
        self.assertEqual(str(caught.exception), "Index [0] on non-list")
        self.assertEqual(tx.pending_data, {"y": {"z": {}}, "x": 1})

    def test_last_key_on_an_object_is_written(self):
        holder = Holder()
        tx = Transaction()
        tx.update(data={"h": holder})
        tx.update(data={"h.attr": 7})
        self.assertEqual(holder.attr, 7)
        with self.assertRaisesRegex(TypeError, "Cannot navigate key 'missing' in non-dict type 'Holder'"):
            tx.update(data={"h.missing.x": 1})

    def test_cycles_raise_recursion_error(self):
        cyclic = {}
        cyclic["c"] = cyclic
        with self.assertRaises(RecursionError):
            Transaction().update(data={"c": cyclic})

    def test_a_source_changed_during_the_merge_is_a_fault(self):
        for zone in ("data", "heavy"):
            for name, change, fault in DICT_CHANGES:
                with self.subTest(zone=zone, change=name):
                    value = ChangesDictOnce()
                    source = {"before": 0, "m": value, "after": 2}
                    value.change = lambda: change(source)
                    engine = ZelvoEngine()
                    if fault is None:
                        tx = Transaction(engine)
                        tx.update(**{zone: source})
                        self.assertEqual(set(getattr(tx, "pending_" + zone)), set(source))
                        continue
                    with self.assertRaises(BaseException) as caught:
                        with engine.transaction() as tx:
                            tx.update(**{zone: source})
                    error = caught.exception
                    self.assertNotIsInstance(error, Exception)
                    self.assertEqual((type(error).__module__, type(error).__qualname__), ("zelvo_core", "InternalFault"))
                    self.assertEqual(str(error), fault)
                    # the with-block did not commit what was half merged
                    self.assertEqual(engine.state.version, 0)
                    self.assertEqual((engine.state.data.to_dict(), engine.state.heavy.to_dict()), ({}, {}))


class SwallowedErrorTest(unittest.TestCase):
    """Where a failing attribute read or write has a fallback, only an Exception takes it; an
    interrupt or another BaseException propagates unchanged."""

    # (site, attributes that raise, what the transaction does with the object, the fallback for an
    # Exception: the error it becomes, or a check of what was written)
    SITES = [
        ("write: an attribute along the path", ("inner",), lambda tx, obj: commit_delta(tx, "h.obj.inner.k"),
         (TypeError, "Cannot navigate key 'inner' in non-dict type 'Raising'")),
        ("write: supervisor_target of the last object", ("supervisor_target",), lambda tx, obj: commit_delta(tx, "h.obj.k"),
         lambda test, tx, obj: test.assertEqual(obj.k, 1)),
        ("write: setting the last attribute", ("setattr",), lambda tx, obj: commit_delta(tx, "h.obj.k"),
         (TypeError, "Cannot set key 'k' on non-dict type 'Raising'")),
        ("merge: an attribute along the path", ("inner",), lambda tx, obj: tx.update(data={"h.obj.inner.x": 1}),
         (TypeError, "Cannot navigate key 'inner' in non-dict type 'Raising'")),
        ("merge: supervisor_target along the path", ("supervisor_target",),
         lambda tx, obj: tx.update(data={"h.obj.inner.x": 1}),
         (TypeError, "Cannot navigate key 'inner' in non-dict type 'Raising'")),
        ("merge: supervisor_target of a value", ("supervisor_target",), lambda tx, obj: tx.update(data={"v": obj}),
         lambda test, tx, obj: test.assertIs(tx.pending_data["v"], obj)),
    ]

    def run_site(self, raising, action, error):
        obj = Raising(error, *raising)
        tx = Transaction()
        tx.update(data={"h": {"obj": obj}})  # a dict's values are not unwrapped, so nothing raises yet
        action(tx, obj)
        return tx, obj

    def test_only_exceptions_take_the_fallback(self):
        for site, raising, action, fallback in self.SITES:
            for error in (KeyboardInterrupt("stop"), SystemExit(3), Stop("stop")):
                with self.subTest(site=site, error=type(error).__name__):
                    with self.assertRaises(type(error)) as caught:
                        self.run_site(raising, action, error)
                    self.assertIs(caught.exception, error)
            with self.subTest(site=site, error="ValueError"):
                if isinstance(fallback, tuple):
                    with self.assertRaises(fallback[0]) as caught:
                        self.run_site(raising, action, ValueError("ordinary"))
                    self.assertEqual(str(caught.exception), fallback[1])
                else:
                    fallback(self, *self.run_site(raising, action, ValueError("ordinary")))


if __name__ == "__main__":
    unittest.main()
