# SPDX-License-Identifier: MIT
# Compares the dynamic symbols a shared library defines with a checked-in
# list of names, and fails on any name missing or extra.
#   cmake -DNM=<nm> -DLIBRARY=<file.so> -DEXPECTED=<list.txt> [-DCOUNT=<n>] -P check_exports.cmake
# COUNT, when given, is how many names the list itself must hold.
execute_process(COMMAND "${NM}" -D --defined-only --format=posix "${LIBRARY}"
                OUTPUT_VARIABLE _table RESULT_VARIABLE _result ERROR_VARIABLE _error)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${_error}")
endif()

# posix format: "name type value size"; a versioned name carries @VERSION.
string(REPLACE "\n" ";" _lines "${_table}")
set(_exported "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ @]+)")
    list(APPEND _exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _exported)
list(SORT _exported)

file(STRINGS "${EXPECTED}" _expected)
list(SORT _expected)

set(_missing ${_expected})
list(REMOVE_ITEM _missing ${_exported})
set(_extra ${_exported})
list(REMOVE_ITEM _extra ${_expected})
list(LENGTH _exported _count)
list(LENGTH _expected _wanted)
if(DEFINED COUNT AND NOT _wanted EQUAL COUNT)
  message(FATAL_ERROR "${EXPECTED} lists ${_wanted} names, not ${COUNT}")
endif()
if(_missing OR _extra)
  list(JOIN _missing "\n  " _missing)
  list(JOIN _extra "\n  " _extra)
  message(FATAL_ERROR "${LIBRARY} exports ${_count} names, the list ${_wanted}\n"
                      "missing:\n  ${_missing}\nnot in the list:\n  ${_extra}")
endif()
message(STATUS "${LIBRARY}: exactly the ${_wanted} listed names")
