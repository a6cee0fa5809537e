// SPDX-License-Identifier: MIT
#include "differential_session.hpp"

#include <cmath>
#include <cstring>
#include <sstream>
#include <utility>

#include "orbsys.h"

namespace differential {
namespace {

// What the library's callbacks saw on this thread, and what they answer.
struct CallbackLog {
    // One entry per library callback since the last check(), which compares both lists against the
    // model and then empties them. Entry i of seen and entry i of records come from the same call.
    std::vector<model::Notification> seen;
    std::vector<const ostd_progress *> records;
    // Must hold at least one status, because nextStatus() falls back on the last element.
    std::vector<std::int32_t> statuses{0};
    // How many statuses this step has drawn so far; begin() sets it back to 0.
    std::size_t next = 0;
};
// The library's callbacks are plain functions and cannot carry a session pointer, so they reach
// their log through the thread. A session therefore has to be driven from the thread that
// constructed it, and constructing another one on that thread wipes this log.
thread_local CallbackLog tlsLog;

// Answers the callback calls of one step in order and repeats the last status once the list is
// used up: with {0, -5} the calls get 0, -5, -5 and so on. Library and model each bring their own
// cursor, so both read the same answers without disturbing each other.
std::int32_t nextStatus(const std::vector<std::int32_t> &statuses, std::size_t &next) {
    const std::size_t at = next < statuses.size() ? next : statuses.size() - 1;
    ++next;
    return statuses[at];
}

// The common body of both callbacks. The function number tells check() which of the two was
// called, and the user pointer is kept as an integer because the model stores it that way and it
// is never dereferenced here.
std::int32_t record(int function, const ostd_progress *progress) {
    const model::Params params{progress->params.userValue1, progress->params.userValue2,
                               reinterpret_cast<std::uintptr_t>(progress->params.userPointer)};
    tlsLog.seen.push_back(model::Notification{function, progress->value, params});
    tlsLog.records.push_back(progress);
    return nextStatus(tlsLog.statuses, tlsLog.next);
}

int32_t OSTD_CALL firstCallback(ostd_progress *progress) { return record(1, progress); }
int32_t OSTD_CALL secondCallback(ostd_progress *progress) { return record(2, progress); }

// Maps a library function pointer to the number the model uses for it, 0 standing for none. A
// pointer that is neither callback gives -1, a number this file never hands to the model, so it
// shows up as a difference.
int functionId(ostd_progressCallbackFn *function) {
    if (function == nullptr) return 0;
    if (function == &firstCallback) return 1;
    if (function == &secondCallback) return 2;
    return -1;
}

// Stricter than ==, because the two sides must agree bit for bit: 0.0 and -0.0 count as different.
// NaN is the exception, where differing payloads or signs are accepted.
bool sameFloat(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The same rule as sameFloat, for the work totals: equal bits, or NaN on both sides.
bool sameDouble(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameParams(const ostd_progressParams &lib, const model::Params &mdl) {
    return lib.userValue1 == mdl.value1 && lib.userValue2 == mdl.value2 &&
           reinterpret_cast<std::uintptr_t>(lib.userPointer) == mdl.pointer;
}

bool sameParams(const model::Params &a, const model::Params &b) {
    return a.value1 == b.value1 && a.value2 == b.value2 && a.pointer == b.pointer;
}

std::string describe(const model::Notification &n) {
    std::ostringstream out;
    out << "{fn " << n.function << ", value " << n.value << ", params " << n.params.value1 << "/" << n.params.value2
        << "/" << n.params.pointer << "}";
    return out.str();
}

const char *kindName(Kind kind) {
    switch (kind) {
    case Kind::callback:
        return "callback";
    case Kind::tracker:
        return "tracker";
    case Kind::estimate:
        return "estimate";
    case Kind::mode:
        return "mode";
    }
    return "?";
}

// The table is indexed by the enumerator's value, so its order has to follow the declaration of
// Entry; a new entry form needs a name at the same position.
const char *entryName(Entry entry) {
    static const char *names[] = {"enter",          "enterMode",          "enterModeBlock",
                                  "constructEnter", "constructEnterMode", "constructEnterModeBlock"};
    return names[static_cast<int>(entry)];
}

// True for the forms that construct the block as part of entering it. On the model's side these go
// through constructEnter() instead of a plain enter.
bool constructs(Entry entry) {
    return entry == Entry::constructEnter || entry == Entry::constructEnterMode ||
           entry == Entry::constructEnterModeBlock;
}

// Closed blocks kept for entering again, closing again and reporting through. The oldest is
// dropped when a ninth arrives.
constexpr std::size_t kClosedKept = 8;
// Steps kept for report(); older ones are forgotten, though the step number in the failure still
// counts from the session's start.
constexpr std::size_t kTraceKept = 40;

} // namespace

// The model asks for each callback status through this lambda, which reads the same list as the
// library's callbacks but advances modelNext_. It captures this, so the session must stay at its
// address for as long as the model may call it.
Session::Session() : model_([this] { return nextStatus(statuses_, modelNext_); }) { tlsLog = CallbackLog{}; }

Session::~Session() = default;

// Gives both sides the same answers. An empty list becomes {0}, since nextStatus() would otherwise
// compute size() - 1 on zero and read out of bounds. The cursors are left alone here; the next
// begin() rewinds them.
void Session::callbackStatuses(std::vector<std::int32_t> statuses) {
    if (statuses.empty()) statuses.push_back(0);
    statuses_ = statuses;
    tlsLog.statuses = std::move(statuses);
}

std::string Session::report() const {
    std::ostringstream out;
    out << failure_ << "\nlast steps:";
    for (const std::string &step : trace_)
        out << "\n  " << step;
    return out.str();
}

// Keeps the first difference only. Once the two sides have diverged, later differences are mostly
// consequences of it, so callers may go on comparing without hiding the cause.
void Session::fail(const std::string &what) {
    if (failure_.empty()) failure_ = "step " + std::to_string(steps_) + ": " + what;
}

// Opens a step and must come before either side is called. It rewinds both status cursors, so each
// step starts from the first status even if the two sides made different numbers of calls in the
// step before.
void Session::begin(const std::string &what) {
    ++steps_;
    trace_.push_back(what);
    if (trace_.size() > kTraceKept) trace_.pop_front();
    modelNext_ = 0;
    tlsLog.next = 0;
}

// Turns a reference into a scope, or null when the index is out of range or it names neither list.
// The pointer is good only until that scope is dropped, and an index may name another block after
// take() or retire() has changed the list.
Scope *Session::resolve(Ref ref) {
    if (ref.where == Ref::Where::open && ref.index < open_.size()) return open_[ref.index].get();
    if (ref.where == Ref::Where::closed && ref.index < closed_.size()) return closed_[ref.index].get();
    return nullptr;
}

// A closed block of that kind to enter again, or a fresh constructed one.
std::unique_ptr<Scope> Session::take(Ref reuse, Kind kind) {
    // A reused block keeps what its last use left in both its library and model records, so
    // entering it again tests that leftover state. It leaves closed_, which moves each later index
    // down by one. A reference to a block of another kind is ignored and a fresh scope is made.
    if (reuse.where == Ref::Where::closed && reuse.index < closed_.size() && closed_[reuse.index]->kind == kind) {
        std::unique_ptr<Scope> scope = std::move(closed_[reuse.index]);
        closed_.erase(closed_.begin() + static_cast<std::ptrdiff_t>(reuse.index));
        return scope;
    }
    // All four library blocks are constructed although one kind is used, so compareScope() can
    // read the tracker block's fields before it knows the kind.
    auto scope = std::make_unique<Scope>();
    scope->kind = kind;
    ostd_progressCallbackBlock_construct(&scope->callbackBlock);
    ostd_progressTrackerBlock_construct(&scope->trackerBlock);
    ostd_progressTrackerEstimateBlock_construct(&scope->estimateBlock);
    ostd_progressTrackerModeBlock_construct(&scope->modeBlock);
    return scope;
}

// Takes ownership and may destroy the oldest closed scope, which shifts the remaining indexes down
// by one.
void Session::retire(std::unique_ptr<Scope> scope) {
    closed_.push_back(std::move(scope));
    if (closed_.size() > kClosedKept) closed_.erase(closed_.begin());
}

// Enters a callback block on both sides with equivalent callbacks, then lets check() compare the
// results. The scope ends up in open_ if the model says it was entered, otherwise in closed_.
void Session::enterCallbackBlock(bool construct, CallbackChoice choice, model::Params params, Ref reuse) {
    std::unique_ptr<Scope> scope = take(reuse, Kind::callback);
    std::ostringstream what;
    what << (construct ? "constructEnter" : "enter") << " callback block, callback " << static_cast<int>(choice)
         << ", params " << params.value1 << "/" << params.value2 << "/" << params.pointer << ", depth "
         << model_.tracker().depth;
    begin(what.str());

    // The library's record lives in the scope and not on the stack, so it lasts as long as the
    // block entered with it.
    ostd_progressCallback &libCallback = scope->callbackRecord;
    ostd_progressCallback_construct(&libCallback);
    model::Callback mdlCallback;
    // Choices other than first and second leave the function empty on both sides. Among them,
    // nullRecord goes further and passes a null pointer in place of the record.
    if (choice == CallbackChoice::first || choice == CallbackChoice::second) {
        libCallback.function = choice == CallbackChoice::first ? &firstCallback : &secondCallback;
        mdlCallback.function = choice == CallbackChoice::first ? 1 : 2;
    }
    libCallback.params.userValue1 = params.value1;
    libCallback.params.userValue2 = params.value2;
    libCallback.params.userPointer = reinterpret_cast<void *>(params.pointer);
    mdlCallback.params = params;
    const bool none = choice == CallbackChoice::nullRecord;

    // Callbacks sent during this call collect in tlsLog, while the model adds to its own list;
    // neither is looked at until check().
    const std::int32_t libStatus =
        construct ? ostd_progressCallbackBlock_constructEnter(&scope->callbackBlock, none ? nullptr : &libCallback)
                  : ostd_progressCallbackBlock_enter(&scope->callbackBlock, none ? nullptr : &libCallback);
    const std::int32_t mdlStatus =
        construct ? model_.callbackBlockConstructEnter(scope->modelCallbackBlock, none ? nullptr : &mdlCallback)
                  : model_.callbackBlockEnter(scope->modelCallbackBlock, none ? nullptr : &mdlCallback);
    // The first entry on the thread creates the tracker at depth 0 and so
    // installs: from here on the thread's tracker record is compared too.
    if (libTracker_ == nullptr && scope->callbackBlock.tracker != nullptr) libTracker_ = scope->callbackBlock.tracker;
    if (libTracker_ == nullptr && model_.tracker().exists) fail("the model made a tracker, the library shows none");
    // The later comparisons all use libTracker_, so a block that holds any other tracker is
    // reported here by name.
    if (scope->callbackBlock.tracker != nullptr && scope->callbackBlock.tracker != libTracker_)
        fail("a second tracker appeared on the thread");
    check(libStatus, mdlStatus, scope.get());
    // The model's flag decides where the scope goes. check() has already compared it with the
    // library's, so a disagreement is on record before the scope moves.
    if (scope->modelCallbackBlock.entered != 0) {
        open_.push_back(std::move(scope));
    } else {
        retire(std::move(scope));
    }
}

// Enters a tracker, estimate or mode block on both sides. The mode, outer and factor arguments
// matter only to the entry forms that take them.
void Session::enterBlock(Kind kind, Entry entry, std::int32_t mode, Ref outer, double factor, Ref reuse) {
    std::unique_ptr<Scope> scope = take(reuse, kind);
    if (kind != Kind::tracker) {
        // Estimate and mode blocks have enter and constructEnter only.
        entry = constructs(entry) ? Entry::constructEnter : Entry::enter;
    }
    // Resolved after take(), so a closed reference counts positions without the reused block: if
    // closed block 2 was taken, outer index 3 now means the block that was at 4.
    Scope *outerScope = resolve(outer);
    // Only a mode block can serve as the outer one; a reference to another kind is treated like no
    // reference.
    if (outerScope != nullptr && outerScope->kind != Kind::mode) outerScope = nullptr;
    // Stands in as an outer block that was constructed but never entered, paired with a default
    // model block, so that this case is compared as well.
    ostd_progressTrackerModeBlock freshOuter;
    ostd_progressTrackerModeBlock_construct(&freshOuter);
    const model::Block freshModelOuter;
    const ostd_progressTrackerModeBlock *libOuter = outerScope != nullptr ? &outerScope->modeBlock : &freshOuter;
    const model::Block &mdlOuter = outerScope != nullptr ? outerScope->modelBlock : freshModelOuter;

    std::ostringstream what;
    what << entryName(entry) << " " << kindName(kind) << " block, mode " << mode << ", depth " << model_.tracker().depth
         << ", tracker mode " << model_.tracker().mode;
    if (entry == Entry::enterModeBlock || entry == Entry::constructEnterModeBlock)
        what << ", outer " << (outerScope != nullptr ? "mode block" : "never entered");
    begin(what.str());

    // Both flags start at the same marker value. If neither side writes its flag they still match,
    // and if only one side does, the difference shows unless it writes -7.
    std::int32_t libFlag = -7;
    std::int32_t mdlFlag = -7;
    std::int32_t libStatus = 0;
    std::int32_t mdlStatus = 0;
    model::Block &mdl = scope->modelBlock;
    switch (kind) {
    case Kind::tracker: {
        ostd_progressTrackerBlock *b = &scope->trackerBlock;
        switch (entry) {
        case Entry::enter:
            libStatus = ostd_progressTrackerBlock_enter(b, factor, &libFlag);
            break;
        case Entry::enterMode:
            libStatus = ostd_progressTrackerBlock_enterMode(b, factor, mode, &libFlag);
            break;
        case Entry::enterModeBlock:
            libStatus = ostd_progressTrackerBlock_enterModeBlock(b, factor, libOuter, &libFlag);
            break;
        case Entry::constructEnter:
            libStatus = ostd_progressTrackerBlock_constructEnter(b, factor, &libFlag);
            break;
        case Entry::constructEnterMode:
            libStatus = ostd_progressTrackerBlock_constructEnterMode(b, factor, mode, &libFlag);
            break;
        case Entry::constructEnterModeBlock:
            libStatus = ostd_progressTrackerBlock_constructEnterModeBlock(b, factor, libOuter, &libFlag);
            break;
        }
        // The model's counterpart of the six entry forms, without construction. It is not given
        // factor, so the library is expected to behave the same whatever factor is; an effect of
        // it would appear as a difference.
        auto plain = [&](model::Block &m) {
            switch (entry) {
            case Entry::enter:
            case Entry::constructEnter:
                return model_.enter(m, &mdlFlag);
            case Entry::enterMode:
            case Entry::constructEnterMode:
                return model_.enterMode(m, mode, &mdlFlag);
            default:
                return model_.enterModeBlock(m, mdlOuter, &mdlFlag);
            }
        };
        // For the constructing forms the model runs the same plain entry inside constructEnter();
        // otherwise it enters the block as it stands.
        mdlStatus = constructs(entry) ? model_.constructEnter(mdl, plain) : plain(mdl);
        compareFlags(libFlag, mdlFlag);
        break;
    }
    case Kind::estimate: {
        libStatus = entry == Entry::enter ? ostd_progressTrackerEstimateBlock_enter(&scope->estimateBlock)
                                          : ostd_progressTrackerEstimateBlock_constructEnter(&scope->estimateBlock);
        // The model has no estimate block of its own: entering a general block in mode 1 is its
        // equivalent. The flag it writes is not compared, because the library's call returns none.
        auto plain = [&](model::Block &m) { return model_.enterMode(m, 1, &mdlFlag); };
        mdlStatus = entry == Entry::enter ? plain(mdl) : model_.constructEnter(mdl, plain);
        break;
    }
    case Kind::mode: {
        libStatus = entry == Entry::enter ? ostd_progressTrackerModeBlock_enter(&scope->modeBlock, mode)
                                          : ostd_progressTrackerModeBlock_constructEnter(&scope->modeBlock, mode);
        // Here too the model's flag is only a place to write to, since the library's mode block
        // has no flag to compare.
        auto plain = [&](model::Block &m) { return model_.enterMode(m, mode, &mdlFlag); };
        mdlStatus = entry == Entry::enter ? plain(mdl) : model_.constructEnter(mdl, plain);
        break;
    }
    case Kind::callback:
        // Callback blocks need a callback record and have enterCallbackBlock() for it, so this
        // marks a misuse of the session, not a difference between the two sides.
        fail("enterBlock called for a callback block");
        return;
    }
    check(libStatus, mdlStatus, scope.get());
    // A block that did not enter goes to closed_ at once, where later steps can still enter, close
    // or report through it.
    if (mdl.entered != 0) {
        open_.push_back(std::move(scope));
    } else {
        retire(std::move(scope));
    }
}

namespace {

// Calls the library's exit or destruct for the scope's kind. It is used on open and closed blocks
// alike, so it does not look at the entered flag.
std::int32_t libClose(Scope &scope, bool destruct) {
    switch (scope.kind) {
    case Kind::callback:
        return destruct ? ostd_progressCallbackBlock_destruct(&scope.callbackBlock)
                        : ostd_progressCallbackBlock_exit(&scope.callbackBlock);
    case Kind::tracker:
        return destruct ? ostd_progressTrackerBlock_destruct(&scope.trackerBlock)
                        : ostd_progressTrackerBlock_exit(&scope.trackerBlock);
    case Kind::estimate:
        return destruct ? ostd_progressTrackerEstimateBlock_destruct(&scope.estimateBlock)
                        : ostd_progressTrackerEstimateBlock_exit(&scope.estimateBlock);
    case Kind::mode:
        return destruct ? ostd_progressTrackerModeBlock_destruct(&scope.modeBlock)
                        : ostd_progressTrackerModeBlock_exit(&scope.modeBlock);
    }
    return 0;
}

// The model has one block type for the tracker, estimate and mode kinds, so only the callback kind
// needs a branch.
std::int32_t modelClose(model::ProgressModel &mdl, Scope &scope, bool destruct) {
    if (scope.kind == Kind::callback) {
        return destruct ? mdl.callbackBlockDestruct(scope.modelCallbackBlock)
                        : mdl.callbackBlockExit(scope.modelCallbackBlock);
    }
    return destruct ? mdl.destruct(scope.modelBlock) : mdl.exit(scope.modelBlock);
}

} // namespace

// Closes the innermost open block, which keeps exits in the reverse order of entries. With no
// block open it does nothing and counts no step.
void Session::closeTop(bool destruct) {
    if (open_.empty()) return;
    // Taken off open_ before check(), which then compares it once as the touched block and not a
    // second time among the open ones.
    std::unique_ptr<Scope> scope = std::move(open_.back());
    open_.pop_back();
    begin(std::string(destruct ? "destruct " : "exit ") + kindName(scope->kind) + " block, depth " +
          std::to_string(model_.tracker().depth));
    const std::int32_t libStatus = libClose(*scope, destruct);
    const std::int32_t mdlStatus = modelClose(model_, *scope, destruct);
    check(libStatus, mdlStatus, scope.get());
    retire(std::move(scope));
}

// Closes a block that is no longer open and expects both sides to answer alike. The scope stays in
// closed_ at its index, so it can be closed again or reused afterwards.
void Session::closeAgain(std::size_t closedIndex, bool destruct) {
    if (closedIndex >= closed_.size()) return;
    Scope &scope = *closed_[closedIndex];
    begin(std::string(destruct ? "destruct " : "exit ") + "closed " + kindName(scope.kind) + " block again");
    const std::int32_t libStatus = libClose(scope, destruct);
    const std::int32_t mdlStatus = modelClose(model_, scope, destruct);
    check(libStatus, mdlStatus, &scope);
}

// Exits blocks from the innermost outwards and stops at the first difference, so open_ may still
// hold blocks when the session has failed.
void Session::closeAll() {
    while (!open_.empty() && ok())
        closeTop(false);
}

// Reports work or an estimate through a tracker block, open or closed, so that reports through a
// block already left are compared too. References to other kinds or to nothing are skipped without
// counting a step.
void Session::report(Ref block, bool estimate, double amount) {
    Scope *scope = resolve(block);
    if (scope == nullptr || scope->kind != Kind::tracker) return;
    std::ostringstream what;
    what << (estimate ? "reportEstimate " : "reportWork ") << amount << " through "
         << (block.where == Ref::Where::open ? "open" : "closed") << " block";
    begin(what.str());
    const std::int32_t libStatus = estimate ? ostd_progressTrackerBlock_reportEstimate(&scope->trackerBlock, amount)
                                            : ostd_progressTrackerBlock_reportWork(&scope->trackerBlock, amount);
    const std::int32_t mdlStatus =
        estimate ? model_.reportEstimate(scope->modelBlock, amount) : model_.reportWork(scope->modelBlock, amount);
    check(libStatus, mdlStatus, scope);
}

// Asks both sides the same question; the flag is compared before the status, so a wrong flag is
// the failure that is kept. No block is touched, yet check() still confirms that the query changed
// neither tracker nor open blocks.
void Session::queryEstimateOnly() {
    begin("getThreadDoEstimateOnly");
    std::int32_t libAnswer = -7;
    std::int32_t mdlAnswer = -7;
    const std::int32_t libStatus = ostd_progressGetThreadDoEstimateOnly(&libAnswer);
    const std::int32_t mdlStatus = model_.doEstimateOnly(&mdlAnswer);
    compareFlags(libAnswer, mdlAnswer);
    check(libStatus, mdlStatus, nullptr);
}

void Session::queryNeedExtraEstimate() {
    begin("getThreadNeedExtraEstimate");
    std::int32_t libAnswer = -7;
    std::int32_t mdlAnswer = -7;
    const std::int32_t libStatus = ostd_progressGetThreadNeedExtraEstimate(&libAnswer);
    const std::int32_t mdlStatus = model_.needExtraEstimate(&mdlAnswer);
    compareFlags(libAnswer, mdlAnswer);
    check(libStatus, mdlStatus, nullptr);
}

// Resets both sides while leaving open_ as it is, so a reset may happen inside open blocks.
// check() then compares those blocks and the tracker, and closing them later compares how each
// side copes with the reset.
void Session::resetThread() {
    begin("resetThread, depth " + std::to_string(model_.tracker().depth));
    const std::int32_t libStatus = ostd_progressResetThread();
    const std::int32_t mdlStatus = model_.resetThread();
    check(libStatus, mdlStatus, nullptr);
}

// Copies the library's tracker and compares the copy with the model's state; the model itself has
// no copy operation here, so the expected result is derived from its fields. Nothing happens until
// a tracker is known.
void Session::copyThreadTracker(bool full) {
    if (libTracker_ == nullptr) return;
    begin(std::string("copy the thread's tracker, ") + (full ? "assignFull" : "constructCopy") + ", depth " +
          std::to_string(model_.tracker().depth));
    ostd_progressTracker copy;
    std::int32_t status = ostd_progressTracker_construct(&copy);
    if (status == 0) {
        status = full ? ostd_progressTracker_assignFull(&copy, libTracker_)
                      : ostd_progressTracker_constructCopy(&copy, libTracker_);
    }
    const model::Tracker &mdl = model_.tracker();
    // No library operation fills the level buffer, so the clone copies
    // nothing; a negative depth is a byte count the system layer refuses.
    const std::int32_t expected = mdl.depth < 0 ? OSYS_STATUS_INVALID_ARGUMENT : 0;
    model::Params progressParams = mdl.progressParams;
    model::Params callbackParams = mdl.callback.params;
    // The plain copy is expected to drop both user pointers, while assignFull keeps them. The
    // integer user values are expected in either case.
    if (!full) progressParams.pointer = callbackParams.pointer = 0;
    // A failed clone must leave depth 0: with a model depth of -1 the expected status is the
    // invalid-argument one and the copy's depth 0, while a depth of 3 is copied as 3. The other
    // fields are expected to be filled in both cases.
    const bool same = copy.mode == mdl.mode && functionId(copy.callback.function) == mdl.callback.function &&
                      sameParams(copy.callback.params, callbackParams) && sameDouble(copy.workDone, mdl.workDone) &&
                      sameDouble(copy.workEstimate, mdl.workEstimate) && sameFloat(copy.progress.value, mdl.value) &&
                      sameParams(copy.progress.params, progressParams) &&
                      sameFloat(copy.reportThreshold, mdl.threshold) && copy.levelBuffer == nullptr &&
                      copy.depth == (status < 0 ? 0 : mdl.depth);
    if (status != expected)
        fail("tracker copy: status " + std::to_string(status) + ", expected " + std::to_string(expected));
    if (!same) fail("the tracker's copy differs from the tracker");
    if (ostd_progressTracker_destruct(&copy) != 0) fail("the copy's destruct failed");
    // The statuses were judged above, so zeros are passed; the call is made to show that copying
    // sent no notification and left the source tracker and the open blocks unchanged.
    check(0, 0, nullptr);
}

// Remembers the model's answer, not the library's, and records a difference. It does not end the
// step, so check() has to follow.
void Session::compareFlags(std::int32_t lib, std::int32_t mdl) {
    lastAnswer_ = mdl;
    if (lib != mdl) fail("flag: library " + std::to_string(lib) + ", model " + std::to_string(mdl));
}

// Ends a step: compares statuses, the notifications sent since the last check, the touched block,
// the open blocks and the thread's tracker. It must run once after both sides were called, because
// it also clears the library's log and moves the model's mark forward.
void Session::check(std::int32_t libStatus, std::int32_t modelStatus, const Scope *touched) {
    lastStatus_ = modelStatus;
    if (libStatus != modelStatus)
        fail("status: library " + std::to_string(libStatus) + ", model " + std::to_string(modelStatus));

    // The model keeps its whole history, while the library's log holds this step only. modelSeen_
    // marks where the step begins: with 5 notifications in the history and 3 seen before, the
    // library must have logged 2.
    const std::vector<model::Notification> &expected = model_.notifications();
    const std::size_t libNew = tlsLog.seen.size();
    const std::size_t mdlNew = expected.size() - modelSeen_;
    if (libNew != mdlNew) {
        std::string what =
            "notifications: library sent " + std::to_string(libNew) + ", model " + std::to_string(mdlNew);
        for (const auto &n : tlsLog.seen)
            what += "\n    library " + describe(n);
        for (std::size_t i = modelSeen_; i < expected.size(); ++i)
            what += "\n    model   " + describe(expected[i]);
        fail(what);
    } else {
        // With equal counts the two lists are compared in order, so the same notifications in
        // another order are a difference.
        for (std::size_t i = 0; i < libNew; ++i) {
            const model::Notification &got = tlsLog.seen[i];
            const model::Notification &want = expected[modelSeen_ + i];
            if (got.function != want.function || !sameFloat(got.value, want.value) ||
                !sameParams(got.params, want.params))
                fail("notification " + std::to_string(i) + ": library " + describe(got) + ", model " + describe(want));
            // The callback must receive the tracker's own record, not an equal copy of it, so
            // addresses are compared.
            if (libTracker_ != nullptr && tlsLog.records[i] != &libTracker_->progress)
                fail("a notification did not pass the tracker's progress record");
        }
    }
    notifications_ += mdlNew;
    // Moved forward even after a mismatch, so that the next step is judged on its own
    // notifications.
    modelSeen_ = expected.size();
    tlsLog.seen.clear();
    tlsLog.records.clear();

    // When a block has just been entered or closed it is not in open_, so it is compared here.
    // Other closed blocks are not looked at until a step touches them.
    if (touched != nullptr) compareScope(*touched, "the block of this step");
    for (const auto &scope : open_)
        compareScope(*scope, "an open block");
    compareTracker();
}

// Compares a library block with its model record field by field. The model holds no addresses,
// only whether a pointer is set, so pointers are compared by presence and a tracker pointer must
// also be the thread's one tracker.
void Session::compareScope(const Scope &scope, const char *where) {
    if (scope.kind == Kind::callback) {
        const ostd_progressCallbackBlock &lib = scope.callbackBlock;
        const model::CallbackBlock &mdl = scope.modelCallbackBlock;
        const bool same = lib.entered == mdl.entered && (lib.callback != nullptr) == mdl.holdsCallback &&
                          lib.installed == mdl.installed && (lib.tracker != nullptr) == mdl.holdsTracker &&
                          (lib.tracker == nullptr || lib.tracker == libTracker_) &&
                          functionId(lib.savedCallback.function) == mdl.saved.function &&
                          sameParams(lib.savedCallback.params, mdl.saved.params) && lib.savedMode == mdl.savedMode;
        if (!same) fail(std::string("callback block record differs: ") + where);
        return;
    }
    const ostd_progressTrackerBlock *lib = &scope.trackerBlock;
    // The three block types share one layout; compare field by field.
    std::int32_t entered = lib->entered;
    const ostd_progressTracker *tracker = lib->tracker;
    std::int32_t savedMode = lib->savedMode;
    std::int32_t mode = lib->mode;
    if (scope.kind == Kind::estimate) {
        entered = scope.estimateBlock.entered;
        tracker = scope.estimateBlock.tracker;
        savedMode = scope.estimateBlock.savedMode;
        mode = scope.estimateBlock.mode;
    } else if (scope.kind == Kind::mode) {
        entered = scope.modeBlock.entered;
        tracker = scope.modeBlock.tracker;
        savedMode = scope.modeBlock.savedMode;
        mode = scope.modeBlock.mode;
    }
    const model::Block &mdl = scope.modelBlock;
    const bool same = entered == mdl.entered && (tracker != nullptr) == mdl.holdsTracker &&
                      (tracker == nullptr || tracker == libTracker_) && savedMode == mdl.savedMode && mode == mdl.mode;
    if (!same) {
        std::ostringstream what;
        what << kindName(scope.kind) << " block record differs (" << where << "): library {" << entered << ", "
             << (tracker != nullptr) << ", " << savedMode << ", " << mode << "}, model {" << mdl.entered << ", "
             << mdl.holdsTracker << ", " << mdl.savedMode << ", " << mdl.mode << "}";
        fail(what.str());
    }
}

// Compares the live tracker with the model's, including the level buffer, which must stay null.
// Before the first callback block has shown the tracker there is nothing to read.
void Session::compareTracker() {
    if (libTracker_ == nullptr) return;
    const ostd_progressTracker &lib = *libTracker_;
    const model::Tracker &mdl = model_.tracker();
    const bool same = lib.mode == mdl.mode && functionId(lib.callback.function) == mdl.callback.function &&
                      sameParams(lib.callback.params, mdl.callback.params) && sameDouble(lib.workDone, mdl.workDone) &&
                      sameDouble(lib.workEstimate, mdl.workEstimate) && sameFloat(lib.progress.value, mdl.value) &&
                      sameParams(lib.progress.params, mdl.progressParams) &&
                      sameFloat(lib.reportThreshold, mdl.threshold) && lib.depth == mdl.depth &&
                      lib.levelBuffer == nullptr;
    if (!same) {
        std::ostringstream what;
        // The text leaves out the params, the threshold and the level buffer, and prints
        // floating-point values at the stream's default precision. If both sides look equal here,
        // the difference is in one of those or in the lower bits.
        what << "tracker differs: library {mode " << lib.mode << ", fn " << functionId(lib.callback.function)
             << ", done " << lib.workDone << ", estimate " << lib.workEstimate << ", value " << lib.progress.value
             << ", depth " << lib.depth << "}, model {mode " << mdl.mode << ", fn " << mdl.callback.function
             << ", done " << mdl.workDone << ", estimate " << mdl.workEstimate << ", value " << mdl.value << ", depth "
             << mdl.depth << "}";
        fail(what.str());
    }
}

} // namespace differential
