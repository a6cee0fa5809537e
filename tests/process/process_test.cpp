// SPDX-License-Identifier: MIT
// A child program as a tracked operation: its progress and labels reach the
// parent's client, its result comes back, its failures fail, the stop
// reaches it, and nothing is left behind: no zombie, no descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "child_fixture.hpp"
#include "ostd/progress/process.hpp"
#include "ostd/progress/rollup.hpp"
#include "recording_client.hpp"

namespace {

using namespace ostd::progress;
using namespace child_test;
using recording::expectOneSequence;

TEST_F(ChildProcess, AChildOfTheLibraryReportsOneSequenceWithItsLabels) {
    Heard heard;
    Callback<Heard &> callback{heard};
    CallbackScope listening{callback};
    ChildOptions options;
    options.label = "converting";
    // The label carries an escape byte, here the start of the terminal sequence that clears the
    // screen. The hexadecimal escape ends at the bracket, which is no hex digit.
    const ChildResult result = runChild({kChild, "count", "500", "unit\x1b[2J", "200"}, options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "done\n");
    expectOneSequence(heard.values);
    EXPECT_GE(heard.values.size(), 60u) << "the child's steps of 0.01 reach the parent";
    std::size_t withChildLabel = 0;
    for (std::size_t i = 0; i < heard.values.size(); ++i) {
        // The parent's own label is outermost at every value; what the child calls its work is
        // nested inside it.
        EXPECT_EQ(heard.outermost[i], "converting");
        // The comparison adds 0 or 1. The escape byte comes out as a question mark and the rest of
        // the label is kept.
        withChildLabel += heard.innermost[i] == "unit?[2J"; // its escape neutralised
    }
    // Not every value has to carry the child's label, so half of them is enough; 61 values would
    // need 30.
    EXPECT_GE(withChildLabel, heard.values.size() / 2);
}

TEST_F(ChildProcess, ArgumentsArriveExactlyAsGivenThroughNoShell) {
    // A shell would split, expand or unquote many of these; the empty one and the one with a line
    // break would also be lost by an echo split at spaces or lines.
    const std::vector<std::string> arguments = {
        kChild, "args", "two words", "'quoted'", "\"double\"", "$(touch /tmp/ostd-progress-shell)", "a;b|c&d", "*",
        "new\nline", "", "\\back", "--", "-x"};
    const ChildResult result = runChild(arguments);
    std::vector<std::string> echoed;
    std::string current;
    // The echo ends each argument with a zero byte, the one byte an argument cannot contain. An
    // empty argument shows as two zero bytes in a row and is pushed as an empty string. Text after
    // the last zero byte would not be compared.
    for (const char c : result.output) {
        if (c == '\0') {
            echoed.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The first two entries are the program and its mode, which the child does not echo.
    EXPECT_EQ(echoed, std::vector<std::string>(arguments.begin() + 2, arguments.end()));
    // A second witness beside the echo: a shell would have run the substitution and created this
    // file.
    EXPECT_NE(access("/tmp/ostd-progress-shell", F_OK), 0) << "an argument ran through a shell";
}

TEST_F(ChildProcess, AChildThatFailsIsAFailureThatSaysWhy) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string unrunnable = folder.file("not-executable");
    // fopen creates the file without execute permission, so running it is refused, even to root.
    std::fclose(std::fopen(unrunnable.c_str(), "w"));
    struct Case {
        std::vector<std::string> arguments;
        std::string workingDirectory;
        int exitCode;
        int signal;
        std::string inErrors;
        std::string what; // the whole of what()
    };
    // An exit code of -1 means there was no exit status to give: a signal ended the child, or the
    // program never started. The signal tells these apart, SIGABRT for the crash and 0 for a
    // failed start. In the last two cases the program exists and the folder is at fault, so the
    // message has to name the folder.
    const Case cases[] = {
        {{kChild, "fail-at", "200"}, "", 3, 0, "failing at 100", "ostd::progress::runChild: " + kChild + " exited with status 3"},
        {{kChild, "crash"}, "", -1, SIGABRT, "", "ostd::progress::runChild: " + kChild + " was ended by signal 6"},
        {{"/nonexistent/program"}, "", -1, 0, "cannot run /nonexistent/program: No such file or directory",
         "ostd::progress::runChild: cannot run /nonexistent/program: No such file or directory"},
        {{"ostd-progress-no-such-program-on-the-path"}, "", -1, 0, "No such file or directory",
         "ostd::progress::runChild: cannot run ostd-progress-no-such-program-on-the-path: No such file or directory"},
        {{unrunnable}, "", -1, 0, "Permission denied",
         "ostd::progress::runChild: cannot run " + unrunnable + ": Permission denied"},
        {{"true"}, folder.file("no-such-folder"), -1, 0, "working folder",
         "ostd::progress::runChild: cannot run true in the working folder " + folder.file("no-such-folder") +
             ": No such file or directory"},
        {{"true"}, unrunnable, -1, 0, "working folder",
         "ostd::progress::runChild: cannot run true in the working folder " + unrunnable + ": Not a directory"},
    };
    for (const Case &c : cases) {
        Heard heard;
        Callback<Heard &> callback{heard};
        CallbackScope listening{callback};
        ChildOptions options;
        options.workingDirectory = c.workingDirectory;
        try {
            runChild(c.arguments, options);
            ADD_FAILURE() << c.arguments[0] << ": no failure";
        } catch (const ChildFailed &failed) {
            EXPECT_EQ(failed.result().exitCode, c.exitCode) << c.arguments[0];
            EXPECT_EQ(failed.result().signal, c.signal) << c.arguments[0];
            // A program that could not be started is a known outcome too, unlike a status that was
            // lost.
            EXPECT_TRUE(failed.result().statusKnown) << c.arguments[0];
            EXPECT_NE(failed.result().errors.find(c.inErrors), std::string::npos) << failed.result().errors;
            EXPECT_EQ(std::string(failed.what()), c.what);
        }
        ASSERT_FALSE(heard.values.empty());
        // The sequence is closed at 1.0 even for a failure, so the final value says that the
        // operation ended, not that it succeeded. The loop below leaves that value out; writing
        // its bound as i + 1 < size() avoids subtracting from an unsigned size.
        EXPECT_EQ(heard.values.back(), 1.0f);
        for (std::size_t i = 0; i + 1 < heard.values.size(); ++i)
            EXPECT_LT(heard.values[i], 0.9f) << "progress claimed for a child that failed halfway";
    }
    // The same working folder that exists runs the program there.
    ChildOptions there;
    there.progress = ChildOptions::Progress::none;
    there.workingDirectory = folder.path();
    // pwd prints the folder it was started in, which shows that the change of folder took effect
    // in the child.
    EXPECT_EQ(runChild({"pwd"}, there).output, folder.path() + "\n");
}

TEST_F(ChildProcess, TheStopReachesTheChildThenSignalsIfItDoesNotListen) {
    struct Case {
        const char *mode;
        bool hearsTheMessage; // a child of the library stops itself; the other is killed
    };
    for (const Case c : {Case{"obey-stop", true}, Case{"hang", false}}) {
        Heard heard;
        Callback<Heard &> callback{heard};
        heard.callback = &callback;
        CallbackScope listening{callback};
        ChildOptions options;
        // The grace is the time a child gets to obey before stronger means; kept short, it adds
        // little to the case that never listens.
        options.grace = std::chrono::milliseconds(200);
        std::atomic<bool> asked{false};
        std::thread asking; // a stop asked from another thread, as a UI would
        if (c.hearsTheMessage) {
            // Waiting for 0.02 makes sure that the child is running and reporting before the stop
            // is asked. More values may arrive after that, and exchange lets the first one alone
            // make the request.
            heard.onValue = [&](float value, Callback<Heard &> &cb) {
                if (value >= 0.02f && !asked.exchange(true)) cb.requestStop(-7);
            };
        } else {
            // This stop does not depend on a value from the child; the pause gives the child time
            // to start.
            asking = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                callback.requestStop(-7);
            });
        }
        const auto start = std::chrono::steady_clock::now();
        try {
            runChild({kChild, c.mode}, options);
            ADD_FAILURE() << c.mode << ": the child ran to its end";
        } catch (const Error &error) {
            // The status is the code given to requestStop, so the error is known to come from the
            // stop and not from a failure of the child.
            EXPECT_EQ(error.status(), -7) << c.mode;
        }
        // The thread uses callback by reference and must end before callback does; destroying a
        // joinable std::thread would also end the whole test program. In the other case no thread
        // was started and joinable() is false.
        if (asking.joinable()) asking.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The bound is wide, 20 s against a grace of 200 ms, so a slow machine passes while a stop
        // that never arrives does not.
        EXPECT_LT(seconds, 20.0) << c.mode << ": the stop did not end the child";
        EXPECT_TRUE(heard.cancelledEnd) << c.mode;
    }
}

TEST_F(ChildProcess, AProgramThatPrintsItsProgressIsParsed) {
    Heard heard;
    Callback<Heard &> callback{heard};
    CallbackScope listening{callback};
    ChildOptions options;
    options.progress = ChildOptions::Progress::fromOutput;
    // The values come from the percentages the child prints, read by this parser, so the sequence
    // must be as orderly as one from a child of the library.
    options.parser = percentLines();
    const ChildResult result = runChild({kChild, "percent", "200"}, options);
    EXPECT_EQ(result.exitCode, 0);
    expectOneSequence(heard.values);
    EXPECT_GE(heard.values.size(), 30u);
}

TEST_F(ChildProcess, TheParentsVariableIsForTheChildAloneAndTakenOutOfItsEnvironment) {
    const ChildResult linked = runChild({kChild, "environment"});
    // The child had the variable, connected through it, and no longer finds it in its environment,
    // so programs it starts would not inherit it.
    EXPECT_EQ(linked.output, "given 1 connected 1 left 0\n");
    ChildOptions unlinked;
    unlinked.progress = ChildOptions::Progress::none;
    // With progress off the variable is not passed at all, so there is nothing to connect to.
    EXPECT_EQ(runChild({kChild, "environment"}, unlinked).output, "given 0 connected 0 left 0\n");
    // A variable that names no socket connects nothing.
    setenv(kParentDescriptorVariable, "0", 1);
    ParentReporter bogus;
    EXPECT_FALSE(bogus.connected());
    // The reporter is still alive here, so it was its constructor that took the variable out, even
    // though the descriptor was refused. Children started by later tests do not inherit it.
    EXPECT_EQ(getenv(kParentDescriptorVariable), nullptr);
}

TEST_F(ChildProcess, ChildrenAsPartsOfARollUpMakeOneSequenceAtTheOwner) {
    Heard heard;
    Callback<Heard &> callback{heard};
    CallbackScope listening{callback};
    twoPass([&](TrackerScope &block) {
        // The block can be run for its estimate alone; it must then return before any thread or
        // child is started.
        if (block.estimateOnly()) {
            block.reportEstimate(4.0);
            return;
        }
        // The total of 4.0 matches the four parts of 1.0 below, so each child moves the owner by a
        // quarter.
        RollUp rollUp{block, 4.0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i)
            workers.emplace_back([part = rollUp.part(1.0)]() mutable {
                // Each thread owns the part moved into its lambda, and the child started inside
                // run reports into that part, not straight to the client.
                part.run([] { runChild({kChild, "count", "300", "", "300"}); });
            });
        // The owner waits here, on the block's own thread, while the children run; the joins come
        // after, before rollUp and the part owners go out of scope.
        rollUp.wait();
        for (std::thread &worker : workers)
            worker.join();
    });
    expectOneSequence(heard.values);
    EXPECT_GE(heard.values.size(), 20u);
}

#if defined(OSTD_TEST_GDAL_TRANSLATE)
TEST_F(ChildProcess, GdalTranslateAsAChild) {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/ostd-progress-gdal.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string input = std::string(folder) + "/in.tif";
    const std::string output = std::string(folder) + "/out.tif";
    ChildOptions quiet;
    quiet.progress = ChildOptions::Progress::none;
    runChild({OSTD_TEST_GDAL_CREATE, "-q", "-of", "GTiff", "-outsize", "3000", "3000", "-bands", "3", "-burn", "7",
              input},
             quiet);
    Heard heard;
    Callback<Heard &> callback{heard};
    CallbackScope listening{callback};
    ChildOptions options;
    options.progress = ChildOptions::Progress::fromOutput;
    options.parser = dottedPercent();
    const ChildResult result = runChild({OSTD_TEST_GDAL_TRANSLATE, "-co", "TILED=YES", input, output}, options);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    expectOneSequence(heard.values);
    // The dotted chain has eleven numbers, but a piece of output that holds several gives one
    // value, so fewer may be heard.
    EXPECT_GE(heard.values.size(), 5u) << result.output;
    std::remove(output.c_str());
    std::remove(input.c_str());
    // rmdir removes empty folders alone, so both files have to go first.
    rmdir(folder);
}
#endif

} // namespace
