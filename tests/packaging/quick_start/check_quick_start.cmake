# SPDX-License-Identifier: MIT
# Runs the quick-start program (under EMULATOR when given) and checks that it
# exits with 0 and prints, on standard output, every fraction sent from
# 0.00 % to 100.00 %, one a line. Standard error is left out of the check.
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" RESULT_VARIABLE _result OUTPUT_VARIABLE _output)
string(REPLACE "\r\n" "\n" _output "${_output}")
if(NOT _result EQUAL 0 OR NOT _output MATCHES "^  0\\.00%\n( *[0-9]+\\.[0-9][0-9]%\n)+100\\.00%\n$")
  message(FATAL_ERROR "quick_start exited with ${_result}, printing:\n${_output}")
endif()
string(REGEX MATCHALL "\n" _lines "${_output}")
list(LENGTH _lines _count)
message(STATUS "quick_start: ${_count} lines, 0.00% to 100.00%")
