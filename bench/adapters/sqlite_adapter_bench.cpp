// SPDX-License-Identifier: MIT
// SQLite calling its progress handler at every virtual-machine step of a
// real statement: a bare handler, against the adapter counting the steps
// into a block. Time per statement; the difference over the steps is the
// adapter's cost per call. Nothing is sent to the client.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "../support/tracked_work.hpp"
#include "ostd/progress/adapters/sqlite.hpp"

namespace {

namespace progress = ostd::progress;

constexpr const char *kStatement =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) SELECT sum(i) FROM n";

__attribute__((noinline)) int bareHandler(void *data) { return data == nullptr; }

class Statement {
  public:
    Statement() {
        sqlite3_open(":memory:", &db_);
        sqlite3_prepare_v2(db_, kStatement, -1, &stmt_, nullptr);
    }
    ~Statement() {
        sqlite3_finalize(stmt_);
        sqlite3_close(db_);
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    sqlite3 *db() { return db_; }
    void run(benchmark::State &state) {
        std::int64_t steps = 0;
        for (auto _ : state) {
            while (sqlite3_step(stmt_) == SQLITE_ROW) {
            }
            steps += sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 1);
            sqlite3_reset(stmt_);
        }
        state.counters["handler_calls"] =
            benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kAvgIterations);
    }

  private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
};

void BM_Adapter_SqliteBare(benchmark::State &state) {
    Statement statement;
    int data = 0;
    sqlite3_progress_handler(statement.db(), 1, bareHandler, &data);
    statement.run(state);
}
BENCHMARK(BM_Adapter_SqliteBare);

void BM_Adapter_Sqlite(benchmark::State &state) {
    progress::Callback<int (*)(float)> callback{[](float) { return 0; }};
    progress::CallbackScope listening{callback};
    progress::TrackerScope block;
    block.reportEstimate(bench::kHugeEstimate);
    Statement statement;
    progress::sqlite::StatementProgress reporting{statement.db(),        block, bench::kHugeEstimate,
                                                  std::int64_t{1} << 62, {},    1};
    statement.run(state);
}
BENCHMARK(BM_Adapter_Sqlite);

// No handler at all: what the steps cost by themselves.
void BM_Adapter_SqliteNoHandler(benchmark::State &state) {
    Statement statement;
    statement.run(state);
}
BENCHMARK(BM_Adapter_SqliteNoHandler);

} // namespace
