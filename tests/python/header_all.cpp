// SPDX-License-Identifier: MIT
// The binding helper beside every C++ header that needs no other library
// (but stream.hpp, which clang++ refuses alone: its destructor is not noexcept),
// before and after them.
#include "ostd/progress/bar.hpp"
#include "ostd/progress/core.hpp"
#include "ostd/progress/python.hpp"
#include "ostd/progress/execution.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/nothrow.hpp"
#include "ostd/progress/process.hpp"
#include "ostd/progress/rollup.hpp"
#include "ostd/progress/share.hpp"
#include "ostd/progress/text.hpp"
#include "ostd/progress/track.hpp"
#include "ostd/progress/ui.hpp"
#include "ostd/progress/adapters/fraction_share.hpp"
#include "ostd/progress/python.hpp"

int ostdPythonHeaderAll() { return 0; }
