# SPDX-License-Identifier: MIT
# Runs PROGRAM with ARGUMENTS (separated by spaces) and checks its exit
# status against STATUS and its standard output against the regular
# expression OUTPUT; its standard error must be empty but for Qt's notes on
# the environment.
separate_arguments(_arguments UNIX_COMMAND "${ARGUMENTS}")
execute_process(COMMAND "${PROGRAM}" ${_arguments}
  RESULT_VARIABLE _status OUTPUT_VARIABLE _output ERROR_VARIABLE _error)
# The offscreen platform says what it lacks, and Qt where its runtime directory is.
string(REGEX REPLACE "(QStandardPaths: |This plugin does not support )[^\n]*\n" "" _error "${_error}")
if(NOT _status STREQUAL "${STATUS}")
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENTS}: exit status ${_status}, expected ${STATUS}\n${_output}${_error}")
endif()
if(NOT _output MATCHES "${OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENTS}: output does not match '${OUTPUT}':\n${_output}")
endif()
if(NOT _error STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENTS}: unexpected standard error:\n${_error}")
endif()
