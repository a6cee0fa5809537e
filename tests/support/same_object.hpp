// SPDX-License-Identifier: MIT
// Whether two names are one object: a layer's name for a status must be the
// one table's constant, not a copy that could drift. Compared through a
// function, which the compiler does not take for a comparison of a name with
// itself.
#pragma once

namespace same_object {

template <class T> constexpr bool sameObject(const T &a, const T &b) { return &a == &b; }

} // namespace same_object
