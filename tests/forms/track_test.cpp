// SPDX-License-Identifier: MIT
// Ranges that count themselves: the client's sequence over sized ranges of
// every length, weights (odd ones included), item labels, input ranges of
// unknown size, the estimate pass, cancel, stop, break and throw mid-loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <forward_list>
#include <iterator>
#include <limits>
#include <list>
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

} // namespace
