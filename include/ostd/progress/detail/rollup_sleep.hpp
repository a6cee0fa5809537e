// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/rollup_sleep.hpp: where a roll-up's owner sleeps and
 * how the workers wake it (ostd/progress/rollup.hpp), with no lock on the
 * workers' side. Nothing here is meant to be used directly.
 */
#ifndef OSTD_PROGRESS_DETAIL_ROLLUP_SLEEP_HPP
#define OSTD_PROGRESS_DETAIL_ROLLUP_SLEEP_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ostd/progress/detail/rollup_lanes.hpp"

// The owner sleeps on an atomic where waiting on one is a futex (Linux,
// C++20); elsewhere on a condition variable with a tick, which bounds a
// notification lost in between, as a wait on an atomic cannot.
#if defined(__cpp_lib_atomic_wait) && defined(__linux__)
#    define OSTD_PROGRESS_ROLLUP_SLEEPS_ON_ATOMIC 1
#else
#    define OSTD_PROGRESS_ROLLUP_SLEEPS_ON_ATOMIC 0
#endif

namespace ostd::progress::detail {

// Where an owner sleeps. Slots live as long as the process, so that a part
// whose end lets the owner go (and free the roll-up) may still wake it;
// roll-ups that share a slot only wake each other in vain.
struct alignas(kLine) WakeSlot {
    std::atomic<std::uint32_t> epoch{0};
#if !OSTD_PROGRESS_ROLLUP_SLEEPS_ON_ATOMIC
    std::mutex mutex;
    std::condition_variable woken;
#endif
};

inline WakeSlot &wakeSlotOf(const void *state) noexcept {
    constexpr std::size_t kSlots = 64;
    static WakeSlot *const wakeSlots = new WakeSlot[kSlots]; // never freed: see above
    return wakeSlots[(reinterpret_cast<std::uintptr_t>(state) / kLine) % kSlots];
}

inline void wake(WakeSlot &slot) noexcept {
    slot.epoch.fetch_add(1, std::memory_order_acq_rel);
#if OSTD_PROGRESS_ROLLUP_SLEEPS_ON_ATOMIC
    slot.epoch.notify_all();
#else
    slot.woken.notify_all();
#endif
}

// Blocks until the slot's epoch moves on from `seen` (with a tick of a
// millisecond where the sleep is on a condition variable).
inline void waitFor(WakeSlot &slot, std::uint32_t seen) {
#if OSTD_PROGRESS_ROLLUP_SLEEPS_ON_ATOMIC
    slot.epoch.wait(seen, std::memory_order_acquire);
#else
    std::unique_lock<std::mutex> lock(slot.mutex);
    slot.woken.wait_for(lock, std::chrono::milliseconds(1),
                        [&] { return slot.epoch.load(std::memory_order_acquire) != seen; });
#endif
}

// Set while the owner sleeps waiting for progress: the worker whose lane
// reaches what the owner waits for takes it and wakes the owner.
struct alignas(kLine) OwnerArmed {
    std::atomic<bool> flag{false};
};

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_ROLLUP_SLEEP_HPP */
