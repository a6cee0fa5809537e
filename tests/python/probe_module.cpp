// SPDX-License-Identifier: MIT
// C++ work of known shapes for the Python package's tests and benchmarks,
// bound the way an extension author binds theirs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/python.hpp"
#include "ostd/progress/rollup.hpp"

namespace progress = ostd::progress;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> g_running{0}; // threads of this module inside their work

struct Running {
    Running() { g_running.fetch_add(1); }
    ~Running() { g_running.fetch_sub(1); }
};

void pause(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

// `steps` steps of `step_ms` each, a report and a stop poll after each.
int steps(int count, double stepMs, std::string label) {
    Running running;
    return progress::twoPass(std::string_view(label), [&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(count);
            return 0;
        }
        for (int step = 0; step < count; ++step) {
            pause(stepMs);
            progress::throwIfStopRequested();
            block.reportWork(1.0);
        }
        return count;
    });
}

// Labels two deep inside the operation's own.
int labelled(int count, double stepMs) {
    return progress::twoPass("outer", [&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(count);
            return 0;
        }
        const progress::LabelScope inner{"inner"};
        for (int step = 0; step < count; ++step) {
            pause(stepMs);
            block.reportWork(1.0);
        }
        return count;
    });
}

// A roll-up over `threads` threads, each running `count` steps as a part.
int rolledUp(int threads, int count, double stepMs) {
    Running running;
    return progress::twoPass([&](progress::TrackerScope &block) {
        const double total = static_cast<double>(threads) * count;
        if (block.estimateOnly()) {
            block.reportEstimate(total);
            return 0;
        }
        progress::RollUp rollUp{block, total};
        rollUp.expectParts(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([part = rollUp.part(count), count, stepMs]() mutable {
                Running inPart;
                part.run([&](progress::TrackerScope &partBlock) {
                    if (partBlock.estimateOnly()) {
                        partBlock.reportEstimate(count);
                        return;
                    }
                    for (int step = 0; step < count; ++step) {
                        pause(stepMs);
                        partBlock.reportWork(1.0);
                    }
                });
            });
        struct Join {
            std::vector<std::thread> &pool;
            ~Join() {
                for (std::thread &thread : pool) thread.join();
            }
        } join{pool};
        rollUp.wait();
        return threads * count;
    });
}

// Throws std::runtime_error with `message` after `after` steps.
int failing(int after, std::string message) {
    progress::TrackerScope block;
    block.reportEstimate(after + 1);
    for (int step = 0; step < after; ++step) {
        pause(1.0);
        block.reportWork(1.0);
    }
    throw std::runtime_error(message);
}

// Seconds per report over `reports` reports in one operation of `reports`
// units: with `notifying`, each report moves the fraction a whole step, so
// every one notifies (`reports` then sets how many, at most a hundred).
double reportCost(std::int64_t reports, bool notifying) {
    const double estimate = notifying ? static_cast<double>(reports) : 1e18;
    progress::TrackerScope block;
    block.reportEstimate(estimate);
    const auto start = Clock::now();
    for (std::int64_t k = 0; k < reports; ++k)
        block.reportWork(1.0);
    const std::chrono::duration<double> spent = Clock::now() - start;
    return spent.count() / static_cast<double>(reports);
}

// The same loop under a C++ client that does nothing: the library's own cost.
double reportCostBare(std::int64_t reports, bool notifying) {
    progress::Callback silent{[](float) {}};
    progress::CallbackScope listening{silent};
    return reportCost(reports, notifying);
}

} // namespace

PYBIND11_MODULE(ostd_progress_probe, m) {
    using ostd::progress::python::reporting;
    namespace py = pybind11;
    m.def("steps", reporting(&steps), py::arg("count"), py::arg("step_ms"), py::arg("label") = "");
    m.def("labelled", reporting(&labelled));
    m.def("rolled_up", reporting(&rolledUp));
    m.def("failing", reporting(&failing));
    m.def("report_cost", reporting(&reportCost));
    m.def("report_cost_bare", reporting(&reportCostBare));
    // The same work bound bare: it keeps the GIL.
    m.def("steps_keeping_gil", &steps, py::arg("count"), py::arg("step_ms"), py::arg("label") = "");
    m.def("running", [] { return g_running.load(); });
    m.def("refusing", reporting([](int status) -> int { throw progress::Error(status, "refused here"); }));
    // A lambda bound with reporting(), as a module's own glue would be.
    m.def("twice", reporting([](int count) { return 2 * steps(count, 1.0, "twice"); }));
}
