# SPDX-License-Identifier: MIT
# The Python package's modules, built against Debian's /usr/bin/python3 and
# its pybind11 (the python3 first on PATH may be another interpreter, one
# without them). Off, with a message, where either is missing.
option(OSTD_BUILD_PYTHON "Build the Python package (pybind11)" ON)
set(OSTD_PYTHON_FOUND OFF)
if(NOT OSTD_BUILD_PYTHON OR WIN32 OR CMAKE_CROSSCOMPILING)
  return()
endif()
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter the Python package is built for")
endif()
find_package(Python 3.11 COMPONENTS Interpreter Development.Module)
if(Python_FOUND)
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import pybind11; print(pybind11.get_cmake_dir())"
    OUTPUT_VARIABLE _ostd_pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 2.10 CONFIG QUIET HINTS "${_ostd_pybind11_dir}")
endif()
if(NOT Python_FOUND OR NOT pybind11_FOUND)
  message(STATUS "Python package: ${Python_EXECUTABLE} with pybind11 not found, not built")
  return()
endif()
set(OSTD_PYTHON_FOUND ON)
# Where the build tree's package and modules go: PYTHONPATH for the tests.
set(OSTD_PYTHON_DIR "${PROJECT_BINARY_DIR}/python")

# What a test runs the build tree's modules with (NAME=VALUE each): a
# sanitized module runs inside an interpreter that is not, so the run-time is
# preloaded, with libstdc++ (which /usr/bin/python3 does not link) so that
# the run-time finds the __cxa_throw it intercepts; the interpreter's own
# leaks (it frees little at exit) are not counted.
set(OSTD_PYTHON_RUN_ENV "")
if(OSTD_SANITIZE MATCHES "address|thread")
  if(OSTD_SANITIZE MATCHES "address")
    set(_ostd_runtime libasan.so)
  else()
    set(_ostd_runtime libtsan.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_ostd_runtime} OUTPUT_VARIABLE _ostd_runtime
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6 OUTPUT_VARIABLE _ostd_libstdcxx
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND OSTD_PYTHON_RUN_ENV "LD_PRELOAD=${_ostd_runtime}:${_ostd_libstdcxx}")
  if(OSTD_SANITIZE MATCHES "address")
    list(APPEND OSTD_PYTHON_RUN_ENV "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  endif()
endif()

# ostd_python_module(target SOURCES...): a pybind11 module in OSTD_PYTHON_DIR
# (SUBDIR: below it), linked against the shared library.
function(ostd_python_module target)
  cmake_parse_arguments(ARG "" "SUBDIR" "SOURCES" ${ARGN})
  pybind11_add_module(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ostd::progress ostd_build_options)
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${OSTD_PYTHON_DIR}/${ARG_SUBDIR}"
                                             CXX_VISIBILITY_PRESET hidden)
endfunction()
