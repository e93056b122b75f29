"""Proxies that cannot crash, leak write access, store themselves, or name the wrong place."""
import threading
import unittest

from zelvo_core import ContextGuard, ProcessContext, State, SupervisorProxy, Transaction, ZelvoEngine

from fakes import FakeTransaction


def self_wrapping():
    proxy = SupervisorProxy({}, "x", transaction=FakeTransaction())
    proxy.__setstate__((proxy, "x", False))
    return proxy


def nested(depth):
    proxy = {"q": 1}
    tx = FakeTransaction()
    for _ in range(depth):
        proxy = SupervisorProxy(proxy, "x", transaction=tx)
    return proxy


def run_on_a_small_stack(test, run, stack_size, timeout):
    old = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join(timeout=timeout)
    test.assertFalse(thread.is_alive())


class DeepProxiesTest(unittest.TestCase):
    OPERATIONS = {
        "item": lambda p: p["q"],
        "attribute": lambda p: p.q,
        "to_dict": lambda p: p.to_dict(),
        "len": len,
        "in": lambda p: "q" in p,
        "iter": list,
        "==": lambda p: p == 1,
        "item write": lambda p: p.__setitem__("q", 2),
        "get": lambda p: p.get("q"),
        "keys": lambda p: p.keys(),
        "items": lambda p: p.items(),
        "values": lambda p: p.values(),
        "update": lambda p: p.update({"q": 2}),
        "pop": lambda p: p.pop("q"),
    }

    def check_raises_recursion_error(self, proxy, leave_out=()):
        for name, operation in self.OPERATIONS.items():
            if name in leave_out:
                continue
            with self.subTest(name):
                with self.assertRaises(RecursionError):
                    operation(proxy)

    def test_deeply_nested_proxies_raise_recursion_error(self):
        self.check_raises_recursion_error(nested(100_000))

    def test_a_proxy_wrapping_itself_raises_recursion_error(self):
        # A restored proxy has no transaction, so its writes stop before reaching the target.
        self.check_raises_recursion_error(self_wrapping(), leave_out={"item write"})

    def test_deep_proxies_on_a_small_thread_stack(self):
        outcome = []

        def run():
            proxy = nested(5_000)
            for name, operation in self.OPERATIONS.items():
                try:
                    operation(proxy)
                except RecursionError:
                    outcome.append(name)

        run_on_a_small_stack(self, run, 512 * 1024, timeout=60)
        self.assertEqual(outcome, list(self.OPERATIONS))


def proxy_chain(depth):
    chain = {}
    for _ in range(depth):
        chain = SupervisorProxy(chain, "x", read_only=True)
    return chain


def guard_chain(depth):
    chain = {}
    for _ in range(depth):
        chain = ContextGuard(chain, [], [])
    return chain


def mixed_chain(depth):
    chain = {}
    for level in range(depth):
        chain = ContextGuard(chain, [], []) if level % 2 else SupervisorProxy(chain, "x", read_only=True)
    return chain


def engine_over_nested_dicts(depth):
    nested = {}
    for _ in range(depth):
        nested = {"n": nested}
    engine = ZelvoEngine()
    engine.commit_state(State(data={"domain": nested}))
    return engine


def child_chain(engine, depth):
    """The last of `depth` children read one below another from a process's view: each child
    holds its parent."""
    child = ProcessContext(engine.state, {}, engine.transaction()).domain
    for _ in range(depth):
        child = child["n"]
    return child


class ChainFreeingTest(unittest.TestCase):
    DEPTH = 20_000
    # Each child keeps its whole path, so a deep walk holds paths of quadratic total length.
    CHILD_DEPTH = 8_000

    def test_long_chains_are_freed_on_a_small_thread_stack(self):
        # 128 KiB: freeing one link within another took all of it for each of these chains.
        freed = []
        # Freeing the nested dicts themselves is the interpreter's affair: they stay here.
        engine = engine_over_nested_dicts(self.CHILD_DEPTH)

        def run():
            for name, make in [("proxies", proxy_chain), ("guards", guard_chain), ("mixed", mixed_chain),
                               ("children", lambda _: child_chain(engine, self.CHILD_DEPTH))]:
                chain = make(self.DEPTH)
                del chain  # frees one link within another unless the chain is put aside
                freed.append(name)

        run_on_a_small_stack(self, run, 128 * 1024, timeout=120)
        self.assertEqual(freed, ["proxies", "guards", "mixed", "children"])


class ReadOnlyChildrenTest(unittest.TestCase):
    """Every child of a read-only proxy is read-only, whatever the read path."""

    def setUp(self):
        self.state = State(data={"domain": {"items": [1], "sub": {"x": 1}, "rows": [{"a": 1}]}})
        self.domain = self.state.domain

    def test_no_read_path_hands_out_something_writable(self):
        paths = {
            "get(list)": lambda d: d.get("items"),
            "get(dict)": lambda d: d.get("sub"),
            "values": lambda d: d.values()[0],
            "items": lambda d: d.items()[0][1],
            "item": lambda d: d["items"],
            "attribute": lambda d: d.sub,
            "iteration of a list": lambda d: list(d["rows"])[0],
        }
        for name, read in paths.items():
            with self.subTest(name):
                child = read(self.domain)
                self.assertIsInstance(child, SupervisorProxy)
                self.assertTrue(child.read_only)
                with self.assertRaises(PermissionError):
                    if isinstance(child.supervisor_target, list):
                        child.append(2)
                    else:
                        child["x"] = 2
        self.assertEqual(self.state.data["domain"], {"items": [1], "sub": {"x": 1}, "rows": [{"a": 1}]})


class ProxiesAsValuesTest(unittest.TestCase):
    """A proxy given as a value is stored as its target, never as itself."""

    def test_container_methods_store_targets(self):
        inner = {"v": 1}
        writes = {
            "append": lambda p, v: p["items"].append(v),
            "insert": lambda p, v: p["items"].insert(0, v),
            "extend": lambda p, v: p["items"].extend([v]),
            "update": lambda p, v: p.update({"k": v}),
            "update kwargs": lambda p, v: p.update(None, {"k": v}),
            "setdefault": lambda p, v: p.setdefault("k", v),
            "item": lambda p, v: p.__setitem__("k", v),
            "attribute": lambda p, v: setattr(p, "k", v),
        }
        for name, write in writes.items():
            with self.subTest(name):
                engine = ZelvoEngine()
                engine.commit_state(State(data={"domain": {"items": []}}))
                tx = engine.transaction()
                value = SupervisorProxy(inner, "other")
                with tx:
                    write(ProcessContext(engine.state, {}, tx).domain, value)
                stored = engine.state.data["domain"]
                found = stored["items"][0] if stored["items"] else stored["k"]
                self.assertNotIsInstance(found, SupervisorProxy)
                self.assertIs(found, inner)


class ChildPathsTest(unittest.TestCase):
    """Reported paths name the key itself, for keys the plain forms would misread."""

    def reported_paths(self, write):
        tx = FakeTransaction()
        proxy = SupervisorProxy({}, "domain", transaction=tx)
        write(proxy)
        return [path for path, _, _ in tx.deltas]

    def test_keys_that_would_read_as_another_place(self):
        cases = [
            ("empty key by update", lambda p: p.update({"": 1}), ["domain['']"]),
            ("empty key by item", lambda p: p.__setitem__("", 1), ["domain['']"]),
            ("leading zeros", lambda p: p.__setitem__("007", 1), ["domain['007']"]),
            ("plus sign", lambda p: p.__setitem__("+3", 1), ["domain['+3']"]),
            ("digits as text", lambda p: p.__setitem__("3", 1), ["domain['3']"]),
            ("an int stays an index", lambda p: p.__setitem__(3, 1), ["domain[3]"]),
        ]
        for name, write, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.reported_paths(write), expected)

    def test_a_quoted_key_commits_to_its_own_place(self):
        tx = Transaction()
        with tx:
            proxy = SupervisorProxy({}, "domain", transaction=tx)
            proxy["007"] = "text"
            proxy[""] = "empty"
        self.assertEqual(tx.get_delta_log(), ["domain['007']", "domain['']"])
        self.assertEqual(tx.pending_data["domain"], {"007": "text", "": "empty"})


# Every zone prefix with the zone's mask, and the tails that make the path writers quote a key
# ("" keeps it plain): a key's zone is named by its own text, whatever the path's text says.
ZONE_PREFIXES = [("sig_", 3), ("cmd_", 3), ("meta_", 5), ("heavy_", 5), ("log_", 3), ("audit_", 3), ("const_", 1),
                 ("internal_", 0)]
QUOTED_TAILS = ["", ".b", "]", "['x']", "[0]", "\\", '"', "'"]
ZONED_KEYS = [(prefix + "a" + tail, mask) for prefix, mask in ZONE_PREFIXES for tail in QUOTED_TAILS]
UPDATE = 4


class KeyZonesTest(unittest.TestCase):
    """The zone of a key is the zone of its own text, and everything below it stays there."""

    def test_reads_through_read_only_proxies(self):
        for key, mask in ZONED_KEYS:
            with self.subTest(key=key):
                value = {"x": {"y": 1}}
                state_view = State(data={"domain": {key: value}}).domain
                proxy = SupervisorProxy({key: value}, "domain", read_only=True)
                if mask == 0:
                    self.assertEqual((state_view[key], proxy[key], getattr(proxy, key)), (None, None, None))
                    continue
                self.assertEqual(state_view[key]["x"]["y"], 1)
                for child in (proxy[key], getattr(proxy, key)):
                    self.assertEqual((child.capabilities, child["x"].capabilities, child.x.capabilities), (mask,) * 3)

    def test_process_writes_are_refused_where_the_zone_allows_no_update(self):
        for key, mask in ZONED_KEYS:
            with self.subTest(key=key):
                engine = ZelvoEngine()
                engine.commit_state(State(data={"domain": {key: {}}}))
                writes = [("below", lambda domain: domain[key].__setitem__("x", 9)),
                          ("item", lambda domain: domain.__setitem__(key, 9)),
                          ("attribute", lambda domain: setattr(domain, key, 9))]
                with engine.transaction() as tx:
                    domain = ProcessContext(engine.state, {}, tx).domain
                    for how, write in writes[mask == 0:]:  # a Private child is not handed out at all
                        if mask & UPDATE:
                            write(domain)
                            continue
                        with self.assertRaises(PermissionError, msg=how) as caught:
                            write(domain)
                        self.assertIn(f"(Current Lens: {mask:04b})", str(caught.exception))
                self.assertEqual(engine.state.data["domain"], {key: 9 if mask & UPDATE else {}})

    def test_admin_writes_below_a_constant_key_are_refused(self):
        for tail in QUOTED_TAILS:
            key = "const_a" + tail
            with self.subTest(key=key):
                child = SupervisorProxy({key: {}}, "domain", capabilities=0x1F, transaction=FakeTransaction())[key]
                with self.assertRaises(PermissionError):
                    child["x"] = 1

    def test_guard_reads(self):
        for key, mask in ZONED_KEYS:
            with self.subTest(key=key):
                tx = Transaction()
                direct = ContextGuard({key: {"x": {}}}, [], [key], tx=tx)
                through_domain = ContextGuard({"domain": {key: {"x": {}}}}, [], ["domain"], tx=tx)["domain"]
                for reader in (direct, through_domain):
                    child = reader[key]
                    if mask == 0:
                        self.assertIsNone(child)
                    else:
                        self.assertEqual((child.capabilities, child["x"].capabilities), (mask, mask))

    def test_a_heavy_key_is_never_copied_and_commits_to_the_heavy_buffer(self):
        for tail in QUOTED_TAILS:
            key = "heavy_a" + tail
            with self.subTest(key=key):
                blob, tx = {"n": 1}, Transaction()
                proxy = SupervisorProxy({key: blob}, "domain", transaction=tx)
                self.assertIs(proxy[key].supervisor_target, blob)
                proxy[key] = 2
                tx.commit()
                self.assertEqual(tx.pending_heavy, {"domain": {key: 2}})


class LengthTest(unittest.TestCase):
    def test_a_length_too_large_raises_a_bare_overflow_error(self):
        class Huge:
            def __len__(self):
                return 2**70

        class Sized(dict):
            def __len__(self):
                return 2**70

        with self.assertRaises(OverflowError) as caught:
            len(SupervisorProxy(Sized(), "x"))
        self.assertEqual(caught.exception.args, ())


if __name__ == "__main__":
    unittest.main()
