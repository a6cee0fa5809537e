// SPDX-License-Identifier: MIT
// The client's cancel carried into long SQLite statements on an in-memory
// database: a query of 300,000 generated rows measured against the steps
// of an earlier run, an insert of as many rows cancelled at half and rolled
// back, and a statement whose only reports come from an SQL function; a
// statement that runs past its expected count, stop requests, a cancel that
// comes after the statement completed, what an interrupted statement rolls
// back, and two adapters on one connection.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "labelled_client.hpp"
#include "ostd/progress/adapters/sqlite.hpp"

namespace {

namespace progress = ostd::progress;

constexpr const char *kRows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) ";
const std::string kSum = std::string(kRows) + "SELECT sum(i % 7) FROM n";
const std::string kInsert = std::string("INSERT INTO copied ") + kRows + "SELECT i, i % 7 FROM n";

class SqliteAdapter : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        exec("CREATE TABLE copied(i INTEGER, r INTEGER)");
    }
    void TearDown() override { EXPECT_EQ(sqlite3_close(db_), SQLITE_OK); } // nothing left unfinalised

    void exec(const std::string &sql) {
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    std::int64_t single(const std::string &sql) {
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        const std::int64_t value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    }
    // The virtual-machine steps of one run of `sql`: what the operation
    // measures against.
    std::int64_t stepsOf(const std::string &sql) {
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
        const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
        sqlite3_finalize(stmt);
        return steps;
    }

    // The operation: one statement, its whole work, as the two-pass scheme.
    // Returns SQLite's result code.
    int run(const std::string &sql, std::int64_t expectedSteps, const char *label) {
        return progress::twoPass([&](progress::TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(1.0);
                return SQLITE_OK;
            }
            progress::sqlite::StatementProgress reporting{db_, block, 1.0, expectedSteps, label};
            return reporting.finish(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr));
        });
    }

    sqlite3 *db_ = nullptr;
};

TEST_F(SqliteAdapter, LongQueryReportsItsStepsWithItsLabel) {
    const std::int64_t expected = stepsOf(kSum);
    ASSERT_GT(expected, 300000);
    labelled::Client client;
    progress::Callback<labelled::Client &> callback{client};
    {
        progress::CallbackScope listening{callback};
        EXPECT_EQ(run(kSum, expected, "summing"), SQLITE_OK);
    }
    labelled::expectWellFormed(client.values());
    EXPECT_GE(client.seen.size(), 90u); // steps of about 0.01 all the way
    for (const labelled::Seen &seen : client.seen)
        EXPECT_EQ(seen.innermost, seen.value > 0.0f && seen.value < 1.0f ? "summing" : "");
}

TEST_F(SqliteAdapter, CancelAtHalfInterruptsTheInsertAndRollsItBack) {
    const std::int64_t expected = stepsOf(kInsert);
    exec("DELETE FROM copied");
    labelled::Client client;
    client.cancelAt = 0.5f;
    progress::Callback<labelled::Client &> callback{client};
    try {
        progress::CallbackScope listening{callback};
        run(kInsert, expected, "copying");
        FAIL() << "the cancel did not stop the statement";
    } catch (const progress::Error &error) {
        EXPECT_EQ(error.status(), -7);
    }
    EXPECT_EQ(sqlite3_errcode(db_), SQLITE_INTERRUPT); // SQLite's own error path
    labelled::expectStoppedAtTheCancel(client);
    // The statement's half is undone, no transaction is left open, and the
    // connection goes on.
    EXPECT_EQ(single("SELECT count(*) FROM copied"), 0);
    EXPECT_EQ(sqlite3_get_autocommit(db_), 1);
    exec(kInsert);
    EXPECT_EQ(single("SELECT count(*) FROM copied"), 300000);
}

// What the handler cannot do: with no expected count it reports nothing
// while the statement runs, so the client has no notification to cancel at.
TEST_F(SqliteAdapter, WithoutAnExpectedCountTheStatementShowsNoMovement) {
    labelled::Client client;
    progress::Callback<labelled::Client &> callback{client};
    {
        progress::CallbackScope listening{callback};
        EXPECT_EQ(run(kSum, 0, "summing"), SQLITE_OK);
    }
    // The share arrives whole once the statement is done.
    EXPECT_EQ(client.values(), (std::vector<float>{0.0f, 0.9999f, 1.0f}));
}

// An SQL function run by the statement reports per row; the cancel it gets
// back stops the statement at the handler's next call.
struct RowReporter {
    progress::sqlite::StatementProgress *reporting;
    int calls = 0;
};

void reportRow(sqlite3_context *context, int, sqlite3_value **argv) {
    auto *rows = static_cast<RowReporter *>(sqlite3_user_data(context));
    ++rows->calls;
    rows->reporting->report(1.0 / 300000);
    sqlite3_result_value(context, argv[0]);
}

TEST_F(SqliteAdapter, ReportsFromAnSqlFunctionCarryTheCancelIn) {
    labelled::Client client;
    client.cancelAt = 0.5f;
    progress::Callback<labelled::Client &> callback{client};
    int result = SQLITE_OK;
    RowReporter rows{nullptr};
    try {
        progress::CallbackScope listening{callback};
        progress::TrackerScope block;
        block.reportEstimate(1.0);
        progress::sqlite::StatementProgress reporting{db_, block, 1.0, 0, "copying", 100};
        rows.reporting = &reporting;
        ASSERT_EQ(sqlite3_create_function(db_, "report_row", 1, SQLITE_UTF8, &rows, &reportRow, nullptr, nullptr),
                  SQLITE_OK);
        const std::string sql = std::string("INSERT INTO copied ") + kRows + "SELECT report_row(i), 0 FROM n";
        result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
        reporting.finish(result);
        FAIL() << "the cancel did not stop the statement";
    } catch (const progress::Error &error) {
        EXPECT_EQ(error.status(), -7);
    }
    EXPECT_EQ(result, SQLITE_INTERRUPT);
    // The cancel came with the row at half; the handler stopped the
    // statement within its period of 100 steps, a few rows later.
    EXPECT_GE(rows.calls, 150000);
    EXPECT_LT(rows.calls, 150000 + 100);
    labelled::expectStoppedAtTheCancel(client);
    EXPECT_EQ(single("SELECT count(*) FROM copied"), 0);
    ASSERT_EQ(sqlite3_create_function(db_, "report_row", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr),
              SQLITE_OK);
}

// Past its expected count a statement still has its client called, at the
// pace it had before (the fraction once stuck below 1 with no notification
// for the rest of the run, and no cancel could get in).
TEST_F(SqliteAdapter, AStatementPastItsExpectedCountStillNotifies) {
    const std::int64_t steps = stepsOf(kSum);
    const std::int64_t expected = steps / 4; // it runs four times as long
    struct Counting {
        const progress::sqlite::StatementProgress *reporting = nullptr;
        double expected = 0.0;
        int pastTheCount = 0;
        float highest = 0.0f;
        void operator()(float value) {
            if (reporting != nullptr && reporting->steps() > expected && value < 1.0f) ++pastTheCount;
            if (value < 1.0f) highest = std::max(highest, value);
        }
    } counting;
    counting.expected = static_cast<double>(expected);
    progress::Callback<Counting &> callback{counting};
    progress::CallbackScope listening{callback};
    progress::TrackerScope block;
    block.reportEstimate(1.0);
    progress::sqlite::StatementProgress reporting{db_, block, 1.0, expected, "summing"};
    counting.reporting = &reporting;
    EXPECT_EQ(reporting.finish(sqlite3_exec(db_, kSum.c_str(), nullptr, nullptr, nullptr)), SQLITE_OK);
    // A hundredth of the count each: about 300 over the three counts past it.
    EXPECT_GE(counting.pastTheCount, 250);
    EXPECT_LE(counting.pastTheCount, 310);
    EXPECT_LE(counting.highest, 0.9999f);
}

// An SQL function that asks for a stop when the row it sees reaches its
// second argument: a request made while the statement runs, with no
// notification of the client's own to answer it.
void requestStopAt(sqlite3_context *context, int, sqlite3_value **argv) {
    auto *callback = static_cast<progress::detail::CallbackBase *>(sqlite3_user_data(context));
    if (sqlite3_value_int64(argv[0]) == sqlite3_value_int64(argv[1])) {
        static_cast<progress::Callback<void (*)(float)> *>(callback)->requestStop();
    }
    sqlite3_result_value(context, argv[0]);
}

// A stop request interrupts the statement at the handler's next call,
// whatever the expected count: none, one the statement overruns tenfold,
// the right one. It once went unheard unless a notification followed.
TEST_F(SqliteAdapter, AStopRequestAlwaysInterruptsTheStatement) {
    const std::string insert = std::string("INSERT INTO copied ") + kRows + "SELECT stop_at(i, 100000), 0 FROM n";
    progress::Callback<void (*)(float)> callback{[](float) {}};
    ASSERT_EQ(sqlite3_create_function(db_, "stop_at", 2, SQLITE_UTF8, &callback, &requestStopAt, nullptr, nullptr),
              SQLITE_OK);
    const std::int64_t steps = stepsOf(std::string(kRows) + "SELECT stop_at(i, 0), 0 FROM n");
    exec("DELETE FROM copied");
    const std::int64_t expectations[] = {0, steps / 10, steps};
    for (const std::int64_t expected : expectations) {
        SCOPED_TRACE(expected);
        callback.stopSource().reset();
        int result = SQLITE_OK;
        progress::Status status = 0;
        double stepsRun = 0.0;
        try {
            progress::CallbackScope listening{callback};
            progress::twoPass([&](progress::TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(1.0);
                    return;
                }
                progress::sqlite::StatementProgress reporting{db_, block, 1.0, expected, "copying", 100};
                result = sqlite3_exec(db_, insert.c_str(), nullptr, nullptr, nullptr);
                stepsRun = reporting.steps();
                reporting.finish(result);
            });
        } catch (const progress::Error &error) {
            status = error.status();
        }
        EXPECT_EQ(result, SQLITE_INTERRUPT);
        EXPECT_EQ(status, progress::kStatusCancelled);
        EXPECT_LT(stepsRun, static_cast<double>(steps) / 2) << "the statement ran on after the request";
        EXPECT_EQ(single("SELECT count(*) FROM copied"), 0);
    }
    ASSERT_EQ(sqlite3_create_function(db_, "stop_at", 2, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr), SQLITE_OK);
}

// A cancel that arrives after the statement completed (here at the report
// of the share's rest, the expected count being twice the real one) stops
// nothing: the rows are in, and the operation succeeds.
TEST_F(SqliteAdapter, ACancelAfterTheStatementCompletedIsNoFailure) {
    const std::int64_t expected = 2 * stepsOf(kInsert);
    exec("DELETE FROM copied");
    labelled::Client client;
    client.cancelAt = 0.9999f;
    progress::Callback<labelled::Client &> callback{client};
    {
        progress::CallbackScope listening{callback};
        EXPECT_EQ(run(kInsert, expected, "copying"), SQLITE_OK);
    }
    EXPECT_EQ(single("SELECT count(*) FROM copied"), 300000);
    EXPECT_EQ(client.seen.back().value, 1.0f);
}

// What an interrupted statement rolls back: SQLite undoes the whole
// transaction it runs in, savepoints included, and closes it; outside a
// transaction, the statement's own rows. The row inserted before the
// statement tells which.
TEST_F(SqliteAdapter, ACancelRollsBackTheWholeTransaction) {
    const std::int64_t expected = stepsOf(kInsert);
    struct Case {
        const char *opening; // run before the statement
        std::int64_t rowsLeft;
    };
    const Case cases[] = {
        {"INSERT INTO copied VALUES(-1, 0)", 1}, // committed on its own
        {"BEGIN; INSERT INTO copied VALUES(-1, 0)", 0},
        {"BEGIN; INSERT INTO copied VALUES(-1, 0); SAVEPOINT inner", 0},
        {"SAVEPOINT outer_; INSERT INTO copied VALUES(-1, 0)", 0},
        {"BEGIN; INSERT INTO copied VALUES(-1, 0); SAVEPOINT a; SAVEPOINT b", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opening);
        exec("DELETE FROM copied");
        exec(c.opening);
        labelled::Client client;
        client.cancelAt = 0.5f;
        progress::Callback<labelled::Client &> callback{client};
        EXPECT_THROW(
            {
                progress::CallbackScope listening{callback};
                run(kInsert, expected, "copying");
            },
            progress::Error);
        EXPECT_EQ(sqlite3_get_autocommit(db_), 1) << "a transaction was left open";
        EXPECT_EQ(single("SELECT count(*) FROM copied"), c.rowsLeft);
    }
}

// One handler per connection: a second adapter takes over while it lives
// and puts the first back when it ends (it once removed the handler and
// left the first deaf); ended out of order, the later one stays in force.
TEST_F(SqliteAdapter, AdaptersOnOneConnectionStack) {
    progress::TrackerScope block;
    block.reportEstimate(4.0);
    auto first = std::make_unique<progress::sqlite::StatementProgress>(db_, block, 1.0, 0, "first");
    {
        progress::sqlite::StatementProgress second{db_, block, 1.0, 0, "second"};
        exec(kSum);
        EXPECT_GT(second.steps(), 300000.0);
        EXPECT_EQ(first->steps(), 0.0);
    }
    exec(kSum);
    EXPECT_GT(first->steps(), 300000.0) << "the first adapter was not put back";

    auto third = std::make_unique<progress::sqlite::StatementProgress>(db_, block, 1.0, 0, "third");
    const double firstSteps = first->steps();
    first.reset(); // not the latest: the third's handler stays
    exec(kSum);
    EXPECT_GT(third->steps(), 300000.0);
    third.reset();
    // No adapter is left, and no handler either: a statement runs unwatched.
    exec(kSum);
    EXPECT_GT(firstSteps, 300000.0);

    // Another connection is another stack.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &other), SQLITE_OK);
    {
        progress::sqlite::StatementProgress here{db_, block, 0.5, 0, "here"};
        progress::sqlite::StatementProgress there{other, block, 0.5, 0, "there"};
        exec(kSum);
        EXPECT_GT(here.steps(), 300000.0);
        EXPECT_EQ(there.steps(), 0.0);
    }
    EXPECT_EQ(sqlite3_close(other), SQLITE_OK);
}

// A statement that another thread runs on the connection while the adapter
// lives is not the adapter's: it is neither counted nor interrupted, and
// the adapter's block is not reported into from that thread (a race).
TEST_F(SqliteAdapter, AStatementOfAnotherThreadIsLeftAlone) {
    labelled::Client client;
    client.cancelAt = 1e-6f; // cancels at the first report: anything counted would interrupt
    progress::Callback<labelled::Client &> callback{client};
    progress::CallbackScope listening{callback};
    progress::TrackerScope block;
    block.reportEstimate(1.0);
    progress::sqlite::StatementProgress reporting{db_, block, 1.0, stepsOf(kSum), "summing"};
    int result = -1;
    std::thread other([&] { result = sqlite3_exec(db_, kSum.c_str(), nullptr, nullptr, nullptr); });
    other.join();
    EXPECT_EQ(result, SQLITE_OK);
    EXPECT_EQ(reporting.steps(), 0.0);
    EXPECT_EQ(reporting.reported(), 0.0);
}

} // namespace
