// SPDX-License-Identifier: MIT
// A stack-local cleanup list: each step that must be undone on a later
// failure registers its undo right after it succeeds, and the list is run
// once at the end, on every path, by the system layer's runner.
#pragma once

#include <cstdint>

#include "orbsys.h"
#include "ostd_progress.h"

namespace ostd::detail {

// Adapts a typed destruct function to the runner's untyped destroy.
template <class T, std::int32_t(OSTD_CALL *Destruct)(T *)>
std::int32_t OSYS_CALL destroyAs(void *object) {
    return Destruct(static_cast<T *>(object));
}

template <int Capacity>
class CleanupList {
public:
    // Registers the undo of the step just made; `order` is its position.
    void add(std::int32_t kind, void *object, osys_destroyFn destroy) noexcept {
        entries_[count_] = osys_cleanupEntry{count_, kind, object, destroy};
        ++count_;
    }

    template <class T, std::int32_t(OSTD_CALL *Destruct)(T *)>
    void undoOnFailure(T *object) noexcept {
        add(OSYS_CLEANUP_ON_FAILURE, object, &destroyAs<T, Destruct>);
    }

    // Runs the list once, also when it is empty, and returns the status as
    // the runner leaves it.
    std::int32_t run(std::int32_t status) noexcept {
        osys_cleanupExecute_(entries_, &count_, &status, -1);
        return status;
    }

private:
    // Only the first count_ entries are ever read, so the rest stay unset:
    // a lookup's list, always empty, costs nothing to make.
    osys_cleanupEntry entries_[Capacity];
    std::int32_t count_ = 0;
};

} // namespace ostd::detail
