"""The build backend of zelvo_core: `pip install .` and `pip wheel .` come here.

It configures the CMake project in release mode, with the tests turned off, in a folder of
build-wheel/ kept for the interpreter that runs it (one build in a folder at a time), builds the
two extension modules, installs them with their stub-only packages (zelvo_core-stubs/,
zelvo_shm-stubs/) into a staging folder (CMake's "python" install component) and packs that folder
into a wheel. A step that fails ends the backend with the step, its command and the end of its
output. The modules are built against the stable ABI of CPython 3.13 (Py_LIMITED_API=0x030D0000
in CMakeLists.txt), so the wheel is tagged cp313-abi3 and serves 3.13 and every later CPython of
the machine's platform. Only the standard library is used: the backend needs nothing from a
package index.
"""

import base64
import collections
import contextlib
import fcntl
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import sysconfig
import tempfile
import tomllib
import zipfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
BUILDS_DIR = SOURCE_DIR / "build-wheel"
PYTHON_TAG, ABI_TAG = "cp313", "abi3"
MINIMUM_PYTHON = (3, 13)
MODULE_TARGETS = ("zelvo_core", "zelvo_shm")
# What a failed step's summary repeats of its output, below the whole of it: the first lines that
# name an error (a parallel build goes on printing other files' output after one fails), then the
# last lines.
ERROR_LINE = re.compile(r"error:|CMake Error|^FAILED:", re.IGNORECASE)
ERROR_LINES_SHOWN = 20
TAIL_LINES_SHOWN = 20


class BuildFailed(SystemExit):
    """Ends the backend with its message as the last lines that pip shows, with no traceback."""


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    require_python()
    project = read_project()
    with tempfile.TemporaryDirectory() as staging:
        build_and_install(interpreter(), Path(staging))
        wheel_path = Path(wheel_directory) / wheel_file_name(project)
        write_wheel(wheel_path, Path(staging), project)
    return wheel_path.name


def read_project():
    with open(SOURCE_DIR / "pyproject.toml", "rb") as file:
        return tomllib.load(file)["project"]


def require_python():
    if sys.version_info < MINIMUM_PYTHON:
        found = ".".join(map(str, sys.version_info[:3]))
        raise BuildFailed(f"error: zelvo_core needs CPython 3.13 or later; {sys.executable} is {found}")


def interpreter():
    """The interpreter running the backend, with the links of a virtual environment followed, so
    that every environment made from one interpreter shares its build folder."""
    return Path(os.path.realpath(sys.executable))


def build_dir(python):
    # A CMake folder keeps the interpreter it was first configured with: a folder of its own for
    # each interpreter, named by its version and a digest of its path.
    digest = hashlib.sha256(os.fsencode(python)).hexdigest()[:12]
    return BUILDS_DIR / f"cp{sys.version_info.major}{sys.version_info.minor}-{digest}"


def cached_values(build):
    values = {}
    cache = build / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text(encoding="utf-8", errors="replace").splitlines():
            key, _, value = line.partition("=")
            values[key.partition(":")[0]] = value
    return values


def start_afresh_unless_ours(build, python):
    """Empties a folder configured for another interpreter or from another source tree (a copied
    checkout), whose cached answers CMake would keep."""
    cached = cached_values(build)
    expected = {"Python3_EXECUTABLE": str(python), "CMAKE_HOME_DIRECTORY": str(SOURCE_DIR)}
    if cached and any(cached.get(key) != value for key, value in expected.items()):
        shutil.rmtree(build)


def open_lock_file(path):
    # Read and write, so that a FIFO put there would not wait for a writer; no link followed and no
    # other kind of file used.
    try:
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    except OSError as error:
        raise BuildFailed(f"error: zelvo_core's build could not open its lock file {path}: {error}")
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise BuildFailed(f"error: zelvo_core's build lock {path} is not a regular file")
    return descriptor


@contextlib.contextmanager
def exclusive_build(build):
    """Holds the lock of one build folder for a whole build: installs into environments of one
    interpreter share the folder, and two configuring or building in it at once break each other.
    The lock file lies beside the folder, so that emptying the folder keeps it. When another build
    holds it, this one says so and waits in the kernel's queue; the lock goes with its holder's
    process, however that ends."""
    build.parent.mkdir(exist_ok=True)
    descriptor = open_lock_file(build.with_name(f"{build.name}.lock"))
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"zelvo_core: waiting for another build in {build} to finish", file=sys.stderr, flush=True)
            fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        fcntl.flock(descriptor, fcntl.LOCK_UN)
        os.close(descriptor)


def build_and_install(python, staging):
    build = build_dir(python)
    with exclusive_build(build):
        configure_build_and_install(python, build, staging)


def configure_build_and_install(python, build, staging):
    start_afresh_unless_ours(build, python)
    configure = ["cmake", "-S", SOURCE_DIR, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DZELVO_TESTS=OFF"]
    configure.append(f"-DPython3_EXECUTABLE={python}")
    # A generator can be chosen only when the folder is configured the first time.
    if not (build / "CMakeCache.txt").exists() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    run("configure", configure)
    # CMake's own CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the number of jobs; --parallel would
    # override it with the build tool's default.
    parallel = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["--parallel"]
    run("build", ["cmake", "--build", build, *parallel, "--target", *MODULE_TARGETS])
    run("install", ["cmake", "--install", build, "--prefix", staging, "--component", "python", "--strip"])


def run(step, command):
    """Runs one step of the build, its output passed on as it comes (pip shows a backend's output
    only when it fails or when asked to be verbose); a failure ends the backend with the step, the
    command, the lines that name an error and the last lines of the output."""
    command = [str(part) for part in command]
    errors, tail = [], collections.deque(maxlen=TAIL_LINES_SHOWN)
    try:
        output = {"stdout": subprocess.PIPE, "stderr": subprocess.STDOUT, "text": True, "errors": "replace"}
        with subprocess.Popen(command, **output) as child:
            for line in child.stdout:
                sys.stderr.write(line)
                tail.append(line.rstrip("\n"))
                if len(errors) < ERROR_LINES_SHOWN and ERROR_LINE.search(line):
                    errors.append(line.rstrip("\n"))
    except OSError as error:
        raise BuildFailed(f"error: the {step} step of zelvo_core's build could not start {command[0]}: {error}")
    if child.returncode != 0:
        raise BuildFailed(failure_text(step, command, child.returncode, errors, list(tail)))


def failure_text(step, command, returncode, errors, tail):
    lines = [f"error: the {step} step of zelvo_core's build failed (exit {returncode}): {' '.join(command)}"]
    if errors:
        lines += ["The lines of its output that name an error:", *errors]
    lines += [f"The last {len(tail)} lines of its output:", *tail]
    return "\n".join(lines)


def distribution_name(project):
    return re.sub(r"[-_.]+", "_", project["name"]).lower()


def platform_tag():
    return re.sub(r"[-.]", "_", sysconfig.get_platform())


def wheel_tag():
    return f"{PYTHON_TAG}-{ABI_TAG}-{platform_tag()}"


def wheel_file_name(project):
    return f"{distribution_name(project)}-{project['version']}-{wheel_tag()}.whl"


def metadata_text(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    readme = SOURCE_DIR / project["readme"]
    lines += ["Description-Content-Type: text/markdown", "", readme.read_text(encoding="utf-8")]
    return "\n".join(lines)


def wheel_text():
    lines = ["Wheel-Version: 1.0", "Generator: zelvo_backend", "Root-Is-Purelib: false", f"Tag: {wheel_tag()}"]
    return "\n".join(lines) + "\n"


def record_row(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{path},sha256={digest},{len(data)}"


def write_wheel(wheel_path, staging, project):
    dist_info = f"{distribution_name(project)}-{project['version']}.dist-info"
    installed = sorted(path for path in staging.rglob("*") if path.is_file())
    files = {path.relative_to(staging).as_posix(): path.read_bytes() for path in installed}
    files[f"{dist_info}/METADATA"] = metadata_text(project).encode("utf-8")
    files[f"{dist_info}/WHEEL"] = wheel_text().encode("utf-8")
    record = [record_row(path, data) for path, data in files.items()] + [f"{dist_info}/RECORD,,"]
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode("utf-8")
    with zipfile.ZipFile(wheel_path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            info = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if path.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
