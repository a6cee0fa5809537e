// SPDX-License-Identifier: MIT
// The binding helper compiles alone: it brings pybind11 and everything else it uses.
#include "ostd/progress/python.hpp"

int ostdPythonHeaderAlone() { return ostd::progress::detail::kPythonSessionLayout == 1 ? 0 : 1; }
