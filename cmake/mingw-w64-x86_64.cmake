# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with MinGW-w64 (POSIX threads variant, so
# that std::thread works), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_ostd_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_ostd_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_ostd_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_ostd_mingw}-windres)

# find_package and the find_ commands look in the MinGW root, and in the
# folders given with -DCMAKE_FIND_ROOT_PATH (an unpacked Windows ZIP, say).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_ostd_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's run-time (libgcc, libstdc++, winpthread) goes into every
# DLL and executable, so they need only the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
