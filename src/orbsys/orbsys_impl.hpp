// Internal face of the system layer: the portable parts are written once
// against the few platform primitives declared here, and the exported
// osys_* functions (or a test double) are thin wrappers over them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbsys.h"

namespace orbsys {

namespace platform {
// Heap blocks aligned to OSYS_MEMORY_ALIGNMENT; size is a multiple of it.
void *heapAlloc(std::size_t size) noexcept;
void heapFree(void *block) noexcept;

// A thread-local key whose non-null value is passed to onThreadEnd when a
// thread ends.
bool slotCreate(std::uint32_t *key, void (*onThreadEnd)(void *value)) noexcept;
void *slotGet(std::uint32_t key) noexcept;
bool slotSet(std::uint32_t key, void *value) noexcept;

void yieldThread() noexcept;
} // namespace platform

std::int32_t memoryAlloc(std::size_t size, void **block) noexcept;
std::int32_t memoryFree(void **block) noexcept;
std::int32_t memoryClone(std::int64_t size, const void *source, void **destination) noexcept;

std::int32_t threadLocalAlloc(std::uint32_t *key, std::int32_t *once) noexcept;
std::int32_t threadLocalGetValue(std::uint32_t key, void **value) noexcept;
std::int32_t threadLocalSetValuePtr(std::uint32_t key, void *value, osys_destroyFn destroy) noexcept;

std::int32_t cleanupExecute(osys_cleanupEntry *first, std::int32_t *count, std::int32_t *status,
                            std::int32_t stop) noexcept;

} // namespace orbsys
