"""Reference leaks: every main path and error path gives back what it took.

Each row runs an operation many times and checks that the reference counts of the objects it was
given come back to where they were, and that the memory the interpreter's allocator holds does
not grow with the number of runs (our instances are allocated there too).
"""
import asyncio
import copy
import gc
import sys
import tracemalloc
import unittest

from zelvo_core import (AuditLevel, AuditRecipe, AuditStopError, AuditSystem, ConfigLoader, ContextError,
                        ContextGuard, FrozenDict, OutboxMsg, ProcessContext, SchemaViolationError, SignalHub, State,
                        SupervisorCore, SupervisorProxy, Transaction, WorkflowEngine, ZelvoEngine)

from fakes import FakeTransaction


class Payload:
    """A value of its own type, so that its reference count is ours alone."""

    def __init__(self, n=0):
        self.n = n


class RaisingEq:
    def __eq__(self, other):
        raise ValueError("no comparison")

    __hash__ = object.__hash__


class Rejecting:
    """A schema that refuses everything, with a new exception each time (an exception object
    raised again keeps every earlier traceback)."""

    def model_validate(self, data):
        raise ValueError("rejected")


class FailingLog:
    """A transaction whose log_delta fails, keeping nothing."""

    def get_shadow(self, value, path):
        return value

    def log_delta(self, path, old, new):
        raise ValueError("log")


class Uncopyable:
    def __deepcopy__(self, memo):
        raise TypeError("no copies")


def swallow(operation, *errors):
    def run():
        try:
            operation()
        except errors:
            pass
    return run


def rows():
    """(name, operation, objects whose counts must come back)."""
    value, key_value, nested = Payload(), Payload(), {"inner": Payload()}
    state = State(data={"domain": {"items": [Payload()], "sub": {"x": value}}, "v": value})
    engine = ZelvoEngine()
    engine.commit_state(state)
    failing_schema_engine = ZelvoEngine()
    failing_schema_engine.set_schema(Rejecting())

    def commit_through_context():
        # A fresh engine each run: what a commit installs is kept by the engine, not leaked.
        engine = ZelvoEngine()
        engine.commit_state(state)
        tx = engine.transaction()
        with tx:
            domain = ProcessContext(engine.state, {}, tx).domain
            domain["sub"]["x"] = value
            domain["items"].append(value)
            domain.get("items")
            list(domain.values())

    def failed_commit():
        with failing_schema_engine.transaction() as tx:
            tx.update(data={"k": value})

    def worker_raising():
        tx = engine.transaction()
        with tx:
            tx.outbox.add(OutboxMsg("t", value))
        engine.attach_worker(lambda message: (_ for _ in ()).throw(ValueError("worker")))
        try:
            engine.process_outbox()
        except ValueError:
            pass
        engine.attach_worker(None)
        engine.outbox.drain()

    def shadow_of_uncopyable():
        try:
            Transaction().get_shadow(Uncopyable(), "domain.lock")
        except RuntimeError:
            pass

    def proxy_reads_and_writes():
        tx = FakeTransaction()
        proxy = SupervisorProxy({"a": value, "d": nested}, "domain", transaction=tx)
        proxy["a"], proxy.d, proxy.get("a"), proxy.items(), repr(proxy), proxy == {"a": 1}
        proxy["b"] = value
        proxy.update({"c": value})
        proxy.pop("c")
        copy.deepcopy(proxy)

    def log_delta_raising():
        proxy = SupervisorProxy({}, "domain", transaction=FailingLog())
        proxy["a"] = value

    def cas_conflict():
        local = ZelvoEngine()
        local.commit_state(State(data={"k": 1}, version=5))
        try:
            local.compare_and_swap(3, {"k": value})
        except ContextError:
            pass
        local.compare_and_swap(5, {"k": value})

    hub = SignalHub()
    receiver = hub.subscribe()
    audit = AuditSystem(AuditRecipe(level=AuditLevel.Stop))
    workflow = WorkflowEngine("steps: [a, {flux: if, condition: 'n < 2', then: [b]}]")
    store = SupervisorCore()

    def signals():
        hub.publish("text")
        receiver.recv()

    def audit_stop():
        try:
            audit.log_fail("key")
        except AuditStopError:
            pass
        audit.log_success("key")

    def run_workflow():
        calls = []
        workflow.execute({"n": 0, "value": value}, lambda name: calls.append(name))

    def config_error():
        try:
            ConfigLoader.load_from_string("context:\n  global:\n    user: {typ: string}\n")
        except SchemaViolationError:
            pass

    def guard_reads_and_writes():
        tx = engine.transaction()
        guard = ContextGuard(ProcessContext(engine.state, {}, tx), ["domain"], ["domain.sub"], tx=tx)
        guard.domain["sub"]["x"] = value
        try:
            guard.nothing
        except (AttributeError, PermissionError):
            pass

    return [
        ("signals published and received", signals, []),
        ("audit escalation and success", audit_stop, []),
        ("workflow run", run_workflow, [value]),
        ("config error", config_error, []),
        ("shared store writes and reads", lambda: (store.write("k", value), store.read("k")), [value]),
        ("guard reads and writes", guard_reads_and_writes, [value]),
        ("State.update and views", lambda: (state.update({"w": value, "d": {"x": key_value}}, {"h": value}, {"s": 1}).data.to_dict(),
                                           state.heavy, state.meta), [value, key_value]),
        ("FrozenDict equality", lambda: FrozenDict({"a": value}) == {"a": value}, [value]),
        ("FrozenDict with a raising __eq__", swallow(lambda: FrozenDict({"a": RaisingEq()}) == {"a": RaisingEq()}, ValueError), []),
        ("proxy reads and writes", proxy_reads_and_writes, [value, nested]),
        ("log_delta raising", log_delta_raising, [value]),
        ("commit through a context", commit_through_context, [value]),
        ("commit failing its schema", swallow(failed_commit, SchemaViolationError), [value]),
        ("worker raising", worker_raising, [value]),
        ("get_shadow of an uncopyable", shadow_of_uncopyable, []),
        ("compare-and-swap conflict", cas_conflict, [value]),
        ("transaction update errors", swallow(lambda: Transaction().update(data={"a": value}, heavy=5), ContextError), [value]),
    ]


def measure(operation, objects, rounds):
    for _ in range(20):  # warm caches (interned names, type cells, imports)
        operation()
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in objects]
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(rounds):
        operation()
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    return [sys.getrefcount(obj) for obj in objects], counts, grown


class LeakTest(unittest.TestCase):
    ROUNDS = 300

    def test_every_path_gives_back_what_it_took(self):
        for name, operation, objects in rows():
            with self.subTest(name):
                after, before, grown = measure(operation, objects, self.ROUNDS)
                self.assertEqual(after, before, "reference counts of the objects given did not come back")
                # A leak of even one small object a run would grow by ROUNDS * 16 bytes or more.
                self.assertLess(grown, self.ROUNDS * 16, f"memory grew by {grown} bytes over {self.ROUNDS} runs")


class AwaitedReportsTest(unittest.TestCase):
    """A lag or close report that an awaited receive raises refers, through its traceback, to the
    frames that hold its future, which holds the report: cycles that only the collector frees."""

    def test_reports_raised_by_awaited_receives_are_collected(self):
        def lagging():
            hub = SignalHub()
            receiver = hub.subscribe()
            for _ in range(129):
                hub.publish("x")  # one past the ring: each receive reports a lag of 1 ...
            return receiver, lambda: hub.publish("x")  # ... once the next message is sent

        def closed():
            return SignalHub().subscribe(), lambda: None

        cases = [("lag", lagging, RuntimeError, 100_000), ("close", closed, StopAsyncIteration, 10_000)]
        for name, make, report, receives in cases:
            with self.subTest(name):
                receiver, next_report = make()

                async def receive_reports(count):
                    for i in range(count):
                        try:
                            await asyncio.wait_for(receiver.recv_async(), 5)
                        except report:
                            pass
                        next_report()
                        if i % 100 == 0:
                            await asyncio.sleep(0)  # lets the loop drop the timers wait_for cancelled

                async def grown_and_alive():
                    await receive_reports(1000)  # warm caches and free lists
                    gc.collect()
                    before = sys.getallocatedblocks()
                    await receive_reports(receives)
                    gc.collect()
                    return sys.getallocatedblocks() - before, sum(type(o) is report for o in gc.get_objects())

                grown, alive = asyncio.run(grown_and_alive())
                self.assertEqual(alive, 0)
                # One leaked object a receive would be `receives` blocks or more.
                self.assertLess(grown, receives // 100, f"{grown} blocks more after {receives} receives")


if __name__ == "__main__":
    unittest.main()
