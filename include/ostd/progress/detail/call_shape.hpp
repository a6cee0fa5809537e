// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/call_shape.hpp: what a callable of any form may
 * return where its result is taken as a status, in one place: the callbacks
 * of ostd/progress/core.hpp and ostd/progress/nothrow.hpp, the status form's
 * twoPass and share(), the throwing share(), a roll-up's parts and an MPI
 * rank's work. Every one refuses the same results, with the same message.
 * Nothing here is meant to be used directly.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace ostd::progress::detail {

// Converts only to integral types: a callable it can call takes an integer.
struct IntegralArgument {
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0> operator T() const noexcept { return 0; }
};

// Nothing, or exactly the C interface's 32-bit signed status. Anything else
// would mean something else taken for a status: a bool's true is 1 (never a
// cancel), a floating value is cut, a size or a hash of 64 bits loses its
// high half (1 << 32 becomes success, 0x12345678ffff0000 a failure of
// -65536), an unsigned count wraps to a negative one, and a narrower integer
// is most often a character or a count too.
template <class Result>
inline constexpr bool kIsStatusResult =
    std::is_void_v<Result> || std::is_same_v<std::remove_cv_t<std::remove_reference_t<Result>>, std::int32_t>;

// Calls `callable(args...)` and gives its result as a status: 0 for nothing
// returned. The one place the rule above is enforced.
template <class Callable, class... Args> std::int32_t callForStatus(Callable &&callable, Args &&...args) {
    using Result = std::invoke_result_t<Callable, Args...>;
    static_assert(kIsStatusResult<Result>,
                  "return nothing or an ostd::progress::Status (std::int32_t, negative fails or cancels): a bool, "
                  "a floating value or another integer (a size, a hash, a 64-bit count) would be taken for a status");
    if constexpr (std::is_void_v<Result>) {
        std::invoke(std::forward<Callable>(callable), std::forward<Args>(args)...);
        return 0;
    } else if constexpr (kIsStatusResult<Result>) {
        return std::invoke(std::forward<Callable>(callable), std::forward<Args>(args)...);
    } else {
        return 0; // refused above; no second error
    }
}

} // namespace ostd::progress::detail
