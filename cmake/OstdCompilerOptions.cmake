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
