// SPDX-License-Identifier: MIT
// Copy rules shared by the records and by the tracker that nests them: a
// plain copy leaves every userPointer of the destination null, a complete
// copy carries it.
#pragma once

#include "../common/cleanup_list.hpp"

namespace ostd::detail {

enum class Copy : bool { plain, complete };

inline void copyRecord(ostd_progressParams &dst, const ostd_progressParams &src, Copy copy) noexcept {
    dst.userValue1 = src.userValue1;
    dst.userValue2 = src.userValue2;
    dst.userPointer = copy == Copy::complete ? src.userPointer : nullptr;
}

inline void copyRecord(ostd_progressCallback &dst, const ostd_progressCallback &src, Copy copy) noexcept {
    dst.function = src.function;
    copyRecord(dst.params, src.params, copy);
}

inline void copyRecord(ostd_progress &dst, const ostd_progress &src, Copy copy) noexcept {
    dst.value = src.value;
    copyRecord(dst.params, src.params, copy);
}

// assign and assignFull: a record copied onto itself keeps its userPointer.
template <class T>
std::int32_t assignRecord(T *dst, const T *src, Copy copy) noexcept {
    if (dst != src) copyRecord(*dst, *src, copy);
    return 0;
}

template <class T>
std::int32_t constructRecord(T *record) noexcept {
    *record = T{};
    return 0;
}

template <class T, std::int32_t(OSTD_CALL *Destruct)(T *)>
std::int32_t constructCopyRecord(T *dst, const T *src) noexcept {
    const std::int32_t status = constructRecord(dst);
    CleanupList<1> cleanup;
    cleanup.undoOnFailure<T, Destruct>(dst);
    if (dst != src) copyRecord(*dst, *src, Copy::plain);
    return cleanup.run(status);
}

} // namespace ostd::detail
