// SPDX-License-Identifier: MIT
// POSIX primitives (see ../platform.hpp): aligned heap blocks and pthread
// keys, whose destructors give the repeated thread-end passes.
#include <pthread.h>
#include <sched.h>

#include <climits>
#include <cstdlib>

#include "../platform.hpp"

namespace orbsys::platform {

void *heapAlloc(std::size_t size) noexcept {
    void *block = nullptr;
    // The result is an error number, not errno, and the block pointer counts only when that number
    // is zero.
    return posix_memalign(&block, OSYS_MEMORY_ALIGNMENT, size) == 0 ? block : nullptr;
}

// Blocks of posix_memalign go back through plain free, which ignores null.
void heapFree(void *block) noexcept { std::free(block); }

#if defined(PTHREAD_DESTRUCTOR_ITERATIONS)
static_assert(PTHREAD_DESTRUCTOR_ITERATIONS >= 4, "the contract promises four thread-end passes");
#endif

bool slotCreate(std::uint32_t *key, void (*onThreadEnd)(void *)) noexcept {
    static_assert(sizeof(pthread_key_t) <= sizeof(std::uint32_t), "a thread key must fit 32 bits");
    pthread_key_t created;
    // The key goes into a local first, so a failure leaves *key as it was. At thread end pthread
    // calls onThreadEnd only where the slot is non-null, and sets it to null before the call.
    if (pthread_key_create(&created, onThreadEnd) != 0) return false;
    *key = static_cast<std::uint32_t>(created);
    return true;
}

void *slotGet(std::uint32_t key) noexcept { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

bool slotSet(std::uint32_t key, void *value) noexcept {
    return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

void yieldThread() noexcept { sched_yield(); }

} // namespace orbsys::platform
