// SPDX-License-Identifier: MIT
// The client's cancel carried into long SQLite statements on an in-memory
// database: a query of 300,000 generated rows measured against the steps
// of an earlier run, an insert of as many rows cancelled at half and rolled
// back, and a statement whose only reports come from an SQL function.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "labelled_client.hpp"
#include "ostd_progress_sqlite.hpp"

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

} // namespace
