# Windows builds: DLL names, one folder for DLLs and executables, and, when
# cross-compiled, Wine to run the tests.

# orbsys.dll and ostd_progress.dll with import libraries orbsys.lib and
# ostd_progress.lib, which both MSVC and MinGW linkers read.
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
find_program(OSTD_WINESERVER NAMES wineserver64 wineserver HINTS "${_ostd_wine_dir}" NO_CMAKE_FIND_ROOT_PATH)

# A prefix of the build's own, quiet, with neither .NET nor a browser engine
# to offer to install.
set(OSTD_WINE_PREFIX "${PROJECT_BINARY_DIR}/wine-prefix")
set(OSTD_WINE_ENV WINEPREFIX=${OSTD_WINE_PREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND}" -E env ${OSTD_WINE_ENV} "${OSTD_WINE}")

# Test executables are listed under Wine when ctest runs, not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Making a prefix takes a few seconds and prints setup noise: once, here.
if(NOT EXISTS "${OSTD_WINE_PREFIX}/system.reg")
  message(STATUS "Making the Wine prefix ${OSTD_WINE_PREFIX}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${OSTD_WINE_ENV} "${OSTD_WINE}" wineboot --init
                  RESULT_VARIABLE _ostd_wineboot OUTPUT_QUIET ERROR_QUIET)
  if(OSTD_WINESERVER)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${OSTD_WINE_ENV} "${OSTD_WINESERVER}" --wait OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT _ostd_wineboot EQUAL 0 OR NOT EXISTS "${OSTD_WINE_PREFIX}/system.reg")
    message(FATAL_ERROR "wineboot could not make ${OSTD_WINE_PREFIX} (${_ostd_wineboot})")
  endif()
endif()
