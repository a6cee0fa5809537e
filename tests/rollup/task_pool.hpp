// SPDX-License-Identifier: MIT
// A small pool of threads for the tests: tasks may be move-only, the
// threads run many tasks one after another, and the thread that waits can
// run queued tasks itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace testing_pool {

class Pool {
  public:
    explicit Pool(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { serve(); });
    }
    // Runs what is still queued, then joins.
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread &thread : threads_)
            thread.join();
        runPending();
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    template <class F> void submit(F &&task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::make_unique<TaskOf<std::decay_t<F>>>(std::forward<F>(task)));
        }
        ready_.notify_one();
    }

    // Runs queued tasks on the calling thread until the queue is empty.
    void runPending() {
        while (std::unique_ptr<Task> task = take(false))
            task->run();
    }

    std::size_t threads() const { return threads_.size(); }

  private:
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };
    template <class F> struct TaskOf final : Task {
        explicit TaskOf(F function) : function(std::move(function)) {}
        void run() override { function(); }
        F function;
    };

    std::unique_ptr<Task> take(bool block) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (block) ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return nullptr;
        std::unique_ptr<Task> task = std::move(queue_.front());
        queue_.pop_front();
        return task;
    }

    void serve() {
        while (std::unique_ptr<Task> task = take(true))
            task->run();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Task>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace testing_pool
