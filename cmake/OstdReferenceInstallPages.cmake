# SPDX-License-Identifier: MIT
# The manual pages as a package installs them: every page Doxygen made,
# compressed (gzip -9n, no name or time stamp), each exported function's
# page among them.
#   cmake -DNAMES=src/exports.txt -DFROM=reference/man/man3 -DTO=reference/man-installed -P OstdReferenceInstallPages.cmake
cmake_minimum_required(VERSION 3.25)
find_program(_gzip gzip REQUIRED)
file(REMOVE_RECURSE "${TO}")
file(MAKE_DIRECTORY "${TO}")
file(STRINGS "${NAMES}" _names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
file(GLOB _pages RELATIVE "${FROM}" "${FROM}/*.3")
foreach(_page IN LISTS _pages)
  string(REGEX REPLACE "\\.3$" "" _stem "${_page}")
  # A class template's name as Doxygen writes it, "Callback< F >", has
  # spaces, which the whatis line of a page cannot hold: "Callback<F>".
  file(READ "${FROM}/${_page}" _text)
  string(REGEX REPLACE "< ([^<>]*) >" "<\\1>" _text "${_text}")
  file(WRITE "${TO}/${_page}" "${_text}")
  execute_process(COMMAND "${_gzip}" -9n "${TO}/${_page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(_name IN LISTS _names)
  if(NOT EXISTS "${TO}/${_name}.3.gz")
    message(FATAL_ERROR "no manual page for ${_name}")
  endif()
endforeach()
