# The sources of src/, for the main build and the fuzz build alike: a file added under src/ is
# picked up by both without an edit here or there.
#
# Files of src/module talk to the interpreter, and so do files named *_py.cpp (a class's Python
# surface) and *_interp.cpp (work on Python objects with no surface of its own); everything else is
# a pure C++ core that builds and links without Python.
#   ZELVO_SOURCE_DIR  src/, the include root
#   BINDING_SOURCES   the files that need the interpreter
#   CORE_SOURCES      the pure cores
cmake_path(SET ZELVO_SOURCE_DIR NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../src")
file(GLOB_RECURSE _zelvo_sources CONFIGURE_DEPENDS "${ZELVO_SOURCE_DIR}/*.cpp")
# zelvo_shm.abi3.so's own source: the main build makes it a module of its own.
list(FILTER _zelvo_sources EXCLUDE REGEX "/shm_entry/")
set(BINDING_SOURCES)
set(CORE_SOURCES)
foreach(source IN LISTS _zelvo_sources)
  file(RELATIVE_PATH _relative "${ZELVO_SOURCE_DIR}" "${source}")
  if(_relative MATCHES "^module/" OR _relative MATCHES "_(py|interp)\\.cpp$")
    list(APPEND BINDING_SOURCES "${source}")
  else()
    list(APPEND CORE_SOURCES "${source}")
  endif()
endforeach()
