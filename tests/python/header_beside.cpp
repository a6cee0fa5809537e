// SPDX-License-Identifier: MIT
// The binding helper with Qt's keywords defined as Qt defines them, beside
// the headers that take them (rollup.hpp has a variable named slots, and
// execution.hpp brings TBB's headers, which do not).
#define signals public
#define slots
#define emit
#include "ostd/progress/bar.hpp"
#include "ostd/progress/core.hpp"
#include "ostd/progress/python.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/nothrow.hpp"
#include "ostd/progress/process.hpp"
#include "ostd/progress/share.hpp"
#include "ostd/progress/text.hpp"
#include "ostd/progress/track.hpp"
#include "ostd/progress/ui.hpp"
#include "ostd/progress/adapters/fraction_share.hpp"
#include "ostd/progress/python.hpp"

// The keywords still stand for what Qt makes of them.
struct KeywordsKept {
  signals:
    void slots changed() {}
};

int ostdPythonHeaderBeside() {
    KeywordsKept kept;
    emit kept.changed();
    return 0;
}
