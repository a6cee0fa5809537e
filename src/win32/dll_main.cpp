// SPDX-License-Identifier: MIT
// The library's entry point. Loading it does no work: the thread-local slot
// is made on first use and nothing is torn down at unload, so the library
// needs no thread attach or detach notifications.
//
// The library's only call to the operating system outside the system layer
// (src/orbsys): a DLL's entry point must be in that DLL, so it lives here,
// not in orbsys.dll.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
