# Warnings and sanitizers, applied to the project's own targets through the
# interface target ostd_build_options.
add_library(ostd_build_options INTERFACE)

if(MSVC)
  target_compile_options(ostd_build_options INTERFACE /W4 $<$<BOOL:${OSTD_WARNINGS_AS_ERRORS}>:/WX>)
else()
  target_compile_options(ostd_build_options INTERFACE -Wall -Wextra -Wpedantic
    $<$<BOOL:${OSTD_WARNINGS_AS_ERRORS}>:-Werror>)
endif()

if(OSTD_SANITIZE)
  string(REPLACE ";" "," _ostd_sanitizers "${OSTD_SANITIZE}")
  target_compile_options(ostd_build_options INTERFACE
    -fsanitize=${_ostd_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(ostd_build_options INTERFACE -fsanitize=${_ostd_sanitizers})
endif()

# Exports exactly the names listed in `list_file` from shared library `target`.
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

# Frames a forced unwind (thread cancellation, pthread_exit) must pass: no
# exception tables, so no noexcept frame can stop it, and unwind tables on
# every target, so the unwinder can step through.
set(OSTD_UNWIND_THROUGH_OPTIONS -fno-exceptions -fasynchronous-unwind-tables)

# Keeps shared library `target` loaded once it is: a thread's slot keeps a
# destroy function of the library and of the system layer until the thread
# ends, which may be after the host unloads them, and a reload must find the
# key already made rather than leak one. Nothing is torn down at unload.
# Windows has no link-time equivalent; there the system layer pins the
# modules at run time.
function(ostd_stay_resident target)
  if(WIN32 OR APPLE)
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:-z,nodelete")
endfunction()
