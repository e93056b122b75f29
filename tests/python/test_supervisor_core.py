"""SupervisorCore: a versioned key-value store that hands back the stored objects themselves."""

import gc
import threading
import unittest

from zelvo_core import SupervisorCore

KEY_METHODS = {
    "read": (),
    "write": (None,),
    "get_version": (),
    "contains": (),
    "remove": (),
}


class StoreTest(unittest.TestCase):
    def setUp(self):
        self.core = SupervisorCore()

    def test_versions_count_overwrites_per_key(self):
        first, second = object(), object()
        self.core.write("a", first)
        self.assertEqual(self.core.get_version("a"), 0)
        self.core.write("a", second)
        self.core.write("b", first)
        self.assertEqual(self.core.get_version("a"), 1)
        self.assertEqual(self.core.get_version("b"), 0)
        self.assertIs(self.core.read("a"), second)
        self.assertEqual(sorted(self.core.keys()), ["a", "b"])

    def test_remove_and_write_again_starts_over(self):
        self.core.write("a", 1)
        self.core.write("a", 2)
        self.assertIs(self.core.remove("a"), True)
        for method, expected in (("get_version", None), ("read", None), ("contains", False), ("remove", False)):
            with self.subTest(method):
                self.assertIs(getattr(self.core, method)("a"), expected)
        self.core.write("a", 3)
        self.assertEqual(self.core.get_version("a"), 0)

    def test_none_is_stored_and_told_apart_by_contains(self):
        self.core.write("a", None)
        self.assertIsNone(self.core.read("a"))
        self.assertIs(self.core.contains("a"), True)
        self.assertEqual(self.core.get_version("a"), 0)

    def test_mutable_values_are_shared_not_copied(self):
        items = [1]
        self.core.write("a", items)
        self.core.read("a").append(2)
        self.assertIs(self.core.read("a"), items)
        self.assertEqual(items, [1, 2])
        self.assertEqual(self.core.get_version("a"), 0)

    def test_keys_of_a_new_store(self):
        keys = self.core.keys()
        self.assertEqual(keys, [])
        keys.append("x")
        self.assertEqual(self.core.keys(), [])

    def test_keys_must_be_str_and_nothing_changes(self):
        self.core.write("a", 1)
        for method, extra in KEY_METHODS.items():
            with self.subTest(method), self.assertRaises(TypeError) as caught:
                getattr(self.core, method)(1, *extra)
            self.assertEqual(str(caught.exception), "argument 'key': 'int' object cannot be converted to 'PyString'")
        self.assertEqual(self.core.keys(), ["a"])
        self.assertEqual(self.core.get_version("a"), 0)

    def test_values_are_released_by_overwrite_remove_and_the_store(self):
        class Tracked:
            alive = 0

            def __init__(self):
                Tracked.alive += 1

            def __del__(self):
                Tracked.alive -= 1

        self.core.write("a", Tracked())
        self.core.write("a", Tracked())
        self.assertEqual(Tracked.alive, 1)
        self.core.write("b", Tracked())
        self.core.remove("b")
        self.assertEqual(Tracked.alive, 1)
        del self.core
        gc.collect()
        self.assertEqual(Tracked.alive, 0)

    def test_a_released_value_may_use_the_store(self):
        # __del__ runs when the store drops the value; it must find every lock of the store free.
        core = self.core

        class Reentrant:
            def __del__(self):
                core.write("from_del", core.get_version("a"))
                core.remove("gone")

        core.write("a", Reentrant())
        core.write("gone", 1)
        core.write("a", "plain")
        self.assertEqual(core.read("from_del"), 1)
        self.assertFalse(core.contains("gone"))
        core.write("b", Reentrant())
        core.remove("b")
        self.assertEqual(core.get_version("from_del"), 1)

    def test_signatures(self):
        self.assertEqual(SupervisorCore.write.__text_signature__, "($self, key, val)")
        self.assertEqual(SupervisorCore.read.__doc__, "Read a value by key - returns reference (zero-copy)")
        with self.assertRaisesRegex(TypeError, r"^SupervisorCore.__new__\(\) takes 0 positional arguments but 1 was given$"):
            SupervisorCore(1)


class ThreadsTest(unittest.TestCase):
    WRITERS = 4
    WRITES = 500

    def test_concurrent_writers_and_readers(self):
        core = SupervisorCore()
        problems = []
        start = threading.Barrier(self.WRITERS + 2)

        def writer(n):
            start.wait(timeout=30)
            for i in range(self.WRITES):
                core.write("shared", (n, i))
                core.write(f"own{n}", i)
                if i % 3:
                    core.write("churn", i)
                else:
                    core.remove("churn")

        def reader():
            start.wait(timeout=30)
            last = -1
            for _ in range(self.WRITES):
                version = core.get_version("shared")
                if version is not None:
                    if version < last:
                        problems.append(f"version went back from {last} to {version}")
                    last = version
                value = core.read("shared")
                if value is not None and not isinstance(value, tuple):
                    problems.append(f"read {value!r}")
                core.keys()

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(self.WRITERS)]
        threads += [threading.Thread(target=reader) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
            self.assertFalse(thread.is_alive(), "a thread did not finish")
        self.assertEqual(problems, [])
        self.assertEqual(core.get_version("shared"), self.WRITERS * self.WRITES - 1)
        for n in range(self.WRITERS):
            self.assertEqual(core.read(f"own{n}"), self.WRITES - 1)


if __name__ == "__main__":
    unittest.main()
