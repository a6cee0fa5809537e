# SPDX-License-Identifier: MIT
# Warnings and sanitizers, applied to the project's own targets through the
# interface target ostd_build_options.
add_library(ostd_build_options INTERFACE)

if(MSVC)
  target_compile_options(ostd_build_options INTERFACE /W4 $<$<BOOL:${OSTD_WARNINGS_AS_ERRORS}>:/WX>)
else()
  target_compile_options(ostd_build_options INTERFACE -Wall -Wextra -Wpedantic
    $<$<BOOL:${OSTD_WARNINGS_AS_ERRORS}>:-Werror>)
endif()

# clang writes DWARF 5 forms (DW_FORM_rnglistx) that valgrind 3.19 cannot
# read, and it then gives up on the whole program: DWARF 4 where there is
# debug information.
target_compile_options(ostd_build_options INTERFACE
  "$<$<AND:$<COMPILE_LANG_AND_ID:CXX,Clang>,$<CONFIG:Debug,RelWithDebInfo>>:-gdwarf-4>"
  "$<$<AND:$<COMPILE_LANG_AND_ID:C,Clang>,$<CONFIG:Debug,RelWithDebInfo>>:-gdwarf-4>")

if(OSTD_SANITIZE)
  string(REPLACE ";" "," _ostd_sanitizers "${OSTD_SANITIZE}")
  target_compile_options(ostd_build_options INTERFACE
    -fsanitize=${_ostd_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(ostd_build_options INTERFACE -fsanitize=${_ostd_sanitizers})
endif()

# What the shipped libraries' own code is built with, wherever it is linked.
# Nothing there throws, and a callback may end its thread (cancellation,
# pthread_exit): glibc runs that as a forced unwind, which passes frames
# without exception tables, where a noexcept frame would stop it in
# std::terminate. The unwind tables stay, so the unwinder can step through.
# Without exception tables a Windows DLL also links none of the static C++
# run-time's unwinder, and with it none of winpthread.
add_library(ostd_library_code INTERFACE)
if(NOT MSVC)
  target_compile_options(ostd_library_code INTERFACE -fno-exceptions -fasynchronous-unwind-tables)
endif()
# The shipped libraries name only what they use: no C++ run-time, no libm.
# Debian's g++ links so by default, clang++ does not.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_link_options(ostd_library_code INTERFACE "LINKER:--as-needed")
endif()
