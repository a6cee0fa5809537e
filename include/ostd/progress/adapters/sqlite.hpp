// SPDX-License-Identifier: MIT
/*
 * ostd/progress/adapters/sqlite.hpp: the client's cancel carried into long SQLite statements.
 *
 * StatementProgress installs a progress handler (sqlite3_progress_handler)
 * on a connection. Once the client's callback has returned a negative
 * status, or a stop request has been made (progress::stopRequested(), read
 * at every call of the handler), the handler's next call interrupts the
 * statement that runs: it fails with SQLITE_INTERRUPT, and SQLite rolls back
 * the whole transaction it ran in (an explicit BEGIN or SAVEPOINT included,
 * with what the transaction did before the statement), or the statement's
 * own changes outside one. finish() then throws the client's status.
 *
 * What it cannot do: SQLite tells its handler only that a statement is still
 * running (every `period` virtual-machine steps); it knows no total and so
 * gives no fraction. The handler reports steps as a fraction of an expected
 * count that the operation supplies, typically what
 * sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0) gave for an earlier
 * run of the same statement; the fraction is as good as that guess. A
 * statement that runs past the count holds the fraction where it is and
 * notifies the client again every hundredth of the count, so that the
 * client is still heard (its cancel, its clock). With no expected count (0)
 * the handler reports nothing, and the client is not notified during the
 * statement, unless code run by the statement (an application-defined SQL
 * function) reports through report(); a stop request still interrupts it.
 *
 *     if (block.estimateOnly()) { block.reportEstimate(1.0); return; }
 *     progress::sqlite::StatementProgress reporting{db, block, 1.0, expectedSteps, "indexing"};
 *     reporting.finish(sqlite3_exec(db, "CREATE INDEX ...", nullptr, nullptr, nullptr));
 *
 * A connection has one progress handler. Adapters on one connection stack:
 * the latest counts the statements while it lives, and when it ends the one
 * before it is put back. A handler installed by other code is replaced, and
 * not put back (SQLite cannot tell what it was).
 *
 * Header-only; include it where sqlite3.h is found and link SQLite.
 */
#ifndef OSTD_PROGRESS_SQLITE_HPP
#define OSTD_PROGRESS_SQLITE_HPP

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/adapters/fraction_share.hpp"

namespace ostd::progress::sqlite {

class StatementProgress;

namespace detail {
// The adapters alive on each connection, oldest first: SQLite keeps one
// handler and cannot say which, so the stack is kept here. Touched only when
// an adapter begins or ends, never by the handler.
struct Installed {
    sqlite3 *db;
    StatementProgress *adapter;
};
inline std::mutex &installedMutex() {
    static std::mutex mutex;
    return mutex;
}
inline std::vector<Installed> &installed() {
    static std::vector<Installed> list;
    return list;
}
} // namespace detail

/* For the statements run on `db` while it lives: reports their steps into a
 * block as `share` of its work, measured against `expectedSteps` (0: none
 * known, nothing reported before finish()), and interrupts them once the
 * client has cancelled or a stop was requested. `label`, if not empty, is
 * on the thread's label path for the object's lifetime. The statements run
 * on the thread that made it: a statement that another thread runs on the
 * connection meanwhile is neither counted nor interrupted. */
class StatementProgress {
  public:
    /* `share` units of `block`'s work for the statements run on `db`, which
     * are expected to take `expectedSteps` of SQLite's virtual machine steps;
     * the handler runs every `period` steps. */
    StatementProgress(sqlite3 *db, TrackerScope &block, double share, std::int64_t expectedSteps,
                      std::string_view label = {}, int period = 1000)
        : label_(label), share_(block, share), db_(db), owner_(std::this_thread::get_id()),
          period_(period > 0 ? period : 1),
          sharePerCall_(expectedSteps > 0 ? share * period_ / static_cast<double>(expectedSteps) : 0.0),
          expected_(static_cast<double>(expectedSteps)),
          beat_(std::max(static_cast<double>(period_), static_cast<double>(expectedSteps) / 100.0)),
          nextBeat_(expected_ + beat_) {
        std::lock_guard<std::mutex> lock(detail::installedMutex());
        detail::installed().push_back({db_, this});
        install();
    }
    StatementProgress(const StatementProgress &) = delete;
    StatementProgress &operator=(const StatementProgress &) = delete;
    /* Puts back the adapter made before it on the connection, if one is
     * still alive, else removes the handler. */
    ~StatementProgress() {
        std::lock_guard<std::mutex> lock(detail::installedMutex());
        std::vector<detail::Installed> &list = detail::installed();
        const auto self = std::find_if(list.begin(), list.end(), [this](const detail::Installed &i) {
            return i.adapter == this;
        });
        const bool latest = std::none_of(self + 1, list.end(), [this](const detail::Installed &i) {
            return i.db == db_;
        });
        list.erase(self);
        if (!latest) return; // a later adapter's handler is the one in force
        const auto before = std::find_if(list.rbegin(), list.rend(), [this](const detail::Installed &i) {
            return i.db == db_;
        });
        if (before != list.rend()) {
            before->adapter->install();
        } else {
            sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        }
    }

    /* Reports `amount` of the share from code that the statement runs (an
     * application-defined function), where nothing may throw. A negative
     * status interrupts the statement at the handler's next call. */
    Status report(double amount) noexcept { return share_.reportAmount(amount); }

    /* After the statement, with SQLite's result code. A statement that
     * completed (SQLITE_OK, SQLITE_DONE, SQLITE_ROW) reports what is left of
     * the share and returns the code, even when the client cancelled too
     * late to stop it. A statement that failed throws the client's negative
     * status (or its callable's exception, or the stop request's status)
     * when there was a cancel; otherwise reports nothing more and returns
     * the code, for the caller. */
    int finish(int resultCode) {
        share_.finish(resultCode == SQLITE_OK || resultCode == SQLITE_DONE || resultCode == SQLITE_ROW);
        return resultCode;
    }

    /* The client's first negative status (or the stop request's), else the
     * last report's. */
    Status status() const noexcept { return share_.status(); }
    /* True once the client cancelled or a stop was requested. */
    bool cancelled() const noexcept { return share_.cancelled(); }
    /* The part of the share reported so far. */
    double reported() const noexcept { return share_.reported(); }
    /* Virtual-machine steps counted by the handler so far. */
    double steps() const noexcept { return steps_; }

  private:
    void install() noexcept { sqlite3_progress_handler(db_, period_, &StatementProgress::onSteps, this); }

    static int onSteps(void *argument) noexcept {
        auto *self = static_cast<StatementProgress *>(argument);
        if (std::this_thread::get_id() != self->owner_) return 0; // not this adapter's statement
        self->steps_ += self->period_;
        if (self->sharePerCall_ > 0.0) {
            if (self->steps_ <= self->expected_) {
                self->share_.reportAmount(self->sharePerCall_);
            } else if (self->steps_ >= self->nextBeat_) {
                // Past the expected count the fraction has nowhere to go;
                // the client is called at the same pace as before.
                self->nextBeat_ += self->beat_;
                self->share_.resend();
            }
        }
        if (self->share_.cancelled()) return 1;
        if (const Status stop = stopStatus(); stop < 0) {
            self->share_.stop(stop);
            return 1;
        }
        return 0;
    }

    LabelScope label_;
    FractionShare share_;
    sqlite3 *db_;
    std::thread::id owner_;
    int period_;
    double sharePerCall_; // the share of `period_` steps: no division per call
    double expected_;
    double beat_;     // steps between two notifications past the expected count
    double nextBeat_; // the steps at which the next one is due
    double steps_ = 0.0;
};

} // namespace ostd::progress::sqlite

#endif /* OSTD_PROGRESS_SQLITE_HPP */
