"""Interpreter exit while daemon threads are inside module calls that run Python code: the process
ends with status 0, with no abort, crash or sanitizer report.

Each case is a child interpreter whose three daemon threads loop through one kind of call that
runs Python code (a callback, a schema, a Python subclass's __getitem__ or property, __deepcopy__,
an eval, a warning, a __del__, a str subclass's __hash__ in a dict store) or waits with the
interpreter lock released, while the main thread ends the program. The interpreter ends such
threads inside the call, so every run of a case is one try at the ending that crashed; each case
is run several times.
"""

import concurrent.futures
import os
import subprocess
import sys
import textwrap
import unittest

RUNS = 10
TIMEOUT = 60  # seconds for one child, which should take well under one

# The child: Python code for the module to run (busy() and the classes whose methods call it), then
# `setup`, which defines make_work(), making one thread's work (a function doing one call). The
# threads count their calls; once the first are made, the main thread ends the program after a
# short while and reports on stdout how many calls were made.
CHILD = """\
import threading, time, warnings
from zelvo_core import *

def busy(*_):
    return sum(range(2000))

class Schema:
    def model_validate(self, data):
        busy()
        return data

class SlowDict(dict):
    def __getitem__(self, key):
        busy()
        return dict.__getitem__(self, key)

class Node:
    @property
    def a(self):
        return busy()

class Copied:
    def __deepcopy__(self, memo):
        busy()
        return Copied()

class Dying:
    def __del__(self):
        busy()

class Key(str):
    def __hash__(self):
        busy()
        return str.__hash__(self)

{setup}

calls = [0]

def loop(work):
    while True:
        work()
        calls[0] += 1

for _ in range(3):
    threading.Thread(target=loop, args=(make_work(),), daemon=True).start()
deadline = time.monotonic() + 20  # a first call may import a module (asyncio, copy)
while calls[0] < 3 and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.2)
print(calls[0])
"""

CASES = {
    "workflow executor": """
        def make_work():
            engine = WorkflowEngine("steps: [a]")
            return lambda: engine.execute({}, busy)
    """,
    "workflow condition": """
        def make_work():
            engine = WorkflowEngine("steps: [{flux: if, condition: 'busy() > 0', then: [a]}]")
            return lambda: engine.execute({"busy": busy}, lambda name: None)
    """,
    "simulate": """
        def make_work():
            engine = WorkflowEngine("nodes: {start: a, a: {next: {'if busy() > 0': b}}}")
            return lambda: engine.simulate({"busy": busy})
    """,
    "compare-and-swap with a Python schema": """
        def make_work():
            engine = ZelvoEngine()
            engine.set_schema(Schema())
            return lambda: engine.compare_and_swap(engine.state.version, {"n": 1})
    """,
    "commit with a Python schema": """
        def make_work():
            engine = ZelvoEngine()
            engine.set_schema(Schema())
            def work():
                with engine.transaction() as tx:
                    tx.update(data={"n": 1})
            return work
    """,
    "outbox worker": """
        def make_work():
            engine = ZelvoEngine()
            engine.attach_worker(busy)
            def work():
                with engine.transaction() as tx:
                    tx.outbox.add(OutboxMsg("topic", {"n": 1}))
                engine.process_outbox()
            return work
    """,
    "proxy over a dict subclass": """
        def make_work():
            proxy = SupervisorProxy(SlowDict(a=1))
            return lambda: proxy["a"]
    """,
    "proxy over an object with a property": """
        def make_work():
            proxy = SupervisorProxy(Node())
            return lambda: proxy.a
    """,
    "guard over a dict subclass": """
        def make_work():
            guard = ContextGuard(SlowDict(a=1), ["a"], [])
            return lambda: guard["a"]
    """,
    "guard over an object with a property": """
        def make_work():
            guard = ContextGuard(Node(), ["a"], [])
            return lambda: guard.a
    """,
    "get_shadow through __deepcopy__": """
        def make_work():
            return lambda: Transaction().get_shadow(Copied(), "domain.c")
    """,
    "__del__ of a value that a proxy releases": """
        def make_work():
            return lambda: SupervisorProxy({"a": Dying()})
    """,
    "__del__ of a value that a second tx.update replaces": """
        def make_work():
            engine = ZelvoEngine()
            def work():
                with engine.transaction() as tx:
                    tx.update(data={"d": {"a": Dying()}})
                    tx.update(data={"d": {"a": Dying()}})
            return work
    """,
    "__del__ of a list item that a path write replaces": """
        def make_work():
            tx = Transaction()
            tx.update(data={"d": {"l": [None]}})
            return lambda: tx.update(data={"d.l[0]": Dying()})
    """,
    "State.update with dict keys of a str subclass with a Python __hash__": """
        def make_work():
            state = State(data={"d": {Key("a"): 1}})
            return lambda: state.update(data={"d": {Key("a"): 2, Key("b"): 3}})
    """,
    "workflow execute with context keys of a str subclass with a Python __hash__": """
        def make_work():
            engine = WorkflowEngine("steps: [{flux: if, condition: 'True', then: [a]}]")
            return lambda: engine.execute({Key("k"): 1, Key("j"): 2}, lambda name: None)
    """,
    "FrozenDict attribute named by a str subclass with a Python __hash__": """
        def make_work():
            view = State(data={"a": 1}).data
            return lambda: getattr(view, Key("a"))
    """,
    "audit warning": """
        warnings.simplefilter("always")
        warnings.showwarning = busy

        def make_work():
            system = AuditSystem(AuditRecipe(threshold_min=1, threshold_max=2**32 - 1))
            return lambda: system.log_fail("key")
    """,
}

# Waits with the interpreter lock released: the thread is ended when it takes the lock back.
WAIT_CASES = {
    "blocking recv with a publisher": """
        hub = SignalHub()

        def publish():
            while True:
                hub.publish("message")
                time.sleep(0.0005)

        threading.Thread(target=publish, daemon=True).start()

        def make_work():
            return hub.subscribe().recv
    """,
}

# What a child must never write: an abort, a crash, an error in a thread, a sanitizer's report.
REPORTS = ("terminate called", "Fatal Python error", "Segmentation fault", "Traceback", "Sanitizer", "runtime error")


def run_child(setup):
    code = CHILD.format(setup=textwrap.dedent(setup))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=TIMEOUT)


class ExitWhileInsideCallsTest(unittest.TestCase):
    def assert_clean_exits(self, cases):
        runs = [(name, setup) for name, setup in cases.items() for _ in range(RUNS)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            children = list(pool.map(lambda run: run_child(run[1]), runs))
        for (name, _), child in zip(runs, children):
            with self.subTest(name):
                self.assertEqual(child.returncode, 0, child.stderr)
                self.assertFalse([report for report in REPORTS if report in child.stderr], child.stderr)
                self.assertGreater(int(child.stdout), 0, "the threads made no call")

    def test_daemon_threads_inside_calls_into_python(self):
        self.assert_clean_exits(CASES)

    def test_daemon_threads_waiting_with_the_lock_released(self):
        self.assert_clean_exits(WAIT_CASES)


if __name__ == "__main__":
    unittest.main()
