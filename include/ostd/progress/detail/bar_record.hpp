// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/bar_record.hpp: what the ready bar keeps of the
 * reports between two redraws (ostd/progress/bar.hpp): the smoothed rate
 * behind the rate and the time left, and a copy of the notifying thread's
 * labels that its drawing thread may read later. Nothing here is meant to be
 * used directly.
 */
#ifndef OSTD_PROGRESS_DETAIL_BAR_RECORD_HPP
#define OSTD_PROGRESS_DETAIL_BAR_RECORD_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"

namespace ostd::progress::detail {

/* The rate of the work and the time left, from one smoothed rate, so that
 * they agree and do not jump when the rate changes. For the first few
 * seconds the rate is the average since the start (a single early sample
 * says little); then each sample moves it toward the rate since the one
 * before, by a weight that grows with the time between them (an exponential
 * average with a time constant of some seconds). A rate that drops to a
 * quarter moves the time left up over some seconds, not at once, and after
 * that it counts down with the work. Samples are fractions of the work, or
 * counts for work with no estimate (where there is no time left). */
class RemainingTime {
  public:
    static constexpr double kSettleSeconds = 3.0;
    static constexpr double kTimeConstant = 3.0;

    void restart() noexcept { *this = RemainingTime{}; }
    void sample(double done, double elapsed) noexcept {
        if (elapsed > lastElapsed_) {
            const double interval = elapsed - lastElapsed_;
            if (elapsed < kSettleSeconds || !(rate_ > 0.0)) {
                rate_ = done / elapsed;
            } else {
                const double recent = std::max(0.0, (done - lastDone_) / interval);
                rate_ += (1.0 - std::exp(-interval / kTimeConstant)) * (recent - rate_);
            }
            lastElapsed_ = elapsed;
            lastDone_ = done;
        }
        done_ = done;
    }
    void sample(float value, double elapsed) noexcept { sample(static_cast<double>(value), elapsed); }
    /* Work (fractions or counts) per second. */
    double rate() const noexcept { return rate_ > 0.0 ? rate_ : 0.0; }
    /* The time left of work measured in fractions. */
    std::optional<double> seconds() const noexcept {
        if (done_ <= 0.0 || !(rate_ > 0.0)) return std::nullopt;
        return std::max(0.0, 1.0 - done_) / rate_;
    }

  private:
    double done_ = 0.0;
    double rate_ = 0.0; // per second
    double lastDone_ = 0.0;
    double lastElapsed_ = 0.0;
};

/* The thread tracker whose progress record the library hands its callback. */
inline const ostd_progressTracker &trackerOf(const ostd_progress &record) noexcept {
    return *reinterpret_cast<const ostd_progressTracker *>(reinterpret_cast<const char *>(&record) -
                                                           offsetof(ostd_progressTracker, progress));
}

/* A copy of a thread's label path, made in the notification (the scopes are
 * the notifying thread's) into storage of fixed size, so that the bar's own
 * thread can draw it later. A label longer than kLabelBytes keeps its start
 * and end; a path deeper than kLabels its outermost and innermost labels. */
class LabelCopy {
  public:
    static constexpr std::size_t kLabels = 12;
    static constexpr std::size_t kLabelBytes = 240;

    void copy(const LabelPath &path) noexcept {
        count_ = 0;
        cutDepth_ = false;
        const std::size_t depth = path.size();
        std::size_t index = 0;
        for (std::string_view text : path) {
            const bool kept = depth <= kLabels || index < 2 || index >= depth - (kLabels - 2);
            ++index;
            if (!kept) {
                cutDepth_ = true;
                continue;
            }
            Label &label = labels_[count_++];
            if (text.size() <= kLabelBytes) {
                std::memcpy(label.bytes, text.data(), text.size());
                label.size = text.size();
            } else {
                // Halves cut on UTF-8 boundaries, "..." between.
                std::size_t head = kLabelBytes / 2 - 2;
                while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80)
                    --head;
                std::size_t tail = text.size() - (kLabelBytes / 2 - 2);
                while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80)
                    ++tail;
                std::memcpy(label.bytes, text.data(), head);
                std::memcpy(label.bytes + head, "...", 3);
                std::memcpy(label.bytes + head + 3, text.data() + tail, text.size() - tail);
                label.size = head + 3 + (text.size() - tail);
            }
        }
    }
    bool empty() const noexcept { return count_ == 0; }
    std::string_view innermost() const noexcept { return count_ == 0 ? std::string_view{} : at(count_ - 1); }
    std::string_view outermost() const noexcept { return count_ == 0 ? std::string_view{} : at(0); }
    std::string joined(std::string_view separator) const {
        std::string out;
        for (std::size_t i = 0; i < count_; ++i) {
            if (i > 0) out.append(separator);
            if (i == 2 && cutDepth_) {
                out.append("...");
                out.append(separator);
            }
            out.append(at(i));
        }
        return out;
    }

  private:
    struct Label {
        char bytes[kLabelBytes + 8];
        std::size_t size;
    };
    std::string_view at(std::size_t i) const noexcept { return {labels_[i].bytes, labels_[i].size}; }

    std::array<Label, kLabels> labels_{};
    std::size_t count_ = 0;
    bool cutDepth_ = false;
};

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_BAR_RECORD_HPP */
