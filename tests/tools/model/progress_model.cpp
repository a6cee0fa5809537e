// SPDX-License-Identifier: MIT
#include "progress_model.hpp"

#include <cfloat>
#include <cmath>
#include <utility>

namespace model {
namespace {

// Reports in mode none are dropped, in estimate mode they only raise the estimate, and in work
// mode they raise the work done and may notify.
constexpr std::int32_t kNone = 0;
constexpr std::int32_t kEstimate = 1;
constexpr std::int32_t kWork = 2;
// Work reports stay below 1.0, the value that exit sends when the outermost work block closes.
constexpr float kCap = 0.9999f;

// IEEE round-to-nearest of a double to float. Doubles beyond the largest
// float round to it up to the midpoint towards 2^128, and to infinity from
// there (the tie goes to the even neighbour, which is infinity).
float roundToFloat(double x) {
    if (std::isnan(x)) return std::nanf("");
    constexpr double midpoint = 0x1.ffffffp127;
    if (x >= midpoint) return INFINITY;
    if (x <= -midpoint) return -INFINITY;
    // A double outside the float range must not reach the cast below, whose result would be
    // undefined.
    if (x > FLT_MAX) return FLT_MAX;
    if (x < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(x);
}

} // namespace

float fractionOf(double done, double estimate) {
    // Written as a negation so that a NaN estimate also takes this path. With an estimate of 4,
    // done 1 gives 0.25 and done 5 gives 1.25, which is capped.
    if (!(estimate > 0.0)) return kCap;
    const float rounded = roundToFloat(done / estimate);
    return rounded >= kCap ? kCap : rounded;
}

ProgressModel::ProgressModel(std::function<std::int32_t()> callbackStatus)
    : callbackStatus_(std::move(callbackStatus)) {}

// Callback, mode and threshold survive. A value of -1 puts any fraction from 0 up at least 1 away,
// so with the default threshold the next work report notifies.
void ProgressModel::clearTotals() {
    tracker_.workDone = 0.0;
    tracker_.workEstimate = 0.0;
    tracker_.progressParams = Params{};
    tracker_.value = -1.0f;
    tracker_.depth = 0;
}

// The value and the record are stored before the status is fetched, so a failing callback undoes
// neither.
std::int32_t ProgressModel::notify(float value) {
    tracker_.value = value;
    notifications_.push_back(Notification{tracker_.callback.function, value, tracker_.progressParams});
    return callbackStatus_();
}

std::int32_t ProgressModel::callbackBlockEnter(CallbackBlock &block, const Callback *callback) {
    if (!tracker_.exists) {
        tracker_ = Tracker{};
        tracker_.exists = true;
    }
    block.entered = 1;
    // Inside an open block the callback in force stays. With installed at 0, the matching exit
    // restores nothing.
    if (tracker_.depth > 0) {
        block.holdsCallback = false;
        block.holdsTracker = false;
        block.installed = 0;
        return 0;
    }
    block.holdsCallback = callback != nullptr;
    block.holdsTracker = true;
    clearTotals();
    block.saved = tracker_.callback;
    block.savedMode = tracker_.mode;
    block.installed = 1;
    tracker_.mode = kWork;
    // A null callback still counts as installed: it silences notifications until exit puts the
    // saved one back.
    tracker_.callback = callback != nullptr ? *callback : Callback{};
    return 0;
}

std::int32_t ProgressModel::callbackBlockExit(CallbackBlock &block) {
    if (block.installed != 0 && block.holdsTracker) {
        tracker_.callback = block.saved;
        tracker_.progressParams = block.saved.params;
        tracker_.mode = block.savedMode;
        // Cleared so that a second exit cannot restore the saved callback over a newer one.
        block.installed = 0;
    }
    block.entered = 0;
    block.holdsCallback = false;
    return 0;
}

std::int32_t ProgressModel::callbackBlockDestruct(CallbackBlock &block) {
    if (block.entered != 0) callbackBlockExit(block);
    return 0;
}

std::int32_t ProgressModel::callbackBlockConstructEnter(CallbackBlock &block, const Callback *callback) {
    block = CallbackBlock{};
    const std::int32_t status = callbackBlockEnter(block, callback);
    if (status < 0) callbackBlockDestruct(block);
    return status;
}

// Without a tracker the block becomes inert: its mode is none, and start, exit and reports skip
// it.
void ProgressModel::enterOn(Block &block, bool withTracker, std::int32_t savedMode, std::int32_t mode) {
    block.entered = 1;
    block.holdsTracker = withTracker;
    if (withTracker) {
        block.savedMode = savedMode;
        block.mode = mode;
        tracker_.mode = mode;
    } else {
        block.savedMode = kNone;
        block.mode = kNone;
    }
}

std::int32_t ProgressModel::start(Block &block, std::int32_t *estimateOnly) {
    *estimateOnly = block.mode == kEstimate ? 1 : 0;
    if (!block.holdsTracker) return 0;
    // Raised before the test, so the outermost block sees depth 1. A failing notification leaves
    // the depth raised and the block entered, so the block still has to be exited.
    tracker_.depth += 1;
    if (tracker_.callback.function != 0 && block.mode == kWork && tracker_.depth == 1) {
        tracker_.progressParams = tracker_.callback.params;
        return notify(0.0f);
    }
    return 0;
}

std::int32_t ProgressModel::enter(Block &block, std::int32_t *estimateOnly) {
    enterOn(block, tracker_.exists, tracker_.mode, tracker_.mode);
    return start(block, estimateOnly);
}

std::int32_t ProgressModel::enterMode(Block &block, std::int32_t mode, std::int32_t *estimateOnly) {
    enterOn(block, tracker_.exists, tracker_.mode, mode);
    return start(block, estimateOnly);
}

std::int32_t ProgressModel::enterModeBlock(Block &block, const Block &outer, std::int32_t *estimateOnly) {
    // With the tracker in mode 2, an outer block entered in mode 1 saves 2. This block then runs
    // in mode 2 and saves 1, which its exit restores. An outer block already exited holds no
    // tracker, which makes this one inert.
    enterOn(block, outer.holdsTracker, tracker_.mode, outer.savedMode);
    return start(block, estimateOnly);
}

std::int32_t ProgressModel::exit(Block &block) {
    std::int32_t status = 0;
    if (block.holdsTracker) {
        // Lowered before the test, mirroring start, so the outermost block sees depth 0.
        tracker_.depth -= 1;
        if (tracker_.callback.function != 0 && block.mode == kWork && tracker_.depth == 0) {
            // A failing end notification is returned once the exit is complete.
            const std::int32_t ended = notify(1.0f);
            if (ended < 0) status = ended;
        }
        tracker_.mode = block.savedMode;
    }
    block.entered = 0;
    // Makes a repeated exit harmless to depth and mode.
    block.holdsTracker = false;
    return status;
}

std::int32_t ProgressModel::destruct(Block &block) { return block.entered != 0 ? exit(block) : 0; }

std::int32_t ProgressModel::constructEnter(Block &block, const std::function<std::int32_t(Block &)> &entry) {
    block = Block{};
    const std::int32_t status = entry(block);
    // If the 0.0 notification of an outermost work block fails, this exit still sends 1.0, and its
    // status is dropped.
    if (status < 0) destruct(block); // the entry's failure is the one returned
    return status;
}

// An estimate report in work mode runs through here with work 0, so it can notify too, because a
// larger estimate lowers the fraction.
std::int32_t ProgressModel::account(double work, double estimate, std::int32_t mode) {
    if (tracker_.callback.function == 0 || mode == kNone) return 0;
    tracker_.workEstimate += estimate;
    if (mode == kEstimate) {
        tracker_.workEstimate += work;
        return 0;
    }
    if (mode != kWork) return 0;
    tracker_.workDone += work;
    const float fraction = fractionOf(tracker_.workDone, tracker_.workEstimate);
    // Measured from the last notified value, so small steps add up. With estimate 200, last value
    // 0.25 and threshold 0.01, done 51 moves 0.005 and stays silent, while done 53 moves 0.015 and
    // notifies.
    const float moved = std::fabs(fraction - tracker_.value);
    if (moved >= tracker_.threshold) return notify(fraction);
    return 0;
}

std::int32_t ProgressModel::reportEstimate(const Block &block, double amount) {
    // The mode in force outside the block decides how its reports count, not the block's own: a
    // block entered in estimate mode under work mode reports work.
    return block.holdsTracker ? account(0.0, amount, block.savedMode) : 0;
}

std::int32_t ProgressModel::reportWork(const Block &block, double amount) {
    return block.holdsTracker ? account(amount, 0.0, block.savedMode) : 0;
}

std::int32_t ProgressModel::doEstimateOnly(std::int32_t *answer) const {
    *answer = tracker_.exists && tracker_.mode == kEstimate ? 1 : 0;
    return 0;
}

std::int32_t ProgressModel::needExtraEstimate(std::int32_t *answer) const {
    *answer = tracker_.exists && tracker_.mode == kWork && tracker_.depth == 0 ? 1 : 0;
    return 0;
}

// A thread without a tracker does not gain one here.
std::int32_t ProgressModel::resetThread() {
    if (tracker_.exists) clearTotals();
    return 0;
}

} // namespace model
