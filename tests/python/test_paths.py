"""Path writes, exercised through a transaction: log_delta + commit writes with the path writer,
update merges with the dict merger."""

import unittest

from zelvo_core import Transaction


class Holder:
    """An object met along a path: attributes are navigated and written."""


class ProxyLike:
    def __init__(self, target):
        self.supervisor_target = target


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

    def test_source_dicts_are_shared_not_copied(self):
        inner = {"x": 1}
        tx = Transaction()
        tx.update(data={"a": inner})
        self.assertIs(tx.pending_data["a"], inner)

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
        tx = Transaction()
        tx.update(data={"c": cyclic})
        with self.assertRaises(RecursionError):
            tx.update(data={"c": cyclic})


if __name__ == "__main__":
    unittest.main()
