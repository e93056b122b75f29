"""AuditLevel, AuditRecipe, AuditSystem and AuditLogEntry: escalation by level, the shared ring, argument errors.

The ring belongs to the process and is sized by its first AuditSystem, so the tests that depend on
its capacity run in a fresh interpreter; the others use keys of their own and read only their own
entries back.
"""

import itertools
import operator
import time
import unittest
import warnings

from zelvo_core import (
    AuditAbortError, AuditBlockError, AuditLevel, AuditLogEntry, AuditRecipe, AuditStopError, AuditSystem, AuditWarning,
)

from fakes import run_python

LEVELS = [("Stop", 0), ("Abort", 1), ("Block", 2), ("Count", 3)]
U32_MAX = 2**32 - 1
_keys = itertools.count()


def fresh_key():
    """A key no other test has used, so that its entries in the shared ring are this test's alone."""
    return f"key{next(_keys)}"


def messages(system, key):
    return [entry.message for entry in system.get_logs() if entry.key == key]


def fail_quietly(system, key, **overrides):
    """log_fail with warnings recorded rather than shown: (raised exception or None, warning texts)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            system.log_fail(key, **overrides)
            raised = None
        except RuntimeError as error:
            raised = error
    return raised, [(w.category, str(w.message)) for w in caught]


class AuditLevelTest(unittest.TestCase):
    def test_class_attributes_are_fixed_objects(self):
        for name, value in LEVELS:
            with self.subTest(name):
                level = getattr(AuditLevel, name)
                self.assertIs(level, getattr(AuditLevel, name))
                self.assertIs(type(level), AuditLevel)
                self.assertEqual(repr(level), f"AuditLevel.{name}")
                self.assertEqual(int(level), value)

    def test_equality_with_levels_and_ints_only(self):
        cases = [
            (AuditLevel.Block == 2, True),
            (AuditLevel.Block == AuditLevel.Block, True),
            (AuditLevel.Block == AuditLevel.Stop, False),
            (AuditLevel.Abort == True, True),  # noqa: E712 - a bool is an int here
            (AuditLevel.Count != AuditLevel.Count, False),
            (AuditLevel.Count != 2, True),
            (2 == AuditLevel.Block, True),
            (AuditLevel.Stop == "Stop", False),
            (AuditLevel.Stop == 2.0, False),
            (AuditLevel.Stop == 2**70, False),
            (AuditLevel.Stop != None, True),  # noqa: E711
        ]
        for index, (result, expected) in enumerate(cases):
            with self.subTest(index):
                self.assertIs(result, expected)

    def test_no_ordering_hash_or_index(self):
        for attempt in (lambda: AuditLevel.Stop < AuditLevel.Block, lambda: AuditLevel.Stop >= 0,
                        lambda: hash(AuditLevel.Stop), lambda: operator.index(AuditLevel.Stop)):
            with self.subTest(attempt=attempt), self.assertRaises(TypeError):
                attempt()


class AuditRecipeTest(unittest.TestCase):
    def test_defaults(self):
        for recipe in (AuditRecipe(), AuditRecipe(None), AuditRecipe(level=None)):
            with self.subTest(recipe=recipe):
                self.assertEqual((recipe.level, recipe.threshold_max, recipe.threshold_min, recipe.reset_on_success),
                                 (AuditLevel.Block, 3, 0, True))

    def test_arguments(self):
        recipe = AuditRecipe(AuditLevel.Count, 0, U32_MAX, False)
        self.assertEqual((recipe.level, recipe.threshold_max, recipe.threshold_min, recipe.reset_on_success),
                         (AuditLevel.Count, 0, U32_MAX, False))
        recipe = AuditRecipe(reset_on_success=True, threshold_min=5, level=AuditLevel.Stop)
        self.assertEqual((recipe.level, recipe.threshold_min), (AuditLevel.Stop, 5))

    def test_argument_errors(self):
        cases = [
            ({"level": 2}, TypeError, "argument 'level': 'int' object cannot be converted to 'AuditLevel'"),
            ({"level": "Block"}, TypeError, "argument 'level': 'str' object cannot be converted to 'AuditLevel'"),
            ({"threshold_max": None}, TypeError, "argument 'threshold_max': 'NoneType' object cannot be interpreted as an integer"),
            ({"threshold_max": -1}, OverflowError, "out of range integral type conversion attempted"),
            ({"threshold_min": 2**32}, OverflowError, "out of range integral type conversion attempted"),
            ({"reset_on_success": 1}, TypeError, "argument 'reset_on_success': 'int' object cannot be converted to 'PyBool'"),
            # Converted in declared order: the first failure is the one raised.
            ({"reset_on_success": 1, "level": 2}, TypeError, "argument 'level': 'int' object cannot be converted to 'AuditLevel'"),
            ({"threshold_min": None, "threshold_max": -1}, OverflowError, "out of range integral type conversion attempted"),
        ]
        for kwargs, error, message in cases:
            with self.subTest(kwargs), self.assertRaises(error) as caught:
                AuditRecipe(**kwargs)
            self.assertEqual(str(caught.exception), message)

    def test_each_level_read_is_a_new_equal_object(self):
        recipe = AuditRecipe()
        self.assertIsNot(recipe.level, recipe.level)
        self.assertIsNot(recipe.level, AuditLevel.Block)
        self.assertEqual(recipe.level, recipe.level)
        self.assertEqual(recipe.level, AuditLevel.Block)

    def test_setters(self):
        recipe = AuditRecipe()
        recipe.level = AuditLevel.Abort
        recipe.threshold_max = U32_MAX
        recipe.threshold_min = 7
        recipe.reset_on_success = False
        self.assertEqual((recipe.level, recipe.threshold_max, recipe.threshold_min, recipe.reset_on_success),
                         (AuditLevel.Abort, U32_MAX, 7, False))

    def test_refused_assignments_change_nothing(self):
        recipe = AuditRecipe()
        cases = [
            ("level", None, TypeError, "argument 'level': 'NoneType' object cannot be converted to 'AuditLevel'"),
            ("level", 1, TypeError, "argument 'level': 'int' object cannot be converted to 'AuditLevel'"),
            ("threshold_max", -1, OverflowError, "out of range integral type conversion attempted"),
            ("threshold_min", "3", TypeError, "argument 'threshold_min': 'str' object cannot be interpreted as an integer"),
            ("reset_on_success", 0, TypeError, "argument 'reset_on_success': 'int' object cannot be converted to 'PyBool'"),
        ]
        for name, value, error, message in cases:
            with self.subTest(name=name, value=value), self.assertRaises(error) as caught:
                setattr(recipe, name, value)
            self.assertEqual(str(caught.exception), message)
        for name in ("level", "threshold_max", "threshold_min", "reset_on_success"):
            with self.subTest(delete=name), self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
                delattr(recipe, name)
        self.assertEqual((recipe.level, recipe.threshold_max, recipe.threshold_min, recipe.reset_on_success),
                         (AuditLevel.Block, 3, 0, True))

    def test_plain_object_identity(self):
        recipe = AuditRecipe()
        self.assertNotEqual(recipe, AuditRecipe())
        self.assertTrue(repr(recipe).startswith("<zelvo_core.AuditRecipe object at "))


class EscalationTest(unittest.TestCase):
    def test_block_level_counts_then_blocks(self):
        system, key = AuditSystem(), fresh_key()
        for count in (1, 2, 3):
            self.assertEqual(fail_quietly(system, key), (None, []))
            self.assertEqual(system.get_count(key), count)
        for count in (4, 5):
            raised, _ = fail_quietly(system, key)
            self.assertIs(type(raised), AuditBlockError)
            self.assertEqual(raised.args, (f"Audit Blocked: {key} exceeded threshold 3",))
            self.assertEqual(system.get_count(key), count)
        self.assertEqual(messages(system, key), [f"Fail #{n}" for n in range(1, 6)])

    def test_warnings_while_the_count_approaches_the_threshold(self):
        system, key = AuditSystem(AuditRecipe(threshold_min=2)), fresh_key()
        self.assertEqual(fail_quietly(system, key), (None, []))
        for count in (2, 3):
            self.assertEqual(fail_quietly(system, key), (None, [(AuditWarning, f"WARNING: Approaching threshold ({count}/3)")]))
        raised, warned = fail_quietly(system, key)
        self.assertIs(type(raised), AuditBlockError)
        self.assertEqual(warned, [])
        self.assertEqual(messages(system, key), [
            "Fail #1", "Fail #2", "WARN: Approaching threshold (2/3)", "Fail #3", "WARN: Approaching threshold (3/3)", "Fail #4",
        ])

    def test_thresholds_that_never_warn(self):
        for threshold_min, threshold_max in ((0, 3), (5, 3)):
            with self.subTest(threshold_min=threshold_min):
                system, key = AuditSystem(AuditRecipe(threshold_max=threshold_max, threshold_min=threshold_min)), fresh_key()
                outcomes = [fail_quietly(system, key) for _ in range(4)]
                self.assertTrue(all(warned == [] for _, warned in outcomes))
                self.assertEqual([type(raised) for raised, _ in outcomes], [type(None)] * 3 + [AuditBlockError])

    def test_per_call_overrides(self):
        cases = [
            ({"level": AuditLevel.Stop}, AuditStopError, "Audit Stop: {} triggered immediate halt"),
            ({"level": AuditLevel.Abort}, AuditAbortError, "Audit Abort: {} operation cancelled"),
            ({"threshold_max": 0}, AuditBlockError, "Audit Blocked: {} exceeded threshold 0"),
            ({"level": AuditLevel.Block, "threshold_max": 0}, AuditBlockError, "Audit Blocked: {} exceeded threshold 0"),
            ({"level": AuditLevel.Count, "threshold_max": 0}, None, None),
        ]
        for overrides, error, message in cases:
            with self.subTest(overrides):
                system, key = AuditSystem(), fresh_key()
                for _ in range(2):  # every failure, the first included
                    raised, _ = fail_quietly(system, key, **overrides)
                    self.assertIs(type(raised), error or type(None))
                    if message:
                        self.assertEqual(str(raised), message.format(key))
                self.assertEqual(system.get_count(key), 2)
                self.assertEqual(messages(system, key), ["Fail #1", "Fail #2"])

    def test_recipe_levels(self):
        for level, error in ((AuditLevel.Stop, AuditStopError), (AuditLevel.Abort, AuditAbortError), (AuditLevel.Count, None)):
            with self.subTest(level):
                system, key = AuditSystem(AuditRecipe(level=level, threshold_max=0)), fresh_key()
                raised, _ = fail_quietly(system, key)
                self.assertIs(type(raised), error or type(None))
                # A per-call level replaces the recipe's for that call only.
                self.assertIsNone(fail_quietly(system, key, level=AuditLevel.Count)[0])

    def test_a_warning_turned_into_an_error_propagates_and_is_not_logged(self):
        system, key = AuditSystem(AuditRecipe(threshold_min=1)), fresh_key()
        with warnings.catch_warnings():
            warnings.simplefilter("error", AuditWarning)
            with self.assertRaises(AuditWarning) as caught:
                system.log_fail(key)
        self.assertEqual(str(caught.exception), "WARNING: Approaching threshold (1/3)")
        self.assertEqual(system.get_count(key), 1)
        self.assertEqual(messages(system, key), ["Fail #1"])

    def test_a_warning_handler_that_calls_back_gets_the_borrow_error(self):
        system, key = AuditSystem(AuditRecipe(threshold_min=1)), fresh_key()

        def show(*args, **kwargs):
            system.get_count(key)

        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = show
            with self.assertRaisesRegex(RuntimeError, "^Already mutably borrowed$"):
                system.log_fail(key)
        self.assertEqual(system.get_count(key), 1)

    def test_success_resets_when_the_recipe_says_so(self):
        for reset, count_after in ((True, 0), (False, 2)):
            with self.subTest(reset_on_success=reset):
                system, key = AuditSystem(AuditRecipe(reset_on_success=reset)), fresh_key()
                system.log_fail(key)
                system.log_fail(key)
                self.assertIsNone(system.log_success(key))
                self.assertEqual(system.get_count(key), count_after)
                self.assertEqual(messages(system, key), ["Fail #1", "Fail #2", "Success"])
        system, key = AuditSystem(), fresh_key()
        system.log_success(key)
        self.assertEqual(system.get_count(key), 0)

    def test_a_blocked_key_unblocks_only_by_a_resetting_success(self):
        system, key = AuditSystem(AuditRecipe(threshold_max=1)), fresh_key()
        system.log_fail(key)
        self.assertRaises(AuditBlockError, system.log_fail, key)
        system.log_success(key)
        self.assertIsNone(system.log_fail(key))

    def test_a_system_keeps_the_recipe_it_was_built_from(self):
        recipe = AuditRecipe(threshold_max=1)
        system, key = AuditSystem(recipe), fresh_key()
        recipe.threshold_max = 100
        recipe.level = AuditLevel.Count
        system.log_fail(key)
        self.assertRaises(AuditBlockError, system.log_fail, key)

    def test_an_argument_error_counts_and_logs_nothing(self):
        system, key = AuditSystem(), fresh_key()
        total = system.get_count_all()
        cases = [
            (lambda: system.log_fail(key, level=2), TypeError, "argument 'level': 'int' object cannot be converted to 'AuditLevel'"),
            (lambda: system.log_fail(key, threshold_max=2**32), OverflowError, "out of range integral type conversion attempted"),
            (lambda: system.log_fail(key, threshold_max=-1), OverflowError, "out of range integral type conversion attempted"),
            (lambda: system.log_fail(1), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
            (lambda: system.log(key, None), TypeError, "argument 'message': 'NoneType' object cannot be converted to 'PyString'"),
            (lambda: system.log_success(b"k"), TypeError, "argument 'key': 'bytes' object cannot be converted to 'PyString'"),
            (lambda: system.get_count(None), TypeError, "argument 'key': 'NoneType' object cannot be converted to 'PyString'"),
            (lambda: system.get_logs(1), TypeError, "AuditSystem.get_logs() takes 0 positional arguments but 1 was given"),
        ]
        for call, error, message in cases:
            with self.subTest(message), self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), message)
        self.assertEqual(system.get_count(key), 0)
        self.assertEqual(system.get_count_all(), total)


class RingTest(unittest.TestCase):
    def test_instances_count_apart_and_share_one_ring(self):
        first, second, key = AuditSystem(), AuditSystem(), fresh_key()
        first.log_fail(key)
        second.log(key, "from second")
        first.log_fail(key)
        self.assertEqual((first.get_count(key), second.get_count(key)), (2, 0))
        self.assertEqual(messages(first, key), ["Fail #1", "from second", "Fail #2"])
        self.assertEqual(messages(second, key), messages(first, key))
        self.assertEqual(first.get_count_all(), second.get_count_all())
        total = first.get_count_all()
        second.log(key, "one more")
        self.assertEqual(first.get_count_all(), total + 1)

    def test_entries(self):
        system, key = AuditSystem(), fresh_key()
        before = time.time()
        system.log(key, "Success")
        after = time.time()
        entry = [e for e in system.get_logs() if e.key == key][0]
        self.assertIs(type(entry), AuditLogEntry)
        self.assertEqual((entry.key, entry.message), (key, "Success"))
        self.assertIsInstance(entry.timestamp, float)
        self.assertTrue(before - 1 <= entry.timestamp <= after + 1)
        self.assertEqual(str(entry), f"[{repr(entry.timestamp).removesuffix('.0')}] {key}: Success")
        with self.assertRaises(AttributeError):
            entry.key = "other"
        self.assertTrue(repr(entry).startswith("<zelvo_core.AuditLogEntry object at "))

    def test_a_subclass_is_built_as_itself(self):
        class Audited(AuditSystem):
            pass

        system = Audited(capacity=5)
        self.assertIs(type(system), Audited)
        key = fresh_key()
        system.log(key, "ok")
        self.assertEqual(messages(system, key), ["ok"])

    def test_constructor_argument_errors(self):
        cases = [
            ({"recipe": 1}, TypeError, "argument 'recipe': 'int' object cannot be converted to 'AuditRecipe'"),
            ({"recipe": AuditLevel.Block}, TypeError, "argument 'recipe': 'AuditLevel' object cannot be converted to 'AuditRecipe'"),
            ({"capacity": None}, TypeError, "argument 'capacity': 'NoneType' object cannot be interpreted as an integer"),
            ({"capacity": -1}, OverflowError, "can't convert negative int to unsigned"),
            ({"capacity": 2**64}, OverflowError, "int too big to convert"),
        ]
        for kwargs, error, message in cases:
            with self.subTest(kwargs), self.assertRaises(error) as caught:
                AuditSystem(**kwargs)
            self.assertEqual(str(caught.exception), message)

    def test_the_first_system_fixes_the_capacity(self):
        result = run_python(
            "from zelvo_core import AuditSystem\n"
            "small = AuditSystem(capacity=2)\n"
            "for key in 'ABC': small.log(key, 'x')\n"
            "print([e.key for e in small.get_logs()], small.ring_buffer_len, small.get_count_all())\n"
            "large = AuditSystem(capacity=5000)\n"
            "large.log('D', 'x')\n"
            "print([e.key for e in large.get_logs()], large.ring_buffer_len, large.get_count_all())\n"
            "print(AuditSystem(capacity=0).ring_buffer_len)\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["['B', 'C'] 2 3", "['C', 'D'] 2 4", "2"])

    def test_a_ring_of_capacity_zero_is_refused_and_not_made(self):
        result = run_python(
            "from zelvo_core import AuditSystem\n"
            "try:\n    AuditSystem(capacity=0)\nexcept ValueError as error:\n    print(error)\n"
            "try:\n    AuditSystem(recipe=1, capacity=3)\nexcept TypeError:\n    pass\n"
            "system = AuditSystem(capacity=3)\n"
            "for key in 'ABCD': system.log(key, 'x')\n"
            "print([e.key for e in system.get_logs()], system.get_count_all())\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["capacity must be at least 1", "['B', 'C', 'D'] 4"])

    def test_a_huge_capacity_costs_nothing_until_used(self):
        result = run_python(
            "from zelvo_core import AuditSystem\n"
            "system = AuditSystem(capacity=2**64 - 1)\n"
            "print(system.get_logs(), system.ring_buffer_len)\n"
            "system.log('k', 'x')\n"
            "print(system.ring_buffer_len, str(system.get_logs()[0]).endswith('] k: x'))\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["[] 0", "1 True"])


class SurfaceTest(unittest.TestCase):
    def test_method_docs(self):
        cases = [
            ("log_fail", "($self, key, level=None, threshold_max=None)",
             "Log a failure event. Behavior depends on AuditLevel.\nCan override global level and threshold per-call."),
            ("log_success", "($self, key)", "Log a success event. Resets counter if configured."),
            ("get_count", "($self, key)", "Get current count for a key."),
            ("get_count_all", "($self)", "Get total count across all keys."),
            ("log", "($self, key, message)", "Log a general event to ring buffer."),
            ("get_logs", "($self)", "Get all logs from ring buffer."),
        ]
        for name, signature, doc in cases:
            with self.subTest(name):
                method = getattr(AuditSystem, name)
                self.assertEqual((method.__text_signature__, method.__doc__), (signature, doc))
        self.assertEqual(AuditSystem.ring_buffer_len.__doc__, "Get number of logs in buffer.")
        for name in ("level", "threshold_max", "threshold_min", "reset_on_success"):
            with self.subTest(name):
                self.assertIsNone(getattr(AuditRecipe, name).__doc__)


if __name__ == "__main__":
    unittest.main()
