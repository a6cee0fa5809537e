// SPDX-License-Identifier: MIT
// The five-operation object protocol of the params, callback and progress
// records. The three types differ only in their fields, so one definition
// serves all of them.
#include "records.hpp"

using namespace ostd::detail;

// Generates the exported functions of one record type as thin calls into the templates of
// records.hpp. constructCopy and assign make a plain copy, so userPointer ends up null in dst,
// while assignFull carries it. With dst == src, both assigns change nothing, but constructCopy has
// already reset the record. constructCopy names the destruct function before the macro defines it,
// so each type needs an earlier declaration.
#define OSTD_DEFINE_RECORD_PROTOCOL(Name, Type)                                                    \
    OSTD_PROGRESS_API int32_t OSTD_CALL Name##_construct(Type *record) {                           \
        return constructRecord(record);                                                            \
    }                                                                                              \
    OSTD_PROGRESS_API int32_t OSTD_CALL Name##_constructCopy(Type *dst, const Type *src) {         \
        return constructCopyRecord<Type, Name##_destruct>(dst, src);                               \
    }                                                                                              \
    OSTD_PROGRESS_API int32_t OSTD_CALL Name##_assign(Type *dst, const Type *src) {                \
        return assignRecord(dst, src, Copy::plain);                                            \
    }                                                                                              \
    OSTD_PROGRESS_API int32_t OSTD_CALL Name##_assignFull(Type *dst, const Type *src) {            \
        return assignRecord(dst, src, Copy::complete);                                         \
    }                                                                                              \
    OSTD_PROGRESS_API int32_t OSTD_CALL Name##_destruct(Type * /*record*/) { return 0; }

extern "C" {
// Name is pasted into the symbols, giving ostd_progressParams_construct and so on. A further
// record type also needs its own copyRecord overload for these bodies to compile.
OSTD_DEFINE_RECORD_PROTOCOL(ostd_progressParams, ostd_progressParams)
OSTD_DEFINE_RECORD_PROTOCOL(ostd_progressCallback, ostd_progressCallback)
OSTD_DEFINE_RECORD_PROTOCOL(ostd_progress, ostd_progress)
} // extern "C"
