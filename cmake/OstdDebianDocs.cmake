# SPDX-License-Identifier: MIT
# What Debian puts in each package's /usr/share/doc/<package>: the copyright
# file (the licence in Debian's machine-readable format) and the changelog,
# compressed as Debian's tools compress it (gzip -9n, no name or time stamp);
# and the lintian overrides, each with its reason.

# The licence's paragraphs after its copyright line, as an indented field.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" _ostd_license_lines)
set(OSTD_LICENSE_PARAGRAPHS "")
set(_ostd_after_copyright FALSE)
foreach(_line IN LISTS _ostd_license_lines)
  if(_line MATCHES "^Copyright ")
    set(_ostd_after_copyright TRUE)
  elseif(_ostd_after_copyright)
    if(_line STREQUAL "")
      set(_line ".")
    endif()
    string(APPEND OSTD_LICENSE_PARAGRAPHS " ${_line}\n")
  endif()
endforeach()
# The field starts at the first paragraph, not at the blank line before it.
string(REGEX REPLACE "^ \\.\n" "" OSTD_LICENSE_PARAGRAPHS "${OSTD_LICENSE_PARAGRAPHS}")
string(REGEX REPLACE "\n$" "" OSTD_LICENSE_PARAGRAPHS "${OSTD_LICENSE_PARAGRAPHS}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in" "${PROJECT_BINARY_DIR}/debian/copyright" @ONLY)

find_program(OSTD_GZIP gzip REQUIRED)
mark_as_advanced(OSTD_GZIP)
set(_ostd_changelog "${PROJECT_BINARY_DIR}/debian/changelog.gz")
add_custom_command(OUTPUT "${_ostd_changelog}"
  COMMAND "${OSTD_GZIP}" -9nc "${CMAKE_CURRENT_LIST_DIR}/debian/changelog" > "${_ostd_changelog}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/debian/changelog"
  COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(ostd_debian_changelog ALL DEPENDS "${_ostd_changelog}")

foreach(_component_package "runtime=${OSTD_DEBIAN_RUNTIME_PACKAGE}" "dev=${OSTD_DEBIAN_DEV_PACKAGE}")
  string(REPLACE "=" ";" _component_package "${_component_package}")
  list(GET _component_package 0 _component)
  list(GET _component_package 1 _package)
  install(FILES "${PROJECT_BINARY_DIR}/debian/copyright" "${_ostd_changelog}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}" COMPONENT ${_component})
  set(_overrides "${CMAKE_CURRENT_LIST_DIR}/debian/${_component}.lintian-overrides")
  if(EXISTS "${_overrides}")
    install(FILES "${_overrides}" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
      RENAME "${_package}" COMPONENT ${_component})
  endif()
endforeach()
