// zelvo_shm.abi3.so: the import entry of zelvo_shm, which forwards to zelvo_core.abi3.so.
//
// The module itself is built by zelvo_core.abi3.so, which this object needs (found beside it
// through its run path, $ORIGIN). Both modules therefore live in one loaded image and share its
// type objects, whichever is imported first: zelvo_shm.BufferDescriptor is
// zelvo_core.shm.BufferDescriptor. The forwarded-to entry has a name of its own because a call to
// PyInit_zelvo_shm from here would bind to the definition below.
#define Py_LIMITED_API 0x030D0000
#include <Python.h>

extern "C" PyObject* zelvo_shm_module_entry();

PyMODINIT_FUNC PyInit_zelvo_shm() { return zelvo_shm_module_entry(); }
