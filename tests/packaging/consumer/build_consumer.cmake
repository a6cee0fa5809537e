# SPDX-License-Identifier: MIT
# Builds the consumer project against the installed tree in PREFIX, the way
# WAY says (find_package or pkg_config), then runs its C and C++ programs.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

if(WAY STREQUAL "find_package")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
      "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
      "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}"
      "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}" COMMAND_ERROR_IS_FATAL ANY)
else()
  find_program(GNU_MAKE NAMES make gmake REQUIRED)
  find_program(PKG_CONFIG_PROGRAM NAMES pkg-config pkgconf REQUIRED)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig"
      ${GNU_MAKE} -f "${SOURCE_DIR}/Makefile" "CC=${CC}" "CXX=${CXX}" "PKG_CONFIG=${PKG_CONFIG_PROGRAM}"
      "EXTRA_FLAGS=${FLAGS}"
    WORKING_DIRECTORY "${WORK_DIR}" COMMAND_ERROR_IS_FATAL ANY)
endif()

foreach(_program consumer_c consumer_cpp)
  execute_process(COMMAND "${WORK_DIR}/${_program}" RESULT_VARIABLE _result OUTPUT_VARIABLE _output)
  message(STATUS "${_program}: ${_output}")
  if(NOT _result EQUAL 0 OR NOT _output MATCHES "^${_program}: [0-9]+ notifications, 0 to 1\n$")
    message(FATAL_ERROR "${_program} (${WAY}) exited with ${_result}: ${_output}")
  endif()
endforeach()
