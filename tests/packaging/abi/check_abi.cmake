# SPDX-License-Identifier: MIT
# Describes one installed shared library with abidw and compares the
# description with the checked-in baseline using abidiff; with
# -DUPDATE=ON it writes the description over the baseline instead.
#   cmake -DABIDW=<abidw> -DABIDIFF=<abidiff> -DBUILD_DIR=<build tree>
#         -DSTAGE=<scratch prefix> -DLIBRARY=<path under STAGE> -DHEADERS=<path under STAGE>
#         -DBASELINE=<file.abi> -DSOURCE_DIR=<source tree> [-DUPDATE=ON] -P check_abi.cmake
#
# The library and its headers are taken from an install into STAGE, so the
# description is of what a client gets. Only the types declared in the
# installed headers, or reached from the exported functions, are described;
# paths, source locations and the needed libraries are left out, since they
# differ between trees and machines without being part of the interface.

file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}"
                RESULT_VARIABLE _result OUTPUT_QUIET ERROR_VARIABLE _error)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "installing into ${STAGE} failed: ${_error}")
endif()

get_filename_component(_name "${LIBRARY}" NAME)
set(_fresh "${STAGE}/${_name}.abi")
execute_process(COMMAND "${ABIDW}" --headers-dir "${STAGE}/${HEADERS}" --drop-private-types --drop-undefined-syms
                        --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed --type-id-style hash
                        --out-file "${_fresh}" "${STAGE}/${LIBRARY}"
                RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _error)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "abidw failed on ${LIBRARY} (status ${_result}):\n${_output}${_error}")
endif()

# Translation units are named by their path: keep it relative to the tree.
file(READ "${_fresh}" _description)
string(REPLACE "path='${SOURCE_DIR}/" "path='" _description "${_description}")
file(WRITE "${_fresh}" "${_description}")

# Without debug info abidw sees only symbol names, and abidiff would then
# find nothing to report: such a build cannot be checked.
if(NOT _description MATCHES "<function-decl " OR NOT _description MATCHES "<data-member ")
  message(FATAL_ERROR "${LIBRARY} carries no debug info on its functions and records: "
                      "build it with -g (Debug or RelWithDebInfo) to check its ABI")
endif()

# Harmless changes are reported too: any difference counts, with the report.
set(_differs ON)
if(EXISTS "${BASELINE}")
  execute_process(COMMAND "${ABIDIFF}" --harmless "${BASELINE}" "${_fresh}"
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _report ERROR_VARIABLE _error)
  if(_result EQUAL 0 AND _report STREQUAL "" AND _error STREQUAL "")
    set(_differs OFF)
  endif()
endif()

# abidw's order of elements follows the build tree's paths, so an unchanged
# ABI keeps its file as it is.
if(UPDATE)
  if(_differs)
    file(COPY_FILE "${_fresh}" "${BASELINE}")
    message(STATUS "${BASELINE} rewritten; review the change with git diff before committing it")
  else()
    message(STATUS "${BASELINE} left as it is: the ABI has not changed")
  endif()
  return()
endif()

if(NOT EXISTS "${BASELINE}")
  message(FATAL_ERROR "${BASELINE} is missing: the abi-baseline target makes it")
endif()
if(_differs)
  message("abidiff --harmless ${BASELINE} <this build> (status ${_result}):\n${_report}${_error}")
  message(FATAL_ERROR "${_name} differs from its ABI baseline. An intended change of the interface "
                      "is recorded with the abi-baseline target.")
endif()
message(STATUS "${_name}: the ABI matches ${BASELINE}")
