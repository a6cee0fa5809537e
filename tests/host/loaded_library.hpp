// SPDX-License-Identifier: MIT
// The library as a host that loads it at run time sees it: opened by path,
// its functions found by name, closed again. Also what such a host can
// measure of the process around it: the heap in use and the free thread keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ostd_progress.h"

namespace host {

// The functions a tracked operation and its client need.
struct ProgressApi {
    decltype(&ostd_progressCallback_construct) callbackConstruct = nullptr;
    decltype(&ostd_progressCallbackBlock_constructEnter) callbackBlockConstructEnter = nullptr;
    decltype(&ostd_progressCallbackBlock_destruct) callbackBlockDestruct = nullptr;
    decltype(&ostd_progressTrackerBlock_constructEnter) blockConstructEnter = nullptr;
    decltype(&ostd_progressTrackerBlock_reportEstimate) reportEstimate = nullptr;
    decltype(&ostd_progressTrackerBlock_reportWork) reportWork = nullptr;
    decltype(&ostd_progressTrackerBlock_destruct) blockDestruct = nullptr;
};

class LoadedLibrary {
  public:
    // Opens the library at `path`; error() says why when it did not.
    explicit LoadedLibrary(const char *path);
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;
    ~LoadedLibrary() { close(); }

    bool loaded() const { return handle_ != nullptr; }
    const std::string &error() const { return error_; }
    const ProgressApi &api() const { return api_; }
    // Closes it now; true when the platform reported no failure.
    bool close();

  private:
    void *symbol(const char *name);

    void *handle_ = nullptr;
    std::string error_;
    ProgressApi api_;
};

// What one tracked operation under a client saw.
struct OperationResult {
    std::int32_t status = 0;
    int notifications = 0;
    float first = -2.0f;
    float last = -2.0f;
};

// A client enters a callback block, an operation of `steps` reports runs
// under it, and everything is exited: 0.0, the fractions, 1.0.
OperationResult runOperation(const ProgressApi &api, int steps);

// The same on a new thread, joined before it returns.
OperationResult runOperationOnThread(const ProgressApi &api, int steps);

// True when `result` is a complete, successful run of `steps` reports with
// the default threshold: start, one notification per hundredth, end.
bool isCompleteRun(const OperationResult &result, int steps);

// Bytes the process's allocator has handed out and not taken back.
std::size_t heapInUse();

// Thread keys the process could still create, found by creating them all
// and deleting them again.
int freeThreadKeys();

} // namespace host
