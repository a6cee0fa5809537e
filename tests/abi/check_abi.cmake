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
                        --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed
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

if(UPDATE)
  file(COPY_FILE "${_fresh}" "${BASELINE}")
  message(STATUS "${BASELINE} rewritten; review the change with git diff before committing it")
  return()
endif()

# Harmless changes are reported too: any difference fails, with the report.
execute_process(COMMAND "${ABIDIFF}" --harmless "${BASELINE}" "${_fresh}"
                RESULT_VARIABLE _result OUTPUT_VARIABLE _report ERROR_VARIABLE _error)
if(NOT _result EQUAL 0 OR NOT _report STREQUAL "" OR NOT _error STREQUAL "")
  message("abidiff --harmless ${BASELINE} <this build> (status ${_result}):\n${_report}${_error}")
  message(FATAL_ERROR "${_name} differs from its ABI baseline. An intended change of the interface "
                      "is recorded with the abi-baseline target.")
endif()
message(STATUS "${_name}: the ABI matches ${BASELINE}")
