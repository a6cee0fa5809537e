// SPDX-License-Identifier: MIT
// Ranges that count themselves: the client's sequence over sized ranges of
// every length, weights (odd ones included), item labels, input ranges of
// unknown size, the estimate pass, cancel, stop, break and throw mid-loop;
// a loop that reports only where a notification is due against one that
// reports every item; loops and operations nested inside an item.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostd/progress/share.hpp"
#include "ostd/progress/track.hpp"
#include "sequence_check.hpp"
#include "tracker_watch.hpp"

namespace {

namespace progress = ostd::progress;
using forms_test::wellFormed;

struct Heard {
    std::vector<float> values;
    std::vector<double> done; // the tracker's workDone at each notification
    std::vector<std::string> labels;
    const ostd_progressTracker *tracker = nullptr;

    progress::Status operator()(const ostd_progress &p) {
        values.push_back(p.value);
        tracker = probe::trackerOf(&p);
        done.push_back(tracker->workDone);
        labels.emplace_back(progress::labelPath().joined("/"));
        return 0;
    }
};

class SizedRange : public ::testing::TestWithParam<int> {};

// Any length, in containers with and without size(): 0.0, a step a
// hundredth (every item when there are fewer), the cap, one 1.0.
TEST_P(SizedRange, ClientHearsOneOperation) {
    const int n = GetParam();
    auto check = [&](auto &&range, const char *what) {
        SCOPED_TRACE(what);
        Heard heard;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        int visited = 0;
        for (auto &item : progress::track(range)) {
            (void)item;
            ++visited;
        }
        EXPECT_EQ(visited, n);
        // Items of exactly the threshold (n = 100) move the float fraction
        // by a hair less at times, and the library skips a step there.
        const float largest = n >= 1000 ? 0.0111f : n >= 99 ? 0.0201f : 1.0f / n + 1e-6f;
        EXPECT_TRUE(wellFormed(heard.values, n == 0 ? 1.0f : largest));
        EXPECT_EQ(heard.tracker->workEstimate, n);
        EXPECT_EQ(heard.tracker->workDone, n);
        if (n >= 1000) {
            EXPECT_GE(heard.values.size(), 90u);
        }
        if (n == 0) { // no cap for an empty range: nothing was done
            EXPECT_EQ(heard.values, (std::vector<float>{0.0f, 1.0f}));
        }
        if (n > 0 && n < 99) { // every item heard, the last as the cap
            EXPECT_EQ(heard.values.size(), static_cast<std::size_t>(n) + 2);
            EXPECT_EQ(heard.values[heard.values.size() - 2], forms_test::kCap);
        }
    };
    std::vector<int> vector(n, 1);
    check(vector, "vector");
    std::forward_list<int> forward(vector.begin(), vector.end()); // no size(): counted by a walk
    check(forward, "forward_list");
    std::list<int> list(vector.begin(), vector.end());
    check(std::move(list), "list, owned");
    struct Span { // pointers without size(): measured by their distance
        int *first, *last;
        int *begin() const { return first; }
        int *end() const { return last; }
    };
    check(Span{vector.data(), vector.data() + n}, "pointers");
}

INSTANTIATE_TEST_SUITE_P(Lengths, SizedRange, ::testing::Values(0, 1, 2, 99, 100, 101, 1000, 100000));

// Weights: bytes of files; odd weights count 0; all-zero counts items.
TEST(Track, WeightsMoveTheFractionByTheirShare) {
    struct Case {
        std::vector<double> weights;
        double estimate;
    };
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    for (const Case &c : {Case{{10, 30, 60}, 100}, Case{{10, -5, nan, inf, 90}, 100}, Case{{0, 0, 0, 0}, 4},
                          Case{{0, nan, -1}, 3}}) {
        Heard heard;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        for (double w : progress::track(c.weights).weighted([](double w) { return w; }))
            (void)w;
        EXPECT_TRUE(wellFormed(heard.values));
        EXPECT_EQ(heard.tracker->workEstimate, c.estimate);
        EXPECT_EQ(heard.tracker->workDone, c.estimate);
    }
    // The fraction after the first item is its weight's share.
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    const std::vector<double> weights{25, 75};
    for (double w : progress::track(weights).weighted([](double w) { return w; }))
        (void)w;
    EXPECT_EQ(heard.values, (std::vector<float>{0.0f, 0.25f, forms_test::kCap, 1.0f}));
}

// The loop's label around it, each item's label while its body runs and its
// report is made; a string result is kept by the view.
TEST(Track, LabelsTheLoopAndEachItem) {
    struct File {
        std::string name;
    };
    const std::vector<File> files{{"a.txt"}, {"b.txt"}};
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    std::vector<std::string> inBody;
    for (const File &f : progress::track(files, "copying").labelled([](const File &f) -> std::string_view {
             return f.name;
         })) {
        inBody.push_back(progress::labelPath().joined("/"));
        (void)f;
    }
    EXPECT_EQ(inBody, (std::vector<std::string>{"copying/a.txt", "copying/b.txt"}));
    EXPECT_EQ(heard.labels, (std::vector<std::string>{"copying", "copying/a.txt", "copying/b.txt", "copying"}));
    // A label made per item, held by the view.
    heard = Heard{};
    std::vector<std::string> made;
    for (int i : progress::track(std::vector<int>{7, 8}).labelled([](int i) { return "item " + std::to_string(i); })) {
        made.emplace_back(progress::innermostLabel());
        (void)i;
    }
    EXPECT_EQ(made, (std::vector<std::string>{"item 7", "item 8"}));
    // Items yielded by value (a temporary each): the view of one is copied,
    // not kept past the item (AddressSanitizer sees the difference).
    struct Names {
        struct It {
            int i;
            std::string operator*() const { return "generated name number " + std::to_string(i); }
            It &operator++() { return ++i, *this; }
            bool operator!=(const It &o) const { return i != o.i; }
            using iterator_category = std::input_iterator_tag;
            using value_type = std::string;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = std::string;
        };
        It begin() const { return {0}; }
        It end() const { return {2}; }
    };
    made.clear();
    for (const std::string &name : progress::track(Names{}).labelled([](const std::string &s) -> std::string_view {
             return s;
         })) {
        made.emplace_back(progress::innermostLabel());
        EXPECT_EQ(made.back(), name);
    }
    EXPECT_EQ(made.size(), 2u);
    EXPECT_TRUE(progress::labelPath().empty());
}

// An input range has no size: the count moves at every item, the fraction
// is the library's cap for work of no known size.
TEST(Track, InputRangeIsWorkOfNoKnownSize) {
    std::istringstream words("a b c d e");
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    std::string joined;
    for (const std::string &w :
         progress::track(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()))
        joined += w;
    EXPECT_EQ(joined, "abcde");
    EXPECT_EQ(heard.values.front(), 0.0f);
    EXPECT_EQ(heard.values.back(), 1.0f);
    EXPECT_EQ(heard.done, (std::vector<double>{0, 1, 2, 3, 4, 5, 5}));
    EXPECT_EQ(heard.tracker->workEstimate, 0.0);
}

// Inside a two-pass operation: the estimate pass gets the size and runs no
// item; the work pass reports the items only.
TEST(Track, InsideATwoPassOperationCountsOnceAndSkipsTheEstimatePass) {
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    const std::vector<int> items(50, 0);
    std::vector<bool> passes;
    int bodies = 0;
    progress::twoPass([&](progress::TrackerScope &block) {
        passes.push_back(block.estimateOnly());
        if (block.estimateOnly()) block.reportEstimate(50.0);
        else block.reportWork(50.0);
        for (int item : progress::track(items)) {
            (void)item;
            ++bodies;
        }
    });
    EXPECT_EQ(passes, (std::vector<bool>{true, false}));
    EXPECT_EQ(bodies, 50);
    EXPECT_EQ(heard.tracker->workEstimate, 100.0);
    EXPECT_EQ(heard.tracker->workDone, 100.0);
    EXPECT_TRUE(wellFormed(heard.values));
}

// An input range of unknown size inside an operation with an estimate:
// given a share, it stays within it.
TEST(Track, UnknownSizeInAShareStaysInItsPart) {
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    std::istringstream numbers("1 2 3 4 5 6 7 8");
    double afterShare = -1.0;
    std::size_t heardInShare = 0;
    progress::twoPass([&](progress::TrackerScope &block) {
        progress::share(block, 50.0, [&] {
            int sum = 0;
            for (int v : progress::track(std::istream_iterator<int>(numbers), std::istream_iterator<int>()))
                sum += v;
            EXPECT_EQ(sum, 36);
        });
        if (!block.estimateOnly()) {
            afterShare = heard.tracker->workDone;
            heardInShare = heard.values.size();
        }
        progress::share(block, 50.0, [] {});
    });
    EXPECT_EQ(afterShare, 50.0);
    EXPECT_TRUE(wellFormed(heard.values));
    ASSERT_GE(heardInShare, 2u);
    for (std::size_t i = 0; i < heardInShare; ++i)
        EXPECT_LE(heard.values[i], 0.5f) << "the unknown loop went past its share";
}

// Cancel, stop, throw and break mid-loop: the loop ends with the status or
// exception, the client hears one end, and its thread is whole.
TEST(Track, CancelStopThrowAndBreakEndTheLoop) {
    enum class How { cancel, stop, bodyThrows, breaks };
    for (How how : {How::cancel, How::stop, How::bodyThrows, How::breaks}) {
        SCOPED_TRACE(static_cast<int>(how));
        std::vector<float> values;
        progress::Callback client{[&](float v) -> progress::Status {
            values.push_back(v);
            return how == How::cancel && v >= 0.3f && v < 1.0f ? -4 : 0;
        }};
        progress::CallbackScope listening{client};
        const std::vector<int> items(100, 0);
        int bodies = 0;
        progress::Status caught = 0;
        try {
            for (int item : progress::track(items)) {
                (void)item;
                ++bodies;
                if (bodies == 50) {
                    if (how == How::stop) client.requestStop(-6);
                    if (how == How::bodyThrows) throw std::runtime_error("body");
                    if (how == How::breaks) break;
                }
            }
        } catch (const progress::Error &e) {
            caught = e.status();
        } catch (const std::runtime_error &) {
            caught = 1;
        }
        switch (how) {
        case How::cancel: EXPECT_EQ(caught, -4); EXPECT_EQ(bodies, 30); break;
        case How::stop: EXPECT_EQ(caught, -6); EXPECT_EQ(bodies, 50); break;
        case How::bodyThrows: EXPECT_EQ(caught, 1); EXPECT_EQ(bodies, 50); break;
        case How::breaks: EXPECT_EQ(caught, 0); EXPECT_EQ(bodies, 50); break;
        }
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(std::count(values.begin(), values.end(), 1.0f), 1);
        EXPECT_EQ(values.back(), 1.0f);
        EXPECT_TRUE(progress::threadNeedsExtraEstimate());
    }
}

// No listener, no tracker: the loop runs every item and reports nothing.
TEST(Track, WithoutAClientTheLoopJustRuns) {
    probe::onFreshThread([] {
        int n = 0;
        for (int i : progress::track(std::vector<int>{1, 2, 3}))
            n += i;
        EXPECT_EQ(n, 6);
    });
}

TEST(Track, ARangeIsIteratedOnce) {
    auto view = progress::track(std::vector<int>{1});
    for (int i : view)
        (void)i;
    EXPECT_THROW(view.begin(), std::logic_error);
}

// ---- Reporting only where a notification is due --------------------------

// What a loop leaves heard: each value with the tracker's total at it, and,
// at every body, the value the client had last heard (what a body that
// reads the client's progress sees).
struct Trace {
    std::vector<float> values;
    std::vector<double> done;
    std::vector<float> seenByBodies;
    bool operator==(const Trace &other) const {
        return values == other.values && done == other.done && seenByBodies == other.seenByBodies;
    }
};

std::string describe(const Trace &t) {
    std::ostringstream out;
    out << t.values.size() << " values, " << t.seenByBodies.size() << " bodies; last total "
        << (t.done.empty() ? -1.0 : t.done.back());
    return out.str();
}

// Where the loop runs: outermost, in a two-pass operation's work pass after
// odd amounts of work of its own (fractions of no round total), or as a
// share of an enclosing operation (a finer threshold, a start that is not 0).
enum class Place { outermost, workPassAfterOddWork, inAShare, underABlockWithNoEstimate };

template <class Loop> Trace traceOf(Place place, double items, Loop &&loop) {
    Trace trace;
    progress::Callback client{[&](const ostd_progress &p) -> progress::Status {
        trace.values.push_back(p.value);
        trace.done.push_back(probe::trackerOf(&p)->workDone);
        return 0;
    }};
    progress::CallbackScope listening{client};
    auto body = [&] { trace.seenByBodies.push_back(trace.values.empty() ? -2.0f : trace.values.back()); };
    switch (place) {
    case Place::outermost: loop(body); break;
    case Place::workPassAfterOddWork:
        progress::twoPass([&](progress::TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(items * 0.37 + 0.1);
            } else {
                block.reportWork(items * 0.37 * (1.0 / 3.0));
            }
            loop(body);
            if (!block.estimateOnly()) block.reportWork(0.1);
        });
        break;
    case Place::underABlockWithNoEstimate: { // the loop is nested: its size is no estimate
        progress::TrackerScope outer;
        loop(body);
        break;
    }
    case Place::inAShare:
        progress::twoPass([&](progress::TrackerScope &block) {
            if (block.estimateOnly()) block.reportEstimate(0.7);
            else block.reportWork(0.7);
            progress::share(block, 2.3, [&] { loop(body); });
        });
        break;
    }
    return trace;
}

// The loop a report an item makes, by hand, placed as track() places its own.
template <class Body> void reportEveryItem(const std::vector<double> &weights, double total, Body &body) {
    const bool outermost = progress::threadNeedsExtraEstimate();
    if (outermost) progress::resetThread();
    progress::TrackerScope block;
    if (outermost || block.estimateOnly()) {
        if (total > 0.0) block.reportEstimate(total);
    }
    if (block.estimateOnly()) return;
    for (double w : weights) {
        body();
        block.reportWork(w);
    }
}

// The edge the loop reports at is the library's own: the total found sends,
// the double below it does not, over estimates, thresholds and last values
// of every kind (a lent threshold, a value short of the cap, a start past
// the edge, work of no estimate, NaN).
TEST(TrackReportsWhereDue, TheDueTotalIsTheLibrarysEdgeToTheBit) {
    namespace detail = ostd::progress::detail;
    std::uint64_t seed = 99;
    auto next = [&] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    int edges = 0;
    for (int i = 0; i < 20000; ++i) {
        ostd_progressTracker t{};
        t.workEstimate = i % 101 == 0 ? 0.0 : i % 103 == 0 ? std::nan("") : std::pow(10.0, next() * 16.0 - 4.0);
        t.reportThreshold = i % 3 == 0 ? 0.01f : i % 3 == 1 ? 1e-4f : static_cast<float>(next() * 0.02);
        t.progress.value = i % 7 == 0 ? 0.9999f : i % 11 == 0 ? -1.0f : static_cast<float>(next());
        const double scale = t.workEstimate > 0.0 ? t.workEstimate : 1.0; // no estimate: the cap, constant
        const double done = i % 13 == 0 ? scale * 2.0 : static_cast<double>(t.progress.value) * scale;
        const double due = detail::firstNotifyingTotal(done, t);
        if (std::isnan(done)) continue; // a NaN total is reported at every item
        if (std::isinf(due)) {
            EXPECT_FALSE(detail::librarySends(std::numeric_limits<double>::max(), t)) << i;
            continue;
        }
        ASSERT_TRUE(detail::librarySends(due, t)) << i;
        ASSERT_GE(due, done) << i;
        if (due > done) {
            ++edges;
            EXPECT_FALSE(detail::librarySends(std::nextafter(due, -HUGE_VAL), t)) << i << " due " << due;
        }
    }
    EXPECT_GT(edges, 10000);
}

struct ExactCase {
    const char *name;
    std::vector<double> weights; // empty: unit items
    std::size_t items;
};

// The client hears the same values, after the same items, with the same
// totals, as from a loop that reports every item: unit items and odd
// weights, short and long loops, in every place a loop runs.
TEST(TrackReportsWhereDue, ClientHearsWhatAReportAnItemGives) {
    std::vector<double> odd;
    std::uint64_t seed = 12345;
    for (int i = 0; i < 20000; ++i) { // weights of no round sum, some tiny, some large
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        const double r = static_cast<double>(seed >> 11) / 9007199254740992.0;
        odd.push_back(i % 97 == 0 ? 0.0 : r < 0.01 ? r * 1e-9 : r * 3.7 + (i % 13 == 0 ? 400.0 : 0.0));
    }
    const std::vector<ExactCase> cases{{"1 item", {}, 1},          {"7 items", {}, 7},
                                       {"99 items", {}, 99},       {"100 items", {}, 100},
                                       {"101 items", {}, 101},     {"12345 items", {}, 12345},
                                       {"100000 items", {}, 100000}, {"odd weights", odd, odd.size()},
                                       {"three weights", {0.1, 0.2, 0.7}, 3}};
    for (const ExactCase &c : cases) {
        for (Place place :
             {Place::outermost, Place::workPassAfterOddWork, Place::inAShare, Place::underABlockWithNoEstimate}) {
            SCOPED_TRACE(std::string(c.name) + ", place " + std::to_string(static_cast<int>(place)));
            const bool weighted = !c.weights.empty();
            std::vector<double> weights = weighted ? c.weights : std::vector<double>(c.items, 1.0);
            double total = 0.0;
            for (double w : weights)
                total += w;
            const auto items = static_cast<double>(c.items);
            const Trace expected = traceOf(place, items, [&](auto &body) { reportEveryItem(weights, total, body); });
            const Trace heard = traceOf(place, items, [&](auto &body) {
                if (weighted) {
                    for (double w : progress::track(weights).weighted([](double v) { return v; })) {
                        (void)w;
                        body();
                    }
                } else {
                    for (double w : progress::track(weights)) {
                        (void)w;
                        body();
                    }
                }
            });
            EXPECT_EQ(heard.seenByBodies.size(), c.items);
            EXPECT_TRUE(heard == expected) << "heard " << describe(heard) << ", a report an item gives "
                                           << describe(expected);
        }
    }
}

// A stop asked and a cancel given part-way end the loop at the item where a
// report an item would end it; the client's callable's exception comes out
// of the increment as itself.
TEST(TrackReportsWhereDue, CancelAtADueItemAndStopAtAnyItem) {
    // The items after which a report an item notifies: 777 items, float steps.
    std::vector<int> dueAt;
    for (float sent = 0.0f, i = 1; i <= 777; ++i) {
        const float fraction = std::min(static_cast<float>(i / 777.0), forms_test::kCap);
        if (std::fabs(fraction - sent) >= 0.01f) {
            dueAt.push_back(static_cast<int>(i));
            sent = fraction;
        }
    }
    ASSERT_GT(dueAt.size(), 90u);
    for (std::size_t cancelAt : {std::size_t{1}, std::size_t{2}, std::size_t{37}, dueAt.size()}) {
        SCOPED_TRACE(cancelAt);
        std::size_t calls = 0;
        progress::Callback client{[&](float v) -> progress::Status { return ++calls == cancelAt + 1 && v < 1.0f ? -9 : 0; }};
        progress::CallbackScope listening{client};
        const std::vector<int> items(777, 0);
        int bodies = 0;
        progress::Status caught = 0;
        try {
            for (int item : progress::track(items)) {
                (void)item;
                ++bodies;
            }
        } catch (const progress::Error &e) {
            caught = e.status();
        }
        EXPECT_EQ(caught, -9);
        const int due = dueAt[cancelAt - 1];
        EXPECT_EQ(bodies, due);
    }
    struct Thrown {};
    progress::Callback throwing{[](float v) {
        if (v > 0.5f && v < 1.0f) throw Thrown{};
    }};
    progress::CallbackScope listening{throwing};
    const std::vector<int> items(1000, 0);
    int bodies = 0;
    EXPECT_THROW(
        for (int item : progress::track(items)) {
            (void)item;
            ++bodies;
        },
        Thrown);
    EXPECT_GE(bodies, 501);
    EXPECT_LE(bodies, 510);
}

// ---- Work nested inside an item --------------------------------------------

struct NestedHeard {
    std::vector<float> values;
    std::vector<int> outerItem; // the outer item running at each value
    int running = -1;
};

// Checks what a nested run was heard as: one sequence, each value within
// the outer item's part of the bar (item k of n: k/n to (k+1)/n), and
// steps no larger than `largestStep`.
::testing::AssertionResult heardWithinItems(const NestedHeard &heard, const std::vector<double> &shares,
                                            float largestStep) {
    if (auto formed = wellFormed(heard.values, largestStep); !formed) return formed;
    double total = 0.0;
    for (double s : shares)
        total += s;
    std::vector<double> start{0.0};
    for (double s : shares)
        start.push_back(start.back() + s / total);
    for (std::size_t i = 1; i + 1 < heard.values.size(); ++i) {
        const int k = heard.outerItem[i];
        if (k < 0) continue;
        const double v = heard.values[i];
        if (v < start[k] - 1e-6 || v > start[k + 1] + 1e-6)
            return ::testing::AssertionFailure() << "value " << v << " heard in outer item " << k << " of part ["
                                                 << start[k] << ", " << start[k + 1] << "]: " << forms_test::show(heard.values);
    }
    return ::testing::AssertionSuccess();
}

// tqdm's nested form, 10 outer items of 100 inner ones: the client hears one
// smooth sequence over the whole run, each outer item's inner loop moving it
// through that item's tenth; and inner loops of uneven sizes (empty ones
// included), each within its item's part.
TEST(TrackNested, InnerLoopsMoveThroughTheirOuterItem) {
    struct Shape {
        const char *name;
        std::vector<int> sizes;
        float largestStep;
        std::size_t fewestValues;
    };
    const std::vector<Shape> shapes{
        {"10 x 100", std::vector<int>(10, 100), 0.0111f, 90},
        // An empty item is one step of its tenth.
        {"uneven", {1, 250, 3, 0, 40, 999, 2, 100, 0, 17}, 0.2001f, 40},
        // Items too small to be heard inside: steps at the items' ends.
        {"2000 x 10", std::vector<int>(2000, 10), 0.0111f, 90}};
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::vector<int> &sizes = shape.sizes;
        NestedHeard heard;
        progress::Callback client{[&](float v) {
            heard.values.push_back(v);
            heard.outerItem.push_back(heard.running);
        }};
        progress::CallbackScope listening{client};
        std::vector<std::vector<int>> inner;
        for (int n : sizes)
            inner.emplace_back(n, 0);
        long bodies = 0;
        int k = 0;
        for (const std::vector<int> &row : progress::track(inner)) {
            heard.running = k++;
            for (int x : progress::track(row)) {
                (void)x;
                ++bodies;
            }
        }
        EXPECT_EQ(bodies, std::accumulate(sizes.begin(), sizes.end(), 0L));
        EXPECT_TRUE(heardWithinItems(heard, std::vector<double>(sizes.size(), 1.0), shape.largestStep));
        EXPECT_GE(heard.values.size(), shape.fewestValues);
    }
}

// Any tracked operation inside an item counts as that item's share: a
// two-pass operation, a plain block with an estimate, a block that reports
// without one; the weighted outer loop gives each its weight's part; the
// totals after the loop are the outer loop's own, exactly.
TEST(TrackNested, OperationsInsideAnItemCountAsItsShare) {
    const std::vector<double> weights{1.0, 3.0, 2.0, 4.0};
    NestedHeard heard;
    const ostd_progressTracker *tracker = nullptr;
    progress::Callback client{[&](const ostd_progress &p) {
        heard.values.push_back(p.value);
        heard.outerItem.push_back(heard.running);
        tracker = probe::trackerOf(&p);
    }};
    progress::CallbackScope listening{client};
    std::vector<bool> passes;
    int k = 0;
    for (double w : progress::track(weights, "outer").weighted([](double v) { return v; })) {
        (void)w;
        heard.running = k;
        switch (k++) {
        case 0:
            progress::twoPass([&](progress::TrackerScope &block) {
                passes.push_back(block.estimateOnly());
                if (block.estimateOnly()) {
                    block.reportEstimate(500.0);
                    return;
                }
                for (int i = 0; i < 500; ++i)
                    block.reportWork(1.0);
            });
            break;
        case 1: {
            progress::TrackerScope block;
            block.reportEstimate(300.0);
            for (int i = 0; i < 300; ++i)
                block.reportWork(1.0);
            break;
        }
        case 2: {
            progress::TrackerScope block; // no estimate: its first report is the cap
            block.reportWork(5.0);
            break;
        }
        case 3: break; // nothing inside
        }
    }
    EXPECT_EQ(passes, (std::vector<bool>{true, false}));
    // Steps of the threshold where the work inside reports finely; the block
    // with no estimate and the item with nothing inside are a step each.
    EXPECT_TRUE(heardWithinItems(heard, weights, 0.41f));
    // Item 0's tenth and item 1's three tenths were heard in steps.
    EXPECT_GE(std::count(heard.outerItem.begin(), heard.outerItem.end(), 0), 8);
    EXPECT_GE(std::count(heard.outerItem.begin(), heard.outerItem.end(), 1), 25);
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->workEstimate, 10.0);
    EXPECT_EQ(tracker->workDone, 10.0);
}

// A report a body makes through a block entered outside the loop counts
// within the item too; what runs after the loop, its view still alive, is
// no work inside its last item.
TEST(TrackNested, ReportsThroughOuterBlocksStayInTheItem) {
    NestedHeard heard;
    const ostd_progressTracker *tracker = nullptr;
    progress::Callback client{[&](const ostd_progress &p) {
        heard.values.push_back(p.value);
        heard.outerItem.push_back(heard.running);
        tracker = probe::trackerOf(&p);
    }};
    progress::CallbackScope listening{client};
    const std::vector<int> items(4, 0);
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(4.0); // the loop's 4 items, and 4 more after it
        }
        auto view = progress::track(items);
        int k = 0;
        for (int item : view) {
            (void)item;
            heard.running = k++;
            if (!block.estimateOnly()) block.reportWork(100.0); // would run the bar past the item
        }
        heard.running = -1;
        if (!block.estimateOnly()) block.reportWork(4.0);
    });
    EXPECT_TRUE(heardWithinItems(heard, {1.0, 1.0, 1.0, 1.0, 4.0}, 0.51f));
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->workDone, 8.0);
    EXPECT_EQ(tracker->workEstimate, 8.0);
}

// The client's cancel heard by an inner loop ends both loops, and the
// client hears one end; a stop asked inside the inner loop does too.
TEST(TrackNested, CancelInsideAnInnerLoopEndsBoth) {
    for (bool byStop : {false, true}) {
        SCOPED_TRACE(byStop);
        std::vector<float> values;
        progress::Callback client{[&](float v) -> progress::Status {
            values.push_back(v);
            return !byStop && v >= 0.55f && v < 1.0f ? -7 : 0;
        }};
        progress::CallbackScope listening{client};
        const std::vector<std::vector<int>> inner(10, std::vector<int>(100, 0));
        long bodies = 0;
        progress::Status caught = 0;
        try {
            for (const std::vector<int> &row : progress::track(inner))
                for (int x : progress::track(row)) {
                    (void)x;
                    if (++bodies == 420 && byStop) client.requestStop(-8);
                }
        } catch (const progress::Error &e) {
            caught = e.status();
        }
        EXPECT_EQ(caught, byStop ? -8 : -7);
        if (byStop) {
            EXPECT_EQ(bodies, 420);
        } else {
            EXPECT_GE(bodies, 545);
            EXPECT_LE(bodies, 560);
        }
        EXPECT_EQ(std::count(values.begin(), values.end(), 1.0f), 1);
        EXPECT_EQ(values.back(), 1.0f);
        EXPECT_TRUE(progress::threadNeedsExtraEstimate());
    }
}

} // namespace
