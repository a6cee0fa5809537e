# SPDX-License-Identifier: MIT
# Exports exactly the names listed in `list_file` from shared library `target`,
# through a linker version script. A Windows DLL exports what its header's API
# macro marks.
function(ostd_export_only target list_file)
  if(WIN32 OR APPLE)
    return()
  endif()
  file(STRINGS "${list_file}" _names)
  list(JOIN _names ";\n    " _joined)
  set(_map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(WRITE "${_map}" "{\n  global:\n    ${_joined};\n  local:\n    *;\n};\n")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_map}")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${_map}")
endfunction()
