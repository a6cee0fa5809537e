# SPDX-License-Identifier: MIT
# Install rules, the CMake package, the pkg-config file, and the package:
# Debian's on Linux, a ZIP for Windows. Only the two shared libraries and the
# public headers are installed: tests and examples stay in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OSTD_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ostd_progress"
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")

# Consumers name them ostd::progress and ostd::orbsys, as in the build tree.
set_target_properties(ostd_progress PROPERTIES EXPORT_NAME progress)
set_target_properties(orbsys PROPERTIES EXPORT_NAME orbsys)
# The library finds the system layer beside itself wherever the tree is put.
if(NOT APPLE AND NOT WIN32)
  set_target_properties(ostd_progress PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS ostd_progress orbsys
  EXPORT ostd_progressTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
# Installed into a folder the dynamic linker searches (/usr/local/lib, say),
# the libraries are loadable at once: the install runs ldconfig, as a
# package's postinst would. Not for a staged install (DESTDIR), nor into any
# other folder (a build tree, CPack's staging folder).
if(UNIX AND NOT APPLE AND NOT CMAKE_CROSSCOMPILING)
  find_program(OSTD_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
  mark_as_advanced(OSTD_LDCONFIG)
  if(OSTD_LDCONFIG)
    install(CODE "set(_ostd_ldconfig \"${OSTD_LDCONFIG}\")\nset(_ostd_libdir \"${CMAKE_INSTALL_LIBDIR}\")")
    install(CODE [[
      if(NOT IS_ABSOLUTE "${_ostd_libdir}")
        set(_ostd_libdir "${CMAKE_INSTALL_PREFIX}/${_ostd_libdir}")
      endif()
      if("$ENV{DESTDIR}" STREQUAL "" AND IS_DIRECTORY "${_ostd_libdir}")
        file(REAL_PATH "${_ostd_libdir}" _ostd_libdir)
        # The folders the dynamic linker's cache covers, one "folder: (from ...)" line each.
        execute_process(COMMAND "${_ostd_ldconfig}" -v -N -X OUTPUT_VARIABLE _ostd_listing ERROR_QUIET)
        string(REGEX MATCHALL "\n/[^\n:]*:" _ostd_dirs "\n${_ostd_listing}")
        set(_ostd_searched FALSE)
        foreach(_ostd_dir IN LISTS _ostd_dirs)
          string(REGEX REPLACE "^\n(.*):$" "\\1" _ostd_dir "${_ostd_dir}")
          file(REAL_PATH "${_ostd_dir}" _ostd_dir)
          if(_ostd_dir STREQUAL _ostd_libdir)
            set(_ostd_searched TRUE)
          endif()
        endforeach()
        if(_ostd_searched)
          message(STATUS "Updating the dynamic linker's cache: ldconfig")
          execute_process(COMMAND "${_ostd_ldconfig}" RESULT_VARIABLE _ostd_result)
          if(NOT _ostd_result EQUAL 0)
            message(WARNING "ldconfig failed (${_ostd_result}): run it as root before using the library")
          endif()
        endif()
      endif()
    ]])
  endif()
endif()

# With MinGW, each DLL's module-definition file beside its import library,
# written by the linker from what it exported: what another toolchain (MSVC's
# lib /def, say) makes its own import library from.
if(MINGW)
  foreach(_dll ostd_progress orbsys)
    get_target_property(_dir ${_dll} BINARY_DIR)
    target_link_options(${_dll} PRIVATE "LINKER:--output-def,${_dir}/${_dll}.def")
    set_property(TARGET ${_dll} APPEND PROPERTY ADDITIONAL_CLEAN_FILES "${_dir}/${_dll}.def")
    install(FILES "${_dir}/${_dll}.def" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  endforeach()
endif()
install(FILES
    "${PROJECT_SOURCE_DIR}/include/ostd_progress.h"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_bar.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_indeterminate.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_parallel.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_loop.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_tbb.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_openmp.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_execution.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_label.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_share.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_gdal.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_curl.hpp"
    "${PROJECT_SOURCE_DIR}/include/ostd_progress_sqlite.hpp"
    "${PROJECT_SOURCE_DIR}/include/orbsys.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(EXPORT ostd_progressTargets
  NAMESPACE ostd::
  DESTINATION "${OSTD_INSTALL_CMAKEDIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/ostd_progressConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/ostd_progressConfig.cmake"
  INSTALL_DESTINATION "${OSTD_INSTALL_CMAKEDIR}")
# Same major version, same ABI: the export list only ever grows within one.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/ostd_progressConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/ostd_progressConfig.cmake"
    "${PROJECT_BINARY_DIR}/ostd_progressConfigVersion.cmake"
  DESTINATION "${OSTD_INSTALL_CMAKEDIR}")

# pkg-config: paths relative to the .pc file's own place, so that a tree
# installed under any prefix (or moved) still resolves.
file(RELATIVE_PATH OSTD_PC_PREFIX_FROM_PCDIR
  "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" OSTD_PC_PREFIX_FROM_PCDIR "${OSTD_PC_PREFIX_FROM_PCDIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/ostd_progress.pc.in"
  "${PROJECT_BINARY_DIR}/ostd_progress.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/ostd_progress.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The package: libraries, headers, CMake package and pkg-config file. Only
# as the top-level project, so as not to take over a parent's packaging.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_PACKAGE_NAME "libostd-progress")
set(CPACK_PACKAGE_VENDOR "ostd")
set(CPACK_PACKAGE_CONTACT "ostd_progress maintainers <ostd-progress@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Windows: a ZIP of bin/, include/ and lib/ under one folder,
# libostd-progress-<version>-win64.
if(WIN32)
  set(CPACK_GENERATOR "ZIP")
  include(CPack)
  return()
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Per-thread progress tracking with nested scoped blocks, a two-pass estimate
and work scheme, rate-limited callbacks and cancellation, behind a flat C
interface, with a header-only C++ layer.")
find_program(OSTD_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(OSTD_DPKG_SHLIBDEPS)
if(OSTD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
