// The library's entry point. Loading it does no work: the thread-local slot
// is made on first use and nothing is torn down at unload, so the library
// needs no thread attach or detach notifications.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
