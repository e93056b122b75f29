"""The installed wheel, as a user gets it.

scripts/test runs this file with the Python of a fresh virtual environment that the wheel was
installed into, without PYTHONPATH and from a working directory outside the repository: the
modules come from the environment, carry the version of pyproject.toml, and pass the layout and
stub tests there too; the examples run against them.
"""

import base64
import hashlib
import importlib.metadata
import sys
import sysconfig
import unittest
from pathlib import Path

import zelvo_core
import zelvo_shm

from examples_check import ExamplesTest  # noqa: F401 (these run here on the installed modules)
from fakes import run_python
from project import BANNER, VERSION
from test_layout import LayoutTest  # noqa: F401
from test_stubs import StubTest  # noqa: F401

INSTALLED = {"zelvo_core.abi3.so", "zelvo_shm.abi3.so", "zelvo_core.pyi", "zelvo_shm.pyi"}


class InstalledTest(unittest.TestCase):
    def test_the_modules_come_from_the_environment(self):
        self.assertNotEqual(sys.prefix, sys.base_prefix, "run this with a virtual environment's Python")
        site = Path(sysconfig.get_path("platlib")).resolve()
        for module in (zelvo_core, zelvo_shm):
            self.assertEqual(Path(module.__file__).resolve().parent, site)
        self.assertIs(zelvo_shm.BufferDescriptor, zelvo_core.shm.BufferDescriptor)

    def test_the_metadata_and_the_banner_carry_the_version(self):
        self.assertEqual(importlib.metadata.version("zelvo_core"), VERSION)
        self.assertEqual(run_python("import zelvo_core").stderr, BANNER + "\n")

    def test_the_wheel_is_tagged_for_the_stable_abi(self):
        wheel = importlib.metadata.distribution("zelvo_core").read_text("WHEEL")
        tags = [line for line in wheel.splitlines() if line.startswith("Tag:")]
        platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        self.assertEqual(tags, [f"Tag: cp313-abi3-{platform}"])

    def test_the_record_lists_every_installed_file_with_its_hash(self):
        files = importlib.metadata.files("zelvo_core")
        self.assertLessEqual(INSTALLED, {file.name for file in files})
        for file in files:
            if file.hash is None:  # RECORD itself, and files the installer wrote
                continue
            with self.subTest(file=str(file)):
                data = Path(file.locate()).read_bytes()
                digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                self.assertEqual((file.hash.mode, file.hash.value, file.size), ("sha256", digest, len(data)))


if __name__ == "__main__":
    unittest.main()
