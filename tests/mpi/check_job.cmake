# SPDX-License-Identifier: MIT
# Runs COMMAND (a list, separated by "|"), bounded by the `timeout` in it,
# and checks its exit status against STATUS and its standard error against
# the regular expression ERROR. A hang ends as timeout's 124, never as 0.
string(REPLACE "|" ";" _command "${COMMAND}")
execute_process(COMMAND ${_command} RESULT_VARIABLE _status OUTPUT_VARIABLE _output ERROR_VARIABLE _error)
if(NOT _status STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${_status}, expected ${STATUS} (124: it hung)\n${_output}${_error}")
endif()
if(NOT _error MATCHES "${ERROR}")
  message(FATAL_ERROR "standard error does not match '${ERROR}':\n${_error}")
endif()
