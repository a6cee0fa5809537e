// SPDX-License-Identifier: MIT
// children: one progress bar over several programs. The parent runs copies
// of itself as children, each a part of one roll-up; each child reports
// through the library to its parent. Ctrl-C stops every child: each hears
// the stop on its socket, unwinds and exits.
//
//   children [N]        N children (4 by default), each counting for a while
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ostd/progress/bar.hpp"
#include "ostd/progress/rollup.hpp"
#include "ostd/progress/process.hpp"

namespace progress = ostd::progress;

namespace {

std::atomic<progress::StopSource *> g_stop{nullptr};
extern "C" void onInterrupt(int) {
    if (progress::StopSource *stop = g_stop.load()) stop->requestStop(progress::kStatusCancelled);
}

// A child: 2,000 steps of a millisecond, under a label its parent shows.
int child(const char *name) {
    progress::ParentReporter parent;
    const progress::LabelScope label{std::string_view(name)};
    try {
        progress::twoPass([](progress::TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(2000.0);
                return;
            }
            for (int step = 0; step < 2000; ++step) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                block.reportWork(1.0);
            }
        });
    } catch (const progress::Error &error) {
        std::fprintf(stderr, "%s: stopped (%d)\n", name, error.status());
        return 1;
    }
    std::printf("%s: done\n", name);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;

    progress::TerminalBar bar;
    progress::Callback<progress::TerminalBar &> callback{bar};
    g_stop.store(&callback.stopSource());
    std::signal(SIGINT, onInterrupt);
    progress::CallbackScope listening{callback};
    std::vector<std::string> outputs(static_cast<std::size_t>(count));
    try {
        progress::twoPass([&](progress::TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(count);
                return;
            }
            progress::RollUp rollUp{block, double(count)};
            std::vector<std::thread> workers;
            for (int i = 0; i < count; ++i) {
                workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable {
                    part.run([&] {
                        const std::string name = "child " + std::to_string(i + 1);
                        outputs[static_cast<std::size_t>(i)] = progress::runChild({argv[0], "--child", name}).output;
                    });
                });
            }
            struct Join {
                std::vector<std::thread> &workers;
                ~Join() {
                    for (std::thread &worker : workers) worker.join();
                }
            } join{workers};
            rollUp.wait();
        });
    } catch (const progress::Error &error) {
        bar.printLine("children: stopped (" + std::to_string(error.status()) + ")");
        return 130;
    } catch (const progress::ChildFailed &failed) {
        bar.printLine(std::string("children: ") + failed.what());
        return 1;
    }
    for (const std::string &output : outputs)
        std::fputs(output.c_str(), stdout);
    return 0;
}
