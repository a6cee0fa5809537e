// Windows primitives: aligned blocks from the C run-time's heap and
// fiber-local storage, whose callback runs at thread end with the value.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <malloc.h>

#include <type_traits>

#include "../orbsys_impl.hpp"

namespace orbsys::platform {

void *heapAlloc(std::size_t size) noexcept { return _aligned_malloc(size, OSYS_MEMORY_ALIGNMENT); }

void heapFree(void *block) noexcept { _aligned_free(block); }

// On 64-bit Windows there is a single calling convention, so the portable
// thread-end function is a fiber-local callback as it stands: no trampoline,
// and no process-wide record of it.
static_assert(std::is_same_v<PFLS_CALLBACK_FUNCTION, void (*)(void *)>,
              "the thread-end function must be callable as a fiber-local callback");

// A value stored again during the callback is not seen: the system clears
// each slot after its callback and makes one pass. A destroy that fails at
// thread end therefore gets one call here, and its value is left as it is.
bool slotCreate(std::uint32_t *key, void (*onThreadEnd)(void *)) noexcept {
    static_assert(sizeof(DWORD) == sizeof(std::uint32_t), "a slot index must fit 32 bits");
    const DWORD created = FlsAlloc(onThreadEnd);
    if (created == FLS_OUT_OF_INDEXES) return false;
    *key = created;
    return true;
}

void *slotGet(std::uint32_t key) noexcept { return FlsGetValue(key); }

bool slotSet(std::uint32_t key, void *value) noexcept { return FlsSetValue(key, value) != FALSE; }

void yieldThread() noexcept { SwitchToThread(); }

} // namespace orbsys::platform
