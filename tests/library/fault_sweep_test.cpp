// SPDX-License-Identifier: MIT
// Every exported operation that reaches the system layer, in every state a
// client can call it in, run with the system layer's 1st call failing, then
// its 2nd, and so on until a run completes without reaching the fault. Each
// run must return the injected status unchanged, leave no heap block beyond
// those the state owns, and leave its thread able to run tracked work.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/progress_probe.hpp"
#include "orbsys.h"
#include "orbsys_double.hpp"

namespace {

using osys_double::Fn;

thread_local std::vector<float> tlsValues;

int32_t OSTD_CALL recordValue(ostd_progress *progress) {
    tlsValues.push_back(progress->value);
    return 0;
}

// The thread's tracker, found through a mode block of mode 0: no creation,
// no notification, and the mode is back when it returns.
ostd_progressTracker *threadTracker() {
    // The pointer is read while the block is entered, and is null on a thread without a tracker.
    ostd_progressTrackerModeBlock probe;
    EXPECT_EQ(ostd_progressTrackerModeBlock_constructEnter(&probe, OSTD_PROGRESS_MODE_NONE), 0);
    ostd_progressTracker *tracker = probe.tracker;
    EXPECT_EQ(ostd_progressTrackerModeBlock_destruct(&probe), 0);
    return tracker;
}

// A later callback block and a two-pass operation under it work normally.
void expectThreadUsable() {
    // Notifications recorded earlier on this thread must not mix into the exact list compared at
    // the end.
    probe::t_recorder.seen.clear();
    probe::Client client;
    ASSERT_EQ(client.entered, 0);
    int32_t needEstimate = 0;
    ASSERT_EQ(ostd_progressGetThreadNeedExtraEstimate(&needEstimate), 0);
    ASSERT_EQ(needEstimate, 1);
    // The estimate block turns the first pass into a count: its four reports of 1.0 build a total
    // of 4 without notifying. The second pass, run after this block is closed, measures its work
    // against that total.
    ostd_progressTrackerEstimateBlock estimate;
    ASSERT_EQ(ostd_progressTrackerEstimateBlock_constructEnter(&estimate), 0);
    ostd_progressTrackerBlock pass;
    int32_t estimateOnly = 0;
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&pass, 1.0, &estimateOnly), 0);
    EXPECT_EQ(estimateOnly, 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&pass, 1.0), 0);
    EXPECT_EQ(ostd_progressTrackerBlock_destruct(&pass), 0);
    EXPECT_EQ(ostd_progressTrackerEstimateBlock_destruct(&estimate), 0);
    // The same block is used again for the working pass. It now gets 0 back in estimateOnly,
    // because the estimate block has been closed.
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&pass, 1.0, &estimateOnly), 0);
    EXPECT_EQ(estimateOnly, 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&pass, 1.0), 0);
    EXPECT_EQ(ostd_progressTrackerBlock_destruct(&pass), 0);
    // Closed by hand so that the status can be checked. Closing a callback block a second time
    // restores nothing, so this does no harm to the client object.
    EXPECT_EQ(ostd_progressCallbackBlock_destruct(&client.block), 0);
    // Entry gives 0.0, then 1/4, 2/4 and 3/4. The fourth report makes 4/4 but is held at 0.9999,
    // because 1.0 is kept for the moment the block closes.
    EXPECT_EQ(probe::t_recorder.values(), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 0.9999f, 1.0f}));
}

// What a state is made of, and what the operation under test may enter.
struct World {
    ostd_progressCallback callback{};
    // The blocks start zeroed because unwind destructs each of them, entered or not, and a block
    // that was not entered must read that way.
    ostd_progressCallbackBlock client{};
    ostd_progressTrackerBlock outer{};
    ostd_progressTrackerEstimateBlock inner{};
    ostd_progressTracker source{};
    ostd_progressTracker destination{};
    // Points into this same object, so a World must be passed by reference: a copy would still
    // point at the original's source.
    ostd_progressTracker *copySource = &source;
    // Set once the three tracker records below and above are in use. Until then owned and unwind
    // leave them out.
    bool clientTrackers = false;

    ostd_progressCallbackBlock opClient{};
    ostd_progressTrackerBlock opBlock{};
    ostd_progressTrackerEstimateBlock opEstimate{};
    ostd_progressTrackerModeBlock opMode{};
    ostd_progressTracker opFresh{}; // raw storage for constructCopy
    // Gives the operations somewhere to write their answer. The sweep checks their status, not
    // this value.
    int32_t flag = 0;

    // Heap blocks the state owns right now.
    std::int64_t owned() {
        ostd_progressTracker *tracker = threadTracker();
        std::int64_t count = 0;
        // The thread's tracker is a heap block itself and its buffer is another, so it counts as 1
        // or 2.
        if (tracker != nullptr) count += 1 + (tracker->levelBuffer != nullptr);
        if (clientTrackers) {
            // These records are members of the World, so only their buffers are heap blocks. With
            // buffers in source and destination and no thread tracker the count is 2; a successful
            // copy construction from that source makes it 3.
            count += (source.levelBuffer != nullptr) + (destination.levelBuffer != nullptr) +
                     (opFresh.levelBuffer != nullptr);
        }
        return count;
    }
};

// Gives a tracker a buffer of 8 bytes per level, filled with a byte that depends on the depth:
// depth 3 gets 24 bytes of 0x43, depth 1 gets 8 bytes of 0x41. A destination that kept its old
// contents is therefore told apart from one that was copied. The tracker must not own a buffer
// yet, since the pointer is overwritten.
void allocBuffer(ostd_progressTracker *tracker, int32_t depth) {
    tracker->depth = depth;
    ASSERT_EQ(osys_memory_alloc_internal(static_cast<size_t>(depth) * 8, &tracker->levelBuffer), 0);
    std::memset(tracker->levelBuffer, 0x40 + depth, static_cast<size_t>(depth) * 8);
}

// The callback lives in the World and not on this function's stack, because the block keeps a
// pointer to it until it is closed.
void enterClient(World &w) {
    ostd_progressCallback_construct(&w.callback);
    w.callback.function = recordValue;
    ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&w.client, &w.callback), 0);
}

// The client comes first: a tracker block entered before the thread has a tracker is not counted,
// and the state would then not be inside tracked work at all.
void enterBlocks(World &w) {
    enterClient(w);
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&w.outer, 1.0, &w.flag), 0);
    ASSERT_EQ(ostd_progressTrackerEstimateBlock_constructEnter(&w.inner), 0);
}

void makeTrackers(World &w) {
    w.clientTrackers = true;
    ASSERT_EQ(ostd_progressTracker_construct(&w.source), 0);
    ASSERT_EQ(ostd_progressTracker_construct(&w.destination), 0);
    // Filled with junk so that an operation which relies on the old contents of raw storage, or
    // skips a field, does not pass by finding zeros.
    std::memset(&w.opFresh, 0xAB, sizeof w.opFresh);
    w.opFresh.levelBuffer = nullptr; // garbage must not count as an owned block
}

// A starting point for the operations. The build function runs on the worker thread before any
// fault is armed, and the name appears in failure messages.
struct State {
    const char *name;
    std::function<void(World &)> build;
    bool copies; // a state for the tracker record's copies
};

// The last value of each entry decides which half of the operations meets the state: false for
// those that act on the thread, true for those that act on tracker records.
const std::vector<State> &states() {
    static const std::vector<State> all = {
        {"no tracker", [](World &) {}, false},
        {"tracker idle",
         [](World &w) {
             // Closing the client removes the callback but leaves the tracker with the thread,
             // which is the idle state wanted here.
             enterClient(w);
             ostd_progressCallbackBlock_destruct(&w.client);
         },
         false},
        {"under a callback", [](World &w) { enterClient(w); }, false},
        {"inside blocks", [](World &w) { enterBlocks(w); }, false},
        {"under a callback, tracker with buffer",
         [](World &w) {
             enterClient(w);
             allocBuffer(threadTracker(), 2);
             // allocBuffer has set the depth to 2. Back at 0, a callback block will install
             // instead of standing aside, and so has to deal with the leftover buffer.
             threadTracker()->depth = 0;
         },
         false},
        {"inside blocks, tracker with buffer",
         [](World &w) {
             enterBlocks(w);
             // The buffer can only be added after the blocks are entered, since the tracker exists
             // from the client's entry on.
             allocBuffer(threadTracker(), 2);
         },
         false},
        {"fresh records", [](World &w) { makeTrackers(w); }, true},
        {"source with buffer",
         [](World &w) {
             makeTrackers(w);
             allocBuffer(&w.source, 3);
         },
         true},
        {"both with buffers",
         [](World &w) {
             makeTrackers(w);
             allocBuffer(&w.source, 3);
             // The two buffers differ in size and content, 24 bytes against 8, so an assignment
             // has to replace the destination's and cannot simply reuse it.
             allocBuffer(&w.destination, 1);
         },
         true},
        {"source is the thread's tracker inside blocks",
         [](World &w) {
             enterBlocks(w);
             makeTrackers(w);
             allocBuffer(&w.destination, 1);
             // Redirected last, when the client's entry has made sure that the thread has a
             // tracker. The World's own source stays an empty record and is unwound as usual.
             w.copySource = threadTracker();
         },
         true},
        {"source holding a buffer at depth 0 (after a reset that could not release it)",
         [](World &w) {
             makeTrackers(w);
             allocBuffer(&w.source, 2);
             // The buffer stays while the depth says there are no levels, so a copy has to go by
             // the depth and the pointer together.
             w.source.depth = 0;
             allocBuffer(&w.destination, 1);
         },
         true},
        {"source with negative depth",
         [](World &w) {
             makeTrackers(w);
             allocBuffer(&w.destination, 1);
             // With no fault in the way, copies from this source are refused as an invalid
             // argument. The destination at depth 1 must then still be at depth 1.
             w.source.depth = -1;
         },
         true},
    };
    return all;
}

// Where an operation runs, and what a tracker copy must leave in its
// destination.
enum class Kind {
    thread,  // runs in the thread states
    tracker, // runs in the copy states, copies nothing
    // The target is raw storage, so a failure must leave no buffer in it.
    trackerConstructCopy,
    // The target already holds a tracker, so a failure must leave its depth as it was.
    trackerAssign,
    trackerOntoItself, // a tracker assigned onto itself
};

// One exported call and what to expect of it. Entries that stop after run use the defaults below:
// a clean status of 0 and no absorbed fault.
struct Operation {
    const char *name;
    Kind kind;
    std::function<int32_t(World &)> run;
    // The status of a run that reaches no fault, when not 0.
    std::function<int32_t(const World &)> clean = [](const World &) { return 0; };
    // Faults the operation absorbs on purpose: its cleanup keeps the first
    // failure, so a fault in the undo after one is not reported.
    std::function<bool(const World &, std::int64_t)> absorbed = [](const World &, std::int64_t) { return false; };

    bool copies() const { return kind != Kind::thread; } // runs in the copy states
};

// Evaluated after the operation has run, which works because a copy leaves its source's depth
// alone.
int32_t refusedForNegativeDepth(const World &w) { return w.copySource->depth < 0 ? OSYS_STATUS_INVALID_ARGUMENT : 0; }

const std::vector<Operation> &operations() {
    static const std::vector<Operation> all = {
        {"ostd_progressCallbackBlock_enter", Kind::thread,
         [](World &w) {
             // The status of this construct is dropped, so it must not reach the system layer: a
             // fault that landed in it would count as hit without being returned, and the run
             // would fail. The same holds for the other entries that construct first.
             ostd_progressCallbackBlock_construct(&w.opClient);
             return ostd_progressCallbackBlock_enter(&w.opClient, &w.callback);
         }},
        {"ostd_progressCallbackBlock_constructEnter", Kind::thread,
         [](World &w) { return ostd_progressCallbackBlock_constructEnter(&w.opClient, &w.callback); }},
        {"ostd_progressCallbackBlock_enter (null callback)", Kind::thread,
         [](World &w) {
             ostd_progressCallbackBlock_construct(&w.opClient);
             return ostd_progressCallbackBlock_enter(&w.opClient, nullptr);
         }},
        {"ostd_progressTrackerBlock_enter", Kind::thread,
         [](World &w) {
             ostd_progressTrackerBlock_construct(&w.opBlock);
             return ostd_progressTrackerBlock_enter(&w.opBlock, 1.0, &w.flag);
         }},
        {"ostd_progressTrackerBlock_enterMode", Kind::thread,
         [](World &w) {
             ostd_progressTrackerBlock_construct(&w.opBlock);
             return ostd_progressTrackerBlock_enterMode(&w.opBlock, 1.0, OSTD_PROGRESS_MODE_WORK, &w.flag);
         }},
        {"ostd_progressTrackerBlock_constructEnter", Kind::thread,
         [](World &w) { return ostd_progressTrackerBlock_constructEnter(&w.opBlock, 1.0, &w.flag); }},
        {"ostd_progressTrackerBlock_constructEnterMode", Kind::thread,
         [](World &w) {
             return ostd_progressTrackerBlock_constructEnterMode(&w.opBlock, 1.0, OSTD_PROGRESS_MODE_ESTIMATE, &w.flag);
         }},
        {"ostd_progressTrackerBlock_constructEnterModeBlock", Kind::thread,
         [](World &w) {
             ostd_progressTrackerModeBlock outer;
             // Constructed but not entered, so the operation meets a mode block in its initial
             // state.
             ostd_progressTrackerModeBlock_construct(&outer);
             return ostd_progressTrackerBlock_constructEnterModeBlock(&w.opBlock, 1.0, &outer, &w.flag);
         }},
        {"ostd_progressTrackerEstimateBlock_enter", Kind::thread,
         [](World &w) {
             ostd_progressTrackerEstimateBlock_construct(&w.opEstimate);
             return ostd_progressTrackerEstimateBlock_enter(&w.opEstimate);
         }},
        {"ostd_progressTrackerEstimateBlock_constructEnter", Kind::thread,
         [](World &w) { return ostd_progressTrackerEstimateBlock_constructEnter(&w.opEstimate); }},
        {"ostd_progressTrackerModeBlock_enter", Kind::thread,
         [](World &w) {
             ostd_progressTrackerModeBlock_construct(&w.opMode);
             return ostd_progressTrackerModeBlock_enter(&w.opMode, OSTD_PROGRESS_MODE_WORK);
         }},
        {"ostd_progressTrackerModeBlock_constructEnter", Kind::thread,
         [](World &w) { return ostd_progressTrackerModeBlock_constructEnter(&w.opMode, OSTD_PROGRESS_MODE_NONE); }},
        {"ostd_progressGetThreadDoEstimateOnly", Kind::thread,
         [](World &w) { return ostd_progressGetThreadDoEstimateOnly(&w.flag); }},
        {"ostd_progressGetThreadNeedExtraEstimate", Kind::thread,
         [](World &w) { return ostd_progressGetThreadNeedExtraEstimate(&w.flag); }},
        {"ostd_progressResetThread", Kind::thread, [](World &) { return ostd_progressResetThread(); }},
        {"ostd_progressParams_constructCopy", Kind::thread,
         [](World &w) {
             ostd_progressParams copy;
             // The copy is dropped without a destruct. If copying params ever allocated, the live
             // block count after the run would show it.
             return ostd_progressParams_constructCopy(&copy, &w.callback.params);
         }},
        {"ostd_progressCallback_constructCopy", Kind::thread,
         [](World &w) {
             ostd_progressCallback copy;
             return ostd_progressCallback_constructCopy(&copy, &w.callback);
         }},
        {"ostd_progress_constructCopy", Kind::thread,
         [](World &) {
             ostd_progress source{};
             ostd_progress copy;
             return ostd_progress_constructCopy(&copy, &source);
         }},
        {"ostd_progressTracker_construct", Kind::tracker,
         [](World &w) { return ostd_progressTracker_construct(&w.opFresh); }},
        {"ostd_progressTracker_constructCopy", Kind::trackerConstructCopy,
         [](World &w) { return ostd_progressTracker_constructCopy(&w.opFresh, w.copySource); }, refusedForNegativeDepth,
         // Call 1 is the clone; after a refused clone the undo's release is
         // call 2, and the refusal is what comes back.
         [](const World &w, std::int64_t n) { return w.copySource->depth < 0 && n > 1; }},
        {"ostd_progressTracker_assign", Kind::trackerAssign,
         [](World &w) { return ostd_progressTracker_assign(&w.destination, w.copySource); }, refusedForNegativeDepth},
        {"ostd_progressTracker_assignFull", Kind::trackerAssign,
         [](World &w) { return ostd_progressTracker_assignFull(&w.destination, w.copySource); },
         refusedForNegativeDepth},
        {"ostd_progressTracker_assign (onto itself)", Kind::trackerOntoItself,
         [](World &w) { return ostd_progressTracker_assign(&w.destination, &w.destination); }},
        {"ostd_progressTracker_destruct", Kind::tracker,
         [](World &w) { return ostd_progressTracker_destruct(&w.destination); }},
    };
    return all;
}

// Exits what the operation entered, then what the state entered.
void unwind(World &w) {
    // Blocks have to close in the reverse of their entry order, so those of the operation go
    // before those of the state. An operation enters at most one of these four, which leaves their
    // order among themselves free. No fault is armed any more, so each status must be 0.
    EXPECT_EQ(ostd_progressTrackerModeBlock_destruct(&w.opMode), 0);
    EXPECT_EQ(ostd_progressTrackerEstimateBlock_destruct(&w.opEstimate), 0);
    EXPECT_EQ(ostd_progressTrackerBlock_destruct(&w.opBlock), 0);
    EXPECT_EQ(ostd_progressCallbackBlock_destruct(&w.opClient), 0);
    // Estimate block, tracker block, client: the reverse of enterBlocks.
    EXPECT_EQ(ostd_progressTrackerEstimateBlock_destruct(&w.inner), 0);
    EXPECT_EQ(ostd_progressTrackerBlock_destruct(&w.outer), 0);
    EXPECT_EQ(ostd_progressCallbackBlock_destruct(&w.client), 0);
    if (w.clientTrackers) {
        EXPECT_EQ(ostd_progressTracker_destruct(&w.source), 0);
        EXPECT_EQ(ostd_progressTracker_destruct(&w.destination), 0);
        // In runs that did not construct this record it still holds the junk pattern, and only its
        // null buffer pointer keeps the destruct from releasing a made-up address.
        EXPECT_EQ(ostd_progressTracker_destruct(&w.opFresh), 0);
    }
}

// After a copy: on success the destination holds the source's depth and
// buffer; on failure it keeps its own depth.
void expectCopyOutcome(Kind kind, const World &w, int32_t status, int32_t depthBefore) {
    const bool construct = kind == Kind::trackerConstructCopy;
    if (!construct && kind != Kind::trackerAssign && kind != Kind::trackerOntoItself) return;
    if (kind == Kind::trackerOntoItself) {
        // Checked for success and failure alike: assigning a tracker to itself may not change its
        // depth either way.
        EXPECT_EQ(w.destination.depth, depthBefore) << "a tracker copied onto itself changed";
        return;
    }
    const ostd_progressTracker &dst = construct ? w.opFresh : w.destination;
    if (status >= 0) {
        EXPECT_EQ(dst.depth, w.copySource->depth);
        // The contents are compared only where the source has levels. A buffer held at depth 0 has
        // no bytes that count, and a depth of 3 compares 24.
        if (w.copySource->levelBuffer != nullptr && w.copySource->depth > 0) {
            ASSERT_NE(dst.levelBuffer, nullptr);
            EXPECT_EQ(
                std::memcmp(dst.levelBuffer, w.copySource->levelBuffer, static_cast<size_t>(w.copySource->depth) * 8),
                0);
        }
    } else if (construct) {
        // After a failed construction a caller has no record to destruct, so a buffer left here
        // would have no owner.
        EXPECT_EQ(dst.levelBuffer, nullptr) << "a failed constructCopy keeps a buffer";
    } else {
        // Example: a destination of depth 1, assigned from a source of depth 3 whose clone fails,
        // must still say 1.
        EXPECT_EQ(dst.depth, depthBefore);
    }
}

// Counts for one operation, added up over its states. A sweep of one state ends in exactly one
// clean run, so cleanRuns is also the number of states tried.
struct Tally {
    int failurePoints = 0;
    int absorbed = 0;
    int cleanRuns = 0;
};

// One run on a fresh thread; returns whether the fault was reached.
bool runOnce(const Operation &op, const State &state, std::int64_t n, std::int64_t baseline, bool &absorbed) {
    bool hit = false;
    absorbed = false;
    // The tracker belongs to the thread, so a new thread per run keeps one fault's leftovers from
    // reaching the next. The captured locals stay valid because the worker is joined before this
    // function returns.
    std::thread worker([&] {
        World w;
        state.build(w);
        osys_double::reset();
        const std::int64_t ownedBefore = w.owned();
        // Checks the count itself before the operation runs. If the state owned a block that owned
        // does not know of, the check after the run would blame the operation.
        EXPECT_EQ(osys_double::liveBlocks(), baseline + ownedBefore);
        const int32_t depthBefore = w.destination.depth;

        // A different status for each call number, such as -1003 for call 3, so a status that was
        // replaced or came from another place does not pass for the injected one.
        const int32_t injected = static_cast<int32_t>(-1000 - n);
        // Armed only after the state is built and its blocks are counted, so call 1 is the
        // operation's own first call.
        osys_double::failNth(Fn::any, n, injected);
        const int32_t status = op.run(w);
        hit = osys_double::faultHit();
        // Must come after faultHit has been read and before anything else runs. A fault the
        // operation did not reach would otherwise go off in owned, unwind or expectThreadUsable,
        // which use the system layer too.
        osys_double::reset();

        absorbed = hit && op.absorbed(w, n);
        // A fault that was hit and not absorbed must come back unchanged. In the other cases, not
        // reached or absorbed, the result is what a run without faults gives.
        const int32_t expected = hit && !absorbed ? injected : op.clean(w);
        EXPECT_EQ(status, expected) << op.name << " in state '" << state.name << "', fault at call " << n
                                    << (hit ? "" : " (not reached)");
        // owned is asked again because the operation may rightly have changed the number, for
        // instance by creating the thread's tracker.
        EXPECT_EQ(osys_double::liveBlocks(), baseline + w.owned())
            << op.name << " in state '" << state.name << "', fault at call " << n;
        expectCopyOutcome(op.kind, w, status, depthBefore);
        unwind(w);
        // Needs the unwinding first: while tracked work is open, a new callback block stands aside
        // and the expected notifications would not arrive.
        expectThreadUsable();
    });
    worker.join();
    // Only the end of the thread releases its tracker, so the count can be back at the baseline
    // only after the join.
    EXPECT_EQ(osys_double::liveBlocks(), baseline)
        << "after the thread ended: " << op.name << " in state '" << state.name << "', fault at call " << n;
    return hit;
}

constexpr std::int64_t kMaxFailurePoints = 64; // far above any operation's calls

// Runs each operation in each state of its half, raising the call number that fails until a run no
// longer reaches it. The baseline is taken once, before any worker starts, so blocks that were
// already live do not count as leaks.
void sweep(bool copies) {
    const std::int64_t baseline = osys_double::liveBlocks();
    std::map<std::string, Tally> tallies;
    int total = 0;
    for (const Operation &op : operations()) {
        if (op.copies() != copies) continue;
        for (const State &state : states()) {
            if (state.copies != copies) continue;
            std::int64_t n = 1;
            bool absorbed = false;
            // An operation that makes two calls is hit at n = 1 and n = 2 and runs clean at n = 3,
            // which gives two failure points. The limit is tested first, so an operation that
            // never runs clean stops after call 64.
            while (n <= kMaxFailurePoints && runOnce(op, state, n, baseline, absorbed)) {
                ++tallies[op.name].failurePoints;
                // The flag adds 1 for an absorbed fault and 0 otherwise.
                tallies[op.name].absorbed += absorbed;
                ++n;
            }
            EXPECT_LE(n, kMaxFailurePoints) << op.name << " never completed";
            ++tallies[op.name].cleanRuns;
            // Stops at the first operation and state that fail. A leaked block would shift the
            // count against the baseline and make later runs fail as well. It also keeps the
            // summary below from being printed after a failure.
            if (::testing::Test::HasFailure()) return;
        }
    }
    for (const auto &[name, tally] : tallies) {
        std::printf("fault sweep: %-52s %3d failure points (%d absorbed), %2d states\n", name.c_str(),
                    tally.failurePoints, tally.absorbed, tally.cleanRuns);
        total += tally.failurePoints;
    }
    std::printf("fault sweep: %d failure points tried in all, each passed\n", total);
}

TEST(FaultSweep, ThreadOperationsUnderEveryFault) { sweep(false); }

TEST(FaultSweep, TrackerRecordCopiesUnderEveryFault) { sweep(true); }

// The release at thread end fails at each of its calls in turn: the system
// layer tries again in the platform's next thread-end pass, so nothing stays.
TEST(FaultSweep, ThreadEndUnderEveryFault) {
    const std::int64_t baseline = osys_double::liveBlocks();
    const char *names[] = {"no tracker", "tracker idle", "tracker with buffer"};
    int total = 0;
    for (int kind = 0; kind < 3; ++kind) {
        // Declared outside the loop because the printed count needs it: the loop ends at the first
        // n that is not reached, so n - 1 calls were made to fail.
        std::int64_t n = 1;
        for (; n <= kMaxFailurePoints; ++n) {
            std::thread worker([&] {
                // Kind 0 leaves the library untouched, so its thread ends without a tracker.
                if (kind > 0) {
                    World w;
                    enterClient(w);
                    ostd_progressCallbackBlock_destruct(&w.client);
                    // Left on the tracker on purpose, so that the end of the thread has two blocks
                    // to release.
                    if (kind == 2) allocBuffer(threadTracker(), 2);
                }
                osys_double::reset();
                // The last thing the thread does, so the calls counted from here on come from the
                // release at its end.
                osys_double::failNth(Fn::any, n, static_cast<int32_t>(-1000 - n));
            });
            worker.join();
            // Read after the join, unlike in runOnce, because the release runs after the worker's
            // function has returned.
            const bool hit = osys_double::faultHit();
            // Disarms a fault that was not reached before the next worker builds its state, where
            // it would otherwise go off.
            osys_double::reset();
            EXPECT_EQ(osys_double::liveBlocks(), baseline) << names[kind] << ", fault at call " << n;
            if (!hit) break;
            ++total;
        }
        std::printf("fault sweep: thread end, %-20s %3lld failure points\n", names[kind],
                    static_cast<long long>(n - 1));
    }
    std::printf("fault sweep: thread end: %d failure points tried, each passed\n", total);
}

} // namespace
