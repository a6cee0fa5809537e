// SPDX-License-Identifier: MIT
/*
 * ostd_progress_sqlite.hpp: the client's cancel carried into long SQLite statements.
 *
 * StatementProgress installs a progress handler (sqlite3_progress_handler)
 * on a connection. Once the client's callback has returned a negative
 * status, the handler's next call interrupts the statement that runs, which
 * fails with SQLITE_INTERRUPT and rolls back what it did; finish() then
 * throws the client's status.
 *
 * What it cannot do: SQLite tells its handler only that a statement is still
 * running (every `period` virtual-machine steps); it knows no total and so
 * gives no fraction. The handler reports steps as a fraction of an expected
 * count that the operation supplies, typically what
 * sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0) gave for an earlier
 * run of the same statement; the fraction is as good as that guess, and
 * stays at the share when the statement runs longer. With no expected count
 * (0) the handler reports nothing, the client sees no movement during the
 * statement and so has no notification at which to cancel, unless code run
 * by the statement (an application-defined SQL function) reports through
 * report().
 *
 *     if (block.estimateOnly()) { block.reportEstimate(1.0); return; }
 *     progress::sqlite::StatementProgress reporting{db, block, 1.0, expectedSteps, "indexing"};
 *     reporting.finish(sqlite3_exec(db, "CREATE INDEX ...", nullptr, nullptr, nullptr));
 *
 * Header-only; include it where sqlite3.h is found and link SQLite.
 */
#ifndef OSTD_PROGRESS_SQLITE_HPP
#define OSTD_PROGRESS_SQLITE_HPP

#include <cstdint>
#include <string_view>

#include <sqlite3.h>

#include "ostd_progress.hpp"
#include "ostd_progress_label.hpp"
#include "ostd_progress_share.hpp"

namespace ostd::progress::sqlite {

/* For the statements run on `db` while it lives: reports their steps into a
 * block as `share` of its work, measured against `expectedSteps` (0: none
 * known, nothing reported before finish()), and interrupts them once the
 * client has cancelled. It replaces any progress handler of the connection
 * and removes its own when it ends. `label`, if not empty, is on the
 * thread's label path for the object's lifetime. */
class StatementProgress {
  public:
    StatementProgress(sqlite3 *db, TrackerScope &block, double share, std::int64_t expectedSteps,
                      std::string_view label = {}, int period = 1000) noexcept
        : label_(label), share_(block, share), db_(db), period_(period > 0 ? period : 1),
          sharePerCall_(expectedSteps > 0 ? share * period_ / static_cast<double>(expectedSteps) : 0.0) {
        sqlite3_progress_handler(db_, period_, &StatementProgress::onSteps, this);
    }
    StatementProgress(const StatementProgress &) = delete;
    StatementProgress &operator=(const StatementProgress &) = delete;
    ~StatementProgress() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

    /* Reports `amount` of the share from code that the statement runs (an
     * application-defined function), where nothing may throw. A negative
     * status interrupts the statement at the handler's next call. */
    Status report(double amount) noexcept { return share_.reportAmount(amount); }

    /* After the statement, with SQLite's result code. Throws the client's
     * negative status (or its callable's exception) when the statement was
     * interrupted for it; after SQLITE_OK or SQLITE_DONE reports what is left
     * of the share. Returns `resultCode`: a failure of SQLite's own is for
     * the caller. */
    int finish(int resultCode) {
        if (share_.cancelled() || resultCode == SQLITE_OK || resultCode == SQLITE_DONE) share_.finish();
        return resultCode;
    }

    /* The client's first negative status, else the last report's. */
    Status status() const noexcept { return share_.status(); }
    bool cancelled() const noexcept { return share_.cancelled(); }
    /* The part of the share reported so far. */
    double reported() const noexcept { return share_.reported(); }
    /* Virtual-machine steps counted by the handler so far. */
    double steps() const noexcept { return steps_; }

  private:
    static int onSteps(void *argument) noexcept {
        auto *self = static_cast<StatementProgress *>(argument);
        self->steps_ += self->period_;
        if (self->sharePerCall_ > 0.0) self->share_.reportAmount(self->sharePerCall_);
        return self->share_.cancelled() ? 1 : 0;
    }

    LabelScope label_;
    BlockShare share_;
    sqlite3 *db_;
    int period_;
    double sharePerCall_; // the share of `period_` steps: no division per call
    double steps_ = 0.0;
};

} // namespace ostd::progress::sqlite

#endif /* OSTD_PROGRESS_SQLITE_HPP */
