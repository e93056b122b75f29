"""ContextGuard: construction and policies, guarded reads with their wrapping, guarded writes, processes end to end."""

import contextvars
import itertools
import subprocess
import sys
import unittest

from zelvo_core import ContextGuard, OutboxMsg, ProcessContext, State, SupervisorProxy, Transaction, ZelvoEngine

from fakes import run_python


class Node:
    """An object a guard hands out as a nested guard."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class NamedKey:
    """A key that is not a text but whose str() is one."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def target_with(**fields):
    return Node(**fields)


def new_tx():
    return ZelvoEngine().transaction()


def refusal(test, exception_type, action):
    """The text of the exception_type that action raises."""
    with test.assertRaises(exception_type) as caught:
        action()
    return str(caught.exception)


class ConstructionTest(unittest.TestCase):
    def test_argument_errors(self):
        cases = [
            ({"path_prefix": 1}, "argument 'path_prefix': 'int' object cannot be converted to 'PyString'"),
            ({"tx": 1}, "argument 'tx': 'int' object cannot be converted to 'Transaction'"),
            ({"is_admin": 1}, "argument 'is_admin': 'int' object cannot be converted to 'PyBool'"),
            ({"strict_guards": "yes"}, "argument 'strict_guards': 'str' object cannot be converted to 'PyBool'"),
        ]
        for kwargs, message in cases:
            with self.subTest(message):
                # Arguments are checked before the rules are read.
                self.assertEqual(refusal(self, TypeError, lambda: ContextGuard(None, 5, 5, **kwargs)), message)

    def test_rule_lists(self):
        def broken():
            yield "a"
            raise ValueError("broken rules")

        class Text(str):
            pass

        cases = [
            (5, [], TypeError, "Expected iterable for inputs/outputs"),
            ([], None, TypeError, "Expected iterable for inputs/outputs"),
            (["a", 1], [], TypeError, "'int' object cannot be converted to 'PyString'"),
            ([], [b"a"], TypeError, "'bytes' object cannot be converted to 'PyString'"),
            (broken(), [], ValueError, "broken rules"),
        ]
        for inputs, outputs, exception_type, message in cases:
            with self.subTest(message):
                self.assertEqual(refusal(self, exception_type, lambda: ContextGuard(None, inputs, outputs)), message)
        guard = ContextGuard(target_with(a=1, b=2, ab=3), "ab", (Text("x") for _ in range(1)))
        self.assertEqual((guard.a, guard.b), (1, 2))
        self.assertEqual(refusal(self, PermissionError, lambda: guard.ab), "Illegal Read: 'ab'")

    def test_strict_inputs_in_control_zones(self):
        cases = [
            (["ok", "sig_bus.x", "meta"], "SECURITY VIOLATION: Input 'sig_bus.x' belongs to restricted Control Zone Signal."),
            (["a.meta.b"], "SECURITY VIOLATION: Input 'a.meta.b' belongs to restricted Control Zone Meta."),
            (["cmd_go"], "SECURITY VIOLATION: Input 'cmd_go' belongs to restricted Control Zone Signal."),
        ]
        for inputs, message in cases:
            with self.subTest(message):
                self.assertEqual(refusal(self, PermissionError, lambda: ContextGuard(None, inputs, [], strict_guards=True)), message)
                ContextGuard(None, inputs, [])  # not classified without the flag
        ContextGuard(None, ["heavy_x", "log_x", "const_x", "internal_x"], ["sig", "meta"], strict_guards=True, is_admin=True)

    def test_policy_identity(self):
        def policy_id(inputs, outputs, strict=False):
            return ContextGuard(None, inputs, outputs, strict_guards=strict).policy_id

        base = policy_id(["a", "b"], ["c"])
        self.assertEqual(policy_id(("a", "b"), iter(["c"])), base)
        for name, other in [("order", policy_id(["b", "a"], ["c"])), ("duplicate", policy_id(["a", "b", "b"], ["c"])),
                            ("strict", policy_id(["a", "b"], ["c"], True)), ("moved", policy_id(["a"], ["b", "c"]))]:
            with self.subTest(name):
                self.assertNotEqual(other, base)

    def test_subclass_instance_dict_and_nested_class(self):
        class Guard(ContextGuard):
            pass

        guard = Guard(target_with(node=Node(n=1)), ["p.node"], [], path_prefix="p", tx=new_tx())
        self.assertIsInstance(guard, Guard)
        self.assertEqual(guard.__dict__, {})
        nested = guard.node
        self.assertIs(type(nested), ContextGuard)
        self.assertEqual(nested.policy_id, guard.policy_id)


class ReadTest(unittest.TestCase):
    def setUp(self):
        self.values = {
            "domain": {"x": 1, "sub": {"y": 2}},
            "items": [1, {"z": 3}],
            "internal_cfg": {"secret": 1},
            "internal_n": 5,
            "const_rates": {"r": 1},
            "sig_feed": {"s": 1},
            "node": Node(n=1),
            "wrapped": SupervisorProxy({"w": 1}),
            "method": len,
        }
        self.target = target_with(**self.values)

    def guard(self, inputs=(), outputs=(), tx=True, **kwargs):
        return ContextGuard(self.target, list(inputs), list(outputs), tx=new_tx() if tx else None, **kwargs)

    def test_children_follow_kind_zone_and_policy(self):
        # (name, inputs, outputs, admin, with a transaction, expected: "same", None or (read_only, capabilities))
        cases = [
            ("domain", ["domain"], [], False, True, (True, 1)),
            ("domain", [], ["domain.x"], False, True, (False, 15)),
            ("domain", ["domain"], [], False, False, "same"),
            ("items", ["items"], [], False, True, (True, 1)),
            ("sig_feed", [], ["sig_feed"], False, True, (False, 3)),
            ("internal_cfg", ["internal_cfg"], [], False, True, None),
            ("internal_cfg", ["internal_cfg"], [], False, False, None),
            ("internal_cfg", [], [], True, True, (False, 15)),
            ("const_rates", [], [], True, True, (False, 1)),
            ("internal_n", ["internal_n"], [], False, True, "same"),
            ("method", ["method"], [], False, True, "same"),
            ("wrapped", ["wrapped"], [], False, False, "same"),
        ]
        for name, inputs, outputs, admin, with_tx, expected in cases:
            with self.subTest(name=name, inputs=inputs, outputs=outputs, admin=admin, with_tx=with_tx):
                child = getattr(self.guard(inputs, outputs, with_tx, is_admin=admin), name)
                if expected == "same":
                    self.assertIs(child, self.values[name])
                elif expected is None:
                    self.assertIsNone(child)
                else:
                    self.assertIsInstance(child, SupervisorProxy)
                    self.assertEqual((child.read_only, child.capabilities, child.path()), (*expected, name))
                    shadow = child.supervisor_target
                    self.assertIsNot(shadow, self.values[name])
                    self.assertEqual(shadow, self.values[name])

    def test_a_writable_child_writes_its_shadow_only(self):
        tx = new_tx()
        child = ContextGuard(self.target, [], ["domain.x"], tx=tx).domain
        child.x = 9
        self.assertEqual(child.supervisor_target["x"], 9)
        self.assertEqual(self.values["domain"]["x"], 1)
        self.assertIn("domain.x", tx.get_delta_log())
        read_only = ContextGuard(self.target, ["domain"], [], tx=tx).domain
        self.assertEqual(refusal(self, PermissionError, lambda: setattr(read_only, "x", 2)), "PURE process cannot write to 'domain.x'")

    def test_a_proxy_is_wrapped_anew_around_a_shadow_of_its_target(self):
        child = self.guard(["wrapped"]).wrapped
        self.assertIsNot(child, self.values["wrapped"])
        self.assertEqual(child.supervisor_target, {"w": 1})
        self.assertIsNot(child.supervisor_target, self.values["wrapped"].supervisor_target)

    def test_other_objects_become_nested_guards(self):
        node = Node(n=1, deeper=Node(m=2))
        guard = ContextGuard(target_with(node=node), ["node.n"], [], path_prefix="", tx=new_tx())
        nested = guard.node  # an ancestor of the rule node.n
        self.assertIs(type(nested), ContextGuard)
        self.assertIsNot(nested._target, node)  # a shadow copy
        self.assertEqual((nested._target.n, nested.n), (1, 1))
        self.assertEqual(nested.policy_id, guard.policy_id)
        # The nested guard goes on policing the paths below it.
        self.assertEqual(refusal(self, PermissionError, lambda: nested.deeper), "Illegal Read: 'node.deeper'")

    def test_refused_reads_name_the_path(self):
        cases = [
            ("", lambda g: g.domain, "Illegal Read: 'domain'"),
            ("state", lambda g: g.domain, "Illegal Read: 'state.domain'"),
            ("state", lambda g: g["domain"], "Illegal Read: 'state.domain'"),
        ]
        for prefix, action, message in cases:
            with self.subTest(message):
                guard = ContextGuard(self.target, ["items"], ["other"], path_prefix=prefix)
                self.assertEqual(refusal(self, PermissionError, lambda: action(guard)), message)

    def test_private_names(self):
        target = target_with(_hidden=1)
        strict = ContextGuard(target, [], [], strict_guards=True)
        cases = [
            (lambda: strict._hidden, PermissionError, "Access to private attribute '_hidden' denied in Strict Mode"),
            (lambda: strict["_hidden"], PermissionError, "Access to private attribute '_hidden' denied in Strict Mode"),
            (lambda: strict.__missing_thing__, AttributeError, "'ContextGuard' object has no attribute '__missing_thing__'"),
            (lambda: strict.__, AttributeError, "'ContextGuard' object has no attribute '__'"),
        ]
        for action, exception_type, message in cases:
            with self.subTest(message):
                self.assertEqual(refusal(self, exception_type, action), message)
        self.assertIs(strict._target, target)
        self.assertIsNone(strict._elevate(False))
        loose = ContextGuard(target, [], [])
        self.assertEqual((loose._hidden, loose["_hidden"]), (1, 1))
        self.assertEqual(refusal(self, AttributeError, lambda: loose._absent), "'Node' object has no attribute '_absent'")

    def test_item_reads(self):
        dict_guard = ContextGuard({"name": "item", 3: "three"}, ["name", "[3]", "x"], [])
        self.assertEqual((dict_guard["name"], dict_guard[3]), ("item", "three"))
        # Attribute reads do not fall back to items: the target's own error, after the check.
        self.assertEqual(refusal(self, AttributeError, lambda: dict_guard.x), "'dict' object has no attribute 'x'")
        self.assertEqual(refusal(self, PermissionError, lambda: dict_guard.y), "Illegal Read: 'y'")
        object_guard = ContextGuard(target_with(name="attribute"), ["name"], [])
        self.assertEqual(object_guard["name"], "attribute")
        self.assertEqual(refusal(self, TypeError, lambda: object_guard[0]), "'Node' object is not subscriptable")

    def test_paths_of_keys(self):
        class Index:
            def __index__(self):
                return 7

        class Unprintable:
            def __str__(self):
                raise ValueError("no text")

        big = 2**70
        cases = [
            ("", 3, "[3]"), ("items", 3, "items[3]"), ("", True, "[1]"), ("", -2, "[-2]"), ("", Index(), "[7]"),
            ("", big, str(big)), ("p", (1, 2), "p.(1, 2)"), ("", 1.5, "1.5"),
            ("", Unprintable(), "<unprintable Unprintable object>"),
        ]
        seen = []
        hook, sys.unraisablehook = sys.unraisablehook, seen.append
        self.addCleanup(setattr, sys, "unraisablehook", hook)
        for prefix, key, path in cases:
            with self.subTest(path):
                guard = ContextGuard({key: 1}, [], [], path_prefix=prefix)
                self.assertEqual(refusal(self, PermissionError, lambda: guard[key]), f"Illegal Read: '{path}'")
        self.assertEqual([type(event.exc_value) for event in seen], [ValueError])

    def test_a_key_found_by_the_second_lookup_is_checked_and_wrapped(self):
        class Flaky:
            """Fails the first lookup of every key and answers the second."""

            def __init__(self):
                self.calls = 0

            def __getitem__(self, key):
                self.calls += 1
                if self.calls % 2:
                    raise KeyError(key)
                return {"k": key}

        refused = ContextGuard(Flaky(), [], [])
        self.assertEqual(refusal(self, PermissionError, lambda: refused[0]), "Illegal Read: '[0]'")
        granted = ContextGuard(Flaky(), ["[0]"], [], tx=new_tx())
        child = granted[0]
        self.assertIsInstance(child, SupervisorProxy)
        self.assertEqual((child.path(), child.read_only, child.capabilities), ("[0]", True, 1))

    def test_unchecked_access(self):
        target = {"a": 1, "outbox": "box", "policy_id": "mine"}
        guard = ContextGuard(target, [], [])
        self.assertEqual(list(guard), ["a", "outbox", "policy_id"])
        self.assertTrue("a" in guard)
        self.assertFalse("z" in guard)
        self.assertIs(guard._target, target)
        object_guard = ContextGuard(target_with(outbox="raw", policy_id="theirs"), [], [])
        self.assertEqual((object_guard.outbox, object_guard["outbox"], object_guard["policy_id"]), ("raw", "raw", "theirs"))
        self.assertIsInstance(object_guard.policy_id, int)
        self.assertEqual(refusal(self, AttributeError, lambda: ContextGuard(Node(), [], []).outbox),
                         "'Node' object has no attribute 'outbox'")

    def test_the_outbox_getter_reads_each_level_once(self):
        class Counting:
            def __init__(self, **fields):
                self.reads, self.fields = 0, fields

            def __getattr__(self, name):
                self.reads += 1
                if name in self.fields:
                    return self.fields[name]
                raise AttributeError(f"no {name}")

        for fields in ({}, {"outbox": "raw"}):
            with self.subTest(fields=fields):
                target = Counting(**fields)
                guard = target
                for _ in range(20):  # twice a level would be a million reads
                    guard = ContextGuard(guard, [], [])
                if fields:
                    self.assertEqual(guard.outbox, "raw")
                else:
                    self.assertEqual(refusal(self, AttributeError, lambda: guard.outbox), "no outbox")
                self.assertEqual(target.reads, 1)

    def test_a_subclass_may_answer_outbox_itself(self):
        class Guard(ContextGuard):
            @property
            def outbox(self):
                raise AttributeError("not here")

        # Its AttributeError hands the name to the guarded read, which reads the target's.
        self.assertEqual(Guard(target_with(outbox="raw"), [], []).outbox, "raw")

    def test_a_deep_chain_of_guards_raises_recursion_error(self):
        result = run_python(
            "from zelvo_core import ContextGuard, ProcessContext, State\n"
            "g = ProcessContext(State(), {})\n"
            "for _ in range(50_000): g = ContextGuard(g, [], [])\n"
            "try:\n"
            "    g.outbox\n"
            "except RecursionError as e:\n"
            "    print(type(e).__name__)\n")
        self.assertEqual((result.returncode, result.stdout.splitlines()[-1:]), (0, ["RecursionError"]), result.stderr)

    def test_outbox_of_a_context_is_its_buffer(self):
        ctx = ProcessContext(State(), {}, Transaction())
        guard = ContextGuard(ctx, [], [])
        guard.outbox.add(OutboxMsg("t", 1))
        self.assertEqual([m.topic for m in ctx.outbox.messages], ["t"])

    def test_the_transaction_is_taken_shared_for_a_shadow(self):
        events = []

        class Probe:
            def __deepcopy__(self, memo):
                events.append(tx.pending_signal)  # a second shared borrow
                try:
                    tx.__enter__()
                except RuntimeError as error:
                    events.append(str(error))
                return Probe()

        tx = new_tx()
        child = ContextGuard(target_with(probe=Probe()), ["probe"], [], tx=tx).probe
        self.assertIsInstance(child, ContextGuard)
        self.assertEqual(events, [[], "Already borrowed"])


class WriteTest(unittest.TestCase):
    def test_the_name_log_is_the_guards_own(self):
        target = Node()
        guard = ContextGuard(target, [], [], strict_guards=True)
        guard.log = 5
        guard["log"] = 6
        self.assertEqual(vars(target), {})
        self.assertTrue(callable(guard.log))

    def test_routes_by_policy_and_zone(self):
        no_tx = "Security Violation: Write to '{}' denied (No active transaction)."
        by_zone = "Permission Denied: UPDATE capability required for '{}' (Zone Physics blocked it)."
        # (prefix, outputs, admin, with a transaction, name, refusal: None or (type, text)). The zone
        # is the name's alone: the prefix plays no part in it.
        cases = [
            ("", ["count"], False, False, "count", (PermissionError, no_tx.format("count"))),
            ("", ["count"], False, True, "count", None),
            ("", ["heavy_blob"], False, False, "heavy_blob", None),
            ("", ["meta_x"], False, True, "meta_x", None),
            ("", [], False, True, "count", (PermissionError, "Illegal Write: 'count'")),
            ("domain", ["domain.x"], False, True, "total", (PermissionError, "Illegal Write: 'domain.total'")),
            ("sig_bus", ["sig_bus"], False, True, "x", None),
            ("sig_bus", ["sig_bus"], False, False, "x", (PermissionError, no_tx.format("sig_bus.x"))),
            ("sig_bus", ["sig_bus"], False, True, "sig_x", (PermissionError, by_zone.format("sig_bus.sig_x"))),
            ("sig_bus", ["sig_bus"], True, True, "sig_x", None),
            ("", ["log_x"], False, True, "log_x", (PermissionError, by_zone.format("log_x"))),
            ("", [], True, True, "log_x", None),
            ("cfg", ["cfg"], False, True, "internal_x", (PermissionError, by_zone.format("cfg.internal_x"))),
            ("", [], True, True, "const_limit", (PermissionError, by_zone.format("const_limit"))),
            ("heavy", ["heavy"], False, False, "x", (PermissionError, no_tx.format("heavy.x"))),
            ("heavy_store", ["heavy_store"], False, False, "const_limit",
             (PermissionError, by_zone.format("heavy_store.const_limit"))),
            ("heavy_store", ["heavy_store"], False, True, "internal_key",
             (PermissionError, by_zone.format("heavy_store.internal_key"))),
            ("meta", ["meta"], False, True, "const_limit", (PermissionError, by_zone.format("meta.const_limit"))),
            ("meta", ["meta"], False, True, "internal_key", (PermissionError, by_zone.format("meta.internal_key"))),
            ("meta", ["meta"], False, False, "heavy_x", None),
            ("", ["_x"], False, True, "_x", None),
            ("", [], False, True, "_x", (PermissionError, "Illegal Write: '_x'")),
        ]
        # A text key is written as the name it holds.
        ways = {"by name": setattr, "by text key": lambda guard, name, value: guard.__setitem__(name, value)}
        for (prefix, outputs, admin, with_tx, name, expected), (way, write) in itertools.product(cases, ways.items()):
            with self.subTest(prefix=prefix, outputs=outputs, admin=admin, with_tx=with_tx, name=name, way=way):
                target = Node()
                guard = ContextGuard(target, [], outputs, path_prefix=prefix, tx=new_tx() if with_tx else None,
                                     is_admin=admin, strict_guards=True)
                if expected is None:
                    write(guard, name, 3)
                    self.assertEqual(vars(target), {name: 3})
                else:
                    self.assertEqual(refusal(self, expected[0], lambda: write(guard, name, 3)), expected[1])
                    self.assertEqual(vars(target), {})

    def test_writes_with_other_keys(self):
        no_tx = "Security Violation: Write to '{}' denied (No active transaction)."
        # (prefix, outputs, with a transaction, key, refusal text or None). A key that is not a text
        # names no zone, whatever its path or its text: it needs a transaction and nothing else.
        cases = [
            ("", [], True, 0, "Illegal Write: '[0]'"),
            ("items", [], True, 0, "Illegal Write: 'items[0]'"),
            ("", [], True, (1, 2), "Illegal Write: '(1, 2)'"),
            ("", ["[0]"], False, 0, "Security Violation: Write to '[0]' denied (No active transaction)."),
            ("", ["[0]"], True, 0, None),
            ("sig", ["sig"], True, 0, None),
            ("heavy", ["heavy"], False, 0, no_tx.format("heavy[0]")),
            ("", ["const_x"], True, NamedKey("const_x"), None),
            ("p", ["p.(1, 2)"], True, (1, 2), None),
        ]
        for prefix, outputs, with_tx, key, expected in cases:
            with self.subTest(prefix=prefix, key=key, outputs=outputs):
                target = {}
                guard = ContextGuard(target, [], outputs, path_prefix=prefix, tx=new_tx() if with_tx else None)
                if expected is None:
                    guard[key] = "v"
                    self.assertEqual(target, {key: "v"})
                else:
                    self.assertEqual(refusal(self, PermissionError, lambda: guard.__setitem__(key, "v")), expected)
                    self.assertEqual(target, {})

    def test_values_are_unwrapped_and_targets_written_by_kind(self):
        class Recording(dict):
            def __setitem__(self, key, value):
                self.seen = (key, value)
                super().__setitem__(key, value)

        class Model:
            _data = {"m": 1}

        inner = {"p": 1}
        dict_target, object_target = Recording(), Node()
        for target in (dict_target, object_target):
            guard = ContextGuard(target, [], ["a", "b", "c"], tx=new_tx())
            guard.a = SupervisorProxy(inner)
            guard["b"] = Model()
            guard.c = 7
        self.assertEqual(dict_target, {"a": inner, "b": {"m": 1}, "c": 7})
        self.assertIs(dict_target["a"], inner)
        self.assertEqual(dict_target.seen, ("c", 7))
        self.assertEqual(vars(object_target), {"a": inner, "b": {"m": 1}, "c": 7})

    def test_deletion_is_refused(self):
        guard = ContextGuard({"a": 1}, [], ["a"], is_admin=True, tx=new_tx())
        self.assertEqual(refusal(self, AttributeError, lambda: delattr(guard, "a")), "can't delete attribute")
        self.assertEqual(refusal(self, NotImplementedError, lambda: guard.__delitem__("a")), "can't delete item")
        self.assertEqual(refusal(self, NotImplementedError, lambda: guard.__delitem__(0)), "can't delete item")

    def test_elevate(self):
        target = target_with(node=Node())
        guard = ContextGuard(target, ["node"], [], tx=new_tx())
        before = guard.node
        guard._elevate(True)
        guard.y = 1
        self.assertEqual(target.y, 1)
        self.assertEqual(refusal(self, PermissionError, lambda: setattr(before, "z", 1)), "Illegal Write: 'node.z'")
        guard.node.z = 1  # a nested guard made now is admin too
        guard._elevate(False)
        self.assertEqual(refusal(self, PermissionError, lambda: setattr(guard, "y", 2)), "Illegal Write: 'y'")

    def test_method_arguments(self):
        guard = ContextGuard(None, [], [])
        self.assertEqual(refusal(self, TypeError, lambda: guard.log(1)), "argument 'message': 'int' object cannot be converted to 'PyString'")
        self.assertEqual(refusal(self, TypeError, lambda: guard._elevate(1)), "argument 'enabled': 'int' object cannot be converted to 'PyBool'")

    def test_the_guard_is_held_for_the_whole_write(self):
        class Reentrant(dict):
            def __setitem__(self, key, value):
                guard.policy_id

        guard = ContextGuard(Reentrant(), [], ["a"], tx=new_tx())
        self.assertEqual(refusal(self, RuntimeError, lambda: setattr(guard, "a", 1)), "Already mutably borrowed")
        guard.policy_id  # free again afterwards


class LogTest(unittest.TestCase):
    def test_lines_go_to_file_descriptor_1(self):
        code = (
            "import io, sys\n"
            "python_stdout = sys.stdout = io.StringIO()\n"
            "from zelvo_core import ContextGuard\n"
            "guard = ContextGuard(object(), [], [])\n"
            "guard.log('hello')\n"
            "guard.log = 5\n"
            "guard.log('caf\\u00e9 again')\n"
            "sys.stderr.write('python stdout: ' + repr(python_stdout.getvalue()))\n"
        )
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), "[CTX LOG] hello\n[CTX LOG] caf\u00e9 again\n")
        self.assertTrue(result.stderr.decode().endswith("python stdout: ''"))


def engine_with(data):
    engine = ZelvoEngine()
    engine.commit_state(State(data=data))
    return engine


def in_own_context(function, *args):
    """Runs function in a copy of the current context, so no transaction stays current afterwards."""
    return contextvars.copy_context().run(function, *args)


class ProcessTest(unittest.TestCase):
    """Processes run with a guard over their context: declared paths only, isolated, committed."""

    def setUp(self):
        self.engine = engine_with({"domain": {"a": 1, "b": 0, "sub": {"x": 1}}, "global": {"mode": "a"}})
        self.first = self.engine.state

    def assert_first_version_untouched(self):
        self.assertEqual(self.first.data.to_dict(), {"domain": {"a": 1, "b": 0, "sub": {"x": 1}}, "global": {"mode": "a"}})

    def test_a_guard_over_the_context(self):
        def process(guard):
            domain = guard.domain
            seen = domain["a"]
            for action, message in [
                (lambda: setattr(domain, "a", 5), "PURE process cannot write to 'domain.a'"),
                (lambda: domain.__setitem__("a", 5), "PURE process cannot write"),
                (lambda: guard.state, "Illegal Read: 'state'"),
                (lambda: guard.local, "Illegal Read: 'local'"),
                (lambda: guard.data, "Illegal Read: 'data'"),
            ]:
                with self.subTest(message):
                    self.assertEqual(refusal(self, PermissionError, action), message)
            shared = guard["global"]
            shared.mode = "b"
            shared["seen"] = seen
            self.assertEqual(guard["global"]["seen"], 1)  # the process sees its own write

        def run():
            with self.engine.transaction() as tx:
                process(ContextGuard(ProcessContext(self.engine.state, {}, tx), ["domain"], ["global"], tx=tx))

        in_own_context(run)
        self.assertEqual(self.engine.state.data.to_dict(), {"domain": {"a": 1, "b": 0, "sub": {"x": 1}}, "global": {"mode": "b", "seen": 1}})
        self.assert_first_version_untouched()

    def test_a_guard_over_the_domain_view(self):
        def run():
            with self.engine.transaction() as tx:
                ctx = ProcessContext(self.engine.state, {}, tx)
                guard = ContextGuard(ctx.domain, ["domain.a"], ["domain.b", "domain.sub"], path_prefix="domain", tx=tx)
                self.assertEqual(guard.a, 1)
                guard.b = guard.a + 4
                guard.sub["x"] = 2
                self.assertEqual((guard.b, ctx.domain["b"], guard.sub["x"]), (5, 5, 2))
                self.assertEqual(refusal(self, PermissionError, lambda: setattr(guard, "a", 3)), "Illegal Write: 'domain.a'")
                self.assertEqual(refusal(self, PermissionError, lambda: guard["c"]), "Illegal Read: 'domain.c'")
                self.assertEqual(tx.get_shadow_updates(), {})  # the process's view, not shadows, holds the writes

        in_own_context(run)
        self.assertEqual(self.engine.state.data["domain"], {"a": 1, "b": 5, "sub": {"x": 2}})
        self.assert_first_version_untouched()

    def test_two_processes_at_once_on_one_thread(self):
        def run():
            t1, t2 = self.engine.transaction(), self.engine.transaction()
            c1, c2 = ProcessContext(self.engine.state, {}, t1), ProcessContext(self.engine.state, {}, t2)
            g1 = ContextGuard(c1, ["domain"], ["domain.a", "domain.sub"], tx=t1)
            g2 = ContextGuard(c2.domain, ["domain"], ["domain.b"], path_prefix="domain", tx=t2)
            with t1:
                with t2:
                    g1.domain["a"] = 10
                    g2.b = 20
                    g1.domain["sub"]["x"] = 30
                    # Each sees its own writes and none of the other's.
                    self.assertEqual((g1.domain["a"], g1.domain["b"], g1.domain["sub"]["x"]), (10, 0, 30))
                    self.assertEqual((g2.a, g2.b, g2.sub["x"]), (1, 20, 1))
                self.assertEqual(self.engine.state.data["domain"], {"a": 1, "b": 20, "sub": {"x": 1}})

        in_own_context(run)
        self.assertEqual(self.engine.state.data["domain"], {"a": 10, "b": 20, "sub": {"x": 30}})
        self.assert_first_version_untouched()

    def test_without_a_transaction_in_the_guard_nothing_is_written(self):
        def run():
            with self.engine.transaction() as tx:
                ctx = ProcessContext(self.engine.state, {}, tx)
                guard = ContextGuard(ctx, ["domain"], ["domain"])
                domain = guard.domain
                self.assertEqual((domain.read_only, domain.capabilities, domain["a"]), (True, 1, 1))
                self.assertEqual(refusal(self, PermissionError, lambda: domain.__setitem__("a", 2)), "PURE process cannot write")
                view_guard = ContextGuard(ctx.domain, [], ["domain.a"], path_prefix="domain")
                self.assertEqual(refusal(self, PermissionError, lambda: setattr(view_guard, "a", 2)),
                                 "Security Violation: Write to 'domain.a' denied (No active transaction).")

        in_own_context(run)
        self.assertEqual(self.engine.state.data["domain"], {"a": 1, "b": 0, "sub": {"x": 1}})


if __name__ == "__main__":
    unittest.main()
