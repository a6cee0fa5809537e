// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/rollup_lanes.hpp: where a roll-up's workers count
 * (ostd/progress/rollup.hpp): sixteen lanes of a cache line each, a thread
 * writing only its own, so that no line shared by all workers is written
 * per part. Nothing here is meant to be used directly.
 */
#ifndef OSTD_PROGRESS_DETAIL_ROLLUP_LANES_HPP
#define OSTD_PROGRESS_DETAIL_ROLLUP_LANES_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace ostd::progress::detail {

inline constexpr int kLanes = 16;
inline constexpr std::size_t kLine = 64;

// Threads take lanes in turn; a lane is shared only by threads a multiple
// of kLanes apart in that order.
inline unsigned laneOfThisThread() noexcept {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned lane = next.fetch_add(1, std::memory_order_relaxed) % kLanes;
    return lane;
}

inline void addTo(std::atomic<double> &total, double amount) noexcept {
    double seen = total.load(std::memory_order_relaxed);
    while (!total.compare_exchange_weak(seen, seen + amount, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
}

/* The workers' counters, a cache line a lane: what the parts' work has
 * contributed, the parts started and ended, and what the owner waits for.
 * A lane's end word holds the parts ended on it, the count at which the
 * owner wants to hear of it, and the mark of an owner that has left. */
class RollUpLanes {
  public:
    static constexpr double kNever = std::numeric_limits<double>::infinity();
    static constexpr std::uint64_t kEndCount = 0xFFFFFFFFu;
    static constexpr int kTargetShift = 32;
    static constexpr std::uint64_t kTargetMask = 0x7FFFFFFFu; // as a target: never
    static constexpr std::uint64_t kOwnerGone = std::uint64_t{1} << 63;

    struct alignas(kLine) Lane {
        std::atomic<double> done{0.0};
        std::atomic<double> wakeAt{kNever};
        std::atomic<std::int64_t> started{0};
        std::atomic<std::uint64_t> ends{kTargetMask << kTargetShift};
    };

    Lane &operator[](int lane) noexcept { return lanes_[lane]; }
    const Lane &operator[](int lane) const noexcept { return lanes_[lane]; }
    Lane *begin() noexcept { return lanes_; }
    Lane *end() noexcept { return lanes_ + kLanes; }
    const Lane *begin() const noexcept { return lanes_; }
    const Lane *end() const noexcept { return lanes_ + kLanes; }

    // True when the lane has already reached the target: its end that did
    // came before, and will not wake the owner.
    bool setEndTarget(int lane, std::uint64_t target) noexcept {
        std::atomic<std::uint64_t> &word = lanes_[lane].ends;
        std::uint64_t seen = word.load(std::memory_order_relaxed);
        while (!word.compare_exchange_weak(seen, (seen & (kEndCount | kOwnerGone)) | (target << kTargetShift),
                                           std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        return (seen & kEndCount) >= target;
    }

    std::int64_t endedParts() const noexcept {
        std::int64_t ended = 0;
        for (const Lane &lane : lanes_)
            ended += static_cast<std::int64_t>(lane.ends.load(std::memory_order_seq_cst) & kEndCount);
        return ended;
    }

  private:
    Lane lanes_[kLanes];
};

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_ROLLUP_LANES_HPP */
