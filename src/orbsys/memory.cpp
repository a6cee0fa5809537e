// SPDX-License-Identifier: MIT
// Heap blocks. Sizes are rounded up to whole cache lines so that blocks
// owned by different threads (their trackers above all) never share one.
#include <cstring>

#include "orbsys_impl.hpp"

namespace orbsys {
namespace {
constexpr std::size_t kAlignment = OSYS_MEMORY_ALIGNMENT;

void *allocRounded(std::size_t size) noexcept {
    if (size > SIZE_MAX - kAlignment) return nullptr;
    std::size_t rounded = size == 0 ? kAlignment : (size + kAlignment - 1) / kAlignment * kAlignment;
    return platform::heapAlloc(rounded);
}
} // namespace

std::int32_t memoryAlloc(std::size_t size, void **block) noexcept {
    void *fresh = allocRounded(size);
    if (fresh == nullptr) return OSYS_STATUS_OUT_OF_MEMORY;
    *block = fresh;
    return 0;
}

std::int32_t memoryFree(void **block) noexcept {
    platform::heapFree(*block);
    *block = nullptr;
    return 0;
}

std::int32_t memoryClone(std::int64_t size, const void *source, void **destination) noexcept {
    if (size < 0) return OSYS_STATUS_INVALID_ARGUMENT;
    void *copy = nullptr;
    if (source != nullptr && size > 0) {
        if (static_cast<std::uint64_t>(size) > SIZE_MAX) return OSYS_STATUS_OUT_OF_MEMORY;
        copy = allocRounded(static_cast<std::size_t>(size));
        if (copy == nullptr) return OSYS_STATUS_OUT_OF_MEMORY;
        std::memcpy(copy, source, static_cast<std::size_t>(size));
    }
    // The old block goes only once the copy exists: a failure above leaves
    // the destination owning what it had.
    platform::heapFree(*destination);
    *destination = copy;
    return 0;
}

} // namespace orbsys
