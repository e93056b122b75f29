"""The build backend's lock on a build folder, taken by separate processes as two installs at once
take it: the second waits, says so, and goes on when the first lets go, also when the folder was
emptied meanwhile; a lock path that is not a plain file of our own is refused. No build is run."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from project import ROOT

sys.path.insert(0, str(ROOT / "build_backend"))
import zelvo_backend  # noqa: E402

# Takes the lock of the folder argv[1] and makes the folder, prints "held", and when its input
# closes leaves a file "released" beside the folder just before it lets go.
HOLDER = """
import sys
from pathlib import Path
sys.path.insert(0, sys.argv[2])
import zelvo_backend
build = Path(sys.argv[1])
with zelvo_backend.exclusive_build(build):
    build.mkdir()
    print("held", flush=True)
    sys.stdin.read()
    build.with_name("released").touch()
"""

# Takes the same lock and tells whether it came after the holder's.
WAITER = """
import sys
from pathlib import Path
sys.path.insert(0, sys.argv[2])
import zelvo_backend
build = Path(sys.argv[1])
with zelvo_backend.exclusive_build(build):
    print("entered after a holder:", build.with_name("released").exists(), flush=True)
"""
TIMEOUT = 60


def start(code, build):
    arguments = [sys.executable, "-c", code, str(build), str(ROOT / "build_backend")]
    pipes = {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True}
    return subprocess.Popen(arguments, **pipes)


class BuildLockTest(unittest.TestCase):
    def setUp(self):
        self.builds = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.builds)
        self.build = self.builds / "cp313-0123456789ab"

    def test_a_second_build_of_a_folder_waits_for_the_first_and_says_so(self):
        holder = start(HOLDER, self.build)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")
        shutil.rmtree(self.build)  # as a build for another interpreter empties it
        waiter = start(WAITER, self.build)
        self.addCleanup(waiter.kill)
        waiting = f"zelvo_core: waiting for another build in {self.build} to finish\n"
        self.assertEqual(waiter.stderr.readline(), waiting)
        holder.communicate(timeout=TIMEOUT)
        out, err = waiter.communicate(timeout=TIMEOUT)
        self.assertEqual((waiter.returncode, out, err), (0, "entered after a holder: True\n", ""))
        self.assertEqual(holder.returncode, 0)

    def test_a_build_alone_takes_the_lock_silently(self):
        waiter = start(WAITER, self.build)
        self.addCleanup(waiter.kill)
        self.assertEqual(waiter.communicate(timeout=TIMEOUT), ("entered after a holder: False\n", ""))

    def test_a_lock_path_that_is_not_a_plain_file_is_refused(self):
        lock = self.builds / f"{self.build.name}.lock"
        elsewhere = self.builds / "elsewhere"
        makers = {"a link": lambda: lock.symlink_to(elsewhere), "a FIFO": lambda: os.mkfifo(lock)}
        for kind, make in makers.items():
            with self.subTest(kind=kind):
                make()
                with self.assertRaises(zelvo_backend.BuildFailed) as caught:
                    with zelvo_backend.exclusive_build(self.build):
                        self.fail("the lock was taken")
                self.assertIn(str(lock), str(caught.exception))
                self.assertFalse(elsewhere.exists(), "a file was made where the link points")
                lock.unlink()


if __name__ == "__main__":
    unittest.main()
