// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/bar_thread.hpp: the ready bar's drawing thread
 * (ostd/progress/bar.hpp): it calls the bar's tick at the intervals the tick
 * asks for, blocks every signal, stops at the exit, and is left behind by a
 * fork (the child has no such thread). Nothing here is meant to be used
 * directly.
 */
#ifndef OSTD_PROGRESS_DETAIL_BAR_THREAD_HPP
#define OSTD_PROGRESS_DETAIL_BAR_THREAD_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "ostd/progress/detail/bar_terminal.hpp"

#ifndef _WIN32
#    include <pthread.h>
#    include <signal.h>
#endif

namespace ostd::progress::detail {

class DrawingThread {
  public:
    DrawingThread() = default;
    DrawingThread(const DrawingThread &) = delete;
    DrawingThread &operator=(const DrawingThread &) = delete;
    ~DrawingThread() {
        leftBehindByFork();
        stop();
    }

    /* Calls tick() (which returns the seconds until it wants the next
     * call) first after `firstWait`, until stop(). No thread to be had: none
     * runs, and the bar draws when notified. */
    template <class Tick> void start(double firstWait, Tick tick) {
        watchProcessEvents();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = false;
        }
        forks_.store(processEvents().forks.load(std::memory_order_relaxed));
#ifndef _WIN32
        // The program's signals go to its own threads, not to this one.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
#endif
        try {
            thread_ = std::thread([this, firstWait, tick]() mutable { loop(firstWait, tick); });
        } catch (const std::system_error &) {
        }
#ifndef _WIN32
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
    }

    /* After the bar's own look at a fork (leftBehindByFork()). */
    void stop() noexcept {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    /* After the bar's own look at a fork (leftBehindByFork()). */
    bool running() const noexcept { return thread_.joinable(); }

    // In a forked child the thread is the parent's, and it may have held a
    // lock at the fork, which the child's copy keeps held: the first call
    // after the fork (in the child, the forking thread is the only one until
    // it starts others) lets the thread go and takes fresh locks. True when
    // this call did: the bar then takes fresh locks of its own.
    bool leftBehindByFork() noexcept {
        unsigned seen = forks_.load(std::memory_order_relaxed);
        const unsigned now = processEvents().forks.load(std::memory_order_relaxed);
        if (seen == now || !forks_.compare_exchange_strong(seen, now)) return false;
        if (!thread_.joinable()) return false;
        thread_.detach();
        new (&mutex_) std::mutex;
        new (&wake_) std::condition_variable;
        return true;
    }

  private:
    template <class Tick> void loop(double wait, Tick &tick) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::duration<double>(wait));
            if (stopping_ || processEvents().exiting.load(std::memory_order_relaxed)) break;
            lock.unlock();
            wait = tick();
            lock.lock();
        }
    }

    std::thread thread_;
    std::atomic<unsigned> forks_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_BAR_THREAD_HPP */
