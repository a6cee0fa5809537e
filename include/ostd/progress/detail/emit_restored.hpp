// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/emit_restored.hpp: Qt's `emit` keyword macro back
 * where ostd/progress/detail/emit_aside.hpp put it aside. No include guard:
 * included once after each such block of includes.
 */
#if defined(OSTD_PROGRESS_DETAIL_EMIT_PUT_ASIDE)
#    pragma pop_macro("emit")
#    undef OSTD_PROGRESS_DETAIL_EMIT_PUT_ASIDE
#endif
