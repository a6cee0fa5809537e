// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/qt_keywords_aside.hpp: Qt's keyword macros (`slots`,
 * `signals`, `emit`) put aside while another library's headers are included;
 * ostd/progress/detail/qt_keywords_restored.hpp brings back those it put
 * aside. TBB's headers name a member `emit` and Python's a member `slots`,
 * so a Qt header included first would break them; Qt code after the header
 * that includes these keeps its keywords. No include guard: included once
 * before each such block of includes, and blocks do not nest.
 */
#if defined(slots)
#    pragma push_macro("slots")
#    undef slots
#    define OSTD_PROGRESS_DETAIL_SLOTS_PUT_ASIDE
#endif
#if defined(signals)
#    pragma push_macro("signals")
#    undef signals
#    define OSTD_PROGRESS_DETAIL_SIGNALS_PUT_ASIDE
#endif
#if defined(emit)
#    pragma push_macro("emit")
#    undef emit
#    define OSTD_PROGRESS_DETAIL_EMIT_PUT_ASIDE
#endif
