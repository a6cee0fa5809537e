// SPDX-License-Identifier: MIT
// Marks functions that hold a hot path's rare branch, so that the hot path
// itself stays short and needs no stack frame.
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#    define OSTD_OUT_OF_LINE __declspec(noinline)
// Also keeps the compiler from rewriting the function's arguments to suit the
// one caller, which would bring back into the hot path what was moved out.
#    define OSTD_OUT_OF_LINE_EXACT __declspec(noinline)
#elif defined(__clang__)
#    define OSTD_OUT_OF_LINE [[gnu::noinline]]
#    define OSTD_OUT_OF_LINE_EXACT [[gnu::noinline]]
#else
#    define OSTD_OUT_OF_LINE [[gnu::noinline]]
#    define OSTD_OUT_OF_LINE_EXACT [[gnu::noipa]]
#endif
