# SPDX-License-Identifier: MIT
# Builds the Debian package with CPack and checks its control fields and its
# file list: exactly the libraries with their SONAME links, the headers, the
# CMake package and the pkg-config file, all under /usr.
file(REMOVE_RECURSE "${OUT_DIR}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${CPACK_CONFIG}" -C "${CONFIG}" -B "${OUT_DIR}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB _debs "${OUT_DIR}/*.deb")
list(LENGTH _debs _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${OUT_DIR}, found: ${_debs}")
endif()

foreach(_field Package Version Architecture)
  execute_process(COMMAND "${DPKG_DEB}" -f "${_debs}" ${_field} OUTPUT_VARIABLE _value
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(_${_field} "${_value}")
endforeach()
if(NOT _Package STREQUAL "libostd-progress" OR NOT _Version STREQUAL "${VERSION}" OR _Architecture STREQUAL "")
  message(FATAL_ERROR "control fields: Package ${_Package}, Version ${_Version}, Architecture ${_Architecture}")
endif()

execute_process(COMMAND "${DPKG_DEB}" -c "${_debs}" OUTPUT_VARIABLE _listing COMMAND_ERROR_IS_FATAL ANY)
# Each line: mode owner size date time path [-> target]; keep files and links.
string(REPLACE "\n" ";" _lines "${_listing}")
set(_found "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^[-l][^ ]+ +[^ ]+ +[0-9]+ [^ ]+ [^ ]+ \\./(.*)$")
    list(APPEND _found "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT _found)

string(TOLOWER "${CONFIG}" _config)
set(_lib "usr/${LIBDIR}")
set(_expected
  "usr/${INCLUDEDIR}/orbsys.h" "usr/${INCLUDEDIR}/ostd_progress.h" "usr/${INCLUDEDIR}/ostd_progress.hpp"
  "usr/${INCLUDEDIR}/ostd_progress_bar.hpp" "usr/${INCLUDEDIR}/ostd_progress_indeterminate.hpp"
  "usr/${INCLUDEDIR}/ostd_progress_parallel.hpp" "usr/${INCLUDEDIR}/ostd_progress_loop.hpp"
  "usr/${INCLUDEDIR}/ostd_progress_tbb.hpp" "usr/${INCLUDEDIR}/ostd_progress_openmp.hpp"
  "usr/${INCLUDEDIR}/ostd_progress_execution.hpp"
  "usr/${INCLUDEDIR}/ostd_progress_label.hpp" "usr/${INCLUDEDIR}/ostd_progress_share.hpp"
  "usr/${INCLUDEDIR}/ostd_progress_gdal.hpp" "usr/${INCLUDEDIR}/ostd_progress_curl.hpp"
  "usr/${INCLUDEDIR}/ostd_progress_sqlite.hpp"
  "${_lib}/cmake/ostd_progress/ostd_progressConfig.cmake"
  "${_lib}/cmake/ostd_progress/ostd_progressConfigVersion.cmake"
  "${_lib}/cmake/ostd_progress/ostd_progressTargets-${_config}.cmake"
  "${_lib}/cmake/ostd_progress/ostd_progressTargets.cmake"
  "${_lib}/liborbsys.so -> liborbsys.so.1" "${_lib}/liborbsys.so.1 -> liborbsys.so.${VERSION}"
  "${_lib}/liborbsys.so.${VERSION}"
  "${_lib}/libostd_progress.so -> libostd_progress.so.1"
  "${_lib}/libostd_progress.so.1 -> libostd_progress.so.${VERSION}"
  "${_lib}/libostd_progress.so.${VERSION}"
  "${_lib}/pkgconfig/ostd_progress.pc")
list(SORT _expected)
if(NOT _found STREQUAL _expected)
  string(REPLACE ";" "\n  " _f "${_found}")
  string(REPLACE ";" "\n  " _e "${_expected}")
  message(FATAL_ERROR "package files:\n  ${_f}\nexpected:\n  ${_e}")
endif()
message(STATUS "${_debs}: ${_count} package, files as expected")
