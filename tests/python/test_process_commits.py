"""Processes writing through their ProcessContext: isolated, concurrent, and committing only what they changed."""
import copy
import random
import sys
import threading
import unittest

from zelvo_core import ProcessContext, State, SupervisorProxy, ZelvoEngine


def freeze(value):
    """What a value holds, as plain data (objects by identity and attributes), to compare later."""
    if isinstance(value, dict):
        return {key: freeze(item) for key, item in value.items()}
    if isinstance(value, list):
        return [freeze(item) for item in value]
    if hasattr(value, "__dict__"):
        return (id(value), freeze(vars(value)))
    return value


def snapshot(state):
    """What a state holds now, to check later that nothing wrote into it."""
    return freeze(state.data.to_dict())


class Installed:
    """Remembers every version an engine installs, with a deep copy of its data at that moment."""

    def __init__(self, engine):
        self.engine = engine
        self.seen = [(engine.state, snapshot(engine.state))]

    def record(self):
        self.seen.append((self.engine.state, snapshot(self.engine.state)))

    def assert_unchanged(self, test):
        for state, data in self.seen:
            test.assertEqual(snapshot(state), data, f"version {state.version} was written after it was installed")


def engine_with(domain):
    engine = ZelvoEngine()
    engine.commit_state(State(data={"domain": domain}))
    return engine


class Node:
    """An object without value equality: a deep copy of it never equals it."""

    def __init__(self, n=0):
        self.n = n


class InterleavedProcessesTest(unittest.TestCase):
    """Two processes open at once on one thread; each commit equals its own view of the keys it changed."""

    def run_pair(self, domain, first, second):
        engine = engine_with(domain)
        installed = Installed(engine)
        t1, t2 = engine.transaction(), engine.transaction()
        c1 = ProcessContext(engine.state, {}, t1)
        c2 = ProcessContext(engine.state, {}, t2)
        with t1:
            with t2:
                first(c1.domain, t1)
                second(c2.domain, t2)
            installed.record()
        installed.record()
        installed.assert_unchanged(self)
        return engine.state.data["domain"]

    def test_scripts(self):
        def nothing(d, tx):
            pass

        def set_key(key, value):
            return lambda d, tx: d.__setitem__(key, value)

        def held_child_after_insert(d, tx):
            items = d["items"]
            first = items[0]
            items.insert(0, {"n": "new"})
            first["done"] = True

        def held_child_after_pop(d, tx):
            items = d["items"]
            second = items[1]
            items.pop(0)
            second["done"] = True

        def edit_list(d, tx):
            items = d["items"]
            items.append({"n": 9})
            items.reverse()
            items.reverse()
            items[-1]["done"] = True

        def replace_parent_then_write_old_child(d, tx):
            old = d["sub"]
            d["sub"] = {"fresh": 1}
            old["stale"] = 1

        def get_and_item_share_one_copy(d, tx):
            d["items"].append({"n": 7})
            d.get("items").append({"n": 8})

        def read_only_objects(d, tx):
            d["node"]
            list(d.values())

        def attribute_then_item(d, tx):
            d["a"] = 71
            d.a = 63

        def mixed_with_update(d, tx):
            tx.update(data={"domain": {"n": 42}})
            d["p1"] = 1
            tx.pending_data  # read midway: must not fold anything into the view
            d["sub"]["x"] = 5

        base = {"p1": 0, "p2": 0, "a": 0, "n": 0, "items": [{"n": 1}, {"n": 2}], "sub": {"x": 1}, "node": Node()}
        cases = [
            ("different keys", set_key("p1", 1), set_key("p2", 2), {"p1": 1, "p2": 2}),
            ("nested keys", lambda d, tx: d["sub"].__setitem__("x", 2), set_key("p2", 2), {"sub": {"x": 2}, "p2": 2}),
            ("held child after insert", held_child_after_insert, nothing,
             {"items": [{"n": "new"}, {"n": 1, "done": True}, {"n": 2}]}),
            ("held child after pop", held_child_after_pop, set_key("p2", 2), {"items": [{"n": 2, "done": True}], "p2": 2}),
            ("list methods and [-1]", edit_list, nothing, {"items": [{"n": 1}, {"n": 2}, {"n": 9, "done": True}]}),
            ("old child of a replaced parent", replace_parent_then_write_old_child, nothing, {"sub": {"x": 1, "fresh": 1}}),
            ("get and item reach one copy", get_and_item_share_one_copy, nothing,
             {"items": [{"n": 1}, {"n": 2}, {"n": 7}, {"n": 8}]}),
            ("reads only over objects", read_only_objects, set_key("p2", 2), {"p2": 2}),
            ("one place, two spellings", attribute_then_item, nothing, {"a": 63}),
            ("tx.update mixed with writes", mixed_with_update, set_key("p2", 2), {"n": 42, "p1": 1, "p2": 2, "sub": {"x": 5}}),
            ("empty key", set_key("", 1), set_key("p2", 2), {"": 1, "p2": 2}),
            ("numeric-looking keys", set_key("007", 1), set_key("+3", 2), {"007": 1, "+3": 2}),
            ("int and tuple keys below a key", lambda d, tx: d["sub"].__setitem__(3, "int"),
             lambda d, tx: d["sub"].__setitem__((1, 2), "tuple"), {"sub": {"x": 1, 3: "int", (1, 2): "tuple"}}),
        ]
        for name, first, second, changed in cases:
            with self.subTest(name):
                domain = copy.deepcopy(base)
                result = self.run_pair(domain, first, second)
                expected = copy.deepcopy(base)
                expected.update(changed)
                node = result.pop("node")
                expected.pop("node")
                self.assertIs(node, domain["node"], "a process that only read replaced an object")
                self.assertEqual(result, expected)

    def test_writes_after_the_commit_never_reach_the_installed_version(self):
        engine = engine_with({"items": [1], "sub": {"x": 1}})
        tx = engine.transaction()
        ctx = ProcessContext(engine.state, {}, tx)
        with tx:
            domain = ctx.domain
            items, sub = domain["items"], domain["sub"]
            items.append(2)
            sub["x"] = 2
        installed = Installed(engine)
        items.append(3)
        sub["y"] = 1
        domain["z"] = 1
        ctx.domain["items"].append(4)
        tx.update(data={"domain": {"sub": {"w": 1}}})
        installed.assert_unchanged(self)
        with tx:
            pass
        self.assertEqual(engine.state.data["domain"]["items"], [1, 2, 3, 4])
        self.assertEqual(engine.state.data["domain"]["z"], 1)
        installed.assert_unchanged(self)

    def test_a_key_of_domain_itself_must_be_text(self):
        # The state keeps a version for every key of a dict it stores: those keys are text.
        engine = engine_with({"k": 0})
        installed = Installed(engine)
        tx = engine.transaction()
        with self.assertRaisesRegex(TypeError, "'int' object cannot be converted to 'PyString'"):
            with tx:
                ProcessContext(engine.state, {}, tx).domain[3] = 1
        self.assertEqual(engine.state.version, 1)
        installed.assert_unchanged(self)

    def test_update_from_a_view_never_writes_the_installed_dicts(self):
        engine = engine_with({"sub": {"x": 1}})
        installed = Installed(engine)
        tx = engine.transaction()
        tx.update(data=engine.state.data.to_dict())
        tx.update(data={"domain": {"sub": {"y": 2}}})
        installed.assert_unchanged(self)

    def test_a_proxy_reports_to_the_transaction_it_was_made_with(self):
        engine = engine_with({"k": 0})
        t1, t2 = engine.transaction(), engine.transaction()
        c1 = ProcessContext(engine.state, {}, t1)
        proxy = c1.domain
        c2 = ProcessContext(engine.state, {}, t2)
        c2.domain  # puts t2 in the slot
        proxy["k"] = 1
        self.assertEqual(t1.get_delta_log(), ["domain[k]"])
        self.assertEqual(t2.get_delta_log(), [])
        host = SupervisorProxy({"v": 0}, "domain", transaction=t1)
        c2.domain
        host["v"] = 1
        self.assertEqual(t2.get_delta_log(), [])
        with self.assertRaises(ValueError):
            with t1:
                raise ValueError("abort")
        with t2:
            pass
        self.assertEqual(engine.state.data["domain"], {"k": 0})


class ContainerOperationsTest(unittest.TestCase):
    """Each container operation commits the same whether or not another commit landed before its exit:
    what State.update makes of the keys it wrote, never of the keys it removed."""

    @staticmethod
    def level():
        return {"b": 0, "c": 0, "lst": [1, 2, 3]}

    def base(self):
        return {"a": 0, "cnt": 0, **self.level(), "deep": self.level()}

    # (name, operation on the proxy of a level, what it writes into that level)
    OPERATIONS = [
        ("clear", lambda p: p.clear(), {}),
        ("clear, then write", lambda p: (p.clear(), p.__setitem__("b", 2)), {"b": 2}),
        ("pop", lambda p: p.pop("b"), {}),
        ("pop, then write back", lambda p: (p.pop("b"), p.__setitem__("b", 2)), {"b": 2}),
        ("pop a missing key", lambda p: p.pop("missing"), {}),
        ("popitem", lambda p: p.popitem(), {}),
        ("setdefault of a new key", lambda p: p.setdefault("new", 7), {"new": 7}),
        ("setdefault of a present key", lambda p: p.setdefault("b", 9), {}),
        ("update", lambda p: p.update({"b": 2, "new": 3}), {"b": 2, "new": 3}),
        ("item write", lambda p: p.__setitem__("b", 2), {"b": 2}),
        ("attribute write", lambda p: setattr(p, "b", 2), {"b": 2}),
        ("write a written key again", lambda p: (p.__setitem__("new", 1), p.__setitem__("new", 2)), {"new": 2}),
        ("list append", lambda p: p["lst"].append(4), {"lst": [1, 2, 3, 4]}),
        ("list extend", lambda p: p["lst"].extend([4, 5]), {"lst": [1, 2, 3, 4, 5]}),
        ("list insert", lambda p: p["lst"].insert(0, 0), {"lst": [0, 1, 2, 3]}),
        ("list remove", lambda p: p["lst"].remove(2), {"lst": [1, 3]}),
        ("list sort", lambda p: p["lst"].sort({"reverse": True}), {"lst": [3, 2, 1]}),
        ("list reverse", lambda p: p["lst"].reverse(), {"lst": [3, 2, 1]}),
        ("list clear", lambda p: p["lst"].clear(), {"lst": []}),
        ("list pop", lambda p: p["lst"].pop(), {"lst": [1, 2]}),
    ]
    # Written by compare-and-swap between the process's writes and its exit.
    LANDED = {"b": 5, "cnt": 1, "deep": {"b": 5, "c": 5}}

    def run_case(self, operation, deep, write_after, land):
        engine = engine_with(self.base())
        installed = Installed(engine)
        tx = engine.transaction()
        tx.__enter__()
        domain = ProcessContext(engine.state, {}, tx).domain
        operation(domain["deep"] if deep else domain)
        if write_after:
            domain["a"] = 1
        if land:
            engine.compare_and_swap(engine.state.version, {"domain": self.LANDED})
            installed.record()
        before_exit, pending = engine.state, tx.pending_data
        tx.__exit__(None, None, None)
        installed.record()
        installed.assert_unchanged(self)
        self.assertEqual(engine.state.data["domain"], before_exit.update(pending, {}, []).data["domain"],
                         "the commit differs from State.update of its pending data")
        return before_exit, engine.state.data["domain"]

    def test_each_operation_commits_what_state_update_makes_of_its_writes(self):
        for name, operation, written in self.OPERATIONS:
            for deep in (False, True):
                changes = {"deep": written} if deep else dict(written)
                for write_after in (False, True):
                    expected_changes = {**changes, "a": 1} if write_after else changes
                    for land in (False, True):
                        with self.subTest(name, deep=deep, write_after=write_after, land=land):
                            before_exit, result = self.run_case(operation, deep, write_after, land)
                            expected = before_exit.update({"domain": copy.deepcopy(expected_changes)}, {}, [])
                            self.assertEqual(result, expected.data["domain"])


def merge_into(target, changes):
    """State.update's merge: a dict over a dict is merged into it, anything else put in its place."""
    for key, value in changes.items():
        if isinstance(target.get(key), dict) and isinstance(value, dict):
            merge_into(target[key], value)
        else:
            target[key] = copy.deepcopy(value)


class ModelProcess:
    """A process's view as plain data, and the paths it wrote: its commit takes each written path
    that its view still holds, with the value the view holds there at the commit."""

    def __init__(self, tx, proxy, view):
        self.tx, self.proxy, self.view = tx, proxy, view
        self.written = set()

    def changes(self):
        changes = {}
        for path in sorted(self.written, key=len):
            value = self.view
            for step in path:
                if not isinstance(value, dict) or step not in value:
                    break
                value = value[step]
            else:
                target = changes
                for step in path[:-1]:
                    target = target.setdefault(step, {})
                merge_into(target, {path[-1]: value})
        return changes


class RandomHistoryTest(unittest.TestCase):
    """Seeded random histories: several processes at once on one thread, with container methods and
    compare-and-swap landing between their writes, checked against the commits made one by one."""

    KEYS = ["a", "b", "c"]
    LISTS = ["l0", "l1"]

    def start_domain(self):
        domain = {key: 0 for key in self.KEYS}
        domain["nest"] = {key: 0 for key in self.KEYS}
        domain.update({name: [] for name in self.LISTS})
        return domain

    def random_level(self, rng, process):
        """A dict level of the view that still exists, its proxy and its path."""
        if rng.random() < 0.5 and isinstance(process.view.get("nest"), dict):
            return process.proxy["nest"], process.view["nest"], ("nest",)
        return process.proxy, process.view, ()

    def random_write(self, rng, process):
        value = rng.randrange(1000)
        key = rng.choice(self.KEYS)
        proxy, view, prefix = self.random_level(rng, process)
        kind = rng.randrange(8)
        if kind == 0:
            proxy[key] = value
        elif kind == 1:
            setattr(proxy, key, value)
        elif kind == 2:
            name = rng.choice(self.LISTS)
            if name not in process.view:
                return
            process.proxy[name].append(value)
            process.view[name].append(value)
            process.written.add((name,))
            return
        elif kind == 3:
            proxy.update({key: value})
        elif kind == 4:
            if key not in view:
                proxy.setdefault(key, value)
            else:
                self.assertEqual(proxy.setdefault(key, value), view[key])
                return
        elif kind == 5:
            proxy.pop(key)
            view.pop(key, None)
            return
        elif kind == 6:
            if view:
                popped_key, _ = proxy.popitem()
                self.assertEqual(popped_key, view.popitem()[0])
            return
        elif rng.random() < 0.3:
            proxy.clear()
            view.clear()
            return
        else:
            return
        view[key] = value
        process.written.add(prefix + (key,))

    def land_by_cas(self, rng, engine, model):
        key = rng.choice(self.KEYS)
        changes = {key: rng.randrange(1000)}
        if rng.random() < 0.5:
            changes = {"nest": changes}
        engine.compare_and_swap(engine.state.version, {"domain": changes})
        merge_into(model, changes)

    def commit(self, process, model):
        with process.tx:
            pass
        merge_into(model, process.changes())

    def test_random_histories(self):
        for seed in range(120):
            with self.subTest(seed=seed):
                rng = random.Random(seed)
                engine = engine_with(self.start_domain())
                installed = Installed(engine)
                model = self.start_domain()
                open_processes = []
                for _ in range(40):
                    roll = rng.random()
                    if open_processes and roll < 0.25:
                        self.commit(open_processes.pop(rng.randrange(len(open_processes))), model)
                        installed.record()
                    elif roll < 0.35:
                        self.land_by_cas(rng, engine, model)
                        installed.record()
                    elif len(open_processes) < 4 and roll < 0.55:
                        tx = engine.transaction()
                        ctx = ProcessContext(engine.state, {}, tx)
                        open_processes.append(ModelProcess(tx, ctx.domain, copy.deepcopy(engine.state.data["domain"])))
                    elif open_processes:
                        self.random_write(rng, rng.choice(open_processes))
                for process in open_processes:
                    self.commit(process, model)
                self.assertEqual(engine.state.data["domain"], model)
                installed.assert_unchanged(self)


class ThreadedCommitsTest(unittest.TestCase):
    THREADS = 8
    COMMITS = 300

    def setUp(self):
        # Switch threads as often as the interpreter can, so commits really interleave.
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)

    def tearDown(self):
        sys.setswitchinterval(self.interval)

    def run_threads(self, work):
        errors = []

        def runner(index):
            try:
                work(index)
            except BaseException as error:  # reported by the main thread
                errors.append(error)

        threads = [threading.Thread(target=runner, args=(i,)) for i in range(self.THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
            self.assertFalse(thread.is_alive(), "a committing thread hung")
        self.assertEqual(errors, [])

    def check_versions(self, engine, versions):
        self.assertEqual(engine.state.version, 1 + self.THREADS * self.COMMITS)
        for seen in versions:
            self.assertEqual(seen, sorted(seen), "a thread saw the version go backwards")

    def test_no_commit_is_lost_through_contexts(self):
        engine = engine_with({f"t{i}": 0 for i in range(self.THREADS)})
        versions = [[] for _ in range(self.THREADS)]

        def work(index):
            for n in range(1, self.COMMITS + 1):
                tx = engine.transaction()
                with tx:
                    ProcessContext(engine.state, {}, tx).domain[f"t{index}"] = n
                versions[index].append(engine.state.version)

        self.run_threads(work)
        self.assertEqual(engine.state.data["domain"], {f"t{i}": self.COMMITS for i in range(self.THREADS)})
        self.check_versions(engine, versions)

    def test_no_commit_is_lost_through_shadows_and_a_schema(self):
        engine = engine_with({})
        nested = []

        class Schema:
            def model_validate(self, data):
                # Python code between a commit's build and its install, where threads switch.
                if not nested and threading.current_thread() is not threading.main_thread():
                    nested.append(True)
                    inner = engine.transaction()
                    with inner:
                        inner.update(data={"nested": 1})
                return data

        engine.set_schema(Schema())
        versions = [[] for _ in range(self.THREADS)]

        def work(index):
            for n in range(1, self.COMMITS + 1):
                tx = engine.transaction()
                with tx:
                    shadow = tx.get_shadow({"n": n}, f"t{index}")
                    tx.log_delta(f"t{index}", None, shadow)
                versions[index].append(engine.state.version)

        self.run_threads(work)
        data = engine.state.data
        for i in range(self.THREADS):
            self.assertEqual(data[f"t{i}"], {"n": self.COMMITS})
        self.assertEqual(data["nested"], 1)
        self.assertEqual(engine.state.version, 1 + self.THREADS * self.COMMITS + 1)
        for seen in versions:
            self.assertEqual(seen, sorted(seen))


if __name__ == "__main__":
    unittest.main()
