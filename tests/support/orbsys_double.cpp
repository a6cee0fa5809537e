// SPDX-License-Identifier: MIT
#include "orbsys_double.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "orbsys_impl.hpp"

namespace osys_double {
namespace {

// Each exported system-layer function first passes through injected, which counts the call and may
// return a chosen failure before any real work happens. Otherwise the orbsys function does the
// work, the set of live blocks is updated, and succeeded may swap the status returned. The one
// process-wide State holds what the test-side calls arm and read, and code on every thread shares
// it: atomics carry the fault settings, a mutex guards the set.
struct State {
    std::array<std::atomic<std::int64_t>, static_cast<int>(Fn::count_)> calls{};
    std::atomic<int> armedFn{-1};
    std::atomic<std::int64_t> countdown{0};
    std::atomic<std::int32_t> status{0};
    std::atomic<bool> hit{false};
    std::atomic<int> succeedingFn{-1};
    std::atomic<std::int32_t> successStatus{0};
    std::mutex liveMutex;
    std::unordered_set<void *> live;
};

State &state() {
    static State *instance = new State(); // outlives every thread-end destroy
    return *instance;
}

// Counts the call and tells whether it is the one to fail.
bool injected(Fn fn, std::int32_t *status) {
    State &s = state();
    s.calls[static_cast<int>(fn)].fetch_add(1, std::memory_order_relaxed);
    const int armed = s.armedFn.load(std::memory_order_acquire);
    // Cleanup calls are counted but never use up the countdown, even when the armed function is
    // any.
    if (armed < 0 || fn == Fn::cleanup) return false;
    if (armed != static_cast<int>(Fn::any) && armed != static_cast<int>(fn)) return false;
    // After failNth(fn, 3, status) the countdown reads 3, 2, then 1, so the third matching call
    // fails. The atomic decrement lets just one of several racing threads see the 1.
    if (s.countdown.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    s.armedFn.store(-1, std::memory_order_release);
    s.hit.store(true, std::memory_order_release);
    *status = s.status.load(std::memory_order_relaxed);
    return true;
}

// A successful status of fn, replaced when a test chose another.
std::int32_t succeeded(Fn fn, std::int32_t status) {
    State &s = state();
    // Failures pass through unchanged. The match is exact, so succeedWith(Fn::any, ...) replaces
    // nothing.
    if (status < 0 || s.succeedingFn.load(std::memory_order_acquire) != static_cast<int>(fn)) return status;
    return s.successStatus.load(std::memory_order_relaxed);
}

void track(void *block) {
    if (block == nullptr) return;
    std::lock_guard lock(state().liveMutex);
    state().live.insert(block);
}

void untrack(void *block) {
    if (block == nullptr) return;
    std::lock_guard lock(state().liveMutex);
    state().live.erase(block);
}

} // namespace

const char *name(Fn fn) {
    // Indexed by the value of Fn, so the order must follow the enum; count_ has no entry.
    static constexpr const char *names[] = {"any",      "alloc",    "free",     "clone",
                                            "tlsAlloc", "getValue", "setValue", "cleanup"};
    return names[static_cast<int>(fn)];
}

void reset() {
    State &s = state();
    s.armedFn.store(-1);
    s.hit.store(false);
    s.succeedingFn.store(-1);
    for (auto &c : s.calls) c.store(0);
}

void succeedWith(Fn fn, std::int32_t status) {
    State &s = state();
    s.successStatus.store(status);
    s.succeedingFn.store(static_cast<int>(fn), std::memory_order_release);
}

void failNth(Fn fn, std::int64_t n, std::int32_t status) {
    State &s = state();
    s.hit.store(false);
    s.status.store(status);
    s.countdown.store(n);
    // Arming comes last, with release order, so a thread that sees the armed function in injected
    // also sees its status and countdown.
    s.armedFn.store(static_cast<int>(fn), std::memory_order_release);
}

bool faultHit() { return state().hit.load(std::memory_order_acquire); }

// Injected failures are included. Fn::any has no total of its own and reads 0.
std::int64_t calls(Fn fn) { return state().calls[static_cast<int>(fn)].load(); }

std::int64_t liveBlocks() {
    std::lock_guard lock(state().liveMutex);
    return static_cast<std::int64_t>(state().live.size());
}

} // namespace osys_double

using osys_double::Fn;
using osys_double::injected;
using osys_double::succeeded;

extern "C" {

OSYS_API int32_t OSYS_CALL osys_memory_alloc_internal(size_t size, void **block) {
    int32_t status = 0;
    if (injected(Fn::alloc, &status)) return status;
    status = orbsys::memoryAlloc(size, block);
    if (status >= 0) osys_double::track(*block);
    return succeeded(Fn::alloc, status);
}

OSYS_API int32_t OSYS_CALL osys_memory_free_internal(void **block) {
    int32_t status = 0;
    if (injected(Fn::free, &status)) return status;
    // Untracked while the block is still held: once freed, its address could go to another
    // thread's allocation, and a late erase would drop that live block from the count.
    osys_double::untrack(*block);
    return succeeded(Fn::free, orbsys::memoryFree(block));
}

OSYS_API int32_t OSYS_CALL osys_memory_clone_internal(int64_t size, const void *source, void **destination) {
    int32_t status = 0;
    if (injected(Fn::clone, &status)) return status;
    // The clone replaces the owner's pointer, so the old one is kept to untrack it. On failure the
    // set stays as it was.
    void *before = *destination;
    status = orbsys::memoryClone(size, source, destination);
    if (status >= 0) {
        // Old out before new in, so that a new block at the same address still counts as live.
        osys_double::untrack(before);
        osys_double::track(*destination);
    }
    return succeeded(Fn::clone, status);
}

OSYS_API int32_t OSYS_CALL osys_threadLocal_alloc(uint32_t *key, int32_t *once) {
    int32_t status = 0;
    if (injected(Fn::threadLocalAlloc, &status)) return status;
    return succeeded(Fn::threadLocalAlloc, orbsys::threadLocalAlloc(key, once));
}

OSYS_API int32_t OSYS_CALL osys_threadLocal_getValue(uint32_t key, void **value) {
    int32_t status = 0;
    if (injected(Fn::getValue, &status)) return status;
    return succeeded(Fn::getValue, orbsys::threadLocalGetValue(key, value));
}

OSYS_API int32_t OSYS_CALL osys_threadLocal_setValuePtr(uint32_t key, void *value, osys_destroyFn destroy) {
    int32_t status = 0;
    if (injected(Fn::setValue, &status)) return status;
    return succeeded(Fn::setValue, orbsys::threadLocalSetValuePtr(key, value, destroy));
}

OSYS_API int32_t OSYS_CALL osys_cleanupExecute_(osys_cleanupEntry *first, int32_t *count, int32_t *status,
                                                int32_t stop) {
    int32_t unused = 0;
    // Called for its count alone; it returns false for cleanup, so the runner always runs.
    injected(Fn::cleanup, &unused);
    orbsys::cleanupExecute(first, count, status, stop);
    *status = succeeded(Fn::cleanup, *status);
    // The status is both input and result: after succeedWith(Fn::cleanup, 7) a final 0 becomes 7,
    // while -5 stays -5.
    return *status;
}

} // extern "C"
