// SPDX-License-Identifier: MIT
// What every child-process test shares: the test's child program, a
// fixture that fails a test leaving a descriptor open or a child unreaped,
// and the parent's client that records what it heard.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostd/progress/process.hpp"

namespace child_test {

using namespace ostd::progress;

inline const std::string kChild = OSTD_TEST_CHILD;

inline int openDescriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1; // the folder's own
}

// Every test leaves as many descriptors open as it found, and no child.
class ChildProcess : public ::testing::Test {
  protected:
    void SetUp() override { descriptors_ = openDescriptors(); }
    void TearDown() override {
        EXPECT_EQ(openDescriptors(), descriptors_) << "a descriptor was left open";
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG | __WALL), -1) << "a child was left to reap";
        EXPECT_EQ(errno, ECHILD);
    }

  private:
    int descriptors_ = 0;
};

// The parent's client: every value with the innermost and outermost label.
struct Heard {
    std::vector<float> values;
    std::vector<std::string> innermost;
    std::vector<std::string> outermost;
    bool cancelledEnd = false;
    std::function<void(float, Callback<Heard &> &)> onValue;
    Callback<Heard &> *callback = nullptr;
    void operator()(const Notification &n) {
        values.push_back(n.value());
        innermost.emplace_back(innermostLabel());
        outermost.emplace_back(outermostLabel());
        if (n.ended()) cancelledEnd = n.cancelled();
        if (onValue) onValue(n.value(), *callback);
    }
};

// A process that runs (a zombie has ended: it only waits for its reaper).
inline bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

// Waits up to `limit` for `pid` to stop running; true when it did.
inline bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A folder of its own for a test, removed with what it holds.
class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/ostd-progress-child.XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    ~TempFolder() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace child_test
