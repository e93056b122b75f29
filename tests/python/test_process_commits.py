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


class RandomHistoryTest(unittest.TestCase):
    """Seeded random histories: several processes at once on one thread, checked against a model."""

    KEYS = ["a", "b", "c"]
    LISTS = ["l0", "l1"]

    def start_domain(self):
        domain = {key: 0 for key in self.KEYS}
        domain["nest"] = {key: 0 for key in self.KEYS}
        domain.update({name: [] for name in self.LISTS})
        return domain

    def random_write(self, rng, proxy, view, changes):
        kind = rng.randrange(4)
        value = rng.randrange(1000)
        key = rng.choice(self.KEYS)
        if kind == 0:
            proxy[key] = value
            view[key] = value
            changes[(key,)] = value
        elif kind == 1:
            proxy["nest"][key] = value
            view["nest"][key] = value
            changes[("nest", key)] = value
        elif kind == 2:
            setattr(proxy, key, value)
            view[key] = value
            changes[(key,)] = value
        else:
            name = rng.choice(self.LISTS)
            proxy[name].append(value)
            view[name].append(value)
            changes[(name,)] = view[name]

    def test_random_histories(self):
        for seed in range(25):
            with self.subTest(seed=seed):
                rng = random.Random(seed)
                engine = engine_with(self.start_domain())
                installed = Installed(engine)
                model = self.start_domain()
                open_processes = []
                for _ in range(40):
                    if open_processes and rng.random() < 0.3:
                        tx, proxy, view, changes = open_processes.pop(rng.randrange(len(open_processes)))
                        with tx:
                            pass
                        installed.record()
                        for path, value in changes.items():
                            target = model
                            for step in path[:-1]:
                                target = target[step]
                            target[path[-1]] = copy.deepcopy(value)
                    elif len(open_processes) < 4 and rng.random() < 0.4:
                        tx = engine.transaction()
                        ctx = ProcessContext(engine.state, {}, tx)
                        open_processes.append((tx, ctx.domain, copy.deepcopy(engine.state.data["domain"]), {}))
                    elif open_processes:
                        _, proxy, view, changes = rng.choice(open_processes)
                        self.random_write(rng, proxy, view, changes)
                for tx, _, _, changes in open_processes:
                    with tx:
                        pass
                    for path, value in changes.items():
                        target = model
                        for step in path[:-1]:
                            target = target[step]
                        target[path[-1]] = copy.deepcopy(value)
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
