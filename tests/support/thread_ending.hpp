// SPDX-License-Identifier: MIT
// Ends the calling thread from inside the code under test, the two ways a
// host's thread ends there: pthread_exit, or a cancellation acted on at a
// cancellation point. Either unwinds the thread's stack (glibc's forced
// unwind), which every layer must let through.
#pragma once

#include <pthread.h>

namespace thread_ending {

enum class Ending { exitCall, cancellation };

[[noreturn]] inline void endThisThread(Ending ending) {
    if (ending == Ending::exitCall) pthread_exit(nullptr);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_cancel(pthread_self());
    for (;;)
        pthread_testcancel(); // the cancellation point
}

/* Runs `body(argument)` on a thread of its own and joins it; true when the
 * thread ended inside it (pthread_exit's or a cancellation's value, rather
 * than what body returned, which must not be null). */
inline bool endedInside(void *(*body)(void *), void *argument) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, argument) != 0) return false;
    void *result = argument;
    if (pthread_join(thread, &result) != 0) return false;
    return result == nullptr || result == PTHREAD_CANCELED;
}

} // namespace thread_ending
