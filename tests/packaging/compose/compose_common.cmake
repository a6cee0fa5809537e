# SPDX-License-Identifier: MIT
# What the composition scripts share: the inputs, what a header needs, the
# flags a translation unit is compiled with, and one compile.
#   CONFIG    the generated compose_config.cmake
#   COMPILER  gcc or clang
#   WORK      a directory of the test's own for its sources
include("${CONFIG}")

# Under CI (or with OSTD_REQUIRE_COMPOSE_LIBRARIES) nothing may be left out:
# a missing library or compiler fails the check instead of skipping.
set(COMPOSE_STRICT ${COMPOSE_REQUIRE_ALL})
if("$ENV{CI}" MATCHES "^([Tt][Rr][Uu][Ee]|1|[Yy][Ee][Ss]|[Oo][Nn])$")
  set(COMPOSE_STRICT TRUE)
endif()

# The groups of headers beyond the standard library, by what they include.
set(COMPOSE_GROUP_PATTERNS_tbb "^(tbb|oneapi/tbb)/")
set(COMPOSE_GROUP_PATTERNS_openmp "^omp\\.h$")
set(COMPOSE_GROUP_PATTERNS_mpi "^mpi\\.h$")
set(COMPOSE_GROUP_PATTERNS_qt "^Qt")
set(COMPOSE_GROUP_PATTERNS_gdal "^(gdal|cpl_)")
set(COMPOSE_GROUP_PATTERNS_curl "^curl/")
set(COMPOSE_GROUP_PATTERNS_sqlite "^sqlite3\\.h$")
set(COMPOSE_GROUP_PATTERNS_python "^(pybind11/|Python\\.h$)")
set(COMPOSE_GROUPS tbb openmp mpi qt gdal curl sqlite python)

# The header Qt's keyword macros come from, included first.
set(COMPOSE_QT_FIRST "QtCore/QObject")

set(COMPOSE_COMPILER "${COMPOSE_COMPILER_${COMPILER}}")
if(NOT COMPOSE_COMPILER OR NOT EXISTS "${COMPOSE_COMPILER}")
  if(COMPOSE_STRICT)
    message(FATAL_ERROR "header composition: no ${COMPILER} C++ compiler found, and CI needs it")
  endif()
  message("COMPOSE-SKIPPED: no ${COMPILER} C++ compiler found")
  set(COMPOSE_NO_COMPILER TRUE)
  return()
endif()

# compose_scan(header): sets COMPOSE_CLOSURE_<header>, the library's own
# headers it includes (directly or not), and COMPOSE_NEEDS_<header>, the
# groups of libraries they include.
function(compose_scan header)
  if(DEFINED COMPOSE_CLOSURE_${header})
    return()
  endif()
  # A header that includes its own implementation at its end, which includes
  # it back, would recurse without end: a header being scanned is not again.
  get_property(visiting GLOBAL PROPERTY COMPOSE_VISITING_${header})
  if(visiting)
    return()
  endif()
  set_property(GLOBAL PROPERTY COMPOSE_VISITING_${header} TRUE)
  set(closure "")
  set(needs "")
  file(STRINGS "${COMPOSE_INCLUDE_DIR}/${header}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(own "${CMAKE_MATCH_1}")
      compose_scan("${own}")
      list(APPEND closure "${own}" ${COMPOSE_CLOSURE_${own}})
      list(APPEND needs ${COMPOSE_NEEDS_${own}})
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(system "${CMAKE_MATCH_1}")
      foreach(group IN LISTS COMPOSE_GROUPS)
        if(system MATCHES "${COMPOSE_GROUP_PATTERNS_${group}}")
          list(APPEND needs ${group})
        endif()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES closure)
  list(REMOVE_DUPLICATES needs)
  set(COMPOSE_CLOSURE_${header} "${closure}" PARENT_SCOPE)
  set(COMPOSE_NEEDS_${header} "${needs}" PARENT_SCOPE)
endfunction()

# compose_flags(out missing groups...): the flags for the groups, and in
# `missing` those not found.
function(compose_flags out missing)
  set(dirs "")
  set(others "")
  set(absent "")
  foreach(group IN LISTS ARGN)
    if(NOT COMPOSE_FOUND_${group})
      list(APPEND absent ${group})
      continue()
    endif()
    foreach(dir IN LISTS COMPOSE_INCLUDE_DIRECTORIES_${group})
      # The compiler's own directories stay where the compiler has them:
      # -isystem /usr/include would hide libstdc++'s #include_next.
      if(NOT dir IN_LIST COMPOSE_IMPLICIT_DIRS)
        list(APPEND dirs "${dir}")
      endif()
    endforeach()
    foreach(definition IN LISTS COMPOSE_COMPILE_DEFINITIONS_${group})
      list(APPEND others "-D${definition}")
    endforeach()
    foreach(option IN LISTS COMPOSE_COMPILE_OPTIONS_${group})
      # FindOpenMP spells clang's flag -fopenmp=libomp, g++'s -fopenmp; for
      # a syntax check both compilers take -fopenmp.
      if(option MATCHES "^-fopenmp")
        set(option -fopenmp)
      endif()
      list(APPEND others "${option}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  list(REMOVE_DUPLICATES others)
  set(flags "")
  foreach(dir IN LISTS dirs)
    list(APPEND flags -isystem "${dir}")
  endforeach()
  list(APPEND flags ${others})
  set(${out} "${flags}" PARENT_SCOPE)
  set(${missing} "${absent}" PARENT_SCOPE)
endfunction()

# The flags every translation unit is compiled with, for a C++ standard.
function(compose_base_flags out standard)
  set(${out} -std=c++${standard} -Wall -Wextra -Wpedantic -Werror -fPIC "-I${COMPOSE_INCLUDE_DIR}" PARENT_SCOPE)
endfunction()

# compose_compile(rc diagnostics source flags...): runs the compiler over
# `source` with the flags; a compile that hangs fails.
function(compose_compile rc diagnostics source)
  execute_process(COMMAND "${COMPOSE_COMPILER}" ${ARGN} "${source}" RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 180)
  set(${rc} "${result}" PARENT_SCOPE)
  set(${diagnostics} "${output}${errors}" PARENT_SCOPE)
endfunction()

# A command line to paste, for a failure's report.
function(compose_command_line out source)
  set(line "${COMPOSE_COMPILER}")
  foreach(arg IN LISTS ARGN)
    string(APPEND line " ${arg}")
  endforeach()
  set(${out} "${line} ${source}" PARENT_SCOPE)
endfunction()

# The first lines of a compiler's diagnostics, enough to see the fault.
function(compose_head out text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  list(LENGTH lines count)
  if(count GREATER 25)
    list(SUBLIST lines 0 25 lines)
    list(APPEND lines "... (${count} lines)")
  endif()
  list(JOIN lines "\n    " joined)
  set(${out} "    ${joined}" PARENT_SCOPE)
endfunction()
