// SPDX-License-Identifier: MIT
// Runs the library and the model side by side on the calling thread: every
// step is made on both, and every status, estimate-only flag, notification,
// block record and the thread's tracker record are compared after it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ostd_progress.h"
#include "progress_model.hpp"

namespace differential {

enum class Kind { callback, tracker, estimate, mode };

// How a block is entered. The plain entries of the estimate and mode blocks
// are `enter`/`enterMode` and `constructEnter`/`constructEnterMode`.
enum class Entry { enter, enterMode, enterModeBlock, constructEnter, constructEnterMode, constructEnterModeBlock };

// Which callback a callback block installs.
enum class CallbackChoice { nullRecord, noFunction, first, second };

struct Scope {
    Kind kind = Kind::tracker;
    ostd_progressCallback callbackRecord{};
    ostd_progressCallbackBlock callbackBlock{};
    ostd_progressTrackerBlock trackerBlock{};
    ostd_progressTrackerEstimateBlock estimateBlock{};
    ostd_progressTrackerModeBlock modeBlock{};
    model::CallbackBlock modelCallbackBlock;
    model::Block modelBlock;
};

// Refers to a block: an open one by its position from the bottom of the
// stack, a closed one (kept for a while after its exit), or none.
struct Ref {
    enum class Where { open, closed, none } where = Where::none;
    std::size_t index = 0;
};

class Session {
  public:
    // The calling thread must not have used the library yet.
    Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();

    bool ok() const { return failure_.empty(); }
    // What differed, with the last steps that led there.
    std::string report() const;

    // The statuses the client's callbacks return during the next step, one
    // per notification, the last one repeating.
    void callbackStatuses(std::vector<std::int32_t> statuses);

    // Entries push the block onto the stack of open blocks, unless a
    // constructEnter failed (the block is then closed). `reuse` re-enters a
    // closed block of the same kind instead of a fresh one.
    void enterCallbackBlock(bool construct, CallbackChoice choice, model::Params params, Ref reuse = {});
    void enterBlock(Kind kind, Entry entry, std::int32_t mode, Ref outer, double factor, Ref reuse = {});
    // Exits (or destructs) the innermost open block.
    void closeTop(bool destruct);
    // Exits or destructs a closed block once more.
    void closeAgain(std::size_t closedIndex, bool destruct);
    // Reports through a tracker block, open or closed.
    void report(Ref block, bool estimate, double amount);
    void queryEstimateOnly();
    void queryNeedExtraEstimate();
    void resetThread();
    // Copies the thread's tracker into a record of the client's own (plainly
    // by constructCopy, or completely by assignFull) and checks the copy.
    void copyThreadTracker(bool full);
    // Closes every open block, innermost first.
    void closeAll();

    std::size_t openCount() const { return open_.size(); }
    std::size_t closedCount() const { return closed_.size(); }
    const Scope &open(std::size_t i) const { return *open_[i]; }
    const Scope &closed(std::size_t i) const { return *closed_[i]; }
    std::int32_t lastStatus() const { return lastStatus_; }
    // The answer of the last query, or the flag of the last entry.
    std::int32_t lastAnswer() const { return lastAnswer_; }

    std::uint64_t steps() const { return steps_; }
    std::uint64_t notifications() const { return notifications_; }

  private:
    Scope *resolve(Ref ref);
    std::unique_ptr<Scope> take(Ref reuse, Kind kind);
    void begin(const std::string &what);
    void check(std::int32_t libStatus, std::int32_t modelStatus, const Scope *touched);
    void compareFlags(std::int32_t lib, std::int32_t mdl);
    void compareScope(const Scope &scope, const char *where);
    void compareTracker();
    void fail(const std::string &what);
    void retire(std::unique_ptr<Scope> scope);

    model::ProgressModel model_;
    std::vector<std::int32_t> statuses_{0};
    std::size_t modelNext_ = 0;
    ostd_progressTracker *libTracker_ = nullptr;
    std::size_t modelSeen_ = 0;
    std::vector<std::unique_ptr<Scope>> open_;
    std::vector<std::unique_ptr<Scope>> closed_;
    std::deque<std::string> trace_;
    std::string failure_;
    std::int32_t lastStatus_ = 0;
    std::int32_t lastAnswer_ = 0;
    std::uint64_t steps_ = 0;
    std::uint64_t notifications_ = 0;
};

} // namespace differential
