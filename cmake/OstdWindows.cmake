# SPDX-License-Identifier: MIT
# Windows builds: DLL names, one folder for DLLs and executables, and, when
# cross-compiled, Wine to run the tests.

# orbsys.dll and ostd_progress.dll, with import libraries named as Windows
# names them: orbsys.lib and ostd_progress.lib (GNU ld finds them by -l too).
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_SUFFIX ".lib")

# Executables find the DLLs beside them.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
endif()

if(NOT CMAKE_CROSSCOMPILING OR NOT OSTD_BUILD_TESTS)
  return()
endif()

find_program(OSTD_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT OSTD_WINE)
  message(WARNING "Wine not found: the tests are built but cannot run")
  return()
endif()
get_filename_component(_ostd_wine_dir "${OSTD_WINE}" DIRECTORY)
find_program(OSTD_WINESERVER NAMES wineserver64 wineserver HINTS "${_ostd_wine_dir}" NO_CMAKE_FIND_ROOT_PATH
             REQUIRED)

# A prefix of the build's own, quiet, with neither .NET nor a browser engine
# to offer to install. Programs run through a small script that first makes
# sure a Wine server and Wine's own services are up, started with their output
# away from the caller's pipes: started by a test, they would hold its pipes
# and keep ctest waiting until they quit, seconds after the test.
set(OSTD_WINE_PREFIX "${PROJECT_BINARY_DIR}/wine-prefix")
set(OSTD_WINE_RUN "${PROJECT_BINARY_DIR}/wine-run")
file(CONFIGURE OUTPUT "${OSTD_WINE_RUN}" @ONLY CONTENT [=[
#!/bin/sh
# Runs a Windows program under Wine in this build's own prefix.
export WINEPREFIX='@OSTD_WINE_PREFIX@'
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml='
mkdir -p "$WINEPREFIX"
# 0 when a server was started now, 2 when one was running; it stays 5 s
# after its last program.
if '@OSTD_WINESERVER@' -p5 </dev/null >/dev/null 2>&1; then
    '@OSTD_WINE@' winepath.exe -w / </dev/null >/dev/null 2>&1
fi
# Wine's wait on an address goes through one spin lock per process: on many
# cores, threads that contend for its heap spin there for minutes. Four cores
# keep the threads just as concurrent at a usable speed.
if [ "$(nproc)" -gt 4 ] && taskset -c 0-3 true 2>/dev/null; then
    exec taskset -c 0-3 '@OSTD_WINE@' "$@"
fi
exec '@OSTD_WINE@' "$@"
]=])
file(CHMOD "${OSTD_WINE_RUN}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${OSTD_WINE_RUN}")

# Test executables are listed under Wine when ctest runs, not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Making a prefix takes a few seconds and prints setup noise: once, here.
if(NOT EXISTS "${OSTD_WINE_PREFIX}/.update-timestamp")
  message(STATUS "Making the Wine prefix ${OSTD_WINE_PREFIX}")
  execute_process(COMMAND "${OSTD_WINE_RUN}" wineboot --init
                  RESULT_VARIABLE _ostd_wineboot OUTPUT_QUIET ERROR_QUIET)
  if(NOT _ostd_wineboot EQUAL 0 OR NOT EXISTS "${OSTD_WINE_PREFIX}/.update-timestamp")
    message(FATAL_ERROR "wineboot could not make ${OSTD_WINE_PREFIX} (${_ostd_wineboot})")
  endif()
  # A program that crashes prints its backtrace and ends, instead of waiting
  # for someone to close a crash dialog.
  execute_process(COMMAND "${OSTD_WINE_RUN}" reg add "HKCU\\Software\\Wine\\WineDbg" /v ShowCrashDialog
                          /t REG_DWORD /d 0 /f
                  OUTPUT_QUIET ERROR_QUIET)
endif()
