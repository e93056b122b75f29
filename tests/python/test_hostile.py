"""Hostile input: every public callable, given wrong types and hostile objects, answers with a clean
Python exception or a result, never a crash, a SystemError or an error return without an exception."""
import inspect
import math
import unittest

import zelvo_core


class Interrupt(BaseException):
    """A BaseException of our own: raised by the hostile objects, it must come back out unchanged."""


def raising(name, error=ValueError):
    def method(self, *args, **kwargs):
        raise error(name)
    return method


class RaisingEq:
    __eq__ = raising("__eq__")
    __hash__ = object.__hash__


class RaisingHash:
    __hash__ = raising("__hash__")


class RaisingRepr:
    __repr__ = raising("__repr__")
    __str__ = raising("__str__")


class InterruptingStr:
    __str__ = raising("__str__", Interrupt)
    __repr__ = raising("__repr__", Interrupt)


class RaisingDeepcopy:
    __deepcopy__ = raising("__deepcopy__")


class InterruptingDeepcopy:
    __deepcopy__ = raising("__deepcopy__", Interrupt)


class RaisingGetattr:
    def __getattr__(self, name):
        raise RuntimeError(name)


class InterruptingGetattr:
    def __getattr__(self, name):
        raise Interrupt(name)


class Text(str):
    pass


class Mapping(dict):
    pass


class RaisingLen(dict):
    __len__ = raising("__len__")


class RaisingIter(list):
    __iter__ = raising("__iter__")


def cyclic_list():
    items = []
    items.append(items)
    return items


def cyclic_dict():
    mapping = {}
    mapping["self"] = mapping
    return mapping


def deep_list(depth=10_000):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def deep_dict(depth=10_000):
    value = {}
    for _ in range(depth):
        value = {"d": value}
    return value


HOSTILE = {
    "None": None,
    "negative": -1,
    "huge": 2**70,
    "huge negative": -(2**70),
    "nan": math.nan,
    "inf": math.inf,
    "nul text": "a\0b",
    "lone surrogate": "\ud800",
    "str subclass": Text("domain.x"),
    "dict subclass": Mapping(a=1),
    "bytes": b"domain",
    "tuple": (1, 2),
    "raising __eq__": RaisingEq(),
    "raising __hash__": RaisingHash(),
    "raising __repr__": RaisingRepr(),
    "interrupting __str__": InterruptingStr(),
    "raising __deepcopy__": RaisingDeepcopy(),
    "interrupting __deepcopy__": InterruptingDeepcopy(),
    "raising __getattr__": RaisingGetattr(),
    "interrupting __getattr__": InterruptingGetattr(),
    "raising __len__": RaisingLen(a=1),
    "raising __iter__": RaisingIter([1]),
    "cyclic list": cyclic_list(),
    "cyclic dict": cyclic_dict(),
    "deep list": deep_list(),
    "deep dict": deep_dict(),
    "long path": "a." * 5000 + "b",
    "odd path": "[[['\"\\]]].[",
    "dict of hostile values": {"domain": {"x": RaisingEq(), "y": InterruptingDeepcopy(), "": None, "007": 1}},
}


def instances():
    """One instance of every class that can be made, for calling its methods."""
    engine = zelvo_core.ZelvoEngine()
    engine.commit_state(zelvo_core.State(data={"domain": {"x": 1, "items": [1]}, "global": {}}))
    tx = engine.transaction()
    made = {
        "State": engine.state,
        "ZelvoEngine": engine,
        "Transaction": tx,
        "FrozenDict": engine.state.data,
        "SupervisorProxy": zelvo_core.SupervisorProxy({"x": 1}, "domain", transaction=tx),
        "ProcessContext": zelvo_core.ProcessContext(engine.state, {}, tx),
        "context proxy": zelvo_core.ProcessContext(engine.state, {}, tx).domain,
        "ConflictManager": zelvo_core.ConflictManager(),
        "OutboxMsg": zelvo_core.OutboxMsg("t", 1),
        "OutboxCollector": tx.outbox,
        "SignalHub": zelvo_core.SignalHub(),
        "SignalReceiver": zelvo_core.SignalHub().subscribe(),
        "AuditSystem": zelvo_core.AuditSystem(),
        "AuditRecipe": zelvo_core.AuditRecipe(),
        "SupervisorCore": zelvo_core.SupervisorCore(),
        "WorkflowEngine": zelvo_core.WorkflowEngine("steps: [a]"),
        "ContextGuard": zelvo_core.ContextGuard({"x": 1}, ["x"], ["x"], tx=tx),
    }
    return made


def public_callables():
    """(name, callable): the module's functions and classes, and every method of the instances."""
    found = []
    for name in zelvo_core.__all__:
        obj = getattr(zelvo_core, name)
        if callable(obj) and not (isinstance(obj, type) and issubclass(obj, BaseException)):
            found.append((name, obj))
    for owner, instance in instances().items():
        for name in dir(type(instance)):
            if name.startswith("__") and name not in ("__getitem__", "__setitem__", "__contains__", "__eq__",
                                                       "__setstate__", "__deepcopy__", "__exit__", "__enter__"):
                continue
            try:
                attribute = getattr(instance, name)
            except BaseException:
                continue
            if callable(attribute):
                found.append((f"{owner}.{name}", attribute))
    return found


def argument_lists(hostile):
    yield (hostile,)
    yield (hostile, hostile)
    yield ("domain.x", hostile)
    yield (hostile, "domain.x", hostile)
    yield (0, hostile, hostile, hostile)


class HostileInputTest(unittest.TestCase):
    def check(self, name, function, arguments):
        try:
            function(*arguments)
        except SystemError as error:
            self.fail(f"{name}{arguments!r:.80}: SystemError {error}")
        except (Exception, Interrupt):
            pass  # a clean exception, ours (Interrupt) coming back unchanged included

    def test_every_callable_survives_every_hostile_object(self):
        for name, function in public_callables():
            if name.endswith(("process_outbox", "execute_process_async", ".execute", ".execute_async", ".recv", "ContextGuard.log")):
                continue  # they run host callables (or wait for a message), which the hostile objects are not
            for label, hostile in HOSTILE.items():
                with self.subTest(callable=name, value=label):
                    for arguments in argument_lists(hostile):
                        self.check(name, function, arguments)

    def test_keyword_arguments_of_the_wrong_kind(self):
        for name, function in public_callables():
            with self.subTest(callable=name):
                for kwargs in ({"nothing": 1}, {"\ud800": 1}, {"path": None, "data": RaisingEq()}):
                    try:
                        function(**kwargs)
                    except SystemError as error:
                        self.fail(f"{name}(**{kwargs!r}): SystemError {error}")
                    except Exception:
                        pass


if __name__ == "__main__":
    unittest.main()
