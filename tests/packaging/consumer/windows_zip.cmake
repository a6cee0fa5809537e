# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# The Windows ZIP as a MinGW developer gets it: made by a plain cpack, unpacked,
# checked by its file list and by its .def files, then a CMake project built
# against it with the MinGW toolchain, its C and C++ programs run under Wine
# with the ZIP's DLLs beside them; built again without -static, with the
# compiler's run-time DLLs beside them too.
file(REMOVE_RECURSE "${OUT_DIR}")
execute_process(COMMAND "${CPACK}" --config "${CPACK_CONFIG}" -C "${CONFIG}" -B "${OUT_DIR}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB _zips "${OUT_DIR}/*.zip")
list(LENGTH _zips _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "expected one ZIP in ${OUT_DIR}, found: ${_zips}")
endif()
set(_unpacked "${OUT_DIR}/unpacked")
file(MAKE_DIRECTORY "${_unpacked}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${_zips}" WORKING_DIRECTORY "${_unpacked}"
  COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\\.zip$" "" _top "${_zips}")
get_filename_component(_top "${_top}" NAME)
set(_root "${_unpacked}/${_top}")
if(NOT IS_DIRECTORY "${_root}")
  message(FATAL_ERROR "the ZIP has no folder ${_top}")
endif()

# Every file: the headers of include/, both DLLs, their import libraries and
# .def files, the CMake package, the pkg-config files and the licence.
file(GLOB_RECURSE _found LIST_DIRECTORIES false RELATIVE "${_unpacked}" "${_unpacked}/*")
list(SORT _found)
file(GLOB_RECURSE _headers LIST_DIRECTORIES false RELATIVE "${SOURCE_INCLUDE_DIR}" "${SOURCE_INCLUDE_DIR}/*")
string(TOLOWER "${CONFIG}" _config)
set(_expected "")
foreach(_file IN LISTS _headers ITEMS)
  list(APPEND _expected "${_top}/include/${_file}")
endforeach()
foreach(_dll ostd_progress orbsys)
  list(APPEND _expected "${_top}/bin/${_dll}.dll" "${_top}/lib/${_dll}.lib" "${_top}/lib/${_dll}.def")
endforeach()
foreach(_file ostd_progressConfig ostd_progressConfigVersion ostd_progressTargets ostd_progressTargets-${_config})
  list(APPEND _expected "${_top}/lib/cmake/ostd_progress/${_file}.cmake")
endforeach()
list(APPEND _expected "${_top}/lib/pkgconfig/ostd_progress.pc" "${_top}/lib/pkgconfig/orbsys.pc" "${_top}/LICENSE")
list(SORT _expected)
# The HTML reference, where the build made it: its pages are Doxygen's.
set(_html "${_top}/share/doc/ostd_progress/html/")
set(_html_pages "")
foreach(_file IN LISTS _found)
  string(FIND "${_file}" "${_html}" _at)
  if(_at EQUAL 0)
    list(APPEND _html_pages "${_file}")
  endif()
endforeach()
if(_html_pages)
  list(REMOVE_ITEM _found ${_html_pages})
endif()
if(HTML AND NOT "${_html}index.html" IN_LIST _html_pages)
  message(FATAL_ERROR "the ZIP has no HTML reference (${_html}index.html)")
endif()
if(NOT _found STREQUAL _expected)
  string(REPLACE ";" "\n  " _f "${_found}")
  string(REPLACE ";" "\n  " _e "${_expected}")
  message(FATAL_ERROR "ZIP files:\n  ${_f}\nexpected:\n  ${_e}")
endif()

# Each .def lists the DLL's exports, exactly the names of its checked-in list.
foreach(_dll_list "ostd_progress=${PROGRESS_EXPORTS}" "orbsys=${ORBSYS_EXPORTS}")
  string(REPLACE "=" ";" _dll_list "${_dll_list}")
  list(GET _dll_list 0 _dll)
  list(GET _dll_list 1 _list)
  file(STRINGS "${_root}/lib/${_dll}.def" _lines)
  set(_names "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)( @[0-9]+)?[ \t]*$")
      list(APPEND _names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(STRINGS "${_list}" _wanted REGEX "[^ \t]")
  list(SORT _names)
  list(SORT _wanted)
  if(NOT _names STREQUAL _wanted)
    message(FATAL_ERROR "${_dll}.def names:\n  ${_names}\nexpected those of ${_list}:\n  ${_wanted}")
  endif()
endforeach()

# The consumer project, finding the package in the unpacked folder: the
# toolchain keeps find_package inside the roots it is given.
set(_work "${OUT_DIR}/consumer")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${PROJECT_DIR}" -B "${_work}" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_FIND_ROOT_PATH=${_root}"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build "${_work}" COMMAND_ERROR_IS_FATAL ANY)

file(COPY "${_root}/bin/ostd_progress.dll" "${_root}/bin/orbsys.dll" DESTINATION "${_work}")
foreach(_program consumer_c consumer_cpp)
  execute_process(COMMAND "${WINE_RUN}" "${_work}/${_program}.exe" RESULT_VARIABLE _result OUTPUT_VARIABLE _output)
  message(STATUS "${_program}.exe: ${_output}")
  if(NOT _result EQUAL 0 OR NOT _output MATCHES "^${_program}: [0-9]+ notifications, 0 to 1\r?\n$")
    message(FATAL_ERROR "${_program}.exe exited with ${_result}: ${_output}")
  endif()
endforeach()
# Built as MinGW-w64 builds by default, without -static, the C++ program
# also needs the compiler's run-time DLLs: it does not start with the ZIP's
# two DLLs alone, and runs once the three the README names are beside it,
# copied from where the compiler says they are.
set(_shared "${OUT_DIR}/consumer-shared-runtime")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${PROJECT_DIR}" -B "${_shared}" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_FIND_ROOT_PATH=${_root}" -DCMAKE_EXE_LINKER_FLAGS=
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build "${_shared}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(COPY "${_root}/bin/ostd_progress.dll" "${_root}/bin/orbsys.dll" DESTINATION "${_shared}")
execute_process(COMMAND "${WINE_RUN}" "${_shared}/consumer_cpp.exe" RESULT_VARIABLE _result
  OUTPUT_VARIABLE _output ERROR_VARIABLE _error)
if(_result EQUAL 0)
  message(FATAL_ERROR "consumer_cpp.exe, built without -static, ran without the compiler's run-time DLLs: ${_output}")
endif()
message(STATUS "consumer_cpp.exe without the run-time DLLs: exit status ${_result}")
foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND "${CXX}" -print-file-name=${_dll} OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "${CXX} -print-file-name=${_dll} gives no file: ${_path}")
  endif()
  file(COPY "${_path}" DESTINATION "${_shared}")
endforeach()
foreach(_program consumer_c consumer_cpp)
  execute_process(COMMAND "${WINE_RUN}" "${_shared}/${_program}.exe" RESULT_VARIABLE _result OUTPUT_VARIABLE _output
    ERROR_VARIABLE _error)
  message(STATUS "${_program}.exe (run-time DLLs beside it): ${_output}")
  if(NOT _result EQUAL 0 OR NOT _output MATCHES "^${_program}: [0-9]+ notifications, 0 to 1\r?\n$")
    message(FATAL_ERROR "${_program}.exe (run-time DLLs beside it) exited with ${_result}: ${_output}${_error}")
  endif()
endforeach()
message(STATUS "${_top}.zip: files as expected, consumer built against it and run")
