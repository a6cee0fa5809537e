// SPDX-License-Identifier: MIT
// Windows primitives (see ../platform.hpp): aligned blocks from the C
// run-time's heap and fiber-local storage, whose callback runs at thread end
// with the value.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <malloc.h>

#include <atomic>

#include "../platform.hpp"

namespace orbsys::platform {
namespace {

// The system calls a key's callback once per thread, with the value alone and
// the slot not cleared. The passes the contract promises are made here: the
// slot, found through the record's key, is cleared before each call, and a
// record the call stored again gets another pass, as POSIX thread keys do.
// After the last pass a record stored again is left to the system.
constexpr int kThreadEndPasses = 4;

// The portable thread-end function; the same one for every key.
std::atomic<void (*)(void *)> g_onThreadEnd{nullptr};

void WINAPI endThread(void *value) {
    void (*const onThreadEnd)(void *) = g_onThreadEnd.load(std::memory_order_acquire);
    const DWORD key = static_cast<const SlotRecord *>(value)->key; // read before the record goes
    for (int pass = 0; value != nullptr && pass < kThreadEndPasses; ++pass) {
        FlsSetValue(key, nullptr); // whatever is in the slot after the call was stored by it
        onThreadEnd(value);
        value = FlsGetValue(key);
    }
}

// Keeps the module that holds `code` loaded until the process ends. A slot's
// callback and each value's destroy function are called when a thread ends,
// which may be after the host has freed the DLLs; and a reload must find the
// slot index already made rather than take another. So nothing is torn down
// at unload: FreeLibrary of a pinned DLL does nothing.
void pinModuleOf(const void *code) noexcept {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       static_cast<LPCWSTR>(code), &module);
}

// The destroy function whose module was pinned last: the library stores
// every thread's tracker with the same one, so a thread's first slot write
// costs the loader's lock only once per process.
std::atomic<osys_destroyFn> g_pinnedDestroy{nullptr};

void pinDestroyOf(const void *value) noexcept {
    const osys_destroyFn destroy = static_cast<const SlotRecord *>(value)->destroy;
    if (destroy == nullptr || g_pinnedDestroy.load(std::memory_order_relaxed) == destroy) return;
    pinModuleOf(reinterpret_cast<const void *>(destroy));
    g_pinnedDestroy.store(destroy, std::memory_order_relaxed);
}

} // namespace

void *heapAlloc(std::size_t size) noexcept { return _aligned_malloc(size, OSYS_MEMORY_ALIGNMENT); }

void heapFree(void *block) noexcept { _aligned_free(block); }

bool slotCreate(std::uint32_t *key, void (*onThreadEnd)(void *)) noexcept {
    static_assert(sizeof(DWORD) == sizeof(std::uint32_t), "a slot index must fit 32 bits");
    g_onThreadEnd.store(onThreadEnd, std::memory_order_release); // before any value can be set
    pinModuleOf(reinterpret_cast<const void *>(&endThread));
    const DWORD created = FlsAlloc(endThread);
    if (created == FLS_OUT_OF_INDEXES) return false;
    *key = created;
    return true;
}

void *slotGet(std::uint32_t key) noexcept { return FlsGetValue(key); }

bool slotSet(std::uint32_t key, void *value) noexcept {
    if (value != nullptr) pinDestroyOf(value);
    return FlsSetValue(key, value) != FALSE;
}

void yieldThread() noexcept { SwitchToThread(); }

} // namespace orbsys::platform
