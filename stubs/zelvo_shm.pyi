# Type stubs of the zelvo_shm extension module: beside zelvo_shm.abi3.so in build/python, and
# installed by the wheel as the stub-only package zelvo_shm-stubs (its __init__.pyi). Its one class
# is the class of zelvo_core.shm (the two modules share one loaded image).

from zelvo_core import shm as _shm

__all__ = ["BufferDescriptor"]

BufferDescriptor = _shm.BufferDescriptor
