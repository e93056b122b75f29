"""The installed wheel, as a user gets it.

scripts/test runs this file with the Python of a fresh virtual environment that the wheel was
installed into, without PYTHONPATH and from a working directory outside the repository: the
modules come from the environment, carry the version of pyproject.toml, and pass the layout and
stub tests there too (the stub test reading the installed stub packages); the examples run against
them, and pyright (installed in tools/typecheck/ by the test command) checks a program that uses
them, and the examples, with the types of the installed stubs.
"""

import ast
import base64
import hashlib
import importlib.metadata
import json
import subprocess
import sys
import sysconfig
import tempfile
import unittest
from pathlib import Path

import zelvo_core
import zelvo_shm

import test_stubs
from examples_check import EXAMPLES, ExamplesTest  # noqa: F401 (these run here on the installed modules)
from fakes import run_python
from project import BANNER, ROOT, VERSION
from test_layout import LayoutTest  # noqa: F401
from test_stubs import StubTest  # noqa: F401

# Where PEP 561 has type checkers look in site-packages for the stubs of a module-only distribution:
# a stub-only package per module, beside the modules.
STUB_PACKAGES = {"zelvo_core-stubs/__init__.pyi", "zelvo_shm-stubs/__init__.pyi"}
INSTALLED = {"zelvo_core.abi3.so", "zelvo_shm.abi3.so"} | STUB_PACKAGES


def installed_stub_tree(module):
    path = Path(module.__file__).parent / f"{module.__name__}-stubs" / "__init__.pyi"
    return ast.parse(path.read_text(encoding="utf-8"), filename=str(path))


# The stub test compares the stubs a user of the wheel gets, not the ones of the build folder.
test_stubs.stub_tree = installed_stub_tree

PYRIGHT = ROOT / "tools" / "typecheck" / "node_modules" / ".bin" / "pyright"
# A user's program. Each marked line is what pyright must report there, and it must report nothing
# else: types it can know only from the stubs, and a call that only the stubs make wrong. Without the
# stubs it would report neither (an extension module without stubs is Unknown, not an error), and
# without the modules a warning that the import has no source.
TYPE_CHECKED_PROGRAM = """\
import zelvo_core
import zelvo_shm
from zelvo_core import ZelvoEngine

engine = ZelvoEngine()
reveal_type(engine.transaction)  # information: "(write_timeout_ms: int = 5000) -> Transaction"
reveal_type(zelvo_core.SupervisorCore().get_version("key"))  # information: "int | None"
reveal_type(zelvo_shm.BufferDescriptor)  # information: "type[BufferDescriptor]"
engine.transaction(write_timeout_ms="soon")  # error: reportArgumentType
"""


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

    def test_the_stubs_are_stub_only_packages(self):
        site = Path(sysconfig.get_path("platlib"))
        for stub in STUB_PACKAGES:
            self.assertTrue((site / stub).is_file(), stub)
        # None left at the top, where pyright would also find them: the type check of the test
        # command then shows that the stub packages are read.
        self.assertEqual(sorted(site.glob("zelvo_*.pyi")), [], "bare stubs at the top of site-packages")

    def test_editable_installs_are_refused(self):
        # The backend offers none (it has no build_editable hook), and pip says so before building.
        command = [sys.executable, "-m", "pip", "install", "--no-index", "--no-input", "--editable", str(ROOT)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("missing the 'build_editable' hook", done.stderr)

    def test_the_record_lists_every_installed_file_with_its_hash(self):
        files = importlib.metadata.files("zelvo_core")
        self.assertLessEqual(INSTALLED, {file.as_posix() for file in files})
        for file in files:
            if file.hash is None:  # RECORD itself, and files the installer wrote
                continue
            with self.subTest(file=str(file)):
                data = Path(file.locate()).read_bytes()
                digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                self.assertEqual((file.hash.mode, file.hash.value, file.size), ("sha256", digest, len(data)))


def marked_diagnostics(program):
    """(line, severity, detail) of each marked line: the revealed type of an information, the rule
    of an error or a warning."""
    marked = []
    for line, text in enumerate(program.splitlines()):
        _, mark, expected = text.partition("  # ")
        if mark:
            severity, _, detail = expected.partition(": ")
            marked.append((line, severity, detail))
    return marked


def reported_diagnostics(report):
    reported = []
    for diagnostic in report["generalDiagnostics"]:
        severity = diagnostic["severity"]
        if severity == "information":
            detail = diagnostic["message"].rpartition(" is ")[2]
        else:
            detail = diagnostic.get("rule", diagnostic["message"])
        reported.append((diagnostic["range"]["start"]["line"], severity, detail))
    return reported


class TypeCheckTest(unittest.TestCase):
    def run_pyright(self, programs):
        """pyright's report on the programs (file name: text)."""
        if not PYRIGHT.exists():
            self.fail(f"no pyright: run 'npm ci' in {PYRIGHT.parents[2]} (scripts/test does)")
        # In a folder of their own, so that nothing beside the programs can stand in for the stubs.
        with tempfile.TemporaryDirectory() as folder:
            for name, program in programs.items():
                Path(folder, name).write_text(program, encoding="utf-8")
            command = [PYRIGHT, "--outputjson", "--pythonpath", sys.executable, *programs]
            done = subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=300)
        # Exit 1: errors were reported.
        self.assertIn(done.returncode, (0, 1), done.stderr or done.stdout)
        report = json.loads(done.stdout)
        self.assertEqual(report["summary"]["filesAnalyzed"], len(programs))
        return report

    def test_pyright_checks_a_program_against_the_installed_stubs(self):
        report = self.run_pyright({"program.py": TYPE_CHECKED_PROGRAM})
        messages = "\n".join(diagnostic["message"] for diagnostic in report["generalDiagnostics"])
        reported = reported_diagnostics(report)
        self.assertEqual(sorted(reported), sorted(marked_diagnostics(TYPE_CHECKED_PROGRAM)), messages)

    def test_the_examples_pass_the_type_check(self):
        examples = {path.name: path.read_text(encoding="utf-8") for path in sorted(EXAMPLES.glob("*.py"))}
        report = self.run_pyright(examples)
        reported = []
        for diagnostic in report["generalDiagnostics"]:
            line = diagnostic["range"]["start"]["line"] + 1
            reported.append(f"{Path(diagnostic['file']).name}:{line}: {diagnostic['message']}")
        self.assertEqual(reported, [])


if __name__ == "__main__":
    unittest.main()
