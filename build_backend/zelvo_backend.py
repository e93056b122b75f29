"""The build backend of zelvo_core: `pip install .` and `pip wheel .` come here.

It configures the CMake project in release mode in build-wheel/, builds the two extension
modules, installs them with their type stubs into a staging folder (CMake's "python" install
component) and packs that folder into a wheel. The modules are built against the stable ABI of
CPython 3.13 (Py_LIMITED_API=0x030D0000 in CMakeLists.txt), so the wheel is tagged cp313-abi3 and
serves 3.13 and every later CPython of the machine's platform. Only the standard library is used:
the backend needs nothing from a package index.
"""

import base64
import hashlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import tomllib
import zipfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
BUILD_DIR = SOURCE_DIR / "build-wheel"
PYTHON_TAG, ABI_TAG = "cp313", "abi3"
MODULE_TARGETS = ("zelvo_core", "zelvo_shm")


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = read_project()
    with tempfile.TemporaryDirectory() as staging:
        build_and_install(Path(staging))
        wheel_path = Path(wheel_directory) / wheel_file_name(project)
        write_wheel(wheel_path, Path(staging), project)
    return wheel_path.name


def read_project():
    with open(SOURCE_DIR / "pyproject.toml", "rb") as file:
        return tomllib.load(file)["project"]


def build_and_install(staging):
    configure = ["cmake", "-S", SOURCE_DIR, "-B", BUILD_DIR, "-DCMAKE_BUILD_TYPE=Release"]
    configure.append(f"-DPython3_EXECUTABLE={sys.executable}")
    # A generator can be chosen only when the folder is configured the first time.
    if not (BUILD_DIR / "CMakeCache.txt").exists() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    run(configure)
    run(["cmake", "--build", BUILD_DIR, "--parallel", "--target", *MODULE_TARGETS])
    run(["cmake", "--install", BUILD_DIR, "--prefix", staging, "--component", "python", "--strip"])


def run(command):
    # pip shows a backend's output only when it fails or when asked to be verbose.
    subprocess.run([str(part) for part in command], check=True, stdout=sys.stderr)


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
