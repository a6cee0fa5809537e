// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/bar_format.hpp: the ready bar's numbers as text:
 * durations, amounts with their prefixes, counts and rates. Nothing here is
 * meant to be used directly.
 */
#ifndef OSTD_PROGRESS_DETAIL_BAR_FORMAT_HPP
#define OSTD_PROGRESS_DETAIL_BAR_FORMAT_HPP

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

namespace ostd::progress::detail {

/* m:ss below an hour, h:mm:ss below 100 hours, then "4d 03:20" (days,
 * hours, minutes): never cut. */
inline std::string formatDuration(double seconds) {
    const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 9.0e15) : 0.0;
    const long long whole = std::llround(bounded);
    char text[48];
    if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    } else if (whole < 100LL * 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lldd %02lld:%02lld", whole / 86400, whole / 3600 % 24, whole / 60 % 60);
    }
    return text;
}

/* An amount with its unit: "12.3 MiB" for "B" (binary prefixes), "12.3
 * k<unit>" for another unit, "12.3 %" for "%" (no prefix); the prefix is
 * `prefix`, or the one the amount needs when it is negative. Returns the
 * prefix used through `used`. */
inline std::string scaled(double amount, const std::string &unit, int prefix, int *used, const char *format) {
    const bool bytes = unit == "B";
    const double base = bytes ? 1024.0 : 1000.0;
    const char *const prefixes[] = {"",
                                    bytes ? "Ki" : "k",
                                    bytes ? "Mi" : "M",
                                    bytes ? "Gi" : "G",
                                    bytes ? "Ti" : "T",
                                    bytes ? "Pi" : "P",
                                    bytes ? "Ei" : "E"};
    const int last = unit == "%" ? 0 : static_cast<int>(std::size(prefixes)) - 1;
    if (prefix < 0) {
        prefix = 0;
        for (double rest = amount; rest >= 999.95 && prefix < last; rest /= base)
            ++prefix;
    }
    prefix = std::min(prefix, last);
    if (used != nullptr) *used = prefix;
    char text[64];
    std::snprintf(text, sizeof text, format, amount / std::pow(base, prefix));
    std::string out = text;
    out += ' ';
    out += prefixes[prefix];
    out += unit;
    return out;
}

/* The forms a rate takes, slowest first: hours, minutes or seconds a unit
 * takes, then units a second with each prefix in turn. */
enum class RateRung : int { hoursPerUnit, minutesPerUnit, secondsPerUnit, perSecond };

/* How far past a boundary between two forms a rate goes before the form
 * changes, as a factor: a rate wavering around a boundary (1.0 %/s against
 * 1.0 s/%, 999.9 B/s against 1.0 KiB/s) keeps the form it has. */
inline constexpr double kRateHysteresis = 1.1;
inline constexpr int kNoRateRung = -1;

/* The rate of the form `rung` (perSecond plus its prefix), as the form a
 * fresh line gives it; nothing to tell (none, or below a unit in 11 days):
 * kNoRateRung. */
inline int rateRung(double perSecond, const std::string &unit) noexcept {
    if (!(perSecond > 0.0) || !std::isfinite(perSecond) || perSecond * 1e6 < 1.0) return kNoRateRung;
    if (perSecond < 1.0) {
        const double secondsPerUnit = 1.0 / perSecond;
        return static_cast<int>(secondsPerUnit < 60.0     ? RateRung::secondsPerUnit
                                : secondsPerUnit < 3600.0 ? RateRung::minutesPerUnit
                                                          : RateRung::hoursPerUnit);
    }
    const bool bytes = unit == "B";
    const int last = unit == "%" ? 0 : 6;
    int prefix = 0;
    for (double rest = perSecond; rest >= 999.95 && prefix < last; rest /= bytes ? 1024.0 : 1000.0)
        ++prefix;
    return static_cast<int>(RateRung::perSecond) + prefix;
}

/* The rates a rung stands for on a fresh line: [low, high). */
inline void rateRungBounds(int rung, const std::string &unit, double &low, double &high) noexcept {
    const double base = unit == "B" ? 1024.0 : 1000.0;
    const int last = static_cast<int>(RateRung::perSecond) + (unit == "%" ? 0 : 6);
    const double inf = HUGE_VAL;
    switch (rung) {
    case static_cast<int>(RateRung::hoursPerUnit):
        low = 0.0, high = 1.0 / 3600.0;
        return;
    case static_cast<int>(RateRung::minutesPerUnit):
        low = 1.0 / 3600.0, high = 1.0 / 60.0;
        return;
    case static_cast<int>(RateRung::secondsPerUnit):
        low = 1.0 / 60.0, high = 1.0;
        return;
    default:
        break;
    }
    const int prefix = rung - static_cast<int>(RateRung::perSecond);
    low = prefix == 0 ? 1.0 : 999.95 * std::pow(base, prefix - 1);
    high = rung >= last ? inf : 999.95 * std::pow(base, prefix);
}

/* "12.3 MiB/s" for the unit "B", "12.3 k<unit>/s" for another, "1.5 %/s"
 * for "%". A rate below one unit a second is shown as the time one unit
 * takes ("2.5 s/%", "4.0 min/B"), so slow work never reads 0.0. With
 * `rung` (the form of the last rate shown, kept by the caller), the form
 * stays while the rate is within kRateHysteresis of it, and `rung` says
 * the form shown. */
inline std::string formatRate(double perSecond, const std::string &unit, int *rung = nullptr) {
    const std::string shown = unit.empty() ? std::string() : unit;
    int form = rateRung(perSecond, unit);
    if (rung != nullptr) {
        if (form != kNoRateRung && *rung != kNoRateRung && form != *rung) {
            double low = 0.0, high = 0.0;
            rateRungBounds(*rung, unit, low, high);
            if (perSecond >= low / kRateHysteresis && perSecond < high * kRateHysteresis) form = *rung;
        }
        *rung = form;
    }
    if (form == kNoRateRung) return "0.0 " + shown + "/s";
    if (form >= static_cast<int>(RateRung::perSecond))
        return scaled(perSecond, unit, form - static_cast<int>(RateRung::perSecond), nullptr, "%.1f") + "/s";
    const double secondsPerUnit = 1.0 / perSecond;
    char text[48];
    if (form == static_cast<int>(RateRung::secondsPerUnit)) {
        std::snprintf(text, sizeof text, "%.1f s/%s", secondsPerUnit, shown.c_str());
    } else if (form == static_cast<int>(RateRung::minutesPerUnit)) {
        std::snprintf(text, sizeof text, "%.1f min/%s", secondsPerUnit / 60.0, shown.c_str());
    } else {
        std::snprintf(text, sizeof text, "%.1f h/%s", secondsPerUnit / 3600.0, shown.c_str());
    }
    return text;
}

/* "12.3 MiB" for the unit "B", "12.3 k<unit>" for another, a whole count
 * with no unit. */
inline std::string formatAmount(double amount, const std::string &unit) {
    if (unit.empty()) {
        char text[48];
        std::snprintf(text, sizeof text, "%.0f", std::max(0.0, amount));
        return text;
    }
    return scaled(std::max(0.0, amount), unit, -1, nullptr, "%.1f");
}

/* "12.3/45.6 MiB": the done amount in the total's prefix; "123/456" with no
 * unit. */
inline std::string formatCount(double done, double total, const std::string &unit) {
    done = std::clamp(done, 0.0, std::max(0.0, total));
    if (unit.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f/%.0f", done, total);
        return text;
    }
    int prefix = 0;
    const std::string whole = scaled(total, unit, -1, &prefix, "%.1f");
    const std::string part = scaled(done, unit, prefix, nullptr, "%.1f");
    return part.substr(0, part.find(' ')) + "/" + whole;
}

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_BAR_FORMAT_HPP */
