# SPDX-License-Identifier: MIT
# The `reference` target: HTML and section-3 manual pages made by Doxygen
# from the public headers, failing on a public name without documentation.
# Each of the 49 functions gets a manual page of its own name that leads to
# the header's page, so that `man ostd_progressTrackerBlock_reportWork` works.
find_package(Doxygen QUIET)
find_package(Python3 QUIET COMPONENTS Interpreter)
if(NOT DOXYGEN_FOUND OR NOT Python3_Interpreter_FOUND)
  message(STATUS "Doxygen or python3 not found: no reference target")
  return()
endif()
set(OSTD_REFERENCE_DIR "${PROJECT_BINARY_DIR}/reference")
configure_file("${PROJECT_SOURCE_DIR}/docs/reference/Doxyfile.in" "${OSTD_REFERENCE_DIR}/Doxyfile" @ONLY)
file(GLOB _ostd_reference_headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/include/*.h"
     "${PROJECT_SOURCE_DIR}/include/*.hpp")
add_custom_command(
  OUTPUT "${OSTD_REFERENCE_DIR}/stamp"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${OSTD_REFERENCE_DIR}/html" "${OSTD_REFERENCE_DIR}/man"
  COMMAND Doxygen::doxygen "${OSTD_REFERENCE_DIR}/Doxyfile"
  COMMAND ${CMAKE_COMMAND} -DNAMES=${PROJECT_SOURCE_DIR}/src/exports.txt -DMAN_DIR=${OSTD_REFERENCE_DIR}/man/man3
          -P "${PROJECT_SOURCE_DIR}/cmake/OstdReferenceLinks.cmake"
  COMMAND ${CMAKE_COMMAND} -E touch "${OSTD_REFERENCE_DIR}/stamp"
  DEPENDS ${_ostd_reference_headers} "${PROJECT_SOURCE_DIR}/docs/reference/doc_comments.py"
          "${OSTD_REFERENCE_DIR}/Doxyfile" "${PROJECT_SOURCE_DIR}/src/exports.txt"
  COMMENT "The reference from the public headers (Doxygen)"
  VERBATIM)
add_custom_target(reference DEPENDS "${OSTD_REFERENCE_DIR}/stamp")
