"""Commits under contention: each validates once and installs once, whatever else commits meanwhile.

Each row is a child interpreter whose threads commit unique keys into one engine for a while: a
host lock held around commits that a slower commit's schema needs, a stream of compare-and-swap
calls beside a slow commit, schemas whose own code commits into the engine (directly, through a
logging handler, through a service thread), a slow committer among fast ones, and engine
subclasses whose overrides run Python code around the install. The child reports the threads
still running after its bound, the returned writes missing from the state, and the row's
measures; every row must end with no write lost.
"""

import concurrent.futures
import json
import subprocess
import sys
import unittest

TIMEOUT = 120  # seconds for one child
BOUND = 40  # seconds the child gives its threads, past its run, before it reports them as hung

CHILD = """\
import json, logging, os, queue, sys, threading, time
import zelvo_core as zc

row, RUN, BOUND = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
written = []  # every key whose commit returned
threads = []
measures = {}
engine = None
nested = threading.local()


def commit(**data):
    with engine.transaction() as tx:
        tx.update(data=data)
    written.extend(data)


def start(target, name):
    thread = threading.Thread(target=target, name=name, daemon=True)
    threads.append(thread)
    thread.start()


def until_stopped(step):
    def loop():
        stop = time.monotonic() + RUN
        n = 0
        while time.monotonic() < stop:
            step(n)
            n += 1
    return loop


def timed(name, step):
    longest = measures.setdefault("longest " + name, [0.0])
    def run(n):
        begun = time.monotonic()
        step(n)
        longest[0] = max(longest[0], time.monotonic() - begun)
    return run


def outside(thread_name):
    # A schema for the rows' threads; validations of commits made by its own code pass at once.
    def decorator(check):
        class Schema:
            def model_validate(self, data):
                if threading.current_thread().name.startswith(thread_name) and not getattr(nested, "on", False):
                    nested.on = True
                    try:
                        check()
                    finally:
                        nested.on = False
                return data
        return Schema()
    return decorator


def counting(name):
    counts = measures.setdefault(name, [0])
    def count():
        counts[0] += 1
    return count


# ---- the rows ----------------------------------------------------------------------------------

def host_lock():
    # B holds a host lock around each commit; A's schema works a millisecond and needs the lock.
    lock = threading.Lock()

    def a_validates():
        time.sleep(0.001)
        with lock:
            pass

    engine.set_schema(outside("A")(a_validates))
    landed = counting("A commits")

    def a_commits(n):
        commit(**{f"a{n}": n})
        landed()

    def b_commits(n):
        with lock:
            commit(**{f"b{n}": n})

    start(until_stopped(a_commits), "A")
    start(until_stopped(timed("B", b_commits)), "B")


def cas_stream():
    # A slow commit (a 5 ms schema) and a fast one beside a stream of compare-and-swap calls.
    engine.set_schema(outside("slow")(lambda: time.sleep(0.005)))
    landed = counting("slow commits")

    def retried(step):
        # A use of the engine while a compare-and-swap holds it fails at once; the host lets the
        # other threads run and retries.
        def run(n):
            while True:
                try:
                    return step(n)
                except RuntimeError as error:
                    if "borrowed" not in str(error):
                        raise
                time.sleep(0)
        return run

    def swap(n):
        time.sleep(0.0005)  # a steady stream: several in each slow validation
        try:
            engine.compare_and_swap(engine.state.version, {f"c{n}": n})
        except zc.ContextError:
            return
        written.append(f"c{n}")

    def slow(n):
        commit(**{f"s{n}": n})
        landed()

    start(until_stopped(retried(swap)), "cas")
    start(until_stopped(retried(slow)), "slow")
    start(until_stopped(timed("fast", retried(lambda n: commit(**{f"f{n}": n})))), "fast")


def schema_commits(how):
    validations = counting("validations")
    commits = counting("commits")
    requests = queue.Queue()

    def service():
        while True:
            key, done = requests.get()
            commit(**{key: 1})
            done.set()

    log = logging.getLogger("into the engine")
    log.propagate = False
    log.setLevel(logging.INFO)

    class IntoTheEngine(logging.Handler):
        def emit(self, record):
            commit(**{record.getMessage(): 1})

    log.addHandler(IntoTheEngine())
    audits = iter(range(10**9))

    def in_validation():
        validations()
        key = f"audit{next(audits)}"
        if how == "directly":
            commit(**{key: 1})
        elif how == "through a logging handler":
            log.info(key)
        else:
            done = threading.Event()
            requests.put((key, done))
            done.wait(BOUND)

    if how == "through a service thread":
        start(service, "service")
    engine.set_schema(outside("worker")(in_validation))
    workers = 8 if how == "through a logging handler" else 4

    def worker(index):
        def run():
            for n in range(25):
                commit(**{f"w{index}_{n}": n})
                commits()
        return run

    for index in range(workers):
        start(worker(index), f"worker{index}")


def slow_among_fast():
    validations = counting("slow validations")
    landed = counting("slow commits")
    engine.set_schema(outside("slow")(lambda: (validations(), time.sleep(0.005))))

    def slow(n):
        commit(**{f"s{n}": n})
        landed()

    start(until_stopped(slow), "slow")
    for index in range(4):
        start(until_stopped(lambda n, index=index: commit(**{f"f{index}_{n}": n})), f"fast{index}")


class PassThrough:
    def model_validate(self, data):
        return data


class CommitOverride(zc.ZelvoEngine):
    def commit_state(self, state):
        super().commit_state(state)  # a host adding a log line or a metric does this


class StateOverride(zc.ZelvoEngine):
    @property
    def state(self):
        return super().state


class BothOverridden(CommitOverride, StateOverride):
    pass


class AuditedFirst(zc.ZelvoEngine):
    def commit_state(self, state):
        if not getattr(nested, "on", False):  # the audit entry's own commit goes straight in
            nested.on = True
            try:
                commit(**{f"audit_{threading.current_thread().name}_{state.version}": 1})
            finally:
                nested.on = False
        super().commit_state(state)


class Twice(zc.ZelvoEngine):
    def commit_state(self, state):
        super().commit_state(state)
        super().commit_state(state)


class FromAnotherThread(zc.ZelvoEngine):
    def commit_state(self, state):
        thread = threading.Thread(target=zc.ZelvoEngine.commit_state, args=(self, state))
        thread.start()
        thread.join()


ENGINES = {cls.__name__: cls for cls in (zc.ZelvoEngine, CommitOverride, StateOverride, BothOverridden, AuditedFirst,
                                         Twice, FromAnotherThread)}


def override(name, schema):
    global engine
    engine = ENGINES[name]()
    if schema == "schema":
        engine.set_schema(PassThrough())
    sys.setswitchinterval(1e-5)  # the threads switch inside the overrides' Python code

    def worker(index):
        def run():
            for n in range(300):
                commit(**{f"t{index}_{n}": n})
        return run

    for index in range(4):
        start(worker(index), f"worker{index}")


ROWS = {
    "host lock": host_lock,
    "cas stream": cas_stream,
    "schema commits directly": lambda: schema_commits("directly"),
    "schema commits through a logging handler": lambda: schema_commits("through a logging handler"),
    "schema commits through a service thread": lambda: schema_commits("through a service thread"),
    "slow among fast": slow_among_fast,
}
engine = zc.ZelvoEngine()
if row.startswith("override"):
    override(*row.split()[1:])
else:
    ROWS[row]()
deadline = time.monotonic() + RUN + BOUND
for thread in threads:
    if thread.name != "service":
        thread.join(max(0.0, deadline - time.monotonic()))
installed = zc.ZelvoEngine.state.__get__(engine)
keys = set(installed.data.keys())
print(json.dumps({
    "hung": [thread.name for thread in threads if thread.is_alive() and thread.name != "service"],
    "lost": sorted(set(written) - keys),
    "written": len(written),
    "version": installed.version,
    "measures": {name: value[0] for name, value in measures.items()},
}))
sys.stdout.flush()
os._exit(0)
"""


def run_child(row, seconds):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, row, str(seconds), str(BOUND)], capture_output=True,
                              text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, "the child did not end"
    if done.returncode != 0 or not done.stdout.strip():
        return None, f"exit {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


SHORT = 2.0  # seconds: far above a commit that waits for nobody, far below one held behind another


def check_host_lock(test, result):
    test.assertLess(result["measures"]["longest B"], SHORT)
    test.assertGreater(result["measures"]["A commits"], 0)


def check_cas_stream(test, result):
    test.assertLess(result["measures"]["longest fast"], SHORT)
    test.assertGreater(result["measures"]["slow commits"], 0)


def check_schema_commits(test, result):
    commits = result["measures"]["commits"]
    test.assertEqual(result["measures"]["validations"], commits)  # once for each commit, never again
    test.assertEqual(result["version"], 2 * commits)  # each commit and the one its validation made


def check_slow_among_fast(test, result):
    test.assertGreater(result["measures"]["slow commits"], 0)
    test.assertEqual(result["measures"]["slow validations"], result["measures"]["slow commits"])


def check_versions(installs_per_commit):
    def check(test, result):
        test.assertEqual(result["version"], installs_per_commit * 4 * 300)
    return check


ROWS = [
    ("host lock", 10, check_host_lock),
    ("cas stream", 5, check_cas_stream),
    ("schema commits directly", 0, check_schema_commits),
    ("schema commits through a logging handler", 0, check_schema_commits),
    ("schema commits through a service thread", 0, check_schema_commits),
    ("slow among fast", 3, check_slow_among_fast),
    *[(f"override {name} {schema}", 0, check_versions(1)) for name in
      ("ZelvoEngine", "CommitOverride", "StateOverride", "BothOverridden") for schema in ("schema", "none")],
    ("override AuditedFirst schema", 0, check_versions(2)),
    ("override Twice none", 0, check_versions(2)),
    ("override FromAnotherThread schema", 0, check_versions(1)),
]


class CommitContentionTest(unittest.TestCase):
    def test_every_commit_ends_once_validated_and_loses_nothing(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda row: run_child(row[0], row[1]), ROWS))
        for (row, _, check), (result, detail) in zip(ROWS, results):
            with self.subTest(row=row):
                self.assertIsNotNone(result, detail)
                self.assertEqual(result["hung"], [], f"threads still committing {BOUND} s after the run")
                self.assertEqual(result["lost"], [])
                self.assertGreater(result["written"], 0)
                check(self, result)


if __name__ == "__main__":
    unittest.main()
