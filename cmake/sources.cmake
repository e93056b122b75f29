# The sources of src/, for the main build and the fuzz build alike: a file added under src/ is
# picked up by both without an edit here or there.
#
# Where the interpreter may be used: in binding/ (the binding frame), in module/ (the modules'
# entry points) and in files named *_py.cpp or *_py.hpp (a class's Python surface, or work on
# Python objects). Every other file is pure C++: it builds, and its headers compile, without
# Python. The pure sources and headers are compiled with ZELVO_PURE_CORE defined, under which
# binding/python.hpp stops the build with an error that names the rule.
#   ZELVO_SOURCE_DIR  src/, the include root
#   BINDING_SOURCES   the files that need the interpreter
#   CORE_SOURCES      the pure cores
#   CORE_HEADERS      the pure headers, each compiled alone by the main build (zelvo_header_checks)
cmake_path(SET ZELVO_SOURCE_DIR NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../src")
file(GLOB_RECURSE _zelvo_files CONFIGURE_DEPENDS "${ZELVO_SOURCE_DIR}/*.cpp" "${ZELVO_SOURCE_DIR}/*.hpp")
# zelvo_shm.abi3.so's own source: the main build makes it a module of its own.
list(FILTER _zelvo_files EXCLUDE REGEX "/shm_entry/")
set(BINDING_SOURCES)
set(CORE_SOURCES)
set(CORE_HEADERS)
foreach(file IN LISTS _zelvo_files)
  file(RELATIVE_PATH _relative "${ZELVO_SOURCE_DIR}" "${file}")
  if(_relative MATCHES "^(binding|module)/" OR _relative MATCHES "_py\\.(cpp|hpp)$")
    if(_relative MATCHES "\\.cpp$")
      list(APPEND BINDING_SOURCES "${file}")
    endif()
  elseif(_relative MATCHES "\\.cpp$")
    list(APPEND CORE_SOURCES "${file}")
  else()
    list(APPEND CORE_HEADERS "${_relative}")
  endif()
endforeach()
