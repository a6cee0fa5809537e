// SPDX-License-Identifier: MIT
// Where checksum_tree writes: the results on standard output, the bar and
// the messages on standard error. When both are the terminal, the bar is
// wiped before a result and drawn again after it. Elsewhere the results are
// buffered: one write per buffer, not per line.
#pragma once

#include <string>

#include "ostd/progress/bar.hpp"

class Console {
  public:
    explicit Console(ostd::progress::TerminalBar &bar);
    // Writes a result line unless standard output has failed before.
    void result(const std::string &line);
    // A line on standard error, above the bar; the results before it are
    // written first, so that both keep their order on one file.
    void message(const std::string &line);
    // Writes the results still buffered.
    void flush();
    // The errno of the first failed write on standard output, 0 while none.
    int outputError() const noexcept { return outputError_; }

  private:
    ostd::progress::TerminalBar &bar_;
    bool resultsShareTerminal_;
    int outputError_ = 0;
};

std::string formatMiB(double bytes);
