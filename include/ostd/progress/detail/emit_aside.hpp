// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/emit_aside.hpp: Qt's `emit` keyword macro put aside
 * while another library's headers are included; ostd/progress/detail/
 * emit_restored.hpp brings it back. TBB's headers name a member `emit`, so a
 * Qt header included first would break them; Qt code after the header that
 * includes these keeps its keyword. No include guard: included once before
 * each such block of includes.
 */
#if defined(emit)
#    pragma push_macro("emit")
#    undef emit
#    define OSTD_PROGRESS_DETAIL_EMIT_PUT_ASIDE
#endif
