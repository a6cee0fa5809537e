// SPDX-License-Identifier: MIT
// What the Windows platform decides at compile time (see ../platform.hpp).
#pragma once

namespace orbsys::platform {

#if defined(__MINGW32__)
// MinGW emulates thread_local with winpthread keys: reaching a cache would
// cost more than the fiber-local read it saves, and its storage is freed
// before the thread-end hook runs. Slots are read from the platform.
inline constexpr bool kCacheSlots = false;
#else
inline constexpr bool kCacheSlots = true;
#endif

} // namespace orbsys::platform
