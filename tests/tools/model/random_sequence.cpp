// SPDX-License-Identifier: MIT
#include "random_sequence.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <thread>

#include "differential_session.hpp"

namespace differential {

// Turns a stream of choices into calls on a Session, one call or none per step, until the step
// limit, a failed session or the end of the input bytes. Every draw goes through below(), which
// reduces a raw number to a range, so adding or reordering draws changes what a given seed or byte
// input replays. The helpers pick amounts, statuses, modes and references to earlier blocks, and
// step() weighs them by what is open or closed at that moment. The runner then closes the
// remaining blocks and copies the session's outcome into the result.
std::uint32_t Choices::raw() {
    if (seeded_) return static_cast<std::uint32_t>(generator_());
    std::uint32_t value = 0;
    // Two bytes form one number, high byte first: 0x01, 0x2C gives 300. Bytes past the end count
    // as zero, so a step that has begun can still finish when the input runs out in the middle of
    // it.
    for (int i = 0; i < 2; ++i)
        value = value << 8 | (at_ < size_ ? bytes_[at_++] : 0u);
    return value;
}

// A bound of 0 or 1 returns 0 without consuming input, which also keeps the modulo from dividing
// by zero.
std::uint32_t Choices::below(std::uint32_t bound) { return bound <= 1 ? 0 : raw() % bound; }

namespace {

constexpr std::size_t kMaxOpen = 12;

double amount(Choices &c) {
    static const double specials[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      100.0, // with work in steps of 1, moves of exactly the threshold
                                      100.0,
                                      400.0,
                                      0.001,
                                      1e-300,
                                      -1e-300,
                                      std::numeric_limits<double>::denorm_min(),
                                      1e300,
                                      -1e300,
                                      DBL_MAX,
                                      -DBL_MAX,
                                      static_cast<double>(FLT_MAX) * 4,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN()};
    constexpr std::uint32_t count = sizeof specials / sizeof specials[0];
    const std::uint32_t pick = c.below(100);
    if (pick < 25) return specials[c.below(count)];
    if (pick < 45) return 1.0;
    if (pick < 75) return static_cast<double>(c.below(40)) / 4.0; // small steps that add up to reports
    // The cast to signed comes before the subtraction, since an unsigned 0 - 100 would wrap. Draws
    // of 0 and 199 give -12.5 and 12.375.
    if (pick < 90) return static_cast<double>(static_cast<std::int32_t>(c.below(200)) - 100) / 8.0;
    // Spreads magnitudes widely: a whole number up to 999 scaled by a power of two from -40 to 39.
    return std::ldexp(static_cast<double>(c.below(1000)), static_cast<int>(c.below(80)) - 40);
}

std::int32_t callbackStatus(Choices &c) {
    static const std::int32_t statuses[] = {-1000, -1, 1, 7};
    return c.chance(80) ? 0 : statuses[c.below(4)];
}

std::int32_t mode(Choices &c) {
    static const std::int32_t modes[] = {0, 1, 2, 2, 3, -1};
    return modes[c.below(6)];
}

// A tracker block to report through, mostly an open one.
Ref trackerBlock(Session &s, Choices &c) {
    const bool closed = s.closedCount() > 0 && c.chance(10);
    const std::size_t count = closed ? s.closedCount() : s.openCount();
    // Blocks of other kinds are passed over by drawing again, at most four times. The default Ref
    // can therefore come back even though a tracker block exists.
    for (std::uint32_t tries = 0; tries < 4 && count > 0; ++tries) {
        const std::size_t i = c.below(static_cast<std::uint32_t>(count));
        const Scope &scope = closed ? s.closed(i) : s.open(i);
        if (scope.kind == Kind::tracker) return Ref{closed ? Ref::Where::closed : Ref::Where::open, i};
    }
    return Ref{};
}

// An outer mode block for enterModeBlock: open, closed, or never entered.
Ref modeBlock(Session &s, Choices &c) {
    // The index is tested before it is decremented, so three open blocks are visited as 2, 1, 0
    // and the unsigned counter never indexes below zero. Each mode block is taken with 70 percent
    // chance, which favours the highest index.
    for (std::size_t i = s.openCount(); i-- > 0;)
        if (s.open(i).kind == Kind::mode && c.chance(70)) return Ref{Ref::Where::open, i};
    if (s.closedCount() > 0 && c.chance(50)) {
        const std::size_t i = c.below(static_cast<std::uint32_t>(s.closedCount()));
        if (s.closed(i).kind == Kind::mode) return Ref{Ref::Where::closed, i};
    }
    return Ref{};
}

Ref reuse(Session &s, Choices &c) {
    if (s.closedCount() == 0 || !c.chance(20)) return Ref{};
    return Ref{Ref::Where::closed, c.below(static_cast<std::uint32_t>(s.closedCount()))};
}

void step(Session &s, Choices &c) {
    std::vector<std::int32_t> statuses{callbackStatus(c)};
    if (c.chance(30)) statuses.push_back(callbackStatus(c));
    s.callbackStatuses(statuses);

    const std::uint32_t pick = c.below(100);
    // At the limit both entering branches are barred, so any pick below 48 falls through to
    // closeTop, which makes room again. With room and something open, only picks 30 to 47 close.
    const bool room = s.openCount() < kMaxOpen;
    // Most work runs under a client's callback: with nothing open, a client
    // usually enters a callback block first, and mostly one with a function.
    const bool client = s.openCount() == 0 ? c.chance(70) : pick < 8;
    if (client && room) {
        const model::Params params{static_cast<std::int32_t>(c.below(5)), -static_cast<std::int32_t>(c.below(3)),
                                   c.chance(50) ? 0x1000u + c.below(16) * 8 : 0u};
        const CallbackChoice choice = c.chance(75)
                                          ? (c.chance(50) ? CallbackChoice::first : CallbackChoice::second)
                                          : (c.chance(50) ? CallbackChoice::nullRecord : CallbackChoice::noFunction);
        s.enterCallbackBlock(c.chance(50), choice, params, reuse(s, c));
    } else if (pick < 30 && room) {
        // Repeating tracker gives it three draws in five, so that reports more often find a block
        // to go through.
        const Kind kinds[] = {Kind::tracker, Kind::tracker, Kind::tracker, Kind::estimate, Kind::mode};
        const Kind kind = kinds[c.below(5)];
        const Entry entry = static_cast<Entry>(c.below(6));
        const double factor = c.chance(90) ? 1.0 : amount(c);
        s.enterBlock(kind, entry, mode(c), modeBlock(s, c), factor, reuse(s, c));
    } else if (pick < 48) {
        s.closeTop(c.chance(50));
    } else if (pick < 85) {
        s.report(trackerBlock(s, c), c.chance(25), amount(c));
    } else if (pick < 91) {
        if (c.chance(50)) {
            s.queryEstimateOnly();
        } else {
            s.queryNeedExtraEstimate();
        }
    } else if (pick < 94) {
        s.resetThread();
    } else if (pick < 96) {
        s.copyThreadTracker(c.chance(50));
    } else if (s.closedCount() > 0) {
        // Picks 96 to 99 arrive here; until a block has been closed, such a step only sets the
        // callback statuses.
        s.closeAgain(c.below(static_cast<std::uint32_t>(s.closedCount())), c.chance(50));
    }
}

} // namespace

SequenceResult runRandomSequence(Choices &choices, std::size_t maxSteps) {
    SequenceResult result;
    std::thread worker([&] {
        Session session;
        for (std::size_t i = 0; i < maxSteps && session.ok() && !choices.exhausted(); ++i)
            step(session, choices);
        // Replaces the random statuses left by the last step, so the closing calls run with
        // callbacks set to answer 0.
        session.callbackStatuses({0});
        session.closeAll();
        // Read after closeAll so that a failure during closing still counts.
        result.ok = session.ok();
        result.report = session.report();
        result.steps = session.steps();
        result.notifications = session.notifications();
    });
    // The worker writes result by reference, so it must be joined before result is returned.
    worker.join();
    return result;
}

} // namespace differential
