// SPDX-License-Identifier: MIT
// An executable model of progress tracking on one thread, written from the
// rules of blocks, modes, depth, totals and notifications alone. It shares
// no code and no types with the library, so that the differential tests
// compare two independent readings of the same rules.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace model {

struct Params {
    std::int32_t value1 = 0;
    std::int32_t value2 = 0;
    std::uintptr_t pointer = 0;
};

// A callback as the model sees it: which function (0 = none) and its params.
struct Callback {
    int function = 0;
    Params params;
};

struct Notification {
    int function = 0; // the callback that received it
    float value = 0.0f;
    Params params;
};

struct Tracker {
    bool exists = false;
    std::int32_t mode = 0;
    Callback callback;
    double workDone = 0.0;
    double workEstimate = 0.0;
    float value = -1.0f;
    Params progressParams;
    float threshold = 0.01f;
    std::int32_t depth = 0;
};

struct CallbackBlock {
    std::int32_t entered = 0;
    bool holdsCallback = false; // the block's callback pointer is set
    std::int32_t installed = 0;
    bool holdsTracker = false;
    Callback saved;
    std::int32_t savedMode = 0;
};

// Tracker, estimate and mode blocks alike.
struct Block {
    std::int32_t entered = 0;
    bool holdsTracker = false;
    std::int32_t savedMode = 0;
    std::int32_t mode = 0;
};

class ProgressModel {
  public:
    // Supplies the status the client's callback returns at each notification.
    explicit ProgressModel(std::function<std::int32_t()> callbackStatus);

    std::int32_t callbackBlockEnter(CallbackBlock &block, const Callback *callback);
    std::int32_t callbackBlockExit(CallbackBlock &block);
    std::int32_t callbackBlockDestruct(CallbackBlock &block);
    std::int32_t callbackBlockConstructEnter(CallbackBlock &block, const Callback *callback);

    // enter: in the tracker's mode. enterMode: in `mode`. enterModeBlock: on
    // the outer mode block's tracker, in the mode in force outside it.
    std::int32_t enter(Block &block, std::int32_t *estimateOnly);
    std::int32_t enterMode(Block &block, std::int32_t mode, std::int32_t *estimateOnly);
    std::int32_t enterModeBlock(Block &block, const Block &outer, std::int32_t *estimateOnly);
    std::int32_t exit(Block &block);
    std::int32_t destruct(Block &block);
    // Construct, enter as `entry` does, and destruct again when it failed.
    std::int32_t constructEnter(Block &block, const std::function<std::int32_t(Block &)> &entry);

    std::int32_t reportEstimate(const Block &block, double amount);
    std::int32_t reportWork(const Block &block, double amount);

    std::int32_t doEstimateOnly(std::int32_t *answer) const;
    std::int32_t needExtraEstimate(std::int32_t *answer) const;
    std::int32_t resetThread();

    const Tracker &tracker() const { return tracker_; }
    const std::vector<Notification> &notifications() const { return notifications_; }

  private:
    void clearTotals();
    void enterOn(Block &block, bool withTracker, std::int32_t savedMode, std::int32_t mode);
    std::int32_t start(Block &block, std::int32_t *estimateOnly);
    std::int32_t account(double work, double estimate, std::int32_t mode);
    std::int32_t notify(float value);

    std::function<std::int32_t()> callbackStatus_;
    Tracker tracker_;
    std::vector<Notification> notifications_;
};

// The fraction a work report computes: the quotient rounded to float, then
// capped at 0.9999 (infinity included); 0.9999 when there is no positive
// estimate.
float fractionOf(double done, double estimate);

} // namespace model
