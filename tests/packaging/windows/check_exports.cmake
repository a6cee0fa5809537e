# SPDX-License-Identifier: MIT
# Checks a DLL's export table against a checked-in list of names: the same
# names, each exported once by name, none decorated, none forwarded. With
# IMPORTS (a list of DLL names) it also checks that the DLL imports from
# those DLLs and no others.
#   cmake -DOBJDUMP=... -DDLL=path/x.dll -DNAMES=path/exports.txt [-DIMPORTS=a.dll;b.dll] -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
foreach(_var OBJDUMP DLL NAMES)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "check_exports: ${_var} not given")
  endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE _dump RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${_rc})")
endif()

get_filename_component(_dll_name "${DLL}" NAME)
if(NOT _dump MATCHES "\nName[ \t]+[0-9a-fA-F]+ ([^\n]+)\n")
  message(FATAL_ERROR "${_dll_name}: no export table")
endif()
set(_failures "")
if(NOT CMAKE_MATCH_1 STREQUAL _dll_name)
  string(APPEND _failures "  the export table names the DLL '${CMAKE_MATCH_1}'\n")
endif()

# The names, from the [Ordinal/Name Pointer] table up to its blank line. The
# bracketed ordinals go first: brackets would not split as a CMake list.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([^\n]+\n)*)" _ "${_dump}")
set(_table "${CMAKE_MATCH_1}")
string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\] ([^\n]*)\n" "\\1;" _exported "${_table}")
list(REMOVE_ITEM _exported "")

string(REGEX MATCH "Export Address Table[ \t]+([0-9a-fA-F]+)" _ "${_dump}")
math(EXPR _addresses "0x${CMAKE_MATCH_1}")
if(_dump MATCHES "Forwarder RVA")
  string(APPEND _failures "  some exports are forwarded to another DLL\n")
endif()

file(STRINGS "${NAMES}" _expected REGEX "[^ \t]")
list(LENGTH _expected _expected_count)
list(LENGTH _exported _exported_count)
if(NOT _addresses EQUAL _expected_count)
  string(APPEND _failures "  ${_addresses} exported addresses, ${_expected_count} expected\n")
endif()

foreach(_name IN LISTS _exported)
  if(_name MATCHES "[@?]" OR _name MATCHES "^_")
    string(APPEND _failures "  decorated name: ${_name}\n")
  endif()
endforeach()

set(_extra ${_exported})
list(REMOVE_ITEM _extra ${_expected})
set(_missing ${_expected})
list(REMOVE_ITEM _missing ${_exported})
foreach(_name IN LISTS _extra)
  string(APPEND _failures "  exported but not listed: ${_name}\n")
endforeach()
foreach(_name IN LISTS _missing)
  string(APPEND _failures "  listed but not exported: ${_name}\n")
endforeach()
list(REMOVE_DUPLICATES _exported)
list(LENGTH _exported _unique_count)
if(NOT _unique_count EQUAL _exported_count)
  string(APPEND _failures "  a name is exported twice\n")
endif()

if(DEFINED IMPORTS)
  string(REGEX MATCHALL "DLL Name: [^\n]+" _import_rows "${_dump}")
  string(REPLACE "DLL Name: " "" _imported "${_import_rows}")
  set(_unexpected ${_imported})
  list(REMOVE_ITEM _unexpected ${IMPORTS})
  set(_absent ${IMPORTS})
  list(REMOVE_ITEM _absent ${_imported})
  foreach(_name IN LISTS _unexpected)
    string(APPEND _failures "  imports from ${_name}\n")
  endforeach()
  foreach(_name IN LISTS _absent)
    string(APPEND _failures "  imports nothing from ${_name}\n")
  endforeach()
endif()

if(_failures)
  message(FATAL_ERROR "${_dll_name}, checked against ${NAMES}:\n${_failures}")
endif()
message(STATUS "${_dll_name}: ${_exported_count} exports, as listed")
