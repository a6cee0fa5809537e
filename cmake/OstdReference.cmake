# SPDX-License-Identifier: MIT
# The `reference` target: HTML and section-3 manual pages made by Doxygen
# from the public headers, failing on a public name without documentation.
# Each of the 49 functions gets a manual page of its own, made from its
# declaration and comments in the header (docs/reference/function_pages.py):
# synopsis, description, parameters, return value, errors, see also.
find_package(Doxygen QUIET)
find_package(Python3 QUIET COMPONENTS Interpreter)
if(NOT DOXYGEN_FOUND OR NOT Python3_Interpreter_FOUND)
  message(STATUS "Doxygen or python3 not found: no reference target")
  return()
endif()
set(OSTD_REFERENCE_DIR "${PROJECT_BINARY_DIR}/reference")
configure_file("${PROJECT_SOURCE_DIR}/docs/reference/Doxyfile.in" "${OSTD_REFERENCE_DIR}/Doxyfile" @ONLY)
file(GLOB_RECURSE _ostd_reference_headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/include/*.h"
     "${PROJECT_SOURCE_DIR}/include/*.hpp")
add_custom_command(
  OUTPUT "${OSTD_REFERENCE_DIR}/stamp"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${OSTD_REFERENCE_DIR}/html" "${OSTD_REFERENCE_DIR}/man"
  COMMAND Doxygen::doxygen "${OSTD_REFERENCE_DIR}/Doxyfile"
  COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/docs/reference/function_pages.py"
          "${PROJECT_SOURCE_DIR}/include/ostd_progress.h" "${PROJECT_SOURCE_DIR}/src/exports.txt"
          "${OSTD_REFERENCE_DIR}/man/man3" "${PROJECT_VERSION}"
  COMMAND ${CMAKE_COMMAND} -E touch "${OSTD_REFERENCE_DIR}/stamp"
  DEPENDS ${_ostd_reference_headers} "${PROJECT_SOURCE_DIR}/docs/reference/doc_comments.py"
          "${PROJECT_SOURCE_DIR}/docs/reference/function_pages.py"
          "${OSTD_REFERENCE_DIR}/Doxyfile" "${PROJECT_SOURCE_DIR}/src/exports.txt"
  COMMENT "The reference from the public headers (Doxygen)"
  VERBATIM)
option(OSTD_REFERENCE_MAN "Build the reference with the library and install its manual pages" OFF)
# The Windows ZIP carries the HTML reference.
option(OSTD_REFERENCE_HTML "Build the reference with the library and install its HTML" ${WIN32})
if(OSTD_REFERENCE_HTML)
  install(DIRECTORY "${OSTD_REFERENCE_DIR}/html/" DESTINATION "${CMAKE_INSTALL_DOCDIR}/html" COMPONENT dev)
  set(OSTD_REFERENCE_HTML_INSTALLED ON)
endif()
if(OSTD_REFERENCE_MAN OR OSTD_REFERENCE_HTML)
  set(_ostd_reference_all ALL)
endif()
if(OSTD_REFERENCE_MAN)
  # As Debian installs manual pages: compressed.
  set(_ostd_man_dir "${OSTD_REFERENCE_DIR}/man-installed")
  add_custom_command(
    OUTPUT "${OSTD_REFERENCE_DIR}/man-stamp"
    COMMAND ${CMAKE_COMMAND} -DNAMES=${PROJECT_SOURCE_DIR}/src/exports.txt -DFROM=${OSTD_REFERENCE_DIR}/man/man3
            -DTO=${_ostd_man_dir} -P "${PROJECT_SOURCE_DIR}/cmake/OstdReferenceInstallPages.cmake"
    COMMAND ${CMAKE_COMMAND} -E touch "${OSTD_REFERENCE_DIR}/man-stamp"
    DEPENDS "${OSTD_REFERENCE_DIR}/stamp" "${PROJECT_SOURCE_DIR}/cmake/OstdReferenceInstallPages.cmake"
    COMMENT "The manual pages as they are installed"
    VERBATIM)
  add_custom_target(reference ${_ostd_reference_all} DEPENDS "${OSTD_REFERENCE_DIR}/stamp" "${OSTD_REFERENCE_DIR}/man-stamp")
  install(DIRECTORY "${_ostd_man_dir}/" DESTINATION "${CMAKE_INSTALL_MANDIR}/man3" COMPONENT dev)
else()
  add_custom_target(reference ${_ostd_reference_all} DEPENDS "${OSTD_REFERENCE_DIR}/stamp")
endif()
