// The client side: a progress bar drawn on standard error from the
// library's callback, and the console that keeps it apart from the results
// on standard output.
#pragma once

#include <chrono>
#include <csignal>
#include <string>

#include "checksum_job.hpp"
#include "ostd_progress.hpp"

// The status the callback returns to cancel; it comes back unchanged from the
// library call that notified.
inline constexpr ostd::progress::Status kCancelled = -125;

// Standard error carries the bar and the messages, standard output the
// results. When both are the terminal, the bar is wiped before a result and
// drawn again after it.
class Console {
  public:
    Console();
    bool barIsLive() const noexcept { return barIsLive_; }
    // Writes a result line unless standard output has failed before.
    void result(const std::string &line);
    // The errno of the first failed write on standard output, 0 while none.
    int outputError() const noexcept { return outputError_; }
    void message(const std::string &line);
    // Replaces the bar line (terminal) or prints a line (pipe, file).
    void bar(const std::string &text);
    // Leaves the bar's last state on screen and moves below it.
    void endBar();
    int width() const;

  private:
    void wipeBar();
    bool barIsLive_;
    bool resultsShareTerminal_;
    int outputError_ = 0;
    std::string drawnBar_;
};

// The callback: draws the fraction with what the job has done, and answers
// kCancelled once `interrupted` is set or standard output has failed.
class ProgressBar {
  public:
    ProgressBar(Console &console, const Tally &tally, const volatile std::sig_atomic_t &interrupted);
    ostd::progress::Status operator()(const ostd_progress &progress);
    bool cancelled() const noexcept { return cancelled_; }
    double secondsSinceStart() const;

  private:
    void draw(float value);
    std::string terminalLine(float value, double seconds) const;
    std::string plainLine(float value, double seconds) const;

    Console &console_;
    const Tally &tally_;
    const volatile std::sig_atomic_t &interrupted_;
    std::chrono::steady_clock::time_point start_{};
    bool cancelled_ = false;
    int lastTenth_ = -1;
};

std::string formatMiB(double bytes);
std::string formatDuration(double seconds);
