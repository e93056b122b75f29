"""WorkflowEngine and FSMState: parsing, runs, the operation limit, conditions, coroutines, progress, simulation."""

import asyncio
import builtins
import concurrent.futures
import contextlib
import io
import os
import sys
import tempfile
import threading
import unittest
import unittest.mock
import warnings

from zelvo_core import FSMState, WorkflowEngine

TIMEOUT = 10  # seconds for anything that waits on another thread
STATES = ["Pending", "Running", "WaitingIO", "Complete", "Failed"]
TRIP = "Flux Safety Trip: Exceeded {} operations. Check for infinite loops."
MISSING_LOOP = ("Async process returned coroutine but '_loop' missing in context. "
                "Ensure you used execute_async() or provided '_loop'.")
LOOP_OF_THIS_THREAD = ("Async process returned coroutine but '_loop' is the event loop of the calling thread, which "
                       "would never run it while the workflow waits. Use execute_async() or run the loop on another thread.")


def steps(*items):
    """A workflow document whose steps are the given YAML flow items."""
    return "steps: [" + ", ".join(items) + "]"


def while_(condition, *body):
    return f"{{flux: while, condition: {condition!r}, do: [{', '.join(body)}]}}"


def if_(condition, then=(), otherwise=()):
    return f"{{flux: if, condition: {condition!r}, then: [{', '.join(then)}], else: [{', '.join(otherwise)}]}}"


def run_(*body):
    return f"{{flux: run, steps: [{', '.join(body)}]}}"


def names_of(states):
    return [STATES[int(state)] for state in states]


class Recorder:
    """An executor that records the names it is called with; `fail_on` makes that name raise."""

    def __init__(self, fail_on=None, returns=None):
        self.calls, self.fail_on, self.returns = [], fail_on, returns

    def __call__(self, name):
        self.calls.append(name)
        if name == self.fail_on:
            raise KeyError(name)
        return self.returns(name) if self.returns else None


class Observer:
    """Records every (old, new) change it is told of, by state name."""

    def __init__(self):
        self.changes = []

    def __call__(self, old, new):
        self.changes.append((STATES[int(old)], STATES[int(new)]))


@contextlib.contextmanager
def captured_fd2():
    """Collects what reaches file descriptor 2 during the block (decoded) into out[0]; sys.stderr stays empty."""
    out = [""]
    with tempfile.TemporaryFile() as sink, contextlib.redirect_stderr(io.StringIO()) as python_stderr:
        sys.__stderr__.flush()
        saved = os.dup(2)
        os.dup2(sink.fileno(), 2)
        try:
            yield out
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        sink.seek(0)
        out[0] = sink.read().decode()
    assert python_stderr.getvalue() == "", python_stderr.getvalue()


@contextlib.contextmanager
def loop_on_another_thread():
    """An event loop running on a thread of its own for the block."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        yield loop, thread
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(TIMEOUT)
        loop.close()


def on_a_thread(function, *args):
    """Runs function(*args) on a helper thread and returns its result, so that a hang fails the test."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(function, *args).result(timeout=TIMEOUT)


class ConstructionTest(unittest.TestCase):
    def test_a_fresh_engine_is_pending(self):
        engine = WorkflowEngine(steps("a", "b"))
        self.assertEqual(engine.fsm_state, FSMState.Pending)
        self.assertEqual(names_of(engine.state_history), ["Pending"])

    def test_argument_errors(self):
        cases = [
            ((5,), {}, TypeError, "argument 'yaml_config': 'int' object cannot be converted to 'PyString'"),
            (("",), {"max_ops": -1}, OverflowError, "out of range integral type conversion attempted"),
            (("",), {"max_ops": 2**32}, OverflowError, "out of range integral type conversion attempted"),
            (("",), {"max_ops": "5"}, TypeError, "argument 'max_ops': 'str' object cannot be interpreted as an integer"),
            (("",), {"debug": 1}, TypeError, "argument 'debug': 'int' object cannot be converted to 'PyBool'"),
            ((), {}, TypeError, "WorkflowEngine.__new__() missing 1 required positional argument: 'yaml_config'"),
        ]
        for args, kwargs, error, message in cases:
            with self.subTest(message), self.assertRaises(error) as caught:
                WorkflowEngine(*args, **kwargs)
            self.assertEqual(str(caught.exception), message)
        self.assertEqual(WorkflowEngine("", max_ops=2**32 - 1).execute({}, Recorder()), [])

    def test_unreadable_yaml(self):
        for text in ("steps: [a", "a: b: c", "--- a\n--- b", "[" * 2000):
            with self.subTest(text[:20]), self.assertRaises(ValueError) as caught:
                WorkflowEngine(text)
            self.assertTrue(str(caught.exception).startswith("Invalid YAML: "), str(caught.exception))

    def test_parse_errors(self):
        cases = [
            (steps("5"), "Invalid step type: expected string or mapping, got Number(5)"),
            (steps("{name: x}"), 'Unknown step format: Mapping {"name": String("x")}'),
            (steps("{process: 5}"), "'process' value must be a string"),
            (steps("{flux: While}"), "Unknown flux type: 'While'"),
            (steps("{flux: while, do: [a]}"), "'flux: while' requires 'condition' field"),
            (steps(while_("c", "{flux: run}")), "'flux: run' requires 'steps' block"),
        ]
        for text, message in cases:
            with self.subTest(message), self.assertRaises(ValueError) as caught:
                WorkflowEngine(text)
            self.assertEqual(str(caught.exception), "Parse error: " + message)

    def test_steps_that_are_no_sequence_give_an_empty_run(self):
        for text in ("", "other: 1", "steps: ~", "steps: 7", "steps: {a: b}", "[a]"):
            with self.subTest(text), captured_fd2() as out:
                self.assertEqual(WorkflowEngine(text).execute({}, Recorder()), [])
            self.assertEqual(out[0], "")

    def test_warnings_reach_fd2_even_when_parsing_fails(self):
        warn_run = "[FLUX-WARN] 'flux: run' has empty 'steps' block.\n"
        warn_if = "[FLUX-WARN] 'flux: if' has empty 'then' and 'else' blocks.\n"
        with captured_fd2() as out:
            WorkflowEngine(steps(run_(), "{flux: if, condition: c}"))
        self.assertEqual(out[0], warn_run + warn_if)
        with captured_fd2() as out, self.assertRaises(ValueError):
            WorkflowEngine(steps(run_(), "5"))
        self.assertEqual(out[0], warn_run)

    def test_debug_reports_the_top_level_steps(self):
        with captured_fd2() as out:
            WorkflowEngine(steps("a", run_("b", "c"), "d"), debug=True)
        self.assertEqual(out[0], "[FLUX-DEBUG] Parsed 3 top-level steps\n")
        with captured_fd2() as out:
            WorkflowEngine("other: 1", debug=True)
        self.assertEqual(out[0], "[FLUX-DEBUG] Parsed 0 top-level steps\n")

    def test_subclass(self):
        class Traced(WorkflowEngine):
            pass

        engine = Traced(steps("a"), max_ops=5)
        self.assertIs(type(engine), Traced)
        self.assertEqual(engine.execute({}, Recorder()), ["a"])

    def test_member_signatures_and_docs(self):
        table = {
            "execute": ("($self, ctx, executor)", "Execute the workflow using the provided executor callback."),
            "execute_async": ("($self, ctx, executor)", "Execute the workflow asynchronously."),
            "add_state_observer": ("($self, callback)", "Add an observer callback for state changes."),
            "simulate": ("($self, ctx)", "Legacy method for backward compatibility with existing tests."),
        }
        for name, (signature, first_line) in table.items():
            with self.subTest(name):
                method = getattr(WorkflowEngine, name)
                self.assertEqual(method.__text_signature__, signature)
                self.assertEqual(method.__doc__.splitlines()[0], first_line)
        self.assertIn('{"domain": {...}, "global": {...}}', WorkflowEngine.execute.__doc__)
        getters = {"fsm_state": "Get current FSM state.", "state": "Alias for fsm_state (for test compatibility).",
                   "state_history": "Get state transition history."}
        for name, doc in getters.items():
            with self.subTest(name):
                self.assertEqual(getattr(WorkflowEngine, name).__doc__, doc)


class RunTest(unittest.TestCase):
    def test_steps_run_in_order(self):
        engine = WorkflowEngine(steps("a", "b"))
        executor = Recorder()
        self.assertEqual(engine.execute({}, executor), ["a", "b"])
        self.assertEqual(executor.calls, ["a", "b"])
        self.assertEqual(names_of(engine.state_history), ["Pending", "Running", "Complete"])

    def test_control_forms(self):
        document = steps("load", while_("n[0] < 2", "step"), if_("ok", then=["{process: save}"], otherwise=["skip"]),
                         run_("x", run_("y")))
        n = [0]

        def executor(name):
            if name == "step":
                n[0] += 1

        self.assertEqual(WorkflowEngine(document).execute({"n": n, "ok": True}, executor),
                         ["load", "step", "step", "save", "x", "y"])

    def test_a_failing_executor_fails_the_run(self):
        engine = WorkflowEngine(steps("a", "b", "c"))
        executor = Recorder(fail_on="b")
        with self.assertRaises(KeyError) as caught:
            engine.execute({}, executor)
        self.assertEqual(caught.exception.args, ("b",))
        self.assertEqual(executor.calls, ["a", "b"])
        self.assertEqual(engine.state, FSMState.Failed)
        self.assertEqual(names_of(engine.state_history)[-2:], ["Running", "Failed"])

    def test_a_second_run_appends_to_the_history(self):
        engine = WorkflowEngine(steps("a"))
        engine.execute({}, Recorder())
        with self.assertRaises(KeyError):
            engine.execute({}, Recorder(fail_on="a"))
        self.assertEqual(names_of(engine.state_history), ["Pending", "Running", "Complete", "Running", "Failed"])

    def test_the_operation_limit(self):
        endless = steps(while_("tick()"))
        cases = [
            ("an empty list under a zero limit", "steps: []", 0, [], None),
            ("the first step trips a zero limit", steps("a"), 0, [], 0),
            ("three steps fit a limit of three", steps("a", "b", "c"), 3, ["a", "b", "c"], None),
            ("a fourth trips before its executor", steps("a", "b", "c", "d"), 3, ["a", "b", "c"], 3),
            ("an endless empty while", endless, 5, [], 5),
            ("if: 1 plus the branch taken", steps(if_("True", then=["a"], otherwise=["b", "c", "d"])), 2, ["a"], None),
            ("run: 1 plus its body", steps(run_("a", run_("b"))), 3, ["a"], 3),
        ]
        for what, document, limit, called, tripped in cases:
            with self.subTest(what):
                with captured_fd2():  # the empty "do" block's warning
                    engine = WorkflowEngine(document, max_ops=limit)
                executor = Recorder()
                ticks = []
                ctx = {"tick": lambda: ticks.append(1) or True}
                if tripped is None:
                    engine.execute(ctx, executor)
                else:
                    with self.assertRaises(RuntimeError) as caught:
                        engine.execute(ctx, executor)
                    self.assertEqual(str(caught.exception), TRIP.format(tripped))
                    self.assertEqual(engine.state, FSMState.Failed)
                self.assertEqual(executor.calls, called)
                if document == endless:
                    # The step costs 1 and each pass 1: limit - 1 passes, then the next one trips.
                    self.assertEqual(len(ticks), limit)

    def test_the_default_limit(self):
        with self.assertRaises(RuntimeError) as caught:
            WorkflowEngine(steps(while_("True", "a"))).execute({}, Recorder())
        self.assertEqual(str(caught.exception), TRIP.format(10000))

    def test_ctx_must_be_a_dict(self):
        engine = WorkflowEngine(steps("a"))
        for method in (engine.execute, engine.execute_async):
            with self.subTest(method.__name__), self.assertRaises(TypeError) as caught:
                method([], Recorder())
            self.assertEqual(str(caught.exception), "argument 'ctx': 'list' object cannot be converted to 'PyDict'")
        self.assertEqual(engine.state, FSMState.Pending)

    def test_an_executor_that_is_not_callable(self):
        engine = WorkflowEngine(steps("a"))
        with self.assertRaises(TypeError):
            engine.execute({}, 5)
        self.assertEqual(engine.state, FSMState.Failed)

    def test_deep_nesting_runs(self):
        depth = 499  # each run adds a mapping and a sequence: within the YAML reader's limit
        document = "steps: " + "[{flux: run, steps: " * depth + "[leaf]" + "}]" * depth
        self.assertEqual(WorkflowEngine(document).execute({}, Recorder()), ["leaf"])

    def test_an_executor_running_the_engine_again_is_bounded(self):
        engine = WorkflowEngine(steps("again"))

        def executor(name):
            engine.execute({}, executor)

        with self.assertRaises(RecursionError):
            engine.execute({}, executor)
        self.assertEqual(engine.state, FSMState.Failed)

    def test_runs_on_several_threads_share_the_history(self):
        engine = WorkflowEngine(steps("a", "b", "c"))
        runs, threads = 50, 4
        results = []

        def work():
            for _ in range(runs):
                results.append(engine.execute({}, Recorder()))

        workers = [threading.Thread(target=work) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(TIMEOUT)
            self.assertFalse(worker.is_alive())
        self.assertEqual(results, [["a", "b", "c"]] * (runs * threads))
        history = names_of(engine.state_history)
        self.assertEqual(len(history), 1 + 2 * runs * threads)
        self.assertEqual(history.count("Complete"), runs * threads)


class ConditionTest(unittest.TestCase):
    def outcome(self, condition, ctx=None, **engine_args):
        """Whether an "if" on the condition takes its then branch."""
        engine = WorkflowEngine(steps(if_(condition, then=["yes"], otherwise=["no"])), **engine_args)
        return engine.execute({} if ctx is None else ctx, Recorder()) == ["yes"]

    def test_conditions_over_the_context(self):
        cases = [
            ("count < 3", {"count": 2}, True),
            ("count < 3", {"count": 3}, False),
            ("len(items) == 2 and max(items) == 5", {"items": [1, 5]}, True),
            ("sum([int('2'), abs(-1), float('0.5')]) == 3.5", {}, True),
            ("str(bool(min(0, 1))) == 'False'", {}, True),
            ("ready() and flag is not None", {"ready": lambda: True, "flag": False}, True),
            ("d['k'].count(1) == 2 and x_y.real == 4", {"d": {"k": [1, 1]}, "x_y": 4}, True),
            ("[v for v in items if v > 1]", {"items": [1, 2]}, True),
            ("(lambda a: a + 1)(1) == 2", {}, True),
            ("f'{name}!' == 'x!'", {"name": "x"}, True),
            ("len(items) == 42", {"items": [], "len": lambda _: 42}, True),  # a context key replaces a builtin
            ("len(items) == 7", {"items": [], "__builtins__": {"len": lambda _: 7}}, True),
            ("open is print", {"open": 1, "print": 1}, True),
        ]
        for condition, ctx, expected in cases:
            with self.subTest(condition):
                self.assertIs(self.outcome(condition, ctx), expected)

    def test_errors_of_conditions(self):
        class Untruthful:
            def __bool__(self):
                raise ArithmeticError("no truth")

        cases = [
            ("open('x')", {}, NameError),
            ("__import__('os')", {}, ValueError),
            ("count <", {}, SyntaxError),
            ("x = 1", {}, SyntaxError),  # an expression, not statements
            ("value", {"value": Untruthful()}, ArithmeticError),
            ("1 / zero", {"zero": 0}, ZeroDivisionError),
        ]
        for condition, ctx, error in cases:
            with self.subTest(condition), self.assertRaises(error):
                self.outcome(condition, ctx)

    def test_a_nul_character_is_a_value_error(self):
        engine = WorkflowEngine('steps: [{flux: if, condition: "a\\0b", then: [x]}]')
        with self.assertRaises(ValueError) as caught:
            engine.execute({"a": 1}, Recorder())
        self.assertEqual(str(caught.exception), "source code string cannot contain null bytes")

    def test_unsafe_conditions_are_refused_before_anything_runs(self):
        calls = []
        ctx = {"x": 1, "call": lambda *a: calls.append(a) or True, "gen": (i for i in [])}
        cases = [
            ("().__class__.__base__.__subclasses__()", "attribute '__subclasses__'"),
            ("call() and ().__class__", "attribute '__class__'"),
            ("_private", "name '_private'"),
            ("__builtins__", "name '__builtins__'"),
            ("x._y", "attribute '_y'"),
            ("'{0.__class__}'.format(x)", "attribute 'format'"),
            ("'{x}'.format_map(call)", "attribute 'format_map'"),
            ("call(int.mro())", "attribute 'mro'"),
            ("gen.gi_frame.f_globals", "attribute 'f_globals'"),
            ("gen.gi_code", "attribute 'gi_code'"),
            ("call().cr_frame or call().ag_code or call().tb_next", "attribute 'cr_frame'"),
            ("(lambda _a: _a)(1)", "name '_a'"),
            ("f'{x.__class__}'", "attribute '__class__'"),
            ("[_ for _ in 'ab']", "name '_'"),
        ]
        for condition, refused in cases:
            with self.subTest(condition), self.assertRaises(ValueError) as caught:
                self.outcome(condition, ctx)
            self.assertEqual(str(caught.exception), "Unsafe condition: " + refused)
        self.assertEqual(calls, [])

    def test_each_condition_is_compiled_once_per_engine(self):
        compiled = []
        real_compile = builtins.compile

        def counting_compile(source, *args, **kwargs):
            compiled.append(source if isinstance(source, str) else type(source).__name__)
            return real_compile(source, *args, **kwargs)

        engine = WorkflowEngine(steps(while_("n[0] < 5", "inc"), while_("n[0] < 5", "inc")))
        n = [0]
        builtins.compile = counting_compile
        try:
            for _ in range(2):
                n[0] = 0
                engine.execute({"n": n}, lambda name: n.__setitem__(0, n[0] + 1))
        finally:
            builtins.compile = real_compile
        # Once to a syntax tree, once from the checked tree to code; the second loop shares the text.
        self.assertEqual(compiled, ["n[0] < 5", "Expression"])

    def test_failing_texts_are_not_kept(self):
        engine = WorkflowEngine(steps(if_("count <", then=["a"])))
        for _ in range(2):
            with self.assertRaises(SyntaxError):
                engine.execute({}, Recorder())

    def test_each_evaluation_has_a_fresh_namespace(self):
        engine = WorkflowEngine(steps(if_("(y := 1)", then=["a"]), if_("y", then=["b"])))
        with self.assertRaises(NameError):
            engine.execute({}, Recorder())
        ctx = {"n": 1}
        self.assertTrue(self.outcome("(n := n + 1) == 2", ctx))
        self.assertEqual(ctx, {"n": 1})

    def test_debug_lines_of_a_run(self):
        with captured_fd2():
            engine = WorkflowEngine(steps("a", if_("x > 1", then=["b"])), debug=True)
        with captured_fd2() as out:
            engine.execute({"x": 0}, Recorder())
        self.assertEqual(out[0].splitlines(), [
            "[FLUX-DEBUG] FSM State: Pending -> Running",
            '[FLUX-DEBUG] Op #1: Process { name: "a" }',
            '[FLUX-DEBUG] Op #2: If { condition: "x > 1", then_steps: [Process { name: "b" }], else_steps: [] }',
            "[FLUX-DEBUG] Evaluating condition: 'x > 1'",
            "[FLUX-DEBUG] Condition result: false",
            "[FLUX-DEBUG] FSM State: Running -> Complete",
        ])
        with captured_fd2() as out:
            WorkflowEngine(steps("a", if_("x > 1", then=["b"]))).execute({"x": 0}, Recorder())
        self.assertEqual(out[0], "")


async def sleep_then(value, log):
    await asyncio.sleep(0)
    log.append((value, threading.get_ident()))
    return value


async def fail_later():
    await asyncio.sleep(0)
    raise LookupError("coroutine failed")


class CoroutineTest(unittest.TestCase):
    def setUp(self):
        # Refused coroutines are dropped unawaited, on purpose.
        self.enterContext(warnings.catch_warnings())
        warnings.simplefilter("ignore", RuntimeWarning)

    def test_coroutines_run_on_the_loop_of_the_context(self):
        log = []
        engine = WorkflowEngine(steps("sync", "async", "sync2"))
        observer = Observer()
        engine.add_state_observer(observer)

        def executor(name):
            return sleep_then(name, log) if name == "async" else None

        with loop_on_another_thread() as (loop, thread):
            self.assertEqual(on_a_thread(engine.execute, {"_loop": loop}, executor), ["sync", "async", "sync2"])
        self.assertEqual(log, [("async", thread.ident)])
        self.assertEqual(observer.changes, [("Pending", "Running"), ("Running", "WaitingIO"),
                                            ("WaitingIO", "Running"), ("Running", "Complete")])

    def test_a_failing_coroutine_fails_the_run_from_waiting(self):
        engine = WorkflowEngine(steps("a", "b"))
        with loop_on_another_thread() as (loop, _):
            with self.assertRaises(LookupError):
                on_a_thread(engine.execute, {"_loop": loop}, lambda name: fail_later())
        self.assertEqual(names_of(engine.state_history), ["Pending", "Running", "WaitingIO", "Failed"])

    def test_a_coroutine_without_a_loop(self):
        engine = WorkflowEngine(steps("a", "b"))
        executor = Recorder(returns=lambda name: sleep_then(name, []))
        with self.assertRaises(RuntimeError) as caught:
            engine.execute({}, executor)
        self.assertEqual(str(caught.exception), MISSING_LOOP)
        self.assertEqual(executor.calls, ["a"])
        self.assertEqual(names_of(engine.state_history), ["Pending", "Running", "Failed"])

    def test_the_loop_of_the_calling_thread_is_refused(self):
        engine = WorkflowEngine(steps("a"))

        async def main():
            return engine.execute({"_loop": asyncio.get_running_loop()}, lambda name: sleep_then(name, []))

        with self.assertRaises(RuntimeError) as caught:
            on_a_thread(asyncio.run, main())
        self.assertEqual(str(caught.exception), LOOP_OF_THIS_THREAD)
        self.assertEqual(engine.state, FSMState.Failed)

    def test_a_loop_of_none_is_handed_to_asyncio(self):
        # None is not the loop of this thread (which runs none), so the wait is tried and asyncio's error ends it.
        engine = WorkflowEngine(steps("a"))
        executor = Recorder(returns=lambda name: sleep_then(name, []))
        with self.assertRaisesRegex(AttributeError, "call_soon_threadsafe"):
            engine.execute({"_loop": None}, executor)
        self.assertEqual(names_of(engine.state_history), ["Pending", "Running", "WaitingIO", "Failed"])

    def test_asyncio_judges_every_result(self):
        seen = []

        def iscoroutine(result):
            seen.append(result)
            if result == "bad":
                raise LookupError("judged")
            return False

        engine = WorkflowEngine(steps("a", "b", "bad", "c"))
        with unittest.mock.patch.object(asyncio, "iscoroutine", iscoroutine):
            with self.assertRaisesRegex(LookupError, "judged"):
                engine.execute({}, lambda name: None if name == "a" else name)
        self.assertEqual(seen, [None, "b", "bad"])

    def test_only_coroutines_are_waited_for(self):
        async def not_called():
            pass

        results = [0, "text", not_called]  # a coroutine function is no coroutine
        engine = WorkflowEngine(steps("a", "b", "c"))
        self.assertEqual(engine.execute({}, lambda name: results["abc".index(name)]), ["a", "b", "c"])
        self.assertEqual(engine.state_history[-1], FSMState.Complete)

    def test_execute_async(self):
        log = []
        engine = WorkflowEngine(steps("sync", "async"))
        ctx = {"k": 1}
        seen = []

        def executor(name):
            seen.append(threading.get_ident())
            return sleep_then(name, log) if name == "async" else None

        async def main():
            awaitable = engine.execute_async(ctx, executor)
            self.assertEqual(engine.state, FSMState.Pending)  # nothing runs before it is awaited
            return await asyncio.wait_for(awaitable, TIMEOUT), threading.get_ident()

        result, loop_thread = on_a_thread(asyncio.run, main())
        self.assertEqual(result, ["sync", "async"])
        self.assertEqual(ctx, {"k": 1})
        self.assertEqual(log, [("async", loop_thread)])
        self.assertNotIn(loop_thread, seen)  # the run itself is on a worker thread
        self.assertEqual(engine.state, FSMState.Complete)

    def test_execute_async_without_a_running_loop(self):
        with self.assertRaisesRegex(RuntimeError, "no running event loop"):
            WorkflowEngine(steps("a")).execute_async({}, Recorder())

    def test_execute_async_uses_a_subclass_execute(self):
        class Wrapped(WorkflowEngine):
            def execute(self, ctx, executor):
                return ["wrapped", sorted(ctx)]

        async def main():
            return await asyncio.wait_for(Wrapped(steps("a")).execute_async({"k": 1}, Recorder()), TIMEOUT)

        self.assertEqual(on_a_thread(asyncio.run, main()), ["wrapped", ["_loop", "k"]])

    def test_execute_async_propagates_the_run_error(self):
        engine = WorkflowEngine(steps("a"))

        async def main():
            await asyncio.wait_for(engine.execute_async({}, Recorder(fail_on="a")), TIMEOUT)

        with self.assertRaises(KeyError):
            on_a_thread(asyncio.run, main())
        self.assertEqual(engine.state, FSMState.Failed)


class ObserverTest(unittest.TestCase):
    def test_observers_hear_every_change(self):
        engine = WorkflowEngine(steps("a"))
        first, second = Observer(), Observer()
        self.assertIsNone(engine.add_state_observer(first))
        engine.add_state_observer(second)
        engine.add_state_observer(first)  # registered twice: told twice
        engine.execute({}, Recorder())
        self.assertEqual(second.changes, [("Pending", "Running"), ("Running", "Complete")])
        self.assertEqual(first.changes, [("Pending", "Running")] * 2 + [("Running", "Complete")] * 2)

    def test_a_failing_observer_stops_nothing(self):
        engine = WorkflowEngine(steps("a"))
        after = Observer()

        def failing(old, new):
            raise ValueError("observer failed")

        engine.add_state_observer(failing)
        engine.add_state_observer(5)  # not callable: its TypeError is dropped too
        engine.add_state_observer(after)
        self.assertEqual(engine.execute({}, Recorder()), ["a"])
        self.assertEqual(after.changes, [("Pending", "Running"), ("Running", "Complete")])

    def test_an_interrupt_from_an_observer_propagates(self):
        engine = WorkflowEngine(steps("a"))
        raised = []

        def interrupting(old, new):
            if not raised:
                raised.append(new)
                raise KeyboardInterrupt

        engine.add_state_observer(interrupting)
        executor = Recorder()
        with self.assertRaises(KeyboardInterrupt):
            engine.execute({}, executor)
        self.assertEqual(executor.calls, [])
        self.assertEqual(names_of(engine.state_history), ["Pending", "Running", "Failed"])

    def test_observers_may_use_the_engine(self):
        engine = WorkflowEngine(steps("a"))
        seen, late = [], Observer()

        def reentrant(old, new):
            seen.append((new == engine.fsm_state, len(engine.state_history)))
            if not late.changes and new == FSMState.Running:
                engine.add_state_observer(late)  # told from the next change on

        engine.add_state_observer(reentrant)
        engine.execute({}, Recorder())
        self.assertEqual(seen, [(True, 2), (True, 3)])
        self.assertEqual(late.changes, [("Running", "Complete")])

    def test_arguments_are_new_states(self):
        engine = WorkflowEngine(steps())
        received = []
        engine.add_state_observer(lambda old, new: received.append((old, new)))
        engine.execute({}, Recorder())
        old, new = received[0]
        self.assertIsNot(old, FSMState.Pending)
        self.assertEqual((old, new), (FSMState.Pending, FSMState.Running))


class FSMStateTest(unittest.TestCase):
    def test_members(self):
        members = [name for name in vars(FSMState) if not name.startswith("_")]
        self.assertEqual(members, STATES)
        for number, name in enumerate(STATES):
            with self.subTest(name):
                state = getattr(FSMState, name)
                self.assertIs(type(state), FSMState)
                self.assertEqual(int(state), number)
                self.assertEqual(repr(state), f"FSMState.{name}")
                self.assertEqual(str(state), f"FSMState.{name}")

    def test_comparisons(self):
        class Index:
            def __index__(self):
                return 2

        cases = [
            (FSMState.Running, 1, True),
            (1, FSMState.Running, True),
            (FSMState.Running, FSMState.Running, True),
            (FSMState.Running, FSMState.Complete, False),
            (FSMState.Running, True, True),
            (FSMState.Pending, False, True),
            (FSMState.WaitingIO, Index(), True),
            (FSMState.Running, 1.0, False),
            (FSMState.Running, "1", False),
            (FSMState.Running, 2**70, False),
            (FSMState.Running, None, False),
        ]
        for left, right, equal in cases:
            with self.subTest(left=left, right=right):
                self.assertIs(left == right, equal)
                self.assertIs(left != right, not equal)
        orderings = {
            "<": lambda: FSMState.Running < FSMState.Complete,
            "<=": lambda: FSMState.Running <= 1,
            ">": lambda: FSMState.Running > FSMState.Pending,
            ">=": lambda: 1 >= FSMState.Running,
        }
        for operator, compare in orderings.items():
            with self.subTest(operator), self.assertRaises(TypeError):
                compare()

    def test_no_hash_and_no_constructor(self):
        with self.assertRaises(TypeError):
            hash(FSMState.Running)
        with self.assertRaises(TypeError):
            {FSMState.Running}
        with self.assertRaisesRegex(TypeError, "^No constructor defined for FSMState$"):
            FSMState()

    def test_getters_give_new_objects(self):
        engine = WorkflowEngine(steps())
        self.assertIsNot(engine.fsm_state, engine.fsm_state)
        self.assertEqual(engine.fsm_state, engine.fsm_state)
        self.assertEqual(engine.state, engine.fsm_state)
        history = engine.state_history
        history.append(FSMState.Failed)  # a copy
        self.assertEqual(len(engine.state_history), 1)


class SimulateTest(unittest.TestCase):
    def test_graph_paths(self):
        branches = "nodes: {start: a, a: {next: {'if x > 1': b, else: c}}, b: {}, c: {}}"
        cases = [
            ("nodes: {start: a, a: {next: b}, b: {}}", {}, ["a", "b"]),
            ("nodes: {start: a, a: {next: c}}", {}, ["a", "c"]),
            (branches, {"x": 2}, ["a", "b"]),
            (branches, {"x": 0}, ["a", "c"]),
            ("nodes: {start: a, a: {next: {\"if 'ready'\": b}}}", {"ready": True}, ["a", "b"]),
            ("nodes: {start: a, a: {next: {If ready: b, ifready: c, else: d}}}", {}, ["a", "d"]),
            ("nodes: {start: a, a: {next: {\"if 'a' == 'b'\": b, else: c}}}", {}, ["a", "c"]),
            ("nodes: {start: a, a: {next: {'if \"s\" == s': b}}}", {"s": "s"}, ["a", "b"]),
            ("nodes: {start: a, a: {next: {else: b, 5: c}}, b: {}}", {}, ["a", "b"]),
            ("nodes: {start: a, a: {next: ~}}\nsteps: [x]", {}, ["a"]),
        ]
        for document, ctx, path in cases:
            with self.subTest(document=document, ctx=ctx):
                self.assertEqual(WorkflowEngine(document).simulate(ctx), path)

    def test_graph_errors(self):
        cases = [
            ("nodes: {a: {}}", "Missing 'start' node"),
            ("nodes: ~", "Missing 'start' node"),
            ("nodes: {start: 5}", "Start node must be string"),
            ("nodes: {start: a, a: {next: {5: b}}}", "Condition key must be string"),
            ("nodes: {start: a, a: {next: {else: [b]}}}", "Target must be string"),
        ]
        for document, message in cases:
            with self.subTest(message), self.assertRaises(ValueError) as caught:
                WorkflowEngine(document).simulate({})
            self.assertEqual(str(caught.exception), message)

    def test_condition_errors_propagate(self):
        for condition, error in (("missing", NameError), ("x.__class__", ValueError), ("1 +", SyntaxError)):
            with self.subTest(condition), self.assertRaises(error):
                WorkflowEngine(f"nodes: {{start: a, a: {{next: {{'if {condition}': b}}}}}}").simulate({"x": 1})

    def test_a_cycle_trips_the_limit(self):
        engine = WorkflowEngine("nodes: {start: a, a: {next: b}, b: {next: {'if True': a}}}", max_ops=7)
        with self.assertRaises(RuntimeError) as caught:
            engine.simulate({})
        self.assertEqual(str(caught.exception), TRIP.format(7))
        engine = WorkflowEngine("nodes: {start: a, a: {next: b}, b: {}}", max_ops=2)
        self.assertEqual(engine.simulate({}), ["a", "b"])

    def test_list_mode(self):
        document = steps("a", run_("b", "c"), while_("x", "d"), if_("y", then=["e"]), "{process: f}")
        self.assertEqual(WorkflowEngine(document).simulate({}), ["a", "b", "c", "f"])
        self.assertEqual(WorkflowEngine("steps: []").simulate({}), [])

    def test_simulation_leaves_the_engine_alone(self):
        engine = WorkflowEngine("nodes: {start: a, a: {next: {'if x': b}}}")
        observer = Observer()
        engine.add_state_observer(observer)
        self.assertEqual(engine.simulate({"x": 1}), ["a", "b"])
        self.assertEqual(names_of(engine.state_history), ["Pending"])
        self.assertEqual(observer.changes, [])
        with self.assertRaises(TypeError) as caught:
            engine.simulate([])
        self.assertEqual(str(caught.exception), "argument 'ctx': 'list' object cannot be converted to 'PyDict'")

    def test_debug_lines_of_graph_conditions(self):
        with captured_fd2() as out:
            WorkflowEngine("nodes: {start: a, a: {next: {'if x': b}}}", debug=True).simulate({"x": 1})
        self.assertEqual(out[0].splitlines(), [
            "[FLUX-DEBUG] Parsed 0 top-level steps",
            "[FLUX-DEBUG] Evaluating condition: 'x'",
            "[FLUX-DEBUG] Condition result: true",
        ])


if __name__ == "__main__":
    unittest.main()
