// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/qt_keywords_restored.hpp: Qt's keyword macros back
 * where ostd/progress/detail/qt_keywords_aside.hpp put them aside, each as it
 * was defined. No include guard: included once after each such block of
 * includes.
 */
#if defined(OSTD_PROGRESS_DETAIL_EMIT_PUT_ASIDE)
#    pragma pop_macro("emit")
#    undef OSTD_PROGRESS_DETAIL_EMIT_PUT_ASIDE
#endif
#if defined(OSTD_PROGRESS_DETAIL_SIGNALS_PUT_ASIDE)
#    pragma pop_macro("signals")
#    undef OSTD_PROGRESS_DETAIL_SIGNALS_PUT_ASIDE
#endif
#if defined(OSTD_PROGRESS_DETAIL_SLOTS_PUT_ASIDE)
#    pragma pop_macro("slots")
#    undef OSTD_PROGRESS_DETAIL_SLOTS_PUT_ASIDE
#endif
