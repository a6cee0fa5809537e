// SPDX-License-Identifier: MIT
// How a child's life ends, whatever its parent and its host do: it ends with
// a parent that dies by any signal; a stop is a stop even when the child
// exits 0 on it; what it started goes with it on a stop; and its status
// reaches runChild whether the host ignores SIGCHLD or reaps every child.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_fixture.hpp"
#include "thread_ending.hpp"
#include "ostd/progress/process.hpp"

namespace {

using namespace ostd::progress;
using namespace child_test;

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// A parent that dies, whatever it dies of, takes its child with it: a child
// of the library or a plain program, and the parent's group gets the signal
// the way a Ctrl-C at its terminal sends it.
TEST_F(ChildProcess, AChildEndsWithItsParentHoweverTheParentEnds) {
    if (!OSTD_PROGRESS_DETAIL_CHILD_KEEPER) GTEST_SKIP() << "the keeper that gives this is Linux's (glibc, x86-64, AArch64)";
    struct Case {
        const char *name;
        std::vector<std::string> child;
        int signal;
        bool toGroup;
    };
    const std::vector<std::string> library = {kChild, "count", "100000", "", "1000"};
    const std::vector<std::string> plain = {"sleep", "5"};
    const Case cases[] = {
        {"library child, Ctrl-C", library, SIGINT, true},  {"plain sleep, Ctrl-C", plain, SIGINT, true},
        {"library child, SIGTERM", library, SIGTERM, false}, {"plain sleep, SIGTERM", plain, SIGTERM, false},
        {"library child, SIGKILL", library, SIGKILL, false}, {"plain sleep, SIGKILL", plain, SIGKILL, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments = {kChild, "parent-of"};
        arguments.insert(arguments.end(), c.child.begin(), c.child.end());
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0); // the parent's own group, as a shell gives a job
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        pid_t parent = -1;
        ASSERT_EQ(posix_spawn(&parent, argv[0], nullptr, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);

        // Everything the parent started, down to the program itself (the
        // parent's child may stand between, as its keeper).
        std::vector<pid_t> started;
        for (int tries = 0; tries < 500 && started.size() < 2; ++tries) {
            started.clear();
            for (std::vector<pid_t> level = childrenOf(parent); !level.empty();) {
                std::vector<pid_t> next;
                for (const pid_t pid : level) {
                    started.push_back(pid);
                    for (const pid_t below : childrenOf(pid))
                        next.push_back(below);
                }
                level = next;
            }
            if (started.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(started.empty()) << c.name << ": the parent started no child within 5 s";
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the program past its exec
        ASSERT_EQ(c.toGroup ? kill(-parent, c.signal) : kill(parent, c.signal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(parent, &status, 0), parent);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << ": the parent did not die of it";
        for (const pid_t pid : started) {
            const bool ended = endsWithin(pid, std::chrono::milliseconds(1000));
            EXPECT_TRUE(ended) << c.name << ": process " << pid << " outlived its parent by a second";
            if (!ended) kill(pid, SIGKILL);
        }
    }
}

// Only a child that completed before the stop was sent has completed: one
// that exits 0 on the stop (its message or SIGTERM) was stopped.
TEST_F(ChildProcess, AChildThatExitsZeroOnTheStopWasStopped) {
    struct Case {
        const char *mode;
        bool library; // hears the message; the other gets SIGTERM
    };
    for (const Case c : {Case{"obey-stop-exit-0", true}, Case{"term-exits-zero", false}}) {
        Heard heard;
        Callback<Heard &> callback{heard};
        heard.callback = &callback;
        CallbackScope listening{callback};
        ChildOptions options;
        options.grace = std::chrono::milliseconds(5000);
        std::atomic<bool> asked{false};
        std::thread asking;
        if (c.library) {
            heard.onValue = [&](float value, Callback<Heard &> &cb) {
                if (value >= 0.02f && !asked.exchange(true)) cb.requestStop(-7);
            };
        } else {
            asking = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                callback.requestStop(-7);
            });
        }
        const auto start = std::chrono::steady_clock::now();
        try {
            const ChildResult result = runChild({kChild, c.mode}, options);
            ADD_FAILURE() << c.mode << ": returned as completed, exit " << result.exitCode;
        } catch (const Error &error) {
            EXPECT_EQ(error.status(), -7) << c.mode;
        }
        if (asking.joinable()) asking.join();
        EXPECT_TRUE(heard.cancelledEnd) << c.mode;
        // The child obeyed at once: no grace was waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500)) << c.mode;
    }
}

// A child of the library obeys the stop and exits, leaving its background
// worker running: the stop reaches that worker too.
TEST_F(ChildProcess, TheStopReachesWhatTheChildLeftRunning) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string pidFile = folder.file("worker");
    Heard heard;
    Callback<Heard &> callback{heard};
    heard.callback = &callback;
    CallbackScope listening{callback};
    bool asked = false;
    heard.onValue = [&](float value, Callback<Heard &> &cb) {
        if (value >= 0.02f && !asked) {
            asked = true;
            cb.requestStop(-7);
        }
    };
    EXPECT_THROW(runChild({kChild, "background", pidFile}), Error);
    std::ifstream file(pidFile);
    pid_t worker = -1;
    ASSERT_TRUE(file >> worker) << "the child wrote no worker";
    const bool ended = endsWithin(worker, std::chrono::milliseconds(2000));
    EXPECT_TRUE(ended) << "the child's background worker outlived the stop";
    if (!ended) kill(worker, SIGKILL);
}

// The thread that runs runChild ends inside it (pthread_exit or a
// cancellation, from its client's callback): the child and what it started
// end with it, and nothing is left: no zombie, no descriptor.
TEST_F(ChildProcess, AThreadThatEndsInsideRunChildTakesItsChildWithIt) {
    for (const thread_ending::Ending ending : {thread_ending::Ending::exitCall, thread_ending::Ending::cancellation}) {
        TempFolder folder;
        ASSERT_FALSE(folder.path().empty());
        const std::string pidFile = folder.file("worker");
        std::thread runner([&] {
            Heard heard;
            Callback<Heard &> callback{heard};
            heard.callback = &callback;
            CallbackScope listening{callback};
            heard.onValue = [&](float value, Callback<Heard &> &) {
                if (value > 0.0f && value < 1.0f) thread_ending::endThisThread(ending);
            };
            runChild({kChild, "background", pidFile});
            ADD_FAILURE() << "runChild returned";
        });
        runner.join();
        std::ifstream file(pidFile);
        pid_t worker = -1;
        ASSERT_TRUE(file >> worker) << "the child wrote no worker";
        const bool ended = endsWithin(worker, std::chrono::milliseconds(2000));
        EXPECT_TRUE(ended) << "what the child started outlived the thread";
        if (!ended) kill(worker, SIGKILL);
    }
}

// Restores SIGCHLD's action as the test found it.
struct ChildSignalAction {
    struct sigaction saved {};
    explicit ChildSignalAction(void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGCHLD, &action, &saved);
    }
    ~ChildSignalAction() { sigaction(SIGCHLD, &saved, nullptr); }
};

std::atomic<int> g_reapedByHost{0};
extern "C" void reapEveryChild(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        g_reapedByHost.fetch_add(1);
    errno = saved;
}

// Hosts that ignore SIGCHLD, or reap every child in a handler, still get
// each child's own status; the host's own children stay the host's.
TEST_F(ChildProcess, TheStatusComesBackWhateverTheHostDoesWithSigchld) {
    if (!OSTD_PROGRESS_DETAIL_CHILD_KEEPER) GTEST_SKIP() << "the keeper that gives this is Linux's (glibc, x86-64, AArch64)";
    struct Host {
        const char *name;
        void (*handler)(int);
    };
    for (const Host host : {Host{"ignores SIGCHLD", SIG_IGN}, Host{"reaps in a handler", reapEveryChild}}) {
        const ChildSignalAction action{host.handler};
        g_reapedByHost = 0;
        ChildOptions quiet;
        quiet.progress = ChildOptions::Progress::none;
        const ChildResult done = runChild({"true"}, quiet);
        EXPECT_TRUE(done.succeeded()) << host.name << ": exit " << done.exitCode;
        EXPECT_EQ(done.exitCode, 0) << host.name;
        try {
            runChild({"false"}, quiet);
            ADD_FAILURE() << host.name << ": false succeeded";
        } catch (const ChildFailed &failed) {
            EXPECT_EQ(failed.result().exitCode, 1) << host.name;
            EXPECT_TRUE(failed.result().statusKnown) << host.name;
        }
        try {
            runChild({kChild, "fail-at", "100"});
            ADD_FAILURE() << host.name << ": fail-at succeeded";
        } catch (const ChildFailed &failed) {
            EXPECT_EQ(failed.result().exitCode, 3) << host.name << ": " << failed.what();
        }
        // The host's own child is still the host's to reap, as before.
        if (host.handler != SIG_IGN) {
            const pid_t own = fork();
            if (own == 0) _exit(0);
            for (int tries = 0; tries < 500 && g_reapedByHost.load() == 0; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(g_reapedByHost.load(), 1) << "the host's handler did not reap its own child";
        }
    }
}

// A host thread that waits for every kind of child (__WALL) takes what it
// can: the status still comes back. Only when what watches the child is
// killed from outside is the status lost, and the result says so, a
// failure, never a made-up status.
TEST_F(ChildProcess, TheStatusSurvivesAnyWaiterAndIsNeverMadeUp) {
    if (!OSTD_PROGRESS_DETAIL_CHILD_KEEPER) GTEST_SKIP() << "the keeper that gives this is Linux's (glibc, x86-64, AArch64)";
    struct Case {
        const char *name;
        bool killWatcher;
    };
    for (const Case c : {Case{"a thief waiting for every child", false}, Case{"the watcher killed", true}}) {
        TempFolder folder;
        ASSERT_FALSE(folder.path().empty());
        const std::string release = folder.file("release");
        std::atomic<int> taken{0};
        std::atomic<bool> done{false};
        std::thread thief([&] {
            while (!done.load()) {
                if (!c.killWatcher && waitpid(-1, nullptr, WNOHANG | __WALL) > 0) taken.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        Heard heard;
        Callback<Heard &> callback{heard};
        heard.callback = &callback;
        CallbackScope listening{callback};
        // Halfway the child waits for the release; this client (on
        // runChild's thread) holds runChild until the thief has taken what
        // the child's end left to take, or kills what watches the child.
        bool acted = false;
        heard.onValue = [&](float value, Callback<Heard &> &) {
            if (value <= 0.0f || value >= 1.0f || acted) return;
            acted = true;
            if (c.killWatcher) {
                for (const pid_t watcher : childrenOf(getpid()))
                    kill(watcher, SIGKILL);
                return;
            }
            std::fclose(std::fopen(release.c_str(), "w"));
            for (int tries = 0; tries < 1000 && taken.load() == 0; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        try {
            const ChildResult result = runChild({kChild, "wait-file", release});
            EXPECT_FALSE(c.killWatcher) << c.name << ": came back as completed";
            EXPECT_TRUE(result.statusKnown) << c.name;
            EXPECT_EQ(result.exitCode, 0) << c.name;
        } catch (const ChildFailed &failed) {
            EXPECT_TRUE(c.killWatcher) << c.name << ": " << failed.what();
            EXPECT_FALSE(failed.result().statusKnown) << c.name;
            EXPECT_EQ(failed.result().exitCode, -1) << c.name;
            EXPECT_EQ(failed.result().signal, 0) << c.name;
            EXPECT_EQ(std::string(failed.what()), "ostd::progress::runChild: " + kChild + " ended, but its exit status was lost");
        }
        done = true;
        thief.join();
        EXPECT_TRUE(acted) << c.name << ": the child never reported halfway";
        if (!c.killWatcher) {
            EXPECT_EQ(taken.load(), 1) << "the thief took nothing: the case was not tested";
        }
    }
}

} // namespace
