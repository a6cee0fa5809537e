# SPDX-License-Identifier: MIT
# Installs the build tree into PREFIX, afresh, and checks what a user finds
# there: the headers, both libraries behind their SONAME links, the CMake
# package with its version file, the pkg-config files and the licence.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" --config "${CONFIG}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(_missing "")
foreach(_file
    "${INCLUDEDIR}/ostd_progress.h" "${INCLUDEDIR}/ostd/progress/core.hpp" "${INCLUDEDIR}/ostd/progress/rollup.hpp" "${INCLUDEDIR}/ostd_progress.hpp"
    "${INCLUDEDIR}/ostd/progress/bar.hpp" "${INCLUDEDIR}/ostd/progress.hpp" "${INCLUDEDIR}/orbsys.h"
    "${LIBDIR}/cmake/ostd_progress/ostd_progressConfig.cmake"
    "${LIBDIR}/cmake/ostd_progress/ostd_progressConfigVersion.cmake"
    "${LIBDIR}/cmake/ostd_progress/ostd_progressTargets.cmake"
    "${LIBDIR}/pkgconfig/ostd_progress.pc" "${LIBDIR}/pkgconfig/orbsys.pc" "share/doc/ostd_progress/LICENSE")
  if(NOT EXISTS "${PREFIX}/${_file}")
    list(APPEND _missing "${_file}")
  endif()
endforeach()
if(_missing)
  message(FATAL_ERROR "not installed: ${_missing}")
endif()

# lib<name>.so -> lib<name>.so.1 -> lib<name>.so.<version>, the file itself.
foreach(_lib ostd_progress orbsys)
  set(_dev "${PREFIX}/${LIBDIR}/lib${_lib}.so")
  foreach(_link "${_dev}" "${_dev}.1")
    if(NOT IS_SYMLINK "${_link}")
      message(FATAL_ERROR "${_link} is not a symbolic link")
    endif()
  endforeach()
  file(READ_SYMLINK "${_dev}" _to)
  file(READ_SYMLINK "${_dev}.1" _soname_to)
  if(NOT _to STREQUAL "lib${_lib}.so.1" OR NOT _soname_to STREQUAL "lib${_lib}.so.${VERSION}")
    message(FATAL_ERROR "lib${_lib}: links ${_to} and ${_soname_to}")
  endif()
  if(IS_SYMLINK "${_dev}.${VERSION}" OR NOT EXISTS "${_dev}.${VERSION}")
    message(FATAL_ERROR "lib${_lib}.so.${VERSION} is not a file")
  endif()
endforeach()
message(STATUS "installed tree complete in ${PREFIX}")
