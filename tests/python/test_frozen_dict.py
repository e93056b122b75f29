"""FrozenDict: a read-only mapping over one shared dict."""

import copy
import unittest

from zelvo_core import ContextError, FrozenDict


class ArrayLike:
    """A value whose == gives an object without a truth value, like an array."""

    def __init__(self, equal, all_raises=False):
        self.equal, self.all_raises = equal, all_raises

    def __eq__(self, other):
        return ArrayResult(self.equal, self.all_raises)


class ArrayResult:
    def __init__(self, equal, all_raises):
        self.equal, self.all_raises = equal, all_raises

    def __bool__(self):
        raise ValueError("truth value is ambiguous")

    def all(self):
        if self.all_raises:
            raise RuntimeError("no all")
        return self.equal


class RaisingEq:
    def __eq__(self, other):
        raise KeyError("eq failed")


class Stop(BaseException):
    """Neither an Exception nor one of the interpreter's own BaseExceptions."""


class Comparison:
    """What == of a Compared value gives: __bool__ raises `bool_error`; all() raises `all_error`
    when one is given, else answers True."""

    def __init__(self, bool_error, all_error=None):
        self.bool_error, self.all_error = bool_error, all_error

    def __bool__(self):
        raise self.bool_error

    def all(self):
        if self.all_error:
            raise self.all_error
        return True


class Compared:
    def __init__(self, comparison):
        self.comparison = comparison

    def __eq__(self, other):
        return self.comparison


class CollidingKey:
    """Keys that all hash alike and whose == raises the error given, so looking one up in a dict
    holding another raises."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return 0

    def __eq__(self, other):
        raise self.error


class UnhashableName(str):
    def __hash__(self):
        raise self.error


class Unrepresentable:
    def __init__(self, error):
        self.error = error

    def __repr__(self):
        raise self.error


def name_whose_hash_raises(error):
    name = UnhashableName("a")
    name.error = error
    return name


class FrozenDictTest(unittest.TestCase):
    def test_wraps_the_dict_itself(self):
        d = {"a": 1}
        fd = FrozenDict(d)
        self.assertIs(fd.to_dict(), d)
        d["x"] = 1
        self.assertEqual(fd["x"], 1)
        self.assertEqual((len(fd), "x" in fd, "y" in fd), (2, True, False))

    def test_listing(self):
        fd = FrozenDict({"b": 2, "a": 1})
        self.assertEqual(fd.keys(), ["b", "a"])
        self.assertEqual(fd.values(), [2, 1])
        self.assertEqual(fd.items(), [("b", 2), ("a", 1)])
        self.assertEqual((fd.get("a"), fd.get("z"), fd.get("z", 5)), (1, None, 5))
        self.assertEqual(dict(fd), {"b": 2, "a": 1})
        self.assertEqual({**fd}, {"b": 2, "a": 1})
        self.assertEqual(str(fd), "FrozenDict({'b': 2, 'a': 1})")

    def test_refused_writes_and_missing_keys(self):
        d = {"a": 1}
        fd = FrozenDict(d)
        with self.assertRaises(ContextError) as caught:
            fd["a"] = 2
        self.assertEqual(str(caught.exception), "Context is Immutable. Use .update()")
        with self.assertRaisesRegex(NotImplementedError, "^can't delete item$"):
            del fd["a"]
        self.assertEqual(d, {"a": 1})
        with self.assertRaises(KeyError) as caught:
            fd["missing"]
        self.assertEqual(caught.exception.args, ("Key not found",))
        with self.assertRaises(TypeError):
            fd[[]]
        with self.assertRaises(AttributeError):
            fd.new_attribute = 1

    def test_attribute_fallback_to_keys(self):
        fd = FrozenDict({"a": 1, "keys": "shadowed"})
        self.assertEqual(fd.a, 1)
        self.assertTrue(callable(fd.keys))
        with self.assertRaisesRegex(AttributeError, "^Attribute not found$"):
            fd.missing

    def test_equality(self):
        fd = FrozenDict({"a": 1})
        cases = [
            ({"a": 1}, True), (FrozenDict({"a": 1}), True), ({"a": 2}, False), ({"b": 1}, False),
            ({"a": 1, "b": 2}, False), (5, False), ([("a", 1)], False),
        ]
        for other, expected in cases:
            with self.subTest(other=other):
                self.assertIs(fd == other, expected)
                self.assertIs(fd != other, not expected)
        with self.assertRaises(TypeError):
            fd < {}

    def test_nan_values_compare_by_value_except_for_the_same_dict(self):
        d = {"x": float("nan")}
        self.assertTrue(FrozenDict(d) == FrozenDict(d))
        self.assertFalse(FrozenDict(d) == FrozenDict(dict(d)))
        self.assertFalse(FrozenDict(d) == d)

    def test_array_like_values(self):
        cases = [(ArrayLike(True), True), (ArrayLike(False), False), (ArrayLike(True, all_raises=True), False)]
        for value, expected in cases:
            with self.subTest(equal=value.equal, all_raises=value.all_raises):
                self.assertIs(FrozenDict({"v": value}) == {"v": 0}, expected)
        with self.assertRaisesRegex(KeyError, "eq failed"):
            FrozenDict({"v": RaisingEq()}) == {"v": 0}

    def test_only_exceptions_take_the_fallback(self):
        """Where a failing call has a fallback, an Exception takes it; an interrupt or another
        BaseException propagates unchanged."""
        import sys

        # (site, what raises the error, the answer after an Exception)
        sites = [
            ("str() of the dict", lambda e: str(FrozenDict({"v": Unrepresentable(e)})), "FrozenDict(<unprintable dict object>)"),
            ("key lookup of an attribute", lambda e: getattr(FrozenDict({"a": 1}), name_whose_hash_raises(e), "no attribute"),
             "no attribute"),
            ("key lookup in the other dict", lambda e: FrozenDict({CollidingKey(e): 1}) == {CollidingKey(e): 1}, False),
            ("truth of a value comparison", lambda e: FrozenDict({"v": Compared(Comparison(e))}) == {"v": 0}, True),
            ("all() of a value comparison",
             lambda e: FrozenDict({"v": Compared(Comparison(ValueError("ambiguous"), e))}) == {"v": 0}, False),
        ]
        for site, provoke, fallback in sites:
            for error in (KeyboardInterrupt("stop"), SystemExit(3), Stop("stop")):
                with self.subTest(site=site, error=type(error).__name__):
                    with self.assertRaises(type(error)) as caught:
                        provoke(error)
                    self.assertIs(caught.exception, error)
            with self.subTest(site=site, error="ValueError"):
                old_hook, sys.unraisablehook = sys.unraisablehook, lambda report: None
                try:
                    self.assertEqual(provoke(ValueError("ordinary")), fallback)
                finally:
                    sys.unraisablehook = old_hook

    def test_unhashable_and_iteration_by_index(self):
        with self.assertRaises(TypeError):
            hash(FrozenDict({}))
        with self.assertRaisesRegex(KeyError, "Key not found"):
            list(FrozenDict({"a": 1}))

    def test_deepcopy(self):
        class Sub(FrozenDict):
            pass

        inner = [1, 2]
        fd = Sub({"a": inner})
        copied = copy.deepcopy(fd)
        self.assertIs(type(copied), FrozenDict)
        self.assertEqual(copied["a"], [1, 2])
        self.assertIsNot(copied["a"], inner)
        self.assertIsInstance(Sub({}), Sub)

    def test_constructor_argument(self):
        with self.assertRaises(TypeError) as caught:
            FrozenDict([1])
        self.assertEqual(str(caught.exception), "argument 'data': 'list' object cannot be converted to 'PyDict'")
        with self.assertRaisesRegex(TypeError, r"FrozenDict.__new__\(\) missing 1 required positional argument: 'data'"):
            FrozenDict()


if __name__ == "__main__":
    unittest.main()
