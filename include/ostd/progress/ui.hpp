// SPDX-License-Identifier: MIT
/*
 * ostd/progress/ui.hpp: the latest progress, kept for a UI thread to poll.
 *
 * The client's callback runs on the thread that does the work; a UI draws on
 * its own thread, from an event loop. UiClient sits between them: as the
 * callable of a Callback on the worker it keeps the latest value, label path
 * and state of the operation, and the UI thread reads them whenever it likes
 * (a 60 Hz timer, say) with poll(). Its Cancel button calls requestStop():
 * the work's next notification returns the stop status and the operation
 * unwinds through its own error path, as after a client's negative status;
 * work that polls progress::stopRequested() on its thread hears it at once
 * (a Callback over the client asks through the client's StopSource).
 *
 *     ostd::progress::UiClient ui;
 *     std::thread worker([&] {
 *         ostd::progress::Callback<ostd::progress::UiClient &> callback{ui};
 *         ostd::progress::CallbackScope listening{callback};
 *         try { copyFiles(); } catch (const ostd::progress::Error &) {} // the UI sees how it ended
 *     });
 *     // on the UI thread, each tick of a timer:
 *     if (ui.poll(shown)) draw(shown.value(), shown.label(), shown.state());
 *     // on Cancel:  ui.requestStop();
 *
 * Neither side takes a lock. The worker copies what a notification carries
 * into a fixed record under a sequence counter and the poller copies it out,
 * reading again (after a yield) when it meets a copy under way, so a
 * snapshot is always one notification's value, label path and state. A
 * notification allocates nothing and makes no system call; the labels are
 * read on the worker while it is notified, which is the only time they are
 * valid, and copied inert: a control character (C0, DEL, C1), a direction
 * control and each byte of broken UTF-8 become '?', and a cut falls between
 * characters (the one policy of ostd/progress/detail/inert_text.hpp).
 *
 * One client follows one operation at a time: installed on several threads
 * at once, it shows their notifications interleaved (follow work over
 * threads with a RollUp, which notifies on the owner's thread only). Such
 * concurrent notifications stay safe: an intermediate one that finds another
 * thread writing is dropped, a start or an end waits for that copy.
 *
 * Header-only, C++17, over ostd/progress/core.hpp.
 */
#ifndef OSTD_PROGRESS_UI_HPP
#define OSTD_PROGRESS_UI_HPP

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include "ostd/progress/core.hpp"
#include "ostd/progress/detail/inert_text.hpp"
#include "ostd/progress/label.hpp"

namespace ostd::progress {

/* Where the operation a UiClient follows stands. */
enum class UiState : std::uint8_t {
    idle,      // nothing started yet (or reset since)
    running,   // started, not ended
    completed, // ended after running to its end
    cancelled, // ended after a stop request or the client's cancel
    failed,    // ended by an exception (or another client's cancel)
};

/* True for the three states of an operation that has ended. */
constexpr bool ended(UiState state) noexcept {
    return state == UiState::completed || state == UiState::cancelled || state == UiState::failed;
}

/* A short name of the state, for logs and tests. */
constexpr std::string_view toString(UiState state) noexcept {
    switch (state) {
    case UiState::idle: return "idle";
    case UiState::running: return "running";
    case UiState::completed: return "completed";
    case UiState::cancelled: return "cancelled";
    case UiState::failed: return "failed";
    }
    return "unknown";
}

/* One notification as a UiClient kept it: copied out by poll(), owned by
 * the caller, valid as long as it is kept. */
class UiSnapshot {
  public:
    static constexpr std::size_t kLabelCapacity = 256; // bytes of label path kept

    /* 0.0 at the start, the fraction done, 1.0 at the end. */
    float value() const noexcept { return value_; }
    /* Running, or how the work ended. */
    UiState state() const noexcept { return state_; }
    /* True once the work has ended, whichever way. */
    bool ended() const noexcept { return progress::ended(state_); }
    /* The labels of the notifying thread, outermost first, joined by the
     * client's separator; inert text, cut to kLabelCapacity bytes. */
    std::string_view label() const noexcept { return {label_.data(), labelSize_}; }
    /* The innermost label alone (empty when it was cut off). */
    std::string_view innermostLabel() const noexcept {
        return innermostAt_ <= labelSize_ ? label().substr(innermostAt_) : std::string_view{};
    }
    /* True when the label path was longer than kLabelCapacity. */
    bool labelCut() const noexcept { return labelCut_; }
    /* How many notifications the client had kept when this one was the
     * latest: 0 before the first, then rising by one with each. */
    std::uint64_t generation() const noexcept { return generation_; }

  private:
    friend class UiClient;
    float value_ = 0.0f;
    UiState state_ = UiState::idle;
    bool labelCut_ = false;
    std::uint16_t labelSize_ = 0;
    std::uint16_t innermostAt_ = 0;
    std::uint64_t generation_ = 0;
    std::array<char, kLabelCapacity> label_{};
};

/* A Callback's callable on the worker, polled from the UI thread. Not
 * copyable or movable: both sides hold it by reference, and it must outlive
 * the work's CallbackScope and the UI's last poll. */
class UiClient {
  public:

    /* `separator` joins the labels of the path: its first 16 bytes, inert
     * and cut between characters as labels are. */
    explicit UiClient(std::string_view separator = " / ") noexcept {
        std::size_t used = 0;
        detail::appendInert(separator_.data(), separator_.size(), used, separator);
        separatorSize_ = static_cast<std::uint8_t>(used);
    }
    UiClient(const UiClient &) = delete;
    UiClient &operator=(const UiClient &) = delete;

    /* ---- the UI thread ---- */

    /* The latest notification, or an idle snapshot before the first. Takes
     * no lock: it reads again only while a notification is being copied in. */
    UiSnapshot poll() const noexcept {
        UiSnapshot snapshot;
        poll(snapshot);
        return snapshot;
    }
    /* Fills `into` when a notification newer than the one it holds has
     * arrived, and says whether it did; a 60 Hz timer redraws only then. */
    bool poll(UiSnapshot &into) const noexcept {
        for (;;) {
            const std::uint64_t before = sequence_.load(std::memory_order_acquire);
            if (before / 2 == into.generation_) return false; // nothing newer has been kept
            if (before % 2 != 0) {
                std::this_thread::yield(); // a copy in progress: a few hundred bytes
                continue;
            }
            // Acquire loads, then the counter again: a word written by a
            // later notification brings the odd counter before it into sight.
            Words words;
            for (std::size_t k = 0; k < kHeaderWords; ++k)
                words[k] = words_[k].load(std::memory_order_acquire);
            const std::size_t labelSize = std::min<std::size_t>(static_cast<std::uint16_t>(words[1]),
                                                                UiSnapshot::kLabelCapacity); // torn reads too
            const std::size_t labelWords = (labelSize + 7) / 8;
            for (std::size_t k = kHeaderWords; k < kHeaderWords + labelWords && k < kWords; ++k)
                words[k] = words_[k].load(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) != before) continue; // torn: read again
            unpack(words, labelSize, before / 2, into);
            return true;
        }
    }

    /* Asks the work to stop (the Cancel button): its next notification
     * returns `status` (a negative one; anything else counts as
     * kStatusCancelled), and work that polls stopRequested() hears it at
     * once. The first request stands until reset(). Safe from any thread,
     * and from a signal handler. */
    void requestStop(Status status = kStatusCancelled) noexcept { stop_.requestStop(status); }
    /* True once a stop was asked for and not withdrawn. */
    bool stopRequested() const noexcept { return stop_.requested(); }
    /* 0, or the status of the standing stop request. */
    Status stopStatus() const noexcept { return stop_.status(); }
    /* The request a Callback over this client (by reference) asks through. */
    StopSource &stopSource() noexcept { return stop_; }

    /* Withdraws the stop request for the next operation. The kept
     * notification stays, so the UI still shows how the last one ended. */
    void reset() noexcept { stop_.reset(); }

    /* ---- the worker, as a Callback's callable ---- */

    Status operator()(const Notification &notification) noexcept {
        const float value = notification.value();
        UiState state = UiState::running;
        const Status stop = stop_.status();
        if (notification.ended()) {
            if (notification.completed()) {
                state = UiState::completed;
            } else if (notification.cancelled() || stop != 0) {
                state = UiState::cancelled;
            } else {
                state = UiState::failed;
            }
        }
        publish(value, state, value == 0.0f || notification.ended());
        // A Callback over this client returns the stop by itself; a caller
        // that calls it another way still hears the request.
        return notification.ended() ? 0 : stop;
    }

  private:
    static constexpr std::size_t kHeaderWords = 2;
    static constexpr std::size_t kNowhere = 0xffff; // an innermost label that was cut off
    static constexpr std::size_t kLabelWords = UiSnapshot::kLabelCapacity / 8;
    static constexpr std::size_t kWords = kHeaderWords + kLabelWords;
    static_assert(UiSnapshot::kLabelCapacity % 8 == 0 && UiSnapshot::kLabelCapacity < 65536);
    using Words = std::array<std::uint64_t, kWords>;

    // Word 0: the value's bits, the state, the cut flag. Word 1: the label's
    // size and where its innermost label begins. Then the label's bytes.
    void publish(float value, UiState state, bool mustLand) noexcept {
        // The label is written straight into the words it is published in;
        // only the last word's tail is cleared.
        Words words;
        char *const label = reinterpret_cast<char *>(&words[kHeaderWords]);
        constexpr std::size_t capacity = UiSnapshot::kLabelCapacity;
        std::size_t used = 0;
        std::size_t innermostAt = 0;
        bool cut = false;
        const std::string_view separator{separator_.data(), separatorSize_};
        const LabelPath path = labelPath();
        for (auto at = path.begin(); at != path.end();) {
            const std::string_view text = *at;
            const bool innermost = ++at == path.end();
            if (used != 0 && (used + separator.size() > capacity ||
                              !detail::appendInert(label, capacity, used, separator))) {
                cut = true;
                innermostAt = kNowhere;
                break;
            }
            innermostAt = used;
            if (!detail::appendInert(label, capacity, used, text)) {
                cut = true;
                if (!innermost) innermostAt = kNowhere; // it would start beyond what was kept
                break;
            }
        }
        if (used % 8 != 0) std::memset(label + used, 0, 8 - used % 8);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        words[0] = bits | std::uint64_t{static_cast<std::uint8_t>(state)} << 32 | std::uint64_t{cut} << 40;
        words[1] = used | std::uint64_t{innermostAt} << 16;

        // Writers exclude one another by taking the counter from even to odd.
        std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
        for (;;) {
            // Acquire: the last writer's words come before this one's.
            if (sequence % 2 == 0 && sequence_.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                                                     std::memory_order_relaxed))
                break;
            if (sequence % 2 != 0) {
                if (!mustLand) return; // another thread is writing a value as fresh as this one
                std::this_thread::yield();
                sequence = sequence_.load(std::memory_order_relaxed);
            }
        }
        // Release stores keep the odd counter before each word (no fence:
        // ThreadSanitizer does not follow fences); on x86 they are plain
        // moves, as the poller's acquire loads are.
        const std::size_t labelWords = (used + 7) / 8;
        for (std::size_t k = 0; k < kHeaderWords + labelWords; ++k)
            words_[k].store(words[k], std::memory_order_release);
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    static void unpack(const Words &words, std::size_t labelSize, std::uint64_t generation, UiSnapshot &into) noexcept {
        const auto bits = static_cast<std::uint32_t>(words[0]);
        std::memcpy(&into.value_, &bits, sizeof bits);
        into.state_ = static_cast<UiState>(static_cast<std::uint8_t>(words[0] >> 32));
        into.labelCut_ = ((words[0] >> 40) & 1) != 0;
        into.labelSize_ = static_cast<std::uint16_t>(labelSize);
        into.innermostAt_ = static_cast<std::uint16_t>(words[1] >> 16);
        std::memcpy(into.label_.data(), &words[kHeaderWords], labelSize);
        into.generation_ = generation;
    }

    // The poller reads these while a worker may write them: every byte goes
    // through an atomic word, and the counter says whether a read was torn.
    alignas(64) std::atomic<std::uint64_t> sequence_{0}; // odd while a notification is copied in
    std::array<std::atomic<std::uint64_t>, kWords> words_{};
    alignas(64) StopSource stop_;
    std::array<char, 16> separator_{};
    std::uint8_t separatorSize_ = 0;
};

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_UI_HPP */
