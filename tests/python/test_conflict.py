"""ConflictManager and RetryDecision: jittered back-off, escalation to priority, and the answers."""

import unittest

from zelvo_core import ConflictManager, RetryDecision

U64_MAX = 2**64 - 1
# The smallest jitter is exactly 0.8, so this is the smallest wait a saturated raw back-off can give.
SATURATED_FLOOR = int(0.8 * 2.0**64)


def jitter_range(raw):
    """The waits that raw * jitter, jitter in [0.8, 1.2), can truncate to."""
    return range(4 * raw // 5, -(-6 * raw // 5))


def conflicts(manager, key, count):
    return [manager.report_conflict(key) for _ in range(count)]


def answer(decision):
    return decision.should_retry, decision.wait_ms


class BackoffTest(unittest.TestCase):
    def assert_backoff(self, decision, raw):
        self.assertIs(decision.should_retry, True)
        self.assertIn(decision.wait_ms, jitter_range(raw))

    def test_default_settings_double_then_escalate(self):
        made = {"defaults": ConflictManager(), "positional": ConflictManager(5, 2),
                "keywords": ConflictManager(base_backoff_ms=2, max_retries=5)}
        for how, manager in made.items():
            with self.subTest(how):
                decisions = conflicts(manager, "p", 7)
                for decision, raw in zip(decisions, (2, 4, 8, 16, 32)):
                    self.assert_backoff(decision, raw)
                self.assertEqual([answer(d) for d in decisions[5:]], [(True, 1), (True, 1)])
                self.assertEqual(manager.get_failure_count("p"), 5)

    def test_count_steps_once_per_backoff(self):
        manager = ConflictManager(3, 1)
        self.assertEqual(manager.get_failure_count("p"), 0)
        for expected in (1, 2, 3, 3):
            manager.report_conflict("p")
            self.assertEqual(manager.get_failure_count("p"), expected)

    def test_shift_stops_growing_after_ten_doublings(self):
        decisions = conflicts(ConflictManager(13, 1), "p", 13)
        for decision, raw in zip(decisions[9:], (512, 1024, 1024, 1024)):
            self.assert_backoff(decision, raw)

    def test_zero_base_never_waits(self):
        manager = ConflictManager(4, 0)
        self.assertEqual([answer(d) for d in conflicts(manager, "p", 4)], [(True, 0)] * 4)

    def test_waits_saturate_instead_of_wrapping(self):
        # Shifted or multiplied past 2^64 the wait must pin at the top, never wrap to a small one.
        cases = [(1, U64_MAX, 1), (4, U64_MAX, 3), (4, 2**63, 2), (20, 2**60, 12)]
        for max_retries, base, nth in cases:
            with self.subTest(base=base, nth=nth):
                decision = conflicts(ConflictManager(max_retries, base), "p", nth)[-1]
                self.assertIs(decision.should_retry, True)
                self.assertGreaterEqual(decision.wait_ms, SATURATED_FLOOR)
                self.assertLessEqual(decision.wait_ms, U64_MAX)

    def test_jitter_is_drawn_per_answer(self):
        # Half the jitter range is at or above 1.0, so 64 draws show both sides with certainty
        # to within 2^-63; a saturated wait must then be the exact ceiling.
        waits = [d.wait_ms for d in conflicts(ConflictManager(64, U64_MAX), "p", 64)]
        self.assertIn(U64_MAX, waits)
        self.assertTrue(any(wait < U64_MAX for wait in waits))
        spread = {ConflictManager(1, 10**6).report_conflict("p").wait_ms for _ in range(50)}
        self.assertGreater(len(spread), 1)
        self.assertTrue(spread <= set(jitter_range(10**6)))


class PriorityTest(unittest.TestCase):
    def setUp(self):
        # "A" uses up its single back-off and takes priority at its second conflict.
        self.manager = ConflictManager(1, 10)
        self.manager.report_conflict("B")
        conflicts(self.manager, "A", 2)

    def test_holder_blocks_everyone_else(self):
        cases = [("A", False), ("B", True), ("a", True), ("A ", True), ("", True), (None, True)]
        for requester, blocked in cases:
            with self.subTest(requester=requester):
                self.assertIs(self.manager.is_blocked(requester), blocked)
        self.assertIs(self.manager.is_blocked(), True)

    def test_others_wait_fixed_time_holder_retries_at_once(self):
        self.assertEqual([answer(d) for d in conflicts(self.manager, "B", 3)], [(True, 50)] * 3)
        self.assertEqual([answer(d) for d in conflicts(self.manager, "C", 2)], [(True, 50)] * 2)
        self.assertEqual(answer(self.manager.report_conflict("A")), (True, 1))
        counts = {key: self.manager.get_failure_count(key) for key in "ABC"}
        self.assertEqual(counts, {"A": 1, "B": 1, "C": 0})

    def test_only_the_holders_success_frees_priority(self):
        for key in ("B", "C", "a"):
            self.manager.report_success(key)
        self.assertIs(self.manager.is_blocked("B"), True)
        self.assertEqual(self.manager.get_failure_count("A"), 1)
        self.assertEqual(self.manager.get_failure_count("B"), 0)

        self.manager.report_success("A")
        self.assertEqual(self.manager.get_failure_count("A"), 0)
        for requester in ("A", "B", None):
            with self.subTest(requester=requester):
                self.assertIs(self.manager.is_blocked(requester), False)
        # A starts over with a fresh back-off.
        self.assertIn(self.manager.report_conflict("A").wait_ms, jitter_range(10))

    def test_key_that_ran_out_while_waiting_takes_priority_next(self):
        self.manager.report_success("A")
        self.assertEqual(answer(self.manager.report_conflict("B")), (True, 1))
        self.assertIs(self.manager.is_blocked("B"), False)
        self.assertIs(self.manager.is_blocked("A"), True)
        self.assertEqual(answer(self.manager.report_conflict("C")), (True, 50))

    def test_zero_retries_escalate_on_first_conflict(self):
        manager = ConflictManager(0, 2)
        self.assertEqual(answer(manager.report_conflict("A")), (True, 1))
        self.assertEqual(manager.get_failure_count("A"), 0)
        self.assertIs(manager.is_blocked("B"), True)
        self.assertEqual(answer(manager.report_conflict("B")), (True, 50))

    def test_free_priority_blocks_nobody(self):
        manager = ConflictManager()
        manager.report_success("never-seen")
        for requester in ("A", "", None):
            with self.subTest(requester=requester):
                self.assertIs(manager.is_blocked(requester), False)
        self.assertIs(manager.is_blocked(), False)

    def test_managers_are_independent(self):
        other = ConflictManager(1, 10)
        self.assertIs(other.is_blocked("B"), False)
        self.assertEqual(other.get_failure_count("A"), 0)
        self.assertIn(other.report_conflict("B").wait_ms, jitter_range(10))


class ArgumentTest(unittest.TestCase):
    def test_constructor_arguments(self):
        cases = [
            ((-1,), OverflowError, "out of range integral type conversion attempted"),
            ((2**32,), OverflowError, "out of range integral type conversion attempted"),
            ((5, -1), OverflowError, "can't convert negative int to unsigned"),
            ((5, 2**64), OverflowError, "int too big to convert"),
            (("5",), TypeError, "argument 'max_retries': 'str' object cannot be interpreted as an integer"),
            ((5, 2.0), TypeError, "argument 'base_backoff_ms': 'float' object cannot be interpreted as an integer"),
            ((1, 2, 3), TypeError, "ConflictManager.__new__() takes from 0 to 2 positional arguments but 3 were given"),
        ]
        for args, error, message in cases:
            with self.subTest(args=args), self.assertRaises(error) as caught:
                ConflictManager(*args)
            self.assertEqual(str(caught.exception), message)
        # The bounds themselves are accepted.
        self.assertEqual(answer(ConflictManager(2**32 - 1, 0).report_conflict("p")), (True, 0))
        self.assertGreaterEqual(ConflictManager(1, U64_MAX).report_conflict("p").wait_ms, SATURATED_FLOOR)

    def test_text_arguments_must_be_str(self):
        manager = ConflictManager()
        cases = [
            (manager.report_conflict, (b"A",), "argument 'key': 'bytes' object cannot be converted to 'PyString'"),
            (manager.report_success, (1,), "argument 'key': 'int' object cannot be converted to 'PyString'"),
            (manager.get_failure_count, (None,), "argument 'key': 'NoneType' object cannot be converted to 'PyString'"),
            (manager.is_blocked, (1,), "argument 'requester': 'int' object cannot be converted to 'PyString'"),
            (manager.report_conflict, (), "ConflictManager.report_conflict() missing 1 required positional argument: 'key'"),
        ]
        for call, args, message in cases:
            with self.subTest(call.__name__, args=args), self.assertRaises(TypeError) as caught:
                call(*args)
            self.assertEqual(str(caught.exception), message)
        # Keywords work and a str subclass is a str.
        self.assertIs(manager.is_blocked(requester=None), False)
        self.assertEqual(manager.get_failure_count(key=type("S", (str,), {})("x")), 0)

    def test_method_docstrings(self):
        cases = [
            ("report_conflict", "($self, key)",
             "Report a conflict failure for a process/key.\nReturns a decision on whether to retry and how long to wait."),
            ("report_success", "($self, key)", "Report success to reset counters."),
            ("get_failure_count", "($self, key)", "Get current failure count (Internal Diagnostic)"),
            ("is_blocked", "($self, requester=None)", "Check if action is blocked by VIP"),
        ]
        for name, signature, doc in cases:
            with self.subTest(name):
                method = getattr(ConflictManager, name)
                self.assertEqual(method.__text_signature__, signature)
                self.assertEqual(method.__doc__, doc)

    def test_settings_cannot_be_read_back(self):
        manager = ConflictManager(7, 3)
        for name in ("max_retries", "base_backoff_ms"):
            with self.subTest(name):
                self.assertFalse(hasattr(manager, name))


class RetryDecisionTest(unittest.TestCase):
    def test_repr_and_fields(self):
        decision = ConflictManager(0, 0).report_conflict("A")
        self.assertEqual(repr(decision), "RetryDecision(retry=true, wait=1ms)")
        manager = ConflictManager(0, 0)
        manager.report_conflict("A")
        waiting = manager.report_conflict("B")
        self.assertIs(type(waiting), RetryDecision)
        self.assertEqual(repr(waiting), "RetryDecision(retry=true, wait=50ms)")
        self.assertIs(waiting.should_retry, True)
        self.assertIs(type(waiting.wait_ms), int)
        # Waits beyond the signed 64-bit range still print as plain unsigned decimals.
        huge = ConflictManager(1, U64_MAX).report_conflict("p")
        self.assertEqual(repr(huge), f"RetryDecision(retry=true, wait={huge.wait_ms}ms)")

    def test_each_answer_is_a_new_read_only_object(self):
        manager = ConflictManager(0, 0)
        first, second = manager.report_conflict("A"), manager.report_conflict("A")
        self.assertIsNot(first, second)
        for name in ("should_retry", "wait_ms"):
            with self.subTest(name):
                with self.assertRaises(AttributeError):
                    setattr(first, name, 0)
                self.assertIsNone(getattr(RetryDecision, name).__doc__)


if __name__ == "__main__":
    unittest.main()
