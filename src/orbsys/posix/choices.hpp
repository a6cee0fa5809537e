// SPDX-License-Identifier: MIT
// What the POSIX platform decides at compile time (see ../platform.hpp).
#pragma once

namespace orbsys::platform {

// A thread_local cache of the slot read last saves pthread_getspecific's
// lookup on every read.
inline constexpr bool kCacheSlots = true;

} // namespace orbsys::platform
