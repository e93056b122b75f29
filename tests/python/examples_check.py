"""Runs every program of examples/ and compares what it prints with tests/python/example_output/.

scripts/test runs this file with the built modules on PYTHONPATH. Each example runs in a fresh
working directory of its own, with the output streams buffered as when piped. Standard output must
equal <name>.stdout; standard error, once the module's load banners are taken out (they must read
as the banner of this version), must equal <name>.stderr, or be empty when there is no such file.
"""

import os
import subprocess
import sys
import tempfile
import unittest

from project import BANNER, ROOT

EXAMPLES = ROOT / "examples"
EXPECTED = ROOT / "tests" / "python" / "example_output"
BANNER_START = "[ZELVO-CORE] Loaded Version:"


def run_example(path):
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    with tempfile.TemporaryDirectory() as workdir:
        return subprocess.run(
            [sys.executable, str(path)], cwd=workdir, env=environment, capture_output=True, text=True, timeout=60
        )


def expected_text(name, stream):
    path = EXPECTED / f"{name}.{stream}"
    return path.read_text(encoding="utf-8") if path.exists() else ""


class ExamplesTest(unittest.TestCase):
    def test_every_example_has_its_expected_output(self):
        examples = {path.stem for path in EXAMPLES.glob("*.py")}
        outputs = {path.stem for path in EXPECTED.iterdir()}
        self.assertEqual(outputs - examples, set(), "expected output of no example")
        with_stdout = {path.stem for path in EXPECTED.glob("*.stdout")}
        self.assertEqual(examples - with_stdout, set(), "examples without expected output")

    def test_examples_print_what_they_should(self):
        for path in sorted(EXAMPLES.glob("*.py")):
            with self.subTest(example=path.name):
                result = run_example(path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected_text(path.stem, "stdout"))
                stderr = result.stderr.splitlines(keepends=True)
                banners = [line.rstrip("\n") for line in stderr if line.startswith(BANNER_START)]
                self.assertEqual(set(banners), {BANNER})
                rest = "".join(line for line in stderr if not line.startswith(BANNER_START))
                self.assertEqual(rest, expected_text(path.stem, "stderr"))


if __name__ == "__main__":
    unittest.main()
