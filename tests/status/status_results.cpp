// SPDX-License-Identifier: MIT
// The one rule for what a callable may return where its result is taken as
// a status, in every form. Each test defines one OSTD_FORM_* name and at
// most one OSTD_RESULT_* name: a result other than nothing or a Status must
// fail with the rule's one message; with no result named, every accepted
// shape compiles in that form.
#include <cstddef>
#include <cstdint>

#if defined(OSTD_FORM_NOTHROW_CALLBACK) || defined(OSTD_FORM_NOTHROW_TWO_PASS) || defined(OSTD_FORM_NOTHROW_SHARE)
#    include "ostd/progress/nothrow.hpp"
namespace progress = ostd::progress::nothrow;
#elif defined(OSTD_FORM_RANK)
#    include <mpi.h>

#    include "ostd/progress/mpi.hpp"
namespace progress = ostd::progress;
#else
#    include "ostd/progress/rollup.hpp"
#    include "ostd/progress/share.hpp"
namespace progress = ostd::progress;
#endif

#if defined(OSTD_RESULT_BOOL)
#    define OSTD_RESULT true // true is 1: never a cancel
#elif defined(OSTD_RESULT_DOUBLE)
#    define OSTD_RESULT 0.5
#elif defined(OSTD_RESULT_FLOAT)
#    define OSTD_RESULT (-1.5f)
#elif defined(OSTD_RESULT_WIDE)
#    define OSTD_RESULT (std::int64_t{1} << 32) // would be cut to 0: success
#elif defined(OSTD_RESULT_HASH)
#    define OSTD_RESULT static_cast<std::uint64_t>(0x12345678ffff0000u) // would be cut to -65536: a failure
#elif defined(OSTD_RESULT_SIZE)
#    define OSTD_RESULT static_cast<std::size_t>(3000000000u)
#elif defined(OSTD_RESULT_UNSIGNED)
#    define OSTD_RESULT 4000000000u // would wrap to a negative status
#elif defined(OSTD_RESULT_SHORT)
#    define OSTD_RESULT static_cast<short>(-1)
#elif defined(OSTD_RESULT_CHAR)
#    define OSTD_RESULT 'y'
#endif

// One use of the form with a callable whose body follows the parameters.
#if defined(OSTD_FORM_CALLBACK) || defined(OSTD_FORM_NOTHROW_CALLBACK)
#    define OSTD_USE(...)                                                                                              \
        {                                                                                                              \
            progress::Callback callback{[](float) __VA_ARGS__};                                                        \
            (void)callback;                                                                                            \
        }
#elif defined(OSTD_FORM_ANY_CALLBACK)
#    define OSTD_USE(...)                                                                                              \
        {                                                                                                              \
            progress::AnyCallback callback{[](const progress::Notification &) __VA_ARGS__};                            \
            (void)callback;                                                                                            \
        }
#elif defined(OSTD_FORM_NOTHROW_TWO_PASS)
#    define OSTD_USE(...) (void)progress::twoPass([](progress::TrackerScope &) __VA_ARGS__);
#elif defined(OSTD_FORM_SHARE) || defined(OSTD_FORM_NOTHROW_SHARE)
#    define OSTD_USE(...)                                                                                              \
        {                                                                                                              \
            progress::TrackerScope block;                                                                              \
            (void)progress::share(block, 1.0, []() __VA_ARGS__);                                                       \
        }
#elif defined(OSTD_FORM_PART)
#    define OSTD_USE(...)                                                                                              \
        {                                                                                                              \
            progress::Part part;                                                                                       \
            part.run([]() __VA_ARGS__);                                                                                \
        }
#elif defined(OSTD_FORM_PART_WITH_BLOCK)
#    define OSTD_USE(...)                                                                                              \
        {                                                                                                              \
            progress::Part part;                                                                                       \
            part.run([](progress::TrackerScope &) __VA_ARGS__);                                                        \
        }
#elif defined(OSTD_FORM_RANK)
#    define OSTD_USE(...) progress::mpi::runAcrossRanks(MPI_COMM_WORLD, []() __VA_ARGS__);
#else
#    error "name one OSTD_FORM_*"
#endif

void useTheForm() {
#if defined(OSTD_RESULT)
    OSTD_USE({ return OSTD_RESULT; })
#else
    static const progress::Status kept = 0;
    OSTD_USE({})
    OSTD_USE({ return progress::Status{-1}; })
    OSTD_USE(->int { return 0; })
    OSTD_USE(->const progress::Status & { return kept; })
#endif
}

int main() {
    useTheForm();
    return 0;
}
