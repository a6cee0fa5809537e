# SPDX-License-Identifier: MIT
# Compiles each of HEADERS (separated by "|") after a Qt header, so that
# Qt's keywords (signals, slots, emit, foreach) are macros, and beside the
# Qt bridge, with COMPILER and FLAGS (separated by "|"), warnings as errors.
# Reports every header that fails, not only the first.
string(REPLACE "|" ";" _headers "${HEADERS}")
string(REPLACE "|" ";" _flags "${FLAGS}")
file(MAKE_DIRECTORY "${WORK}")
set(_failed "")
foreach(_header IN LISTS _headers)
  string(MAKE_C_IDENTIFIER "${_header}" _stem)
  set(_source "${WORK}/${_stem}.cpp")
  file(WRITE "${_source}" "#include <QtCore/QObject>\n#include \"${_header}\"\n#include \"ostd/progress/adapters/qt.hpp\"\n")
  execute_process(COMMAND "${COMPILER}" ${_flags} -fsyntax-only "${_source}"
    RESULT_VARIABLE _status OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
  if(NOT _status EQUAL 0)
    string(APPEND _failed "${_header}:\n${_output}\n")
  endif()
endforeach()
if(NOT _failed STREQUAL "")
  message(FATAL_ERROR "headers that do not compile beside Qt's keywords:\n${_failed}")
endif()
