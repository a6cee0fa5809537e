// SPDX-License-Identifier: MIT
#include "loaded_library.hpp"

#include <vector>

#if defined(_WIN32)
#    define WIN32_LEAN_AND_MEAN
#    include <windows.h>

#    include <malloc.h>
#else
#    include <dlfcn.h>
#    include <malloc.h>
#    include <pthread.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Runs one small progress operation through function pointers found in a library loaded at run
// time, and measures the process around it. LoadedLibrary fills a ProgressApi, runOperation drives
// the calls through it while countNotification records what the client is told, and isCompleteRun
// judges the record. The threaded variant runs the same operation on a new thread and joins it.
// The function pointers hold only while the library is open, so operations belong between loading
// and close().
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace host {
namespace {

// The post-increment makes only the first notification set `first`, while each one overwrites
// `last`. The counts are plain fields, so the result must not be read from another thread while
// the operation runs.
int32_t OSTD_CALL countNotification(ostd_progress *progress) {
    auto *result = static_cast<OperationResult *>(progress->params.userPointer);
    if (result->notifications++ == 0) result->first = progress->value;
    result->last = progress->value;
    return 0;
}

} // namespace

// A missing function leaves the library open with error() set, so callers check both loaded() and
// error() before using the api.
LoadedLibrary::LoadedLibrary(const char *path) {
#if defined(_WIN32)
    handle_ = reinterpret_cast<void *>(LoadLibraryA(path));
    if (handle_ == nullptr) error_ = "LoadLibrary failed: error " + std::to_string(GetLastError());
#else
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = dlerror();
#endif
    if (handle_ == nullptr) return;
    api_.callbackConstruct =
        reinterpret_cast<decltype(api_.callbackConstruct)>(symbol("ostd_progressCallback_construct"));
    api_.callbackBlockConstructEnter = reinterpret_cast<decltype(api_.callbackBlockConstructEnter)>(
        symbol("ostd_progressCallbackBlock_constructEnter"));
    api_.callbackBlockDestruct =
        reinterpret_cast<decltype(api_.callbackBlockDestruct)>(symbol("ostd_progressCallbackBlock_destruct"));
    api_.blockConstructEnter =
        reinterpret_cast<decltype(api_.blockConstructEnter)>(symbol("ostd_progressTrackerBlock_constructEnter"));
    api_.reportEstimate =
        reinterpret_cast<decltype(api_.reportEstimate)>(symbol("ostd_progressTrackerBlock_reportEstimate"));
    api_.reportWork = reinterpret_cast<decltype(api_.reportWork)>(symbol("ostd_progressTrackerBlock_reportWork"));
    api_.blockDestruct = reinterpret_cast<decltype(api_.blockDestruct)>(symbol("ostd_progressTrackerBlock_destruct"));
}

void *LoadedLibrary::symbol(const char *name) {
#if defined(_WIN32)
    void *found = reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    void *found = dlsym(handle_, name);
#endif
    // Only the first failure is kept; later missing names don't overwrite it.
    if (found == nullptr && error_.empty()) error_ = std::string("missing ") + name;
    return found;
}

// Clearing the handle makes a second call a harmless success, which the destructor relies on after
// an explicit close. The api pointers go back to null with it.
bool LoadedLibrary::close() {
    if (handle_ == nullptr) return true;
#if defined(_WIN32)
    const bool closed = FreeLibrary(static_cast<HMODULE>(handle_)) != FALSE;
#else
    const bool closed = dlclose(handle_) == 0;
#endif
    handle_ = nullptr;
    api_ = ProgressApi{};
    return closed;
}

OperationResult runOperation(const ProgressApi &api, int steps) {
    OperationResult result;
    ostd_progressCallback callback;
    api.callbackConstruct(&callback);
    callback.function = countNotification;
    callback.params.userPointer = &result;
    ostd_progressCallbackBlock client;
    result.status = api.callbackBlockConstructEnter(&client, &callback);
    if (result.status >= 0) {
        ostd_progressTrackerBlock block;
        result.status = api.blockConstructEnter(&block, 1.0, nullptr);
        if (result.status >= 0) result.status = api.reportEstimate(&block, steps);
        for (int i = 0; i < steps && result.status >= 0; ++i)
            result.status = api.reportWork(&block, 1.0);
        // Runs even when entering or a report failed. An earlier failure keeps its status; the
        // end's status counts only if all before it succeeded.
        const int32_t ended = api.blockDestruct(&block);
        if (result.status >= 0) result.status = ended;
    }
    // The client goes last, after the block nested in it, so the end notification still reaches
    // `result`.
    api.callbackBlockDestruct(&client);
    return result;
}

#if defined(_WIN32)
namespace {
struct ThreadJob {
    const ProgressApi *api;
    int steps;
    OperationResult result;
};

DWORD WINAPI runJob(void *opaque) {
    auto *job = static_cast<ThreadJob *>(opaque);
    job->result = runOperation(*job->api, job->steps);
    return 0;
}
} // namespace

OperationResult runOperationOnThread(const ProgressApi &api, int steps) {
    ThreadJob job{&api, steps, {}};
    HANDLE thread = CreateThread(nullptr, 0, runJob, &job, 0, nullptr);
    if (thread == nullptr) return OperationResult{-1};
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // Read only after the wait: the job lives on this stack and the thread writes into it until it
    // ends.
    return job.result;
}
#else
namespace {
struct ThreadJob {
    const ProgressApi *api;
    int steps;
    OperationResult result;
};

void *runJob(void *opaque) {
    auto *job = static_cast<ThreadJob *>(opaque);
    job->result = runOperation(*job->api, job->steps);
    return nullptr;
}
} // namespace

OperationResult runOperationOnThread(const ProgressApi &api, int steps) {
    ThreadJob job{&api, steps, {}};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, runJob, &job) != 0) return OperationResult{-1};
    // The join must come before the return, since the thread uses `job` on this stack; it also
    // makes the result visible here.
    pthread_join(thread, nullptr);
    return job.result;
}
#endif

// With 4 steps it wants 6 notifications: the start at 0.0, the four reports and the end at 1.0.
// The status must be exactly 0, and a run without notifications fails because `first` stays at
// -2.0.
bool isCompleteRun(const OperationResult &result, int steps) {
    return result.status == 0 && result.notifications == steps + 2 && result.first == 0.0f && result.last == 1.0f;
}

std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
    std::size_t used = 0;
    // Zeroed because a null entry pointer tells _heapwalk to start at the first block.
    _HEAPINFO entry{};
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY) used += entry._size;
    return used;
#else
    const struct mallinfo2 info = mallinfo2();
    // Large blocks that malloc maps directly are counted in hblkhd, not in uordblks, so both are
    // added.
    return info.uordblks + info.hblkhd;
#endif
}

// Holds all remaining keys for a moment, so another thread that creates one meanwhile can fail.
int freeThreadKeys() {
#if defined(_WIN32)
    std::vector<DWORD> keys;
    for (;;) {
        const DWORD key = FlsAlloc(nullptr);
        if (key == FLS_OUT_OF_INDEXES) break;
        keys.push_back(key);
    }
    for (DWORD key : keys)
        FlsFree(key);
#else
    std::vector<pthread_key_t> keys;
    for (;;) {
        pthread_key_t key;
        if (pthread_key_create(&key, nullptr) != 0) break;
        keys.push_back(key);
    }
    for (pthread_key_t key : keys)
        pthread_key_delete(key);
#endif
    return static_cast<int>(keys.size());
}

} // namespace host
