"""How the two modules' files make one loaded image: zelvo_shm.abi3.so is a small object of its own
that needs zelvo_core.abi3.so beside it, so that both modules share one set of classes wherever
the files are (the build folder, or a virtual environment that a wheel was installed into)."""

import os
import re
import shutil
import subprocess
import unittest
from pathlib import Path

import zelvo_core
import zelvo_shm

from fakes import run_python

# Prints the extension files mapped into the process, then whether the classes are shared.
IMPORT_AND_SHOW_IMAGES = """
import {first}, {second}
import zelvo_core, zelvo_shm
with open("/proc/self/maps") as maps:
    paths = {{line.split(maxsplit=5)[5].strip() for line in maps if line.rstrip().endswith(".abi3.so")}}
print(sorted(paths))
print(zelvo_shm.BufferDescriptor is zelvo_core.shm.BufferDescriptor)
"""


def dynamic_entries(path, tag):
    """The values of one tag (NEEDED, SONAME, RUNPATH, ...) of a shared object's dynamic section."""
    # The tests may preload a sanitizer runtime into Python; readelf is not built for it.
    environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    result = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True, env=environment)
    return re.findall(rf"\({tag}\)\s+[^\[]*\[([^\]]*)\]", result.stdout)


class LayoutTest(unittest.TestCase):
    def setUp(self):
        self.core = Path(zelvo_core.__file__)
        self.shm = Path(zelvo_shm.__file__)

    def test_the_modules_sit_side_by_side_as_two_files(self):
        self.assertEqual(self.shm.parent, self.core.parent)
        self.assertEqual((self.core.name, self.shm.name), ("zelvo_core.abi3.so", "zelvo_shm.abi3.so"))
        self.assertFalse(self.shm.is_symlink())
        self.assertNotEqual(self.shm.stat().st_ino, self.core.stat().st_ino)

    @unittest.skipUnless(shutil.which("readelf"), "needs readelf (binutils)")
    def test_zelvo_shm_needs_zelvo_core_found_beside_it(self):
        self.assertEqual(dynamic_entries(self.core, "SONAME"), ["zelvo_core.abi3.so"])
        # By name, not by a path of the machine that built it, and looked up beside itself only.
        self.assertIn("zelvo_core.abi3.so", dynamic_entries(self.shm, "NEEDED"))
        self.assertEqual(dynamic_entries(self.shm, "RUNPATH") + dynamic_entries(self.shm, "RPATH"), ["$ORIGIN"])

    def test_either_import_order_loads_one_image(self):
        for first, second in (("zelvo_shm", "zelvo_core"), ("zelvo_core", "zelvo_shm")):
            with self.subTest(first=first):
                result = run_python(IMPORT_AND_SHOW_IMAGES.format(first=first, second=second))
                self.assertEqual(result.returncode, 0, result.stderr)
                files = sorted(str(path.resolve()) for path in (self.core, self.shm))
                self.assertEqual(result.stdout.splitlines(), [str(files), "True"])


if __name__ == "__main__":
    unittest.main()
