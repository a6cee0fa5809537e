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

# What the shipped libraries' own code is built with, wherever it is linked.
# Nothing there throws: without exception tables a Windows DLL links none of
# the static C++ run-time's unwinder, and with it none of winpthread.
add_library(ostd_library_code INTERFACE)
if(WIN32 AND NOT MSVC)
  target_compile_options(ostd_library_code INTERFACE -fno-exceptions)
endif()
