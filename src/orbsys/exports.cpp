// SPDX-License-Identifier: MIT
// The exported face of the system layer.
#include "orbsys_impl.hpp"

extern "C" {

OSYS_API int32_t OSYS_CALL osys_memory_alloc_internal(size_t size, void **block) {
    return orbsys::memoryAlloc(size, block);
}

// Takes the address of the caller's pointer, not the pointer itself.
OSYS_API int32_t OSYS_CALL osys_memory_free_internal(void **block) { return orbsys::memoryFree(block); }

OSYS_API int32_t OSYS_CALL osys_memory_clone_internal(int64_t size, const void *source, void **destination) {
    return orbsys::memoryClone(size, source, destination);
}

OSYS_API int32_t OSYS_CALL osys_threadLocal_alloc(uint32_t *key, int32_t *once) {
    return orbsys::threadLocalAlloc(key, once);
}

OSYS_API int32_t OSYS_CALL osys_threadLocal_getValue(uint32_t key, void **value) {
    return orbsys::threadLocalGetValue(key, value);
}

// The key goes by value here and in getValue; only alloc takes its address.
OSYS_API int32_t OSYS_CALL osys_threadLocal_setValuePtr(uint32_t key, void *value, osys_destroyFn destroy) {
    return orbsys::threadLocalSetValuePtr(key, value, destroy);
}

// A negative stop runs the whole list. With a count of 3 and a stop of 1, entries 2 and 1 are
// handled and the count drops to 1, so entry 0 waits for a later run. The status is read to choose
// the entries and may be overwritten by a failed undo.
OSYS_API int32_t OSYS_CALL osys_cleanupExecute_(osys_cleanupEntry *first, int32_t *count, int32_t *status,
                                                int32_t stop) {
    return orbsys::cleanupExecute(first, count, status, stop);
}

} // extern "C"
