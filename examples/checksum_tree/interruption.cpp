// SPDX-License-Identifier: MIT
#include "interruption.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace interruption {
namespace {

volatile std::sig_atomic_t g_firstSignal = 0;
std::atomic<const std::vector<std::string> *> g_temporary{nullptr};
std::atomic<ostd::progress::StopSource *> g_stop{nullptr};
static_assert(std::atomic<ostd::progress::StopSource *>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<const std::vector<std::string> *>::is_always_lock_free, "read in a signal handler");

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A stop that has not ended the program this long after the first signal is
// stuck where no stop reaches (writing its results to a pipe nobody reads):
// the program then ends as a second signal would end it.
constexpr unsigned kGraceSeconds = 2;

// Only reads of a list that does not change while registered, and unlink and
// rmdir, which are async-signal-safe.
void removeTemporary() noexcept {
    const std::vector<std::string> *paths = g_temporary.load();
    if (paths == nullptr) return;
    for (const std::string &path : *paths) {
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
}

// Removes the temporary files and ends the program by `number` with its
// default action, once the handler returns.
void endAbruptly(int number) noexcept {
    const int interruptedErrno = errno; // of whatever call the signal fell into, on any thread
    removeTemporary();
    std::signal(number, SIG_DFL);
    std::raise(number);
    errno = interruptedErrno;
}

extern "C" void onEndingSignal(int number) {
    if (g_firstSignal == 0) {
        g_firstSignal = number;
        // An atomic compare-and-swap and alarm(): async-signal-safe.
        if (ostd::progress::StopSource *stop = g_stop.load()) stop->requestStop(ostd::progress::kStatusCancelled);
        alarm(kGraceSeconds);
        return;
    }
    // A second signal: the job may be stuck somewhere that sends nothing.
    endAbruptly(number);
}

// The grace after the first signal is over: the program ends by that signal.
extern "C" void onGraceOver(int) {
    if (g_firstSignal != 0) endAbruptly(g_firstSignal);
}

} // namespace

void install() {
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    // One handler at a time, so that exactly one of two signals is the first.
    for (int number : kEndingSignals)
        sigaddset(&action.sa_mask, number);
    sigaddset(&action.sa_mask, SIGALRM);
    action.sa_flags = SA_RESTART;
    for (int number : kEndingSignals)
        sigaction(number, &action, nullptr);
    struct sigaction grace = action;
    grace.sa_handler = onGraceOver;
    sigaction(SIGALRM, &grace, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

const volatile std::sig_atomic_t &firstSignal() noexcept { return g_firstSignal; }

void registerStop(ostd::progress::StopSource *source) noexcept { g_stop.store(source); }

void registerTemporary(const std::vector<std::string> *paths) noexcept { g_temporary.store(paths); }

} // namespace interruption
