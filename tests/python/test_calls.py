"""Calls into Python: arguments arrive as given, and only ordinary errors are converted or discarded."""

import contextvars
import copy
import sys
import types
import unittest

from fakes import FakeTransaction, Schema
from zelvo_core import (FrozenDict, OutboxMsg, ProcessContext, SchemaViolationError, State, SupervisorProxy,
                        Transaction, ZelvoEngine)


class TupleSub(tuple):
    """A tuple subclass: a format-string call would spread it into several arguments too."""


# A tuple of one, of two, an empty one and a subclass: each is one argument wherever it is passed.
ARGUMENTS = [(5,), (1, 2), (), TupleSub((5,))]


def shape(value):
    """The types inside a value, so that a tuple turned into a list (or a subclass lost) shows."""
    if isinstance(value, (tuple, list)):
        return type(value), tuple(shape(item) for item in value)
    if isinstance(value, dict):
        return dict, {key: shape(item) for key, item in value.items()}
    return type(value)


class Recorder:
    """A target that records the positional arguments of each protocol call made on it."""

    def __init__(self):
        self.calls = []

    def __contains__(self, *args):
        self.calls.append(args)
        return False

    def __eq__(self, *args):
        self.calls.append(args)
        return True

    __hash__ = None

    def get(self, *args):
        self.calls.append(args)
        return "got"


def slot_value():
    """What the calling context's current-transaction slot holds (None when it was never set)."""
    for variable, value in contextvars.copy_context().items():
        if variable.name == "zelvo_core.current_transaction":
            return value
    return None


def in_fresh_context(function, *args):
    return contextvars.Context().run(function, *args)


# ---- one probe per call site: each gives (what arrived, what should have arrived) ---------------

def contains_on_target(arg):
    target = Recorder()
    arg in SupervisorProxy(target)
    return target.calls, [(arg,)]


def contains_in_dict(arg):
    # (5,) spread into 5 would find the key.
    return arg in SupervisorProxy({item: "x" for item in arg}), False


def equals_on_target(arg):
    target = Recorder()
    SupervisorProxy(target) == arg
    return target.calls, [(arg,)]


def equals_own_target(arg):
    return SupervisorProxy(arg) == arg, True


def item_assignment(arg):
    target = {arg: "old"}
    fake = FakeTransaction()
    SupervisorProxy(target, "d", transaction=fake)[arg] = arg
    return (fake.deltas[-1][1:], target), (("old", arg), {arg: arg})


def shadow_copy(arg):
    return Transaction().get_shadow(arg, "domain.x"), arg


def shadow_committed(arg):
    # The process sees a deep copy of the stored tuple itself; changing the list inside it commits
    # the whole tuple back, and the stored original keeps its list.
    engine = ZelvoEngine()
    original = type(arg)((*arg, [1]))
    engine.commit_state(State(data={"domain": original}, version=0))
    with Transaction(engine) as tx:
        ProcessContext(engine.state, {}, tx).domain[len(arg)].append(2)
    return (engine.state.data["domain"], original), (type(arg)((*arg, [1, 2])), type(arg)((*arg, [1])))


def transaction_object(arg):
    return in_fresh_context(lambda: (SupervisorProxy({}, transaction=arg), slot_value())[1]), arg


def schema_input(arg):
    engine = ZelvoEngine()
    schema = Schema()
    engine.set_schema(schema)
    with engine.transaction() as tx:
        tx.update(data={"k": arg})
    return schema.seen, [{"k": arg}]


def commit_state_of_subclass(arg):
    installed = []

    class Engine(ZelvoEngine):
        def commit_state(self, *args):
            installed.append((len(args), args[0].data["k"]))
            super().commit_state(*args)

    with Transaction(Engine()) as tx:
        tx.update(data={"k": arg})
    return installed, [(1, arg)]


def frozen_dict_deepcopy(arg):
    return copy.deepcopy(FrozenDict({"k": arg})).to_dict(), {"k": arg}


def worker_messages(arg):
    engine = ZelvoEngine()
    received = []
    engine.attach_worker(lambda *args: received.append(tuple((m.topic, m.payload) for m in args)))
    engine.outbox.add(OutboxMsg("first", arg))
    engine.outbox.add(OutboxMsg("second", arg))
    engine.process_outbox()
    return received, [(("first", arg),), (("second", arg),)]


def get_on_target(arg):
    target = Recorder()
    return (SupervisorProxy(target).get(arg), target.calls), ("got", [(arg, None)])


def get_from_dict(arg):
    return SupervisorProxy({arg: "v"}).get(arg), "v"


CALL_SITES = [contains_on_target, contains_in_dict, equals_on_target, equals_own_target, item_assignment, shadow_copy,
              shadow_committed, transaction_object, schema_input, commit_state_of_subclass, frozen_dict_deepcopy,
              worker_messages, get_on_target, get_from_dict]


class ArgumentsArriveAsGivenTest(unittest.TestCase):
    def test_every_call_site_passes_a_tuple_as_one_argument(self):
        for site in CALL_SITES:
            for arg in ARGUMENTS:
                with self.subTest(site=site.__name__, arg=arg, kind=type(arg).__name__):
                    arrived, expected = site(arg)
                    self.assertEqual(arrived, expected)
                    self.assertEqual(shape(arrived), shape(expected))


# ---- errors: only Exception subclasses are converted or discarded -------------------------------

class CustomBaseError(BaseException):
    pass


def raising(error):
    """A callable that raises `error` whatever it is given."""
    def fail(*args, **kwargs):
        raise error
    return fail


class Unprintable:
    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error

    __repr__ = __str__


class Uncopyable:
    def __init__(self, error):
        self.error = error

    def __deepcopy__(self, memo):
        raise self.error


class FailingTarget:
    """A value whose supervisor_target property raises."""

    def __init__(self, error):
        self.error = error

    @property
    def supervisor_target(self):
        raise self.error


def with_unraisable_reports(function):
    """function's result and the types of the exceptions it reported to the unraisable hook."""
    reported = []
    saved = sys.unraisablehook
    sys.unraisablehook = lambda report: reported.append(type(report.exc_value))
    try:
        return function(), reported
    finally:
        sys.unraisablehook = saved


class HostModule:
    """A zelvo.guards in sys.modules whose _current_tx.get raises `error`."""

    def __init__(self, error):
        self.module = types.ModuleType("zelvo.guards")
        self.module._current_tx = types.SimpleNamespace(get=raising(error))

    def __enter__(self):
        self.saved = sys.modules.get("zelvo.guards")
        sys.modules["zelvo.guards"] = self.module

    def __exit__(self, *exc):
        if self.saved is None:
            del sys.modules["zelvo.guards"]
        else:
            sys.modules["zelvo.guards"] = self.saved


# Each site runs `provoke(error)` and, for an ordinary error, checks `converted(test, result or
# exception)`: how the site documents the failure.

def schema_validation(error):
    engine = ZelvoEngine()
    engine.set_schema(Schema(error))
    with engine.transaction() as tx:
        tx.update(data={"a": 1})


def schema_converted(test, provoke):
    with test.assertRaises(SchemaViolationError) as caught:
        provoke()
    test.assertEqual(str(caught.exception), "Schema Violation: ValueError: ordinary")


class StrFails(ValueError):
    """An ordinary error whose own text cannot be made."""

    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


def schema_error_text(error):
    schema_validation(StrFails(error))


def schema_error_text_converted(test, provoke):
    with test.assertRaises(SchemaViolationError) as caught:
        provoke()
    test.assertEqual(str(caught.exception), "Schema Violation: StrFails: <exception str() failed>")


def shadow_deepcopy(error):
    return Transaction().get_shadow(Uncopyable(error), "domain.x")


def shadow_converted(test, provoke):
    with test.assertRaises(RuntimeError) as caught:
        provoke()
    test.assertEqual(str(caught.exception),
                     "Transaction isolation failure: cannot deepcopy object of type 'Uncopyable' at path "
                     "Some(\"domain.x\"). Store non-copyable objects in Heavy Zone instead. "
                     "Original error: ValueError: ordinary")


def frozen_dict_text(error):
    # str() of the dict shows each value by repr, which Unprintable also refuses.
    return with_unraisable_reports(lambda: str(FrozenDict({"k": Unprintable(error)})))


def frozen_dict_converted(test, provoke):
    test.assertEqual(provoke(), ("FrozenDict(<unprintable dict object>)", [ValueError]))


def signal_text(error):
    return with_unraisable_reports(lambda: State().update(signal={"s": Unprintable(error)}).signals["s"])


def signal_converted(test, provoke):
    test.assertEqual(provoke(), ("<unprintable Unprintable object>", [ValueError]))


def supervisor_target_lookup(error):
    value = FailingTarget(error)
    return State().update(data={"k": value}).data["k"], value


def supervisor_target_converted(test, provoke):
    stored, value = provoke()
    test.assertIs(stored, value)


def context_attribute_fallback(error):
    class FailingState(State):
        def __getattr__(self, name):
            raise error

    return ProcessContext(FailingState(), {}).nothing


def context_attribute_converted(test, provoke):
    with test.assertRaises(AttributeError) as caught:
        provoke()
    test.assertEqual(str(caught.exception), "'ProcessContext' object has no attribute 'nothing'")


def current_transaction_lookup(error):
    stored = {"w": 1}

    def read():
        with HostModule(error):
            return SupervisorProxy({"v": stored}, "d")["v"]

    return in_fresh_context(read), stored


def current_transaction_converted(test, provoke):
    child, stored = provoke()  # no transaction: the child stands over the stored value, not a shadow
    test.assertIs(child.supervisor_target, stored)


ERROR_SITES = [
    (schema_validation, schema_converted),
    (schema_error_text, schema_error_text_converted),
    (shadow_deepcopy, shadow_converted),
    (frozen_dict_text, frozen_dict_converted),
    (signal_text, signal_converted),
    (supervisor_target_lookup, supervisor_target_converted),
    (context_attribute_fallback, context_attribute_converted),
    (current_transaction_lookup, current_transaction_converted),
]


class OnlyOrdinaryErrorsAreConvertedTest(unittest.TestCase):
    def test_interrupts_propagate_unchanged(self):
        for provoke, _ in ERROR_SITES:
            for error in (KeyboardInterrupt(), SystemExit(3), CustomBaseError("custom"), RecursionError("deep"),
                          MemoryError()):
                with self.subTest(site=provoke.__name__, error=type(error).__name__):
                    with self.assertRaises(BaseException) as caught:
                        provoke(error)
                    self.assertIs(caught.exception, error)

    def test_ordinary_errors_get_the_documented_conversion(self):
        for provoke, converted in ERROR_SITES:
            with self.subTest(site=provoke.__name__):
                converted(self, lambda: provoke(ValueError("ordinary")))


if __name__ == "__main__":
    unittest.main()
