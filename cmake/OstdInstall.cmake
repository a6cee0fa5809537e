# SPDX-License-Identifier: MIT
# Install rules, the CMake package, the pkg-config files, and the packages:
# Debian's on Linux, a ZIP for Windows. Only the two shared libraries, the
# public headers and the licence are installed: tests and examples stay in
# the build tree.
# Two components, as Debian splits a library: runtime (the shared libraries)
# and dev (headers, the .so links, the CMake package, the pkg-config files).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Configured for /usr on Linux, the build is the distribution's: libraries in
# the multiarch folder (GNUInstallDirs picks it for /usr), pkg-config files
# with plain paths, no rpath, the Debian packages. Anywhere else the tree is
# relocatable.
set(_ostd_debian_default OFF)
if(UNIX AND NOT APPLE AND NOT CMAKE_CROSSCOMPILING AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_ostd_debian_default ON)
endif()
option(OSTD_DEBIAN_LAYOUT "Install as the Debian packages do (set for a /usr prefix)" ${_ostd_debian_default})
set(OSTD_DEBIAN_RUNTIME_PACKAGE "libostd-progress${PROJECT_VERSION_MAJOR}")
set(OSTD_DEBIAN_DEV_PACKAGE "libostd-progress-dev")
# The maintainers' address, as in the project's history; the Debian
# changelog's entries name it too.
set(OSTD_PACKAGE_CONTACT "ostd_progress maintainers <maintainers@users.noreply.c-seed-79b5af30.example>"
    CACHE STRING "The packages' maintainer")

set(OSTD_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ostd_progress"
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")

# Consumers name them ostd::progress and ostd::orbsys, as in the build tree.
set_target_properties(ostd_progress PROPERTIES EXPORT_NAME progress)
set_target_properties(orbsys PROPERTIES EXPORT_NAME orbsys)
# The library finds the system layer beside itself wherever the tree is put;
# in the system's library folder the dynamic linker finds it anyway.
if(NOT APPLE AND NOT WIN32 AND NOT OSTD_DEBIAN_LAYOUT)
  set_target_properties(ostd_progress PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS ostd_progress orbsys
  EXPORT ostd_progressTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
# Installed into a folder the dynamic linker searches (/usr/local/lib, say),
# the libraries are loadable at once: the install runs ldconfig, as a
# package's postinst would. Not for a staged install (DESTDIR), nor into any
# other folder (a build tree, CPack's staging folder).
if(UNIX AND NOT APPLE AND NOT CMAKE_CROSSCOMPILING)
  find_program(OSTD_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
  mark_as_advanced(OSTD_LDCONFIG)
  if(OSTD_LDCONFIG)
    install(CODE "set(_ostd_ldconfig \"${OSTD_LDCONFIG}\")\nset(_ostd_libdir \"${CMAKE_INSTALL_LIBDIR}\")"
      COMPONENT runtime)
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
    ]] COMPONENT runtime)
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
    install(FILES "${_dir}/${_dll}.def" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
  endforeach()
endif()
# Every public header: the C header, the system layer's, the C++ layers.
# The C++ layers keep their folders (ostd/progress/, its adapters/ and
# detail/); the flat names beside the C headers are the forwarders.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

install(EXPORT ostd_progressTargets
  NAMESPACE ostd::
  DESTINATION "${OSTD_INSTALL_CMAKEDIR}" COMPONENT dev)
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
  DESTINATION "${OSTD_INSTALL_CMAKEDIR}" COMPONENT dev)

# pkg-config: ostd_progress for the library, orbsys for a program that calls
# the system layer itself (the library's own use of it is private). In a
# relocatable tree the paths are relative to the .pc file's own place, so
# that a tree installed under any prefix (or moved) still resolves; in the
# distribution's they are the plain ones.
if(OSTD_DEBIAN_LAYOUT)
  set(OSTD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH OSTD_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" OSTD_PC_PREFIX "\${pcfiledir}/${OSTD_PC_PREFIX}")
endif()
foreach(_pc ostd_progress orbsys)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${_pc}.pc.in" "${PROJECT_BINARY_DIR}/${_pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${_pc}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)
endforeach()

# The licence: beside the headers and DLLs in the ZIP, in the documentation
# folder of a prefix install, and as each Debian package's copyright file.
if(WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . COMPONENT runtime)
elseif(NOT OSTD_DEBIAN_LAYOUT)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT runtime)
else()
  include(OstdDebianDocs)
endif()

# The packages. Only as the top-level project, so as not to take over a
# parent's packaging.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_PACKAGE_NAME "libostd-progress")
set(CPACK_PACKAGE_VENDOR "ostd")
set(CPACK_PACKAGE_CONTACT "${OSTD_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Windows: a ZIP of bin/, include/ and lib/ under one folder,
# libostd-progress-<version>-win64.
if(WIN32)
  set(CPACK_GENERATOR "ZIP")
  include(CPack)
  return()
endif()
# Debian's packages come from a build for /usr (the deb preset); from any
# other, cpack -G DEB stops and says so.
if(NOT OSTD_DEBIAN_LAYOUT)
  set(CPACK_GENERATOR "TGZ")
  set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/OstdCPackRefuseDeb.cmake")
  include(CPack)
  return()
endif()
include(OstdDebianPackages)
