// SPDX-License-Identifier: MIT
/*
 * ostd/progress/status.hpp: the statuses the C++ layers reserve, in one
 * table, each distinct from every other.
 *
 * A status of the C interface is a 32-bit signed integer: negative is a
 * failure or a stop, zero and positive are success. A client's own negative
 * status comes back unchanged; the layers add the few below, for what has no
 * status of its own. They sit at the very bottom of the range, where no
 * errno-style status lives, apart from kStatusCancelled, which is 0 -
 * ECANCELED on Linux so that it reads as what it is. Each is also reachable
 * under the name it has always had in its form's namespace
 * (nothrow::kStatusOutOfOrder, mpi::kStatusRankFailed, ...); the values are
 * the same constants.
 *
 * Needs nothing but the standard library's integer limits: the forms with
 * and without exceptions share it. Header-only, C++17.
 */
#ifndef OSTD_PROGRESS_STATUS_TABLE_HPP
#define OSTD_PROGRESS_STATUS_TABLE_HPP

#include <cstddef>
#include <cstdint>
#include <limits>

namespace ostd::progress {

/* A status of the C interface: negative is a failure (or a stop), zero and
 * positive are success. */
using Status = std::int32_t;

/* Returned to the library by a Callback whose callable threw; the exception
 * itself comes back out of the C++ call of the layer that was running. */
inline constexpr Status kStatusCallbackThrew = std::numeric_limits<Status>::min();
/* What a roll-up's or a parallel loop's parts hear once a part has thrown
 * something other than Error, or the roll-up was left without a wait. */
inline constexpr Status kStatusPartsStopped = std::numeric_limits<Status>::min() + 1;
/* The status form's exit() refused: a scope entered inside is still entered. */
inline constexpr Status kStatusOutOfOrder = std::numeric_limits<Status>::min() + 2;
/* The status form's CallbackScope over a null function: nothing installed. */
inline constexpr Status kStatusNullCallable = std::numeric_limits<Status>::min() + 3;
/* A roll-up stopped because a part's thread ended inside the part's work
 * (pthread_exit, a cancellation reached there). */
inline constexpr Status kStatusPartThreadEnded = std::numeric_limits<Status>::min() + 4;
/* What stops the other ranks of an MPI job when one fails with an
 * exception that carries no status. */
inline constexpr Status kStatusRankFailed = std::numeric_limits<Status>::min() + 5;
/* A stop request asked without a status, and the ready bar's cancel
 * (Ctrl-C, requestCancel()) unless its options name another: ECANCELED. */
inline constexpr Status kStatusCancelled = -125;

/* The table, for a program that maps the layers' statuses to its own. */
struct ReservedStatus {
    Status status;    /* the value */
    const char *name; /* its constant's name, as written in the headers */
};
/* Every status the layers reserve, each once. */
inline constexpr ReservedStatus kReservedStatuses[] = {
    {kStatusCallbackThrew, "kStatusCallbackThrew"},
    {kStatusPartsStopped, "kStatusPartsStopped"},
    {kStatusOutOfOrder, "kStatusOutOfOrder"},
    {kStatusNullCallable, "kStatusNullCallable"},
    {kStatusPartThreadEnded, "kStatusPartThreadEnded"},
    {kStatusRankFailed, "kStatusRankFailed"},
    {kStatusCancelled, "kStatusCancelled"},
};

/* The name of a reserved status, or null for any other (a client's own). */
constexpr const char *reservedStatusName(Status status) noexcept {
    for (const ReservedStatus &reserved : kReservedStatuses)
        if (reserved.status == status) return reserved.name;
    return nullptr;
}

namespace detail {
constexpr bool reservedStatusesDistinct() noexcept {
    constexpr std::size_t count = sizeof kReservedStatuses / sizeof kReservedStatuses[0];
    for (std::size_t i = 0; i < count; ++i) {
        if (kReservedStatuses[i].status >= 0) return false;
        for (std::size_t j = i + 1; j < count; ++j)
            if (kReservedStatuses[i].status == kReservedStatuses[j].status) return false;
    }
    return true;
}
} // namespace detail
// A status taken twice would make one failure read as another.
static_assert(detail::reservedStatusesDistinct(), "every reserved status is negative and distinct");

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_STATUS_TABLE_HPP */
