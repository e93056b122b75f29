"""Commits that meet host code holding what another commit needs (a lock taken around a commit, a
logging handler's lock, the import lock, a gc callback, an event loop, a signal handler, a joined
thread), and commits in a child forked while the parent's commits were in progress. None of them
waits for ever, and no write is lost.

Each case is a child interpreter. Its thread A commits, and its validation runs the case's step:
the step starts host code that commits while it holds something, and then needs that thing
itself. A is overtaken first (another thread's commit installs during its validation, so its
install builds on that one), or, as a control, runs the step alone.
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

TIMEOUT = 90  # seconds for one child, which should take well under one
BOUND = 30  # seconds the child gives its threads before it reports a hang

CHILD = """\
import asyncio, gc, importlib, json, logging, os, signal, sys, threading, time
import zelvo_core as zc

engine = zc.ZelvoEngine()
lock = threading.Lock()
written = []
SETTLE = 0.3  # long enough for a commit started on another thread to reach its validation


def commit(**data):
    written.extend(data)
    with engine.transaction() as tx:
        tx.update(data=data)


def in_thread(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    started.append(thread)
    return thread


def commit_holding_the_lock():  # host code: a lock held around a commit
    with lock:
        commit(held=1)


def then(wanted):
    in_thread(commit_holding_the_lock)
    time.sleep(SETTLE)
    wanted()


class StoreRecords(logging.Handler):  # a handler that writes what it is given into the state
    def emit(self, record):
        commit(**{record.getMessage(): 1})


log = logging.getLogger("shape")
log.addHandler(StoreRecords())
log.setLevel(logging.INFO)
log.propagate = False


def take_lock_in_gc_callback():
    def callback(phase, info):
        with lock:
            pass
    gc.callbacks.append(callback)
    try:
        gc.collect()
    finally:
        gc.callbacks.remove(callback)


class Dying:
    def __del__(self):
        with lock:
            pass


def take_lock_in_del():
    dying = Dying()
    dying.cycle = dying
    del dying
    gc.collect()


loop = asyncio.new_event_loop()


async def commit_on_the_loop():
    commit(on_loop=1)


def wait_on_the_loop():
    threading.Thread(target=loop.run_forever, daemon=True).start()
    asyncio.run_coroutine_threadsafe(commit_on_the_loop(), loop).result()


handled = threading.Event()
main_may_commit = threading.Event()


def wait_for_the_handler():
    # The main thread commits now; during its commit a signal handler needs the lock that another
    # thread holds around its commit.
    main_may_commit.set()
    then(handled.wait)


def import_plugin():
    import zelvo_plugin


def lazy_import():
    in_thread(import_plugin)  # the plugin commits as it is imported, holding its import lock
    time.sleep(SETTLE)
    import_plugin()


def join_a_committing_thread():
    in_thread(lambda: commit(joined=1)).join()


STEPS = {
    "schema takes a lock": lambda: then(lambda: lock.acquire() and lock.release()),
    "logging handler": lambda: (in_thread(log.info, "by_handler"), time.sleep(SETTLE), log.info("by_schema")),
    "lazy import": lazy_import,
    "gc callback": lambda: then(take_lock_in_gc_callback),
    "__del__": lambda: then(take_lock_in_del),
    "event loop": wait_on_the_loop,
    "signal handler": wait_for_the_handler,
    "joined thread": join_a_committing_thread,
}

shape, overtaken, BOUND = sys.argv[1], sys.argv[2] == "overtaken", float(sys.argv[3])
step = STEPS[shape]
started = []
validations = []


class Schema:
    def model_validate(self, data):
        if threading.current_thread().name != "A":
            return data
        validations.append(1)
        if len(validations) == 1:
            if overtaken:  # another commit installs first: A's install builds on it
                in_thread(lambda: commit(c=1)).join()
            step()
        return data


def on_alarm(signum, frame):
    with lock:
        handled.set()


engine.set_schema(Schema())
begun = time.monotonic()
a = threading.Thread(target=commit, kwargs={"a": 1}, name="A", daemon=True)
a.start()
if shape == "signal handler":
    signal.signal(signal.SIGALRM, on_alarm)
    main_may_commit.wait(BOUND)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    commit(main=1)
deadline = begun + BOUND
for thread in [a, *started]:
    thread.join(max(0.0, deadline - time.monotonic()))
hung = [thread.name for thread in [a, *started] if thread.is_alive()]
print(json.dumps({"hung": hung, "written": sorted(written), "state": sorted(engine.state.data.to_dict())}))
sys.stdout.flush()
os._exit(0)
"""

PLUGIN = "import __main__\n__main__.commit(plugin=1)\n"


def run_child(shape, where):
    with tempfile.TemporaryDirectory() as folder:
        with open(f"{folder}/zelvo_plugin.py", "w") as plugin:
            plugin.write(PLUGIN)
        env_path = folder + ":" + ":".join(sys.path)
        try:
            done = subprocess.run([sys.executable, "-c", CHILD, shape, where, str(BOUND)], capture_output=True, text=True,
                                  timeout=TIMEOUT, env=dict(os.environ, PYTHONPATH=env_path))
        except subprocess.TimeoutExpired:
            return None, "the child did not end"
    if done.returncode != 0 or not done.stdout.strip():
        return None, f"exit {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


# The fork cases: the parent has one commit, or two, held in their validation (the first overtaken
# by another thread's commit before it is held) until the forks are done, or is busy with six
# committing threads; children forked then, one by one or as a fork Pool's workers, commit and
# report what they see.
FORK_CHILD = """\
import json, multiprocessing, os, signal, sys, tempfile, threading, time, warnings
import zelvo_core as zc

warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running is the point
shape, BOUND = sys.argv[1], float(sys.argv[2])
os.chdir(tempfile.mkdtemp())  # the registry's file is written here
engine = zc.ZelvoEngine()
registry = zc.shm.MemoryRegistry("fork")


def commit(**data):
    with engine.transaction() as tx:
        tx.update(data=data)


release = threading.Event()
held = threading.Semaphore(0)


class Schema:
    def model_validate(self, data):
        name = threading.current_thread().name
        if name in ("A", "B"):  # held in its validation while the parent forks
            if name == "A":  # overtaken first: its install will build on what was installed meanwhile
                thread = threading.Thread(target=commit, kwargs={"c": 1})
                thread.start()
                thread.join()
            held.release()
            release.wait(BOUND)
        elif name.startswith("busy"):
            time.sleep(0.001)
        return data


def fork_and_commit(key):
    pid = os.fork()
    if pid == 0:
        signal.alarm(int(BOUND))  # a child that hangs ends here
        commit(**{key: 1})
        os._exit(0 if key in engine.state.data.to_dict() else 1)
    return os.waitpid(pid, 0)[1]


def task(n):
    commit(**{f"task{n}": 1})
    registry.log_allocation(f"task{n}", n)
    return f"task{n}" in engine.state.data.to_dict()


engine.set_schema(Schema())
statuses = []
if shape in ("one held", "two held", "pool"):
    threading.Thread(target=commit, kwargs={"a": 1}, name="A", daemon=True).start()
    held.acquire(timeout=BOUND)
    if shape == "two held":
        threading.Thread(target=commit, kwargs={"b": 1}, name="B", daemon=True).start()
        held.acquire(timeout=BOUND)
    if shape == "pool":
        with multiprocessing.get_context("fork").Pool(2) as pool:
            try:
                statuses = [0 if seen else 1 for seen in pool.map_async(task, range(4)).get(BOUND)]
            except multiprocessing.TimeoutError:
                statuses = ["pool timed out"]
        with open(".zelvo_memory_registry.jsonl") as logged:
            statuses.append(0 if len(logged.readlines()) == 4 else "allocations missing")
    else:
        statuses = [fork_and_commit("child")]
    release.set()
elif shape == "beside committers":
    stop = threading.Event()

    def busy(index):
        n = 0
        while not stop.is_set():
            commit(**{f"busy{index}_{n}": 1})
            n += 1

    busy_threads = [threading.Thread(target=busy, args=(i,), name=f"busy{i}") for i in range(6)]
    for thread in busy_threads:
        thread.start()
    statuses = [fork_and_commit(f"child{n}") for n in range(20)]
    stop.set()
    for thread in busy_threads:
        thread.join(BOUND)
print(json.dumps(statuses))
sys.stdout.flush()
os._exit(0)
"""


class HostCodeAroundCommitsTest(unittest.TestCase):
    SHAPES = ("schema takes a lock", "logging handler", "lazy import", "gc callback", "__del__", "event loop",
              "signal handler", "joined thread")

    def test_no_commit_waits_for_ever_and_every_write_lands(self):
        cases = [(shape, where) for shape in self.SHAPES for where in ("overtaken", "alone")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda case: run_child(*case), cases))
        for (shape, where), (result, detail) in zip(cases, results):
            with self.subTest(shape=shape, where=where):
                self.assertIsNotNone(result, detail)
                self.assertEqual(result["hung"], [], f"threads still waiting after {BOUND} s")
                self.assertEqual(result["state"], sorted(set(result["written"])))
                self.assertIn("a", result["state"])
                self.assertGreater(len(result["written"]), 1)  # the step ran and committed


# The address sanitizer's allocator of this toolchain is not fork-safe: a child forked while another
# thread of its parent allocates can hang in its own allocations.
UNDER_ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


class ForkedChildTest(unittest.TestCase):
    def test_a_child_forked_during_commits_commits(self):
        shapes = ("one held", "two held", "pool") + (() if UNDER_ADDRESS_SANITIZER else ("beside committers",))

        def run(shape):
            try:
                done = subprocess.run([sys.executable, "-c", FORK_CHILD, shape, str(BOUND)], capture_output=True,
                                      text=True, timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                return "the child did not end"
            if done.returncode != 0 or not done.stdout.strip():
                return f"exit {done.returncode}: {done.stderr[-2000:]}"
            return json.loads(done.stdout.splitlines()[-1])

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(run, shapes))
        for shape, statuses in zip(shapes, results):
            with self.subTest(shape=shape):
                self.assertIsInstance(statuses, list, statuses)
                self.assertTrue(statuses)
                self.assertEqual(set(statuses), {0})  # every child committed and saw its write


if __name__ == "__main__":
    unittest.main()
