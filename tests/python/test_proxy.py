"""SupervisorProxy: the capability lens, reads with child proxies, checked writes, the current transaction."""

import asyncio
import contextvars
import io
import os
import subprocess
import sys
import tempfile
import threading
import types
import unittest

from zelvo_core import (SupervisorProxy, Transaction, ZelvoEngine, State, clear_physics_overrides,
                        register_physics_override)

from fakes import FakeTransaction, NoLogDelta, labelled_by_path

ADMIN = 0x10


class HostModule:
    """Installs zelvo.guards with a _current_tx variable, as the host framework would."""

    def __init__(self, value=None):
        self.module = types.ModuleType("zelvo.guards")
        self.module._current_tx = contextvars.ContextVar("_current_tx")
        if value is not None:
            self.module._current_tx.set(value)

    def __enter__(self):
        sys.modules["zelvo.guards"] = self.module
        return self.module

    def __exit__(self, *exc):
        del sys.modules["zelvo.guards"]


def in_fresh_context(function, *args):
    """Runs function in a copy-free new context, so our own transaction slot starts empty."""
    return contextvars.Context().run(function, *args)


def stderr_of(function):
    """What function writes to file descriptor 2 (the interpreter's display goes there too)."""
    with tempfile.TemporaryFile() as capture:
        saved = os.dup(2)
        old_stderr = sys.stderr
        os.dup2(capture.fileno(), 2)
        sys.stderr = io.TextIOWrapper(os.fdopen(os.dup(2), "wb"), write_through=True)
        try:
            function()
        finally:
            sys.stderr.close()
            sys.stderr = old_stderr
            os.dup2(saved, 2)
            os.close(saved)
        capture.seek(0)
        return capture.read().decode()


class LensTest(unittest.TestCase):
    def tearDown(self):
        clear_physics_overrides()

    def test_reads_and_writes_over_zones_and_overrides(self):
        # (capabilities, key, override for the child path or None, readable, writable, lens shown)
        cases = [
            (15, "a", None, True, True, "1111"),
            (15, "internal_cfg", None, False, False, "0000"),
            (15, "internal_cfg", 1, True, False, "0001"),
            (ADMIN, "a", None, True, True, None),
            (ADMIN, "const_rate", None, False, False, "0000"),
            (0x1F, "const_rate", None, True, False, "0001"),
            (15, "const_rate", 4, False, True, None),
            (15, "a", 0, False, False, "0000"),
            (0x1F, "a", 0, True, True, None),
            (0xFF, "const_rate", None, True, False, "0001"),
            (0xFF, "sig_x", None, True, True, None),
            (15, "sig_x", None, True, False, "0011"),
            (0, "a", None, False, False, "0000"),
        ]
        for caps, key, override, readable, writable, shown in cases:
            with self.subTest(caps=caps, key=key, override=override):
                clear_physics_overrides()
                if override is not None:
                    register_physics_override(f"domain[{key}]", override)
                target = {key: 1}
                proxy = SupervisorProxy(target, "domain", capabilities=caps, transaction=FakeTransaction())
                self.assertEqual(proxy[key], 1 if readable else None)
                if writable:
                    proxy[key] = 2
                    self.assertEqual(target[key], 2)
                else:
                    with self.assertRaises(PermissionError) as caught:
                        proxy[key] = 2
                    self.assertEqual(
                        str(caught.exception),
                        f"Permission Denied: UPDATE capability required for item assignment at 'domain[{key}]'. "
                        f"(Current Lens: {shown})")

    def test_child_capabilities(self):
        target = {"const_k": {"x": 1}, "sig_s": {"x": 1}, "plain": {"x": 1}}
        cases = [(15, "const_k", 1), (15, "sig_s", 3), (15, "plain", 15), (0x1F, "const_k", 0x1F), (0x1F, "sig_s", 0x1F)]
        for caps, key, expected in cases:
            with self.subTest(caps=caps, key=key):
                self.assertEqual(SupervisorProxy(target, capabilities=caps)[key].capabilities, expected)


class ReadTest(unittest.TestCase):
    def test_plain_proxy(self):
        inner = {"b": 1}
        proxy = SupervisorProxy({"a": inner})
        self.assertEqual((proxy.path(), proxy.capabilities, proxy.read_only, proxy.is_proxy()), ("", 15, False, True))
        self.assertEqual(repr(proxy), "<SupervisorProxy[dict] at path='' cap=1111>")
        self.assertEqual(str(SupervisorProxy([], capabilities=1)), "<SupervisorProxy[list] at path='' cap=0001>")
        child = in_fresh_context(lambda: proxy["a"])
        self.assertIsInstance(child, SupervisorProxy)
        self.assertEqual(child.path(), "a")
        self.assertIs(child.supervisor_target, inner)
        self.assertEqual(child["b"], 1)
        self.assertEqual(in_fresh_context(lambda: proxy.a).path(), "a")

    def test_children_over_shadows(self):
        fake = FakeTransaction(shadow=labelled_by_path)
        proxy = SupervisorProxy({"a": {"b": {"c": 1}}}, "domain", transaction=fake)
        child = proxy["a"]
        self.assertEqual(fake.shadows, ["domain[a]"])
        self.assertEqual(child.supervisor_target, {"shadow of": "domain[a]"})
        lists = SupervisorProxy({"l": [1, {"x": 1}]}, "d", transaction=fake)
        self.assertIsInstance(lists["l"], SupervisorProxy)

    def test_inside_a_shadow_values_are_wrapped_without_another_copy(self):
        engine = ZelvoEngine()
        tx = engine.transaction()
        proxy = SupervisorProxy({"a": {"b": {"c": 1}}}, "domain", transaction=tx)
        child = proxy["a"]
        grandchild = child["b"]
        self.assertIs(grandchild.supervisor_target, child.supervisor_target["b"])

    def test_attribute_reads(self):
        proxy = SupervisorProxy({"a": 1, "keys": 2}, "domain")
        self.assertEqual(proxy.a, 1)
        self.assertTrue(callable(proxy.keys))
        self.assertEqual(proxy["keys"], 2)
        self.assertEqual(proxy.__dict__, {})
        self.assertIsNot(proxy.__dict__, proxy.__dict__)
        cases = [
            ("missing", "'SupervisorProxy[dict]' object has no attribute 'missing'. "
                        "(Hint: Key 'missing' missing in wrapped dict at path 'domain')"),
            ("_private", "'SupervisorProxy' object has no attribute '_private'"),
        ]
        for name, message in cases:
            with self.subTest(name), self.assertRaises(AttributeError) as caught:
                getattr(proxy, name)
            self.assertEqual(str(caught.exception), message)
        with self.assertRaises(AttributeError) as caught:
            SupervisorProxy(types.SimpleNamespace(), "p").nothing
        self.assertEqual(str(caught.exception), "'SupervisorProxy[SimpleNamespace]' object has no attribute 'nothing'. (Path: 'p')")
        self.assertIsNone(SupervisorProxy({"internal_x": 1}, "domain").internal_x)

    def test_get_shadow_failures(self):
        fake = FakeTransaction(shadow_error=ValueError("no shadow"))
        proxy = SupervisorProxy({"a": {"b": 1}}, "domain", transaction=fake)
        with self.assertRaisesRegex(ValueError, "no shadow"):
            proxy["a"]
        child = proxy.a  # attribute reads fall back to the value itself
        self.assertEqual(child.supervisor_target, {"b": 1})

    def test_container_protocol_is_the_targets(self):
        target = {"a": 1, "b": 2}
        proxy = SupervisorProxy(target)
        self.assertEqual((len(proxy), "a" in proxy, "z" in proxy, list(proxy)), (2, True, False, ["a", "b"]))
        self.assertTrue(proxy == {"a": 1, "b": 2})
        self.assertTrue(proxy != {"a": 1})
        with self.assertRaises(TypeError):
            hash(proxy)
        with self.assertRaises(TypeError):
            proxy < {}

    def test_constructor_arguments(self):
        cases = [
            ({"path": 1}, TypeError, "argument 'path': 'int' object cannot be converted to 'PyString'"),
            ({"read_only": 1}, TypeError, "argument 'read_only': 'int' object cannot be converted to 'PyBool'"),
            ({"capabilities": 256}, OverflowError, "out of range integral type conversion attempted"),
        ]
        for kwargs, error, message in cases:
            with self.subTest(kwargs), self.assertRaises(error) as caught:
                SupervisorProxy({}, **kwargs)
            self.assertEqual(str(caught.exception), message)
        with self.assertRaises(TypeError):
            type("Sub", (SupervisorProxy,), {})

    def test_capabilities_are_changed_by_method_or_descriptor_only(self):
        target = {}
        proxy = SupervisorProxy(target, transaction=FakeTransaction())
        proxy._set_capabilities(3)
        self.assertEqual(proxy.capabilities, 3)
        SupervisorProxy.capabilities.__set__(proxy, 31)
        self.assertEqual(proxy.capabilities, 31)
        proxy.capabilities = 1  # attribute assignment writes into the target
        self.assertEqual((proxy.capabilities, target), (31, {"capabilities": 1}))
        with self.assertRaises(OverflowError):
            proxy._set_capabilities(300)


class WriteTest(unittest.TestCase):
    def test_refusals_in_order(self):
        cases = [
            (lambda p: p.__delitem__("a"), {}, NotImplementedError, "can't delete item"),
            (lambda p: delattr(p, "a"), {}, AttributeError, "can't delete attribute"),
            (lambda p: p.__setitem__("a", 1), {"read_only": True}, PermissionError, "PURE process cannot write"),
            (lambda p: setattr(p, "x", 1), {"read_only": True}, PermissionError, "PURE process cannot write to 'domain.x'"),
            (lambda p: p.__setitem__("a", 1), {}, PermissionError,
             "Supervisor blocked mutation to path 'domain[a]': No active transaction found."),
            (lambda p: setattr(p, "x", 1), {}, PermissionError,
             "Supervisor blocked mutation to 'domain.x': No active transaction found. State is Immutable outside processes."),
            (lambda p: setattr(p, "const_x", 1), {"transaction": FakeTransaction()}, PermissionError,
             "Permission Denied: UPDATE capability required for 'domain.const_x'. (Current Lens: 0001)"),
        ]
        for write, kwargs, error, message in cases:
            with self.subTest(message), self.assertRaises(error) as caught:
                write(SupervisorProxy({"a": 0}, "domain", **kwargs))
            self.assertEqual(str(caught.exception), message)
        with self.assertRaisesRegex(PermissionError, r"^PURE process cannot write to '\.x'$"):
            SupervisorProxy({}, read_only=True).x = 1

    def test_writes_are_reported_then_made(self):
        fake = FakeTransaction()
        target = {"a": 0}
        proxy = SupervisorProxy(target, "items", transaction=fake)
        proxy["a"] = 1
        proxy[3] = "three"
        proxy.b = 2
        self.assertEqual(target, {"a": 1, 3: "three", "b": 2})
        self.assertEqual(fake.deltas, [("items[a]", 0, 1), ("items[3]", None, "three"), ("items.b", None, 2)])
        obj = types.SimpleNamespace(v=1)
        SupervisorProxy(obj, "o", transaction=fake).v = 5
        self.assertEqual((obj.v, fake.deltas[-1]), (5, ("o.v", 1, 5)))

    def test_list_target_reports_before_failing(self):
        fake = FakeTransaction()
        with self.assertRaises(IndexError):
            SupervisorProxy([0], "l", transaction=fake)[5] = 1
        self.assertEqual(fake.deltas, [("l[5]", None, 1)])

    def test_without_a_found_transaction_the_write_is_unreported(self):
        target = {}
        proxy = SupervisorProxy(target, transaction=FakeTransaction())
        in_fresh_context(lambda: proxy.__setitem__("k", 1))
        self.assertEqual(target, {"k": 1})

    def test_log_delta_problems(self):
        cases = [
            (NoLogDelta(), "", "ERROR: Transaction object missing log_delta!", "AttributeError"),
            (FakeTransaction(log_error=ValueError("log broke")), "", "ERROR: log_delta failed!", "ValueError: log broke"),
        ]
        for tx, _, line, shown in cases:
            with self.subTest(line):
                target = {}
                proxy = SupervisorProxy(target, "d", transaction=tx)
                self.assertEqual(stderr_of(lambda: proxy.__setitem__("i", 1)), "")
                output = stderr_of(lambda: setattr(proxy, "a", 2))
                self.assertTrue(output.startswith(line + "\n"), output)
                self.assertIn(shown, output)
                self.assertEqual(target, {"i": 1, "a": 2})

    def test_log_delta_interrupt_stops_the_write(self):
        target = {}
        proxy = SupervisorProxy(target, "d", transaction=FakeTransaction(log_error=KeyboardInterrupt()))
        for write in (lambda: proxy.__setitem__("i", 1), lambda: setattr(proxy, "a", 1)):
            with self.subTest(write), self.assertRaises(KeyboardInterrupt):
                write()
        self.assertEqual(target, {})

    def test_keys_with_path_characters_commit_to_their_own_place(self):
        engine = ZelvoEngine()
        engine.commit_state(State(data={"domain": {}}, version=0))
        with engine.transaction() as tx:
            proxy = SupervisorProxy(engine.state.data["domain"], "domain", transaction=tx)
            proxy["a.b"] = 1
            proxy["x[0]"] = 2
            setattr(proxy, "q'uote", 3)
        self.assertEqual(engine.state.data["domain"], {"a.b": 1, "x[0]": 2, "q'uote": 3})
        self.assertEqual(tx.get_delta_log(), ["domain['a.b']", "domain['x[0]']", "domain['q\\'uote']"])


class CurrentTransactionTest(unittest.TestCase):
    def test_host_context_variable(self):
        fake = FakeTransaction(shadow=labelled_by_path)
        for host_value, expect_shadow in ((fake, True), (None, False)):
            with self.subTest(host_value=host_value), HostModule() as host:
                def read():
                    if host_value is not None:
                        host._current_tx.set(host_value)
                    return SupervisorProxy({"v": {"w": 1}}, "d")["v"]

                child = in_fresh_context(read)
                self.assertEqual(child.supervisor_target == {"shadow of": "d[v]"}, expect_shadow)

    def test_no_host_module(self):
        self.assertNotIn("zelvo.guards", sys.modules)
        child = in_fresh_context(lambda: SupervisorProxy({"v": {}}, "d")["v"])
        self.assertEqual(child.supervisor_target, {})

    def test_slot_is_per_thread_and_task_and_cleared_by_exit(self):
        engine = ZelvoEngine()
        found = {}

        def read_in_thread():
            found["thread"] = SupervisorProxy({"v": {}}, "d")["v"].supervisor_target

        with engine.transaction() as tx:
            SupervisorProxy({}, transaction=tx)
            thread = threading.Thread(target=read_in_thread)
            thread.start()
            thread.join()

            async def in_to_thread():
                return await asyncio.to_thread(lambda: SupervisorProxy({"v": {"x": 1}}, "d")["v"].supervisor_target)

            shadow_seen = asyncio.run(in_to_thread())
        self.assertEqual(found["thread"], {})  # another thread does not see our transaction
        self.assertEqual(shadow_seen, {"x": 1})
        after = SupervisorProxy({"v": {}}, "d")["v"]
        self.assertFalse(tx.is_known_shadow(after.supervisor_target))
        self.assertEqual(tx.get_shadow_updates(), {})

    def test_end_to_end_write_reaches_the_next_version(self):
        engine = ZelvoEngine()
        engine.commit_state(State(data={"domain": {"items": {"n": 1}}}, version=0))
        before = engine.state
        with engine.transaction() as tx:
            proxy = SupervisorProxy(engine.state.data["domain"], "domain", transaction=tx)
            proxy["items"]["n"] = 2
            proxy["items"].extra = "x"
        self.assertEqual(engine.state.data["domain"], {"items": {"n": 2, "extra": "x"}})
        self.assertEqual(before.data["domain"], {"items": {"n": 1}})


if __name__ == "__main__":
    unittest.main()
