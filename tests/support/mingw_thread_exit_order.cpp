// SPDX-License-Identifier: MIT
// MinGW keeps thread_local variables in emulated TLS, which frees a thread's
// variables from a winpthread key destructor, while libstdc++ runs their C++
// destructors from a key of its own. winpthread runs key destructors in the
// order the keys were made, and the emulated TLS key is normally made first,
// so the destructors run on freed memory and corrupt the heap once threads
// end at the same time. Registering one thread-exit function before any
// thread_local is touched makes libstdc++'s key first. Linked into every test
// program built with MinGW.
#include <cxxabi.h>

namespace {

void nothing(void *) {}

struct ThreadExitKeyFirst {
    ThreadExitKeyFirst() { __cxxabiv1::__cxa_thread_atexit(nothing, nullptr, nullptr); }
} g_threadExitKeyFirst;

} // namespace
