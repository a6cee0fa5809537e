# SPDX-License-Identifier: MIT
# One manual page per exported function, each a link (.so) to the page of
# the header that declares them all.
#   cmake -DNAMES=src/exports.txt -DMAN_DIR=build/reference/man/man3 -P OstdReferenceLinks.cmake
file(STRINGS "${NAMES}" _names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
if(NOT EXISTS "${MAN_DIR}/ostd_progress.h.3")
  message(FATAL_ERROR "no page for ostd_progress.h in ${MAN_DIR}")
endif()
foreach(_name IN LISTS _names)
  file(WRITE "${MAN_DIR}/${_name}.3" ".so man3/ostd_progress.h.3\n")
endforeach()
list(LENGTH _names _count)
message(STATUS "reference: ${_count} function pages linked to ostd_progress.h(3)")
