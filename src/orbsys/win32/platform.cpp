// Windows primitives: aligned blocks from the C run-time's heap and
// fiber-local storage, whose callback runs at thread end with the value.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <utility>

#include "../orbsys_impl.hpp"

namespace orbsys::platform {
namespace {

// The system calls a key's callback once per thread, with the value alone.
// A destroy that fails stores its value again to be retried, which shows only
// in the slot, so each key gets a callback of its own that knows its key and
// repeats the pass as POSIX thread keys do. After the last pass a value stored
// again is left to the system.
constexpr int kThreadEndPasses = 4;
constexpr std::size_t kMaxKeys = 64;

struct KeyEntry {
    std::atomic<DWORD> key{FLS_OUT_OF_INDEXES};
    std::atomic<void (*)(void *)> onThreadEnd{nullptr};
};

KeyEntry g_keys[kMaxKeys];
std::atomic<std::size_t> g_keysTaken{0};

template <std::size_t Index>
void WINAPI endThread(void *value) {
    const DWORD key = g_keys[Index].key.load(std::memory_order_acquire);
    void (*const onThreadEnd)(void *) = g_keys[Index].onThreadEnd.load(std::memory_order_acquire);
    for (int pass = 0; value != nullptr && pass < kThreadEndPasses; ++pass) {
        FlsSetValue(key, nullptr); // whatever is in the slot after the call was stored by it
        onThreadEnd(value);
        value = FlsGetValue(key);
    }
}

template <std::size_t... Index>
constexpr std::array<PFLS_CALLBACK_FUNCTION, kMaxKeys> makeCallbacks(std::index_sequence<Index...>) {
    return {&endThread<Index>...};
}

constexpr std::array<PFLS_CALLBACK_FUNCTION, kMaxKeys> kCallbacks = makeCallbacks(std::make_index_sequence<kMaxKeys>{});

} // namespace

void *heapAlloc(std::size_t size) noexcept { return _aligned_malloc(size, OSYS_MEMORY_ALIGNMENT); }

void heapFree(void *block) noexcept { _aligned_free(block); }

// A process gets at most kMaxKeys keys.
bool slotCreate(std::uint32_t *key, void (*onThreadEnd)(void *)) noexcept {
    static_assert(sizeof(DWORD) == sizeof(std::uint32_t), "a slot index must fit 32 bits");
    const std::size_t index = g_keysTaken.fetch_add(1, std::memory_order_relaxed);
    if (index >= kMaxKeys) return false;
    g_keys[index].onThreadEnd.store(onThreadEnd, std::memory_order_release);
    const DWORD created = FlsAlloc(kCallbacks[index]);
    if (created == FLS_OUT_OF_INDEXES) return false;
    // Published before the key reaches a caller, so before any value is set.
    g_keys[index].key.store(created, std::memory_order_release);
    *key = created;
    return true;
}

void *slotGet(std::uint32_t key) noexcept { return FlsGetValue(key); }

bool slotSet(std::uint32_t key, void *value) noexcept { return FlsSetValue(key, value) != FALSE; }

void yieldThread() noexcept { SwitchToThread(); }

} // namespace orbsys::platform
