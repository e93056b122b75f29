"""Sharing an array through a named shared-memory segment, and cleaning up after a crashed writer.

Each process that creates a segment logs it in the registry file ".zelvo_memory_registry.jsonl"
of its working directory. A `BufferDescriptor` tells a reader which segment holds the array and
how to view it. Building a registry (or calling `scan_zombies`) removes the segments whose
creators are no longer alive; `cleanup` removes the segments this registry logged itself.
"""

import os
import signal
import subprocess
import sys
import tempfile
from multiprocessing import shared_memory

from zelvo_core import shm

PREFIX = f"zelvo_example_{os.getpid()}"
ROWS, COLUMNS = 2, 3

# A writer that creates a segment, logs it and is killed before it can remove it. It builds its
# registry first: the scan would take a segment made under a name that a crashed run logged.
CRASHING_WRITER = f"""
import os, signal
from multiprocessing import shared_memory
from zelvo_core import shm
registry = shm.MemoryRegistry("writer")
segment = shared_memory.SharedMemory("{PREFIX}_lost", create=True, size=4096, track=False)
registry.log_allocation(segment.name, segment.size)
os.kill(os.getpid(), signal.SIGKILL)
"""

# A reader that knows only what the descriptor says.
READER = """
import sys
from multiprocessing import shared_memory
name, shape = sys.argv[1], [int(n) for n in sys.argv[2:]]
segment = shared_memory.SharedMemory(name, track=False)
rows = segment.buf.cast("d", shape).tolist()
print("the reader sees rows", rows)
segment.close()
"""


def segment_exists(name):
    try:
        shared_memory.SharedMemory(name, track=False).close()
        return True
    except FileNotFoundError:
        return False


def run_child(code, *args, returncode=0):
    # The children import the module from where this process found it.
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    sys.stdout.flush()  # so that what the child prints comes after what this process printed
    child = subprocess.run([sys.executable, "-c", code, *args], env=environment)
    if child.returncode != returncode:
        sys.exit(f"a child process ended with {child.returncode}, not {returncode}")


def share_a_grid(registry):
    segment = shared_memory.SharedMemory(f"{PREFIX}_grid", create=True, size=ROWS * COLUMNS * 8, track=False)
    registry.log_allocation(segment.name, segment.size)
    assert segment.buf is not None  # None only once the segment is closed
    grid = segment.buf.cast("d", [ROWS, COLUMNS])
    for row in range(ROWS):
        for column in range(COLUMNS):
            grid[row, column] = row * 10 + column
    grid.release()
    segment.close()
    return shm.BufferDescriptor(segment.name, segment.size, [ROWS, COLUMNS], "d")


with tempfile.TemporaryDirectory() as workdir:
    os.chdir(workdir)  # the registry file lives in the working directory
    run_child(CRASHING_WRITER, returncode=-signal.SIGKILL)
    print("the crashed writer left its segment:", segment_exists(f"{PREFIX}_lost"))

    registry = shm.MemoryRegistry("session-1")  # its scan removes the segments of dead creators
    print("after the registry's scan:", segment_exists(f"{PREFIX}_lost"))

    descriptor = share_a_grid(registry)
    print(f"shared {descriptor.size} bytes as a {descriptor.dtype!r} array of shape {descriptor.shape}")
    run_child(READER, descriptor.name, *map(str, descriptor.shape))

    registry.cleanup()
    print("after cleanup the grid is left:", segment_exists(descriptor.name))
