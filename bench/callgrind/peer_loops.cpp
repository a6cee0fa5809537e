// SPDX-License-Identifier: MIT
// Loops of N progress reports through the peers, for counting instructions
// with callgrind like the library's loops (bench_loop_<case> is collected).
// Set up as in the peers' benchmarks.
//
// Usage: bench_peer_loops <case> <N>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/opaque.hpp"

#ifdef OSTD_BENCH_HAVE_GDAL
#    include <cpl_progress.h>
#endif
#ifdef OSTD_BENCH_HAVE_OCCT
#    include <Message_ProgressIndicator.hxx>
#    include <Message_ProgressScope.hxx>
#endif
#ifdef OSTD_BENCH_HAVE_QT
#    include <QtCore/QFuture>
#    include <QtCore/QPromise>
#endif

namespace {
// Dividing a running count by this keeps the fraction tiny: after 1,000,000 reports it is only
// 1e-12, so no loop comes near completion.
constexpr double kTotal = 1e18;
}

#ifdef OSTD_BENCH_HAVE_GDAL
// Returning TRUE tells GDAL to carry on; FALSE would ask it to cancel.
__attribute__((noinline)) static int CPL_STDCALL trivialProgress(double, const char *, void *) { return TRUE; }

extern "C" __attribute__((noinline)) void bench_loop_gdal_direct(GDALProgressFunc progress, long n) {
    double done = 0.0;
    for (long i = 0; i < n; ++i) {
        done += 1.0;
        progress(done / kTotal, nullptr, nullptr);
    }
}

// The top link travels as the callback's data argument, which is where GDALScaledProgress finds
// its range and the function to call next.
extern "C" __attribute__((noinline)) void bench_loop_gdal_scaled(void *top, long n) {
    double done = 0.0;
    for (long i = 0; i < n; ++i) {
        done += 1.0;
        GDALScaledProgress(done / kTotal, nullptr, top);
    }
}

static void runGdalScaled(int depth, long n) {
    // Each link covers the full range 0 to 1 and holds the link before it as its data. With depth
    // 3, one report passes through GDALScaledProgress three times before it reaches
    // trivialProgress. A depth below 1 still builds this first link.
    std::vector<void *> chain{GDALCreateScaledProgress(0.0, 1.0, trivialProgress, nullptr)};
    for (int level = 1; level < depth; ++level)
        chain.push_back(GDALCreateScaledProgress(0.0, 1.0, GDALScaledProgress, chain.back()));
    bench_loop_gdal_scaled(chain.back(), n);
    // Destroyed from the last link back, because a later link points to the earlier one.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        GDALDestroyScaledProgress(*it);
}
#endif

#ifdef OSTD_BENCH_HAVE_OCCT
namespace {
class TrivialIndicator : public Message_ProgressIndicator {
  protected:
    void Show(const Message_ProgressScope &, const Standard_Boolean) override {}
    Standard_Boolean UserBreak() override { return Standard_False; }
};
} // namespace

extern "C" __attribute__((noinline)) void bench_loop_occt(Message_ProgressScope *inner, long n) {
    // The range that Next() returns is dropped at once, and its destruction is what completes the
    // step.
    for (long i = 0; i < n; ++i)
        inner->Next();
}

extern "C" __attribute__((noinline)) void bench_loop_occt_open_close(Message_ProgressScope *parent, long n) {
    for (long i = 0; i < n; ++i) {
        Message_ProgressScope nested(parent->Next(), nullptr, 1.0);
        // The empty asm takes the scope's address and clobbers memory, so the compiler must really
        // build the object in each pass.
        __asm__ volatile("" ::"r"(&nested) : "memory");
    }
}

// The named child scope of n steps on the parent's next step, as
// state_bench.cpp measures it.
extern "C" __attribute__((noinline)) void bench_loop_occt_named(Message_ProgressScope *parent, double steps, long n) {
    for (long i = 0; i < n; ++i) {
        Message_ProgressScope child(parent->Next(), "step", steps);
        __asm__ volatile("" ::"r"(&child) : "memory");
    }
}

// A sub-range of 100 steps on the parent's next step, n steps in all, as
// occt_bench.cpp measures it: the counterpart of a share of 100 relayed steps.
extern "C" __attribute__((noinline)) void bench_loop_occt_sub_range(Message_ProgressScope *parent, long n) {
    // Work goes in whole sub-ranges, so N is rounded up to a multiple of 100: 250 runs 300 steps.
    // Divide by a multiple of 100 to get a true cost per step.
    for (long i = 0; i < n; i += 100) {
        Message_ProgressScope nested(parent->Next(), nullptr, 100.0);
        for (int step = 0; step < 100; ++step)
            nested.Next();
        __asm__ volatile("" ::"r"(&nested) : "memory");
    }
}

// After a thread has been started, glibc's mutexes take locked instructions.
static void runOcctNamed(bool afterThread, long n) {
    if (afterThread) std::thread([] {}).join();
    Handle(TrivialIndicator) indicator = new TrivialIndicator;
    // The parent has far more steps than a loop takes, so Next() does not run out of them.
    Message_ProgressScope parent(indicator->Start(), "operation", 1e12);
    bench_loop_occt_named(&parent, bench::opaque(10.0), n);
}

static void runOcctSubRange(bool afterThread, long n) {
    if (afterThread) std::thread([] {}).join();
    Handle(TrivialIndicator) indicator = new TrivialIndicator;
    Message_ProgressScope parent(indicator->Start(), nullptr, 1e12);
    bench_loop_occt_sub_range(&parent, n);
}

static void runOcctOpenClose(long n) {
    Handle(TrivialIndicator) indicator = new TrivialIndicator;
    Message_ProgressScope parent(indicator->Start(), nullptr, 1e12);
    bench_loop_occt_open_close(&parent, n);
}

static void runOcct(int depth, long n) {
    Handle(TrivialIndicator) indicator = new TrivialIndicator;
    std::vector<std::unique_ptr<Message_ProgressScope>> scopes;
    // Only the innermost scope gets the 1e12 steps that the loop consumes. Every scope above it
    // has a single step, handed whole to its child: depth 3 gives 1, 1 and 1e12.
    scopes.push_back(std::make_unique<Message_ProgressScope>(indicator->Start(), nullptr, depth == 1 ? 1e12 : 1.0));
    for (int level = 1; level < depth; ++level)
        scopes.push_back(
            std::make_unique<Message_ProgressScope>(scopes.back()->Next(), nullptr, level + 1 == depth ? 1e12 : 1.0));
    bench_loop_occt(scopes.back().get(), n);
    // Popped from the back so that a child scope closes before the parent whose step it occupies;
    // the vector's own destructor promises no such order.
    while (!scopes.empty())
        scopes.pop_back();
}
#endif

#ifdef OSTD_BENCH_HAVE_QT
extern "C" __attribute__((noinline)) void bench_loop_qt(QPromise<void> *promise, long n) {
    // Values rise from 1 to n, so each call is a real change. The cast to int requires n to be at
    // most 2147483647.
    for (long i = 0; i < n; ++i)
        promise->setProgressValue(static_cast<int>(i + 1));
}

static void runQt(long n) {
    QPromise<void> promise;
    QFuture<void> future = promise.future();
    promise.start();
    // The maximum is the largest int, which keeps every reported value inside the range.
    promise.setProgressRange(0, 2147483647);
    bench_loop_qt(&promise, n);
    promise.finish();
}
#endif

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s gdal_direct|gdal_scaled_1..3|occt_1|occt_3|occt_open_close|occt_named|occt_named_after_thread|occt_sub_range|occt_sub_range_after_thread|qt N\n", argv[0]);
        return 2;
    }
    const std::string which = argv[1];
    // Text that is not a number gives 0, and the loops then run no passes.
    const long n = std::atol(argv[2]);
#ifdef OSTD_BENCH_HAVE_GDAL
    if (which == "gdal_direct") return bench_loop_gdal_direct(bench::opaque<GDALProgressFunc>(trivialProgress), n), 0;
    // The prefix is 12 characters long, so the depth is read from what follows: "gdal_scaled_3"
    // gives 3.
    if (which.rfind("gdal_scaled_", 0) == 0) return runGdalScaled(std::atoi(which.c_str() + 12), n), 0;
#endif
#ifdef OSTD_BENCH_HAVE_OCCT
    if (which == "occt_1") return runOcct(1, n), 0;
    if (which == "occt_3") return runOcct(3, n), 0;
    if (which == "occt_open_close") return runOcctOpenClose(n), 0;
    if (which == "occt_named") return runOcctNamed(false, n), 0;
    if (which == "occt_named_after_thread") return runOcctNamed(true, n), 0;
    if (which == "occt_sub_range") return runOcctSubRange(false, n), 0;
    if (which == "occt_sub_range_after_thread") return runOcctSubRange(true, n), 0;
#endif
#ifdef OSTD_BENCH_HAVE_QT
    if (which == "qt") return runQt(n), 0;
#endif
    // Reached by a misspelt case as well as by one whose library was not compiled in.
    std::fprintf(stderr, "case %s is not built\n", which.c_str());
    return 2;
}
