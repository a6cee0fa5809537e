// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/call_shape.hpp: what the callables of ostd/progress/core.hpp
 * (with exceptions) and ostd/progress/nothrow.hpp (without) may return, in
 * one place, so that both forms refuse the same results at compile time.
 * Nothing here is meant to be used directly.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace ostd::progress::detail {

// Converts only to integral types: a callable it can call takes an integer.
struct IntegralArgument {
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0> operator T() const noexcept { return 0; }
};

// Calls `call` and gives its result as a status: 0 for nothing returned.
// Anything but nothing or an integer of at most 32 bits is refused, since a
// bool, a hash or a floating value taken as a status would fail or cancel
// the work for a value that meant something else.
template <class Call> std::int32_t toStatus(Call &&call) {
    using Result = std::remove_cv_t<std::remove_reference_t<decltype(call())>>;
    static_assert(!std::is_same_v<Result, bool>, "return a status (negative cancels), not a bool");
    static_assert(std::is_void_v<Result> || std::is_integral_v<Result>,
                  "return a Status (negative cancels) or nothing, not a floating or other value");
    if constexpr (std::is_void_v<Result>) {
        call();
        return 0;
    } else {
        static_assert(std::numeric_limits<Result>::digits <= std::numeric_limits<std::int32_t>::digits,
                      "return a 32-bit Status: a wider integer would be cut");
        return static_cast<std::int32_t>(call());
    }
}

} // namespace ostd::progress::detail
