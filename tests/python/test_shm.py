"""The shm classes: BufferDescriptor, and MemoryRegistry with real segments, files and processes.

Registry tests run in a temporary working directory, where the registry file lives. Segments are
real POSIX shared memory made with multiprocessing.shared_memory, untracked so that no resource
tracker removes them behind the registry's back; "dead" owners are child processes that have
exited and been reaped. The report lines are read from file descriptors 1 and 2, where the
module writes them itself.
"""

import contextlib
import errno
import io
import itertools
import json
import os
import select
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
from multiprocessing import shared_memory

import zelvo_core
import zelvo_shm

BufferDescriptor = zelvo_core.shm.BufferDescriptor
MemoryRegistry = zelvo_core.shm.MemoryRegistry

REGISTRY = ".zelvo_memory_registry.jsonl"
NO_CLEANUP = "[ZelvoCore] Registry GC: No cleanup needed. All records alive?\n"
SUCCESS = "[ZelvoCore] Cleanup SUCCESS. File rewritten.\n"
CHILD_TIMEOUT = 120
U64_MAX = 2**64 - 1


def gc_line(read, kept, dropped):
    return f"[ZelvoCore] Registry GC: {read} lines read, {kept} kept ({dropped} dropped). Rewriting...\n"


def cleanup_line(reason):
    return f"[ZelvoCore] Cleanup could not remove its records from {REGISTRY}: {reason}\n"


def record(name, pid, session="s", size=8):
    fields = {"name": name, "pid": pid, "session": session, "size": size, "ts": 0.0}
    return json.dumps(fields, separators=(",", ":"), ensure_ascii=False) + "\n"


class BufferDescriptorTest(unittest.TestCase):
    def test_values_and_repr(self):
        cases = [
            (("buf", 24, (2, 3), "f4"), [2, 3], "<BufferDescriptor name='buf' size=24 shape=[2, 3] dtype='f4'>"),
            (("e", 0, [], "u1"), [], "<BufferDescriptor name='e' size=0 shape=[] dtype='u1'>"),
            (("it's", U64_MAX, range(3), "<f8"), [0, 1, 2],
             f"<BufferDescriptor name='it's' size={U64_MAX} shape=[0, 1, 2] dtype='<f8'>"),
            (("b", 1, [U64_MAX], ""), [U64_MAX], f"<BufferDescriptor name='b' size=1 shape=[{U64_MAX}] dtype=''>"),
        ]
        for args, shape, text in cases:
            with self.subTest(text):
                descriptor = BufferDescriptor(*args)
                self.assertEqual((descriptor.name, descriptor.size, descriptor.shape, descriptor.dtype),
                                 (args[0], args[1], shape, args[3]))
                self.assertEqual(repr(descriptor), text)
                self.assertEqual(str(descriptor), text)

    def test_shape_is_a_new_list_each_time(self):
        descriptor = BufferDescriptor(name="b", size=8, shape=[2], dtype="f4")
        shape = descriptor.shape
        shape.append(5)
        self.assertIsNot(descriptor.shape, descriptor.shape)
        self.assertEqual(descriptor.shape, [2])

    def test_refused_arguments(self):
        cases = [
            ((1, 1, [], "f"), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
            (("b", "1", [], "f"), TypeError, "argument 'size': 'str' object cannot be interpreted as an integer"),
            (("b", -1, [], "f"), OverflowError, "can't convert negative int to unsigned"),
            (("b", 2**64, [], "f"), OverflowError, "int too big to convert"),
            (("b", 1, "23", "f"), TypeError, "argument 'shape': a str cannot be taken as a list"),
            (("b", 1, 5, "f"), TypeError, "argument 'shape': 'int' object cannot be converted to 'Sequence'"),
            (("b", 1, {2: 3}, "f"), TypeError, "argument 'shape': 'dict' object cannot be converted to 'Sequence'"),
            (("b", 1, [2, 1.5], "f"), TypeError, "argument 'shape': 'float' object cannot be interpreted as an integer"),
            (("b", 1, [2, -1], "f"), OverflowError, "can't convert negative int to unsigned"),
            (("b", 1, [], None), TypeError, "argument 'dtype': 'NoneType' object cannot be converted to 'PyString'"),
            # The first failing argument is the one reported.
            ((None, -1, "x", 2), TypeError, "argument 'name': 'NoneType' object cannot be converted to 'PyString'"),
        ]
        for args, error, message in cases:
            with self.subTest(message), self.assertRaises(error) as caught:
                BufferDescriptor(*args)
            self.assertEqual(str(caught.exception), message)

    def test_read_only_and_compared_by_identity(self):
        first = BufferDescriptor("b", 8, [2], "f4")
        for attribute in ("name", "size", "shape", "dtype"):
            with self.subTest(attribute), self.assertRaises(AttributeError):
                setattr(first, attribute, None)
        self.assertNotEqual(first, BufferDescriptor("b", 8, [2], "f4"))
        self.assertEqual(first, first)
        self.assertIsInstance(hash(first), int)

    def test_the_same_class_in_zelvo_shm(self):
        self.assertIs(zelvo_shm.BufferDescriptor, BufferDescriptor)
        self.assertEqual(BufferDescriptor.__module__, "builtins")


# ---- MemoryRegistry -------------------------------------------------------------------------------

class Output:
    stdout = ""
    stderr = ""


@contextlib.contextmanager
def captured_fds():
    """What is written to file descriptors 1 and 2 inside the block."""
    output = Output()
    sys.stdout.flush()
    sys.stderr.flush()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        saved = os.dup(1), os.dup(2)
        os.dup2(out.fileno(), 1)
        os.dup2(err.fileno(), 2)
        try:
            yield output
        finally:
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])
            out.seek(0)
            err.seek(0)
            output.stdout = out.read().decode()
            output.stderr = err.read().decode()


def scanned(session="s"):
    """A new registry, and what its construction's scan wrote."""
    with captured_fds() as output:
        registry = MemoryRegistry(session)
    return registry, output


def segment_exists(name):
    try:
        shared_memory.SharedMemory(name=name, track=False).close()
    except FileNotFoundError:
        return False
    return True


# Child process scripts; they find zelvo_core through the PYTHONPATH they inherit.
CREATE_AND_LOG = """
import sys
from multiprocessing import shared_memory
import zelvo_core
name = sys.argv[1]
shared_memory.SharedMemory(name=name, create=True, size=64, track=False).close()
zelvo_core.shm.MemoryRegistry("child").log_allocation(name, 64)
print("ready", flush=True)
if len(sys.argv) > 2:
    sys.stdin.read()
"""

CREATE_LOG_AND_CLEAN_UP = """
import sys
from multiprocessing import shared_memory
import zelvo_core
segment = shared_memory.SharedMemory(name=sys.argv[1], create=True, size=64, track=False)
registry = zelvo_core.shm.MemoryRegistry("run")
registry.log_allocation(segment.name, segment.size)
segment.close()
registry.cleanup()
print("ready", flush=True)
"""

# The two sides of the race below. Each says "ready" once started, then waits for "go", so that
# all of them run at once rather than one after another as they happen to start.
# An appender logs its records, says so, and stays alive until told to go, so that no scan may
# drop them.
APPENDER = """
import sys
import zelvo_core
registry = zelvo_core.shm.MemoryRegistry(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
for i in range(int(sys.argv[2])):
    registry.log_allocation(f"{sys.argv[1]}-{i}", i)
print("done", flush=True)
sys.stdin.read()
"""

# A scanner forces rewrites while the appenders run: each junk line makes the next scan rewrite.
SCANNER = """
import sys
import zelvo_core
registry = zelvo_core.shm.MemoryRegistry("scanner")
print("ready", flush=True)
sys.stdin.readline()
for _ in range(int(sys.argv[1])):
    with open(".zelvo_memory_registry.jsonl", "a") as registry_file:
        registry_file.write("junk\\n")
    registry.scan_zombies()
"""


class RegistryTestCase(unittest.TestCase):
    names = itertools.count()

    def setUp(self):
        self.original_directory = os.getcwd()
        self.directory = tempfile.TemporaryDirectory()
        os.chdir(self.directory.name)
        self.segments = []
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait(timeout=CHILD_TIMEOUT)
            for stream in (child.stdin, child.stdout):
                if stream:
                    stream.close()
        for name in self.segments:
            with contextlib.suppress(FileNotFoundError):
                shared_memory.SharedMemory(name=name, track=False).unlink()
        os.chdir(self.original_directory)
        self.directory.cleanup()

    def new_segment_name(self):
        name = f"zelvo_test_{os.getpid()}_{next(self.names)}"
        self.segments.append(name)
        return name

    def make_segment(self, name=None):
        name = name or self.new_segment_name()
        shared_memory.SharedMemory(name=name, create=True, size=16, track=False).close()
        return name

    def spawn(self, script, *args):
        child = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.children.append(child)
        return child

    def wait_for_line(self, child, expected):
        ready, _, _ = select.select([child.stdout], [], [], CHILD_TIMEOUT)
        self.assertTrue(ready, f"the child did not say {expected!r} in time")
        self.assertEqual(child.stdout.readline().strip(), expected, "the child failed")

    def dead_pid(self):
        """The id of a child that has exited and been reaped."""
        child = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                               text=True, timeout=CHILD_TIMEOUT, check=True)
        return int(child.stdout)

    def dead_owner_segment(self):
        """A segment that a child created and logged before it exited."""
        name = self.new_segment_name()
        child = self.spawn(CREATE_AND_LOG, name)
        self.wait_for_line(child, "ready")
        child.wait(timeout=CHILD_TIMEOUT)
        return name, child.pid

    def write_registry(self, text):
        with open(REGISTRY, "w") as registry_file:
            registry_file.write(text)

    def read_registry(self):
        with open(REGISTRY) as registry_file:
            return registry_file.read()


class LoggingTest(RegistryTestCase):
    def test_first_allocation_creates_the_file_silently(self):
        registry, output = scanned("s")
        self.assertEqual((output.stdout, output.stderr), ("", ""))
        self.assertFalse(os.path.exists(REGISTRY))
        registry.log_allocation("a", 10)
        self.assertEqual(self.read_registry(), f'{{"name":"a","pid":{os.getpid()},"session":"s","size":10,"ts":0.0}}\n')

    def test_each_allocation_appends_a_line(self):
        registry, _ = scanned("s")
        registry.log_allocation(name="a", size=1)
        registry.log_allocation("a", U64_MAX)
        registry.log_allocation('q"\u00e9', 0)
        self.assertEqual(self.read_registry(), record("a", os.getpid(), size=1) + record("a", os.getpid(), size=U64_MAX)
                         + record('q"\u00e9', os.getpid(), size=0))

    def test_argument_errors(self):
        registry, _ = scanned()
        cases = [
            (lambda: MemoryRegistry(1), TypeError, "argument 'session_id': 'int' object cannot be converted to 'PyString'"),
            (lambda: registry.log_allocation(1, 1), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
            (lambda: registry.log_allocation("a", -1), OverflowError, "can't convert negative int to unsigned"),
            (lambda: registry.log_allocation("a", 2**64), OverflowError, "int too big to convert"),
        ]
        for call, error, message in cases:
            with self.subTest(message), self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), message)
        self.assertFalse(os.path.exists(REGISTRY))

    def test_a_registry_file_that_cannot_be_used_fails_the_append_and_keeps_cleanups_records(self):
        registry, _ = scanned()
        with open("other", "w") as other:
            other.write("another file\n")
        cases = [
            ("a directory", lambda: os.mkdir(REGISTRY), "refusing a registry file that is not a regular file"),
            ("a symbolic link", lambda: os.symlink("elsewhere", REGISTRY), "refusing a registry file that is a symbolic link"),
            ("a second hard link", lambda: os.link("other", REGISTRY),
             "refusing a registry file that has more than one hard link"),
        ]
        for name, make, reason in cases:
            with self.subTest(name):
                make()
                with self.assertRaises(OSError) as caught:
                    registry.log_allocation("a", 1)
                self.assertEqual(caught.exception.filename, REGISTRY)
                self.assertIsNotNone(caught.exception.errno)
                # Cleanup runs in finally blocks and at exit: it says why its records stay, and
                # raises nothing.
                with captured_fds() as output:
                    self.assertIsNone(registry.cleanup())
                self.assertEqual(output.stderr, cleanup_line(reason))
                if os.path.isdir(REGISTRY):
                    os.rmdir(REGISTRY)
                else:
                    os.unlink(REGISTRY)
        self.assertFalse(os.path.exists("elsewhere"), "the link was followed")
        with open("other") as other:
            self.assertEqual(other.read(), "another file\n")

    def test_report_lines_bypass_sys_stderr(self):
        self.write_registry("\n")
        replaced = io.StringIO()
        with contextlib.redirect_stderr(replaced), contextlib.redirect_stdout(replaced), captured_fds() as output:
            MemoryRegistry("s")
        self.assertEqual(replaced.getvalue(), "")
        self.assertEqual(output.stderr, gc_line(1, 0, 0) + SUCCESS)
        self.assertEqual(output.stdout, "")


class ScanTest(RegistryTestCase):
    def test_nothing_to_do(self):
        live = self.spawn("import sys; sys.stdin.read()")
        cases = {
            "an empty file": "",
            "records of this process and of a live one": record("a", os.getpid()) + record("b", live.pid),
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.write_registry(text)
                before = os.stat(REGISTRY)
                _, output = scanned()
                self.assertEqual((output.stdout, output.stderr), ("", NO_CLEANUP))
                self.assertEqual(self.read_registry(), text)
                self.assertEqual(os.stat(REGISTRY).st_ino, before.st_ino, "the file was rewritten")

    def test_lines_that_are_no_records_are_dropped(self):
        self.write_registry(record("a", os.getpid()) + "\n")
        _, output = scanned()
        self.assertEqual(output.stderr, gc_line(2, 1, 0) + SUCCESS)
        self.assertEqual(self.read_registry(), record("a", os.getpid()))

    def test_a_dead_owners_segment_is_removed_and_its_record_dropped(self):
        name, pid = self.dead_owner_segment()
        self.assertTrue(segment_exists(name))
        self.assertEqual(self.read_registry(), record(name, pid, session="child", size=64))
        registry, output = scanned()
        self.assertEqual(output.stderr, gc_line(1, 0, 1) + SUCCESS)
        self.assertFalse(segment_exists(name))
        self.assertEqual(self.read_registry(), "")
        # The next scan finds nothing left to do.
        with captured_fds() as output:
            registry.scan_zombies()
        self.assertEqual(output.stderr, NO_CLEANUP)

    def test_a_dead_record_without_a_segment_is_dropped_too(self):
        self.write_registry(record(self.new_segment_name(), self.dead_pid()))
        _, output = scanned()
        self.assertEqual(output.stderr, gc_line(1, 0, 1) + SUCCESS)
        self.assertEqual(self.read_registry(), "")

    def test_kept_records_come_back_in_object_form(self):
        array_form = json.dumps(["mine", os.getpid(), "s", 3, 1.5]) + "\n"
        self.write_registry(array_form + record(self.new_segment_name(), self.dead_pid()))
        _, output = scanned()
        self.assertEqual(output.stderr, gc_line(2, 1, 1) + SUCCESS)
        self.assertEqual(self.read_registry(), '{"name":"mine","pid":%d,"session":"s","size":3,"ts":1.5}\n' % os.getpid())

    def test_a_live_owners_segment_stays(self):
        name = self.new_segment_name()
        owner = self.spawn(CREATE_AND_LOG, name, "stay")
        self.wait_for_line(owner, "ready")
        text = self.read_registry()
        _, output = scanned()
        self.assertEqual(output.stderr, NO_CLEANUP)
        self.assertTrue(segment_exists(name))
        self.assertEqual(self.read_registry(), text)

    def test_a_segment_owned_by_another_user_stays(self):
        if os.geteuid() != 0:
            self.skipTest("giving a segment to another user needs root")
        name = self.make_segment()
        os.chown(f"/dev/shm/{name}", 65534, 65534)
        self.write_registry(record(name, self.dead_pid()))
        _, output = scanned()
        self.assertEqual(output.stderr, gc_line(1, 0, 1) + SUCCESS)
        self.assertTrue(segment_exists(name))

    def test_a_segment_that_a_kept_record_names_stays(self):
        # A dead process's record and a live one's name the same segment: it is still in use.
        name = self.make_segment()
        self.write_registry(record(name, self.dead_pid()) + record(name, os.getpid()))
        _, output = scanned()
        self.assertEqual(output.stderr, gc_line(2, 1, 1) + SUCCESS)
        self.assertTrue(segment_exists(name))
        self.assertEqual(self.read_registry(), record(name, os.getpid()))


class CleanupTest(RegistryTestCase):
    def test_cleanup_removes_only_the_logged_segments(self):
        logged, twice, unlogged = self.make_segment(), self.make_segment(), self.make_segment()
        registry, _ = scanned()
        registry.log_allocation(logged, 16)
        registry.log_allocation(twice, 1)
        registry.log_allocation(twice, 16)
        registry.log_allocation(self.new_segment_name(), 16)  # never created
        text = self.read_registry()
        self.assertEqual(len(text.splitlines()), 4)
        with captured_fds() as output:
            self.assertIsNone(registry.cleanup())
        self.assertEqual((output.stdout, output.stderr), ("", ""))
        self.assertEqual((segment_exists(logged), segment_exists(twice), segment_exists(unlogged)), (False, False, True))
        # Their records go with them, or a later scan could take a segment made again under a name.
        self.assertEqual(self.read_registry(), "")
        # A second cleanup finds nothing and leaves the file as it is.
        before = os.stat(REGISTRY)
        with captured_fds() as output:
            registry.cleanup()
        self.assertEqual((output.stdout, output.stderr), ("", ""))
        self.assertEqual(os.stat(REGISTRY).st_ino, before.st_ino, "the file was rewritten")
        # A segment made again under a logged name is removed again.
        self.make_segment(logged)
        registry.cleanup()
        self.assertFalse(segment_exists(logged))

    def test_a_restarted_owner_keeps_the_segment_it_makes_again(self):
        # The order of a writer that creates its segment before it builds its registry.
        name = self.new_segment_name()
        first_run = self.spawn(CREATE_LOG_AND_CLEAN_UP, name)
        self.wait_for_line(first_run, "ready")
        self.assertEqual(first_run.wait(timeout=CHILD_TIMEOUT), 0)
        self.assertEqual(self.read_registry(), "")
        self.make_segment(name)
        _, output = scanned()
        self.assertEqual(output.stderr, NO_CLEANUP)
        self.assertTrue(segment_exists(name))

    def test_in_a_folder_it_may_not_write_its_records_stay_and_one_line_says_why(self):
        # Root may write any folder, so a forked child drops to another user first.
        registry_owner = 65534 if os.geteuid() == 0 else os.geteuid()
        self.write_registry("")
        os.chown(REGISTRY, registry_owner, -1)
        os.chmod(".", 0o555)
        try:
            with captured_fds() as output, warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # should a thread of another test linger
                pid = os.fork()
                if pid == 0:
                    status = 1
                    try:
                        if os.geteuid() != registry_owner:
                            os.setgid(registry_owner)
                            os.setuid(registry_owner)
                        registry = MemoryRegistry("s")
                        registry.log_allocation("never-created", 1)
                        status = 0 if registry.cleanup() is None else 2
                    finally:
                        os._exit(status)
                _, status = os.waitpid(pid, 0)
        finally:
            os.chmod(".", 0o700)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, output.stderr)
        self.assertEqual(output.stderr, NO_CLEANUP + cleanup_line(os.strerror(errno.EACCES)))
        self.assertEqual(self.read_registry(), record("never-created", pid, size=1))

    def test_another_registrys_segments_are_left_alone(self):
        name = self.make_segment()
        first, _ = scanned("first")
        second, _ = scanned("second")
        first.log_allocation(name, 16)
        second.log_allocation(self.new_segment_name(), 16)
        second.cleanup()
        self.assertTrue(segment_exists(name))
        self.assertEqual(self.read_registry(), record(name, os.getpid(), session="first", size=16))


# Holds the registry file's lock until its standard input closes.
HOLD_LOCK = """
import fcntl, sys
registry_file = open(".zelvo_memory_registry.jsonl", "a")
fcntl.flock(registry_file, fcntl.LOCK_EX)
print("ready", flush=True)
sys.stdin.read()
"""


class HostileNeighbourTest(RegistryTestCase):
    """What another local user can plant or hold neither hangs the registry nor makes it remove
    a live segment."""

    def test_a_fifo_under_a_recorded_name_blocks_neither_the_scan_nor_cleanup(self):
        name = f"zelvo_test_fifo_{os.getpid()}"
        os.mkfifo(f"/dev/shm/{name}")  # opening it for reading would block until a writer came
        try:
            self.write_registry(record(name, self.dead_pid()))
            child = subprocess.run(
                [sys.executable, "-c", "import sys, zelvo_core\n"
                 "registry = zelvo_core.shm.MemoryRegistry('s')\n"
                 "registry.log_allocation(sys.argv[1], 1); registry.cleanup(); print('done')\n", name],
                capture_output=True, text=True, timeout=60)
            self.assertEqual(child.stdout, "done\n", child.stderr)
            self.assertIn(gc_line(1, 0, 1), child.stderr)
            self.assertTrue(stat.S_ISFIFO(os.lstat(f"/dev/shm/{name}").st_mode))
        finally:
            os.unlink(f"/dev/shm/{name}")

    def test_a_registry_file_that_others_may_write_removes_no_segment(self):
        for mode in (0o666, 0o620, 0o602):
            with self.subTest(oct(mode)):
                name = self.make_segment()
                text = record(name, self.dead_pid())
                self.write_registry(text)
                os.chmod(REGISTRY, mode)
                _, output = scanned()
                self.assertEqual(output.stderr, f"[ZelvoCore] WARNING: Registry file {REGISTRY} is writable by other users: "
                                                "no segment removed.\n")
                self.assertTrue(segment_exists(name))
                self.assertEqual(self.read_registry(), text)

    def test_a_lock_held_for_seconds_is_waited_for_with_other_threads_running(self):
        # Held longer than a scan or an append ever holds it on a quiet machine, but well within
        # the patience: every operation waits, none raises, and the other threads run meanwhile.
        registry, _ = scanned()
        self.write_registry(record(self.new_segment_name(), self.dead_pid()))
        holder = self.spawn(HOLD_LOCK)
        self.wait_for_line(holder, "ready")
        operations = {
            "MemoryRegistry": lambda: MemoryRegistry("s"),
            "scan_zombies": registry.scan_zombies,
            "log_allocation": lambda: registry.log_allocation("a", 1),
        }
        ended, failures = {}, {}

        def run(name, operation):
            try:
                operation()
                ended[name] = time.monotonic()
            except BaseException as error:
                failures[name] = error

        released = []
        threads = [threading.Thread(target=run, args=item, daemon=True) for item in operations.items()]
        ticks = 0
        with captured_fds() as output:
            release = threading.Timer(3.5, lambda: (released.append(time.monotonic()), holder.stdin.close()))
            release.start()
            for thread in threads:
                thread.start()
            deadline = time.monotonic() + CHILD_TIMEOUT
            while any(thread.is_alive() for thread in threads) and time.monotonic() < deadline:
                ticks += 1
                time.sleep(0.005)
            release.join()
        self.assertEqual(failures, {})
        self.assertEqual(set(ended), set(operations), "the operations did not end")
        for name, end in ended.items():
            self.assertGreaterEqual(end, released[0], f"{name} did not wait for the lock")
        self.assertGreater(ticks, 100, "other threads were held up")
        self.assertNotIn("skipped", output.stderr)
        # Whichever scan had the lock first dropped the dead record.
        self.assertRegex(output.stderr, r"Registry GC: \d lines read, \d kept \(1 dropped\)")
        self.assertEqual(self.read_registry(), record("a", os.getpid(), size=1))

    def test_a_lock_released_while_waiting_lets_the_operation_go_on(self):
        registry, _ = scanned()
        holder = self.spawn(HOLD_LOCK)
        self.wait_for_line(holder, "ready")
        threading.Timer(0.3, holder.stdin.close).start()
        registry.log_allocation("a", 1)
        self.assertEqual(self.read_registry(), record("a", os.getpid(), size=1))

    def test_ctrl_c_ends_the_wait(self):
        holder = self.spawn(HOLD_LOCK)
        self.wait_for_line(holder, "ready")
        child = subprocess.run(
            [sys.executable, "-c", "import os, signal, threading, time, zelvo_core\n"
             "threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
             "start = time.monotonic()\n"
             "try: zelvo_core.shm.MemoryRegistry('s')\n"
             "except KeyboardInterrupt: print('interrupted', time.monotonic() - start < 1.0)\n"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(child.stdout, "interrupted True\n", child.stderr)


# Waits that give up while a holder keeps the lock, by a signal handler's exception: the counts of
# descriptors and threads after each, and once the holder is gone.
INTERRUPTED_WAITS = """
import json, os, signal, subprocess, sys, time
import zelvo_core

class Alarm(Exception):
    pass

def alarm(*_):
    raise Alarm

def counts():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))

registry = zelvo_core.shm.MemoryRegistry("s")
holder = subprocess.Popen([sys.executable, "-c", sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
holder.stdout.readline()
signal.signal(signal.SIGALRM, alarm)
before, seen = counts(), set()
for _ in range(50):
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        registry.log_allocation("a", 1)
    except Alarm:
        pass
    signal.setitimer(signal.ITIMER_REAL, 0)
    seen.add(counts())
holder.kill()
holder.wait()
deadline = time.monotonic() + 30
while counts() != before and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({"before": before, "seen": sorted(seen), "after": counts()}))
"""

# A process forked while a thread waits for the lock that a holder (started with the script in
# argv[2]) keeps. The holder is killed, since a forked child has copies of the pipe that would end
# it otherwise. Each step is bounded far below the lock's patience, so that a hang shows as a
# line, not as the test's time-out.
FORK_DURING_A_WAIT = """
import multiprocessing, os, select, signal, subprocess, sys, threading, time
import zelvo_core

STEP = 30
shape = sys.argv[1]
registry = zelvo_core.shm.MemoryRegistry("parent")
holder = subprocess.Popen([sys.executable, "-c", sys.argv[2]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
holder.stdout.readline()
waiting = threading.Thread(target=registry.log_allocation, args=("parent", 1))
waiting.start()
deadline = time.monotonic() + STEP
while len(os.listdir("/proc/self/task")) < 3 and time.monotonic() < deadline:  # the caller and the file's waiter
    time.sleep(0.01)

def log_task(n):
    registry.log_allocation(f"task-{n}", n)
    return n

def end_holder_and_the_wait():
    holder.kill()
    holder.wait()
    waiting.join(STEP)
    print("parent's wait", "hung" if waiting.is_alive() else "ended", flush=True)

if shape == "pool":
    with multiprocessing.get_context("fork").Pool(2) as pool:
        tasks = pool.map_async(log_task, range(4))  # their calls wait in the children
        end_holder_and_the_wait()
        try:
            print("tasks", "ended" if tasks.get(STEP) == [0, 1, 2, 3] else "failed", flush=True)
        except multiprocessing.TimeoutError:
            print("tasks hung", flush=True)
    start = time.monotonic()
    registry.log_allocation("after", 1)
    print("next call", "ended" if time.monotonic() - start < STEP else "hung", flush=True)
    sys.exit()

done, done_writer = os.pipe()
child = os.fork()
if child == 0:
    os.close(done)
    registry.log_allocation("child", 1)  # waits for the holder too
    zelvo_core.shm.MemoryRegistry("child")  # and its own scan
    os.write(done_writer, b"x")
    time.sleep(3600)  # lives on with its copies of the parent's descriptors
os.close(done_writer)
end_holder_and_the_wait()
print("child's calls", "ended" if select.select([done], [], [], STEP)[0] else "hung", flush=True)
try:
    subprocess.run([sys.executable, "-c", "import zelvo_core; zelvo_core.shm.MemoryRegistry('other').log_allocation('other', 1)"],
                   timeout=STEP, stderr=subprocess.DEVNULL, check=True)
    print("another process's calls ended", flush=True)
except subprocess.TimeoutExpired:
    print("another process's calls hung", flush=True)
os.kill(child, signal.SIGKILL)
os.waitpid(child, 0)
"""


# The address sanitizer's allocator of this toolchain is not fork-safe: a child forked while another
# thread of its parent allocates can hang in its first allocation, which a new thread makes.
UNDER_ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
FORKS_THAT_START_THREADS = "a child that starts a thread hangs under this sanitizer's allocator"


class WaitsAndForksTest(RegistryTestCase):
    """Waits that give up leave one waiter per file, and a child forked during a wait keeps
    nothing locked and waits for itself."""

    def run_script(self, script, *args):
        child = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", script, *map(str, args)],
                               capture_output=True, text=True, timeout=CHILD_TIMEOUT)
        self.assertEqual(child.returncode, 0, child.stderr)
        return child.stdout

    def test_interrupted_waits_leave_one_thread_and_one_descriptor(self):
        counts = json.loads(self.run_script(INTERRUPTED_WAITS, HOLD_LOCK))
        descriptors, threads = counts["before"]
        self.assertEqual(counts["seen"], [[descriptors + 1, threads + 1]])
        self.assertEqual(counts["after"], counts["before"])

    @unittest.skipIf(UNDER_ADDRESS_SANITIZER, FORKS_THAT_START_THREADS)
    def test_a_child_forked_during_a_wait(self):
        self.assertEqual(self.run_script(FORK_DURING_A_WAIT, "child", HOLD_LOCK),
                         "parent's wait ended\nchild's calls ended\nanother process's calls ended\n")
        names = [json.loads(line)["name"] for line in self.read_registry().splitlines()]
        self.assertEqual(sorted(names), ["child", "other", "parent"])

    @unittest.skipIf(UNDER_ADDRESS_SANITIZER, FORKS_THAT_START_THREADS)
    def test_a_fork_pool_started_during_a_wait_whose_tasks_log_allocations(self):
        self.assertEqual(self.run_script(FORK_DURING_A_WAIT, "pool", HOLD_LOCK),
                         "parent's wait ended\ntasks ended\nnext call ended\n")
        names = [json.loads(line)["name"] for line in self.read_registry().splitlines()]
        self.assertEqual(sorted(names), ["after", "parent", "task-0", "task-1", "task-2", "task-3"])


class ProcessesTest(RegistryTestCase):
    APPENDERS = 4
    RECORDS_EACH = 200
    SCANS = 100

    def test_concurrent_appenders_lose_no_record_to_rewriting_scans(self):
        self.write_registry("junk\n")
        appenders = [self.spawn(APPENDER, f"w{n}", self.RECORDS_EACH) for n in range(self.APPENDERS)]
        scanners = [self.spawn(SCANNER, self.SCANS) for _ in range(2)]
        for child in appenders + scanners:
            self.wait_for_line(child, "ready")
        for child in appenders + scanners:
            child.stdin.write("go\n")
            child.stdin.flush()
        for scanner in scanners:
            self.assertEqual(scanner.wait(timeout=CHILD_TIMEOUT), 0)
        for appender in appenders:
            self.wait_for_line(appender, "done")
        # Every appender is alive still, so no scan may have dropped any of their records.
        names = []
        for line in self.read_registry().splitlines():
            with contextlib.suppress(ValueError):
                names.append(json.loads(line)["name"])
        expected = [f"w{n}-{i}" for n in range(self.APPENDERS) for i in range(self.RECORDS_EACH)]
        self.assertEqual(sorted(names), sorted(expected))
        for appender in appenders:
            appender.stdin.close()
            self.assertEqual(appender.wait(timeout=CHILD_TIMEOUT), 0)

if __name__ == "__main__":
    unittest.main()
