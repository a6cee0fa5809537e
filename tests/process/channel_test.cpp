// SPDX-License-Identifier: MIT
// The child protocol: its lines read back as written and nothing else reads
// as one; the parent takes progress only after the child's hello with its
// token; and a child writes progress only to the channel its own parent
// made for it, never to a socket a script put at the named descriptor.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_fixture.hpp"
#include "ostd/progress/child_protocol.hpp"

namespace {

using namespace ostd::progress;
using namespace child_test;

TEST(ChildProtocol, ProgressLinesReadBackAsWrittenAndNothingElseReadsAsOne) {
    struct RoundTrip {
        double value;
        std::string label;
        double readValue;
        std::string readLabel;
    };
    const RoundTrip trips[] = {
        {0.0, "", 0.0, ""},
        {0.5, "copying / a b.tif", 0.5, "copying / a b.tif"},
        {1.0, "x", 1.0, "x"},
        {0.1234567, "", 0.123457, ""},
        {2.0, "", 1.0, ""},                     // clamped
        {-1.0, "", 0.0, ""},                    // clamped
        {0.25, "\x1b[2J\x07" "bell", 0.25, "?[2J?bell"}, // made inert on the way out
        {0.5, std::string(300, 'a'), 0.5, std::string(256, 'a')},
    };
    for (const RoundTrip &t : trips) {
        const std::string line = formatProgressLine(t.value, t.label);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        const std::optional<ProgressLine> read = parseProgressLine(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(read) << line;
        EXPECT_NEAR(read->value, t.readValue, 1e-9) << line;
        EXPECT_EQ(read->label, t.readLabel) << line;
    }
    // A label is made inert on the way in too: the parent trusts no child.
    const std::optional<ProgressLine> raw = parseProgressLine("ostd-progress 1 0.5 a\x1b]0;title\x07");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->label, "a?]0;title?");
    for (const char *notOne : {"ostd-progress 1 1.5", "ostd-progress 1 -0.1", "ostd-progress 1 0,5", "ostd-progress 1 nan",
                               "ostd-progress 1 inf", "ostd-progress 1 ", "ostd-progress 1 .5", "ostd-progress 1 0.",
                               "ostd-progress 2 0.5", "ostd-progress 1 +0.5", "ostd-progress 1 0x1", "progress 0.5",
                               "ostd-progress 1 hello 0123"})
        EXPECT_FALSE(parseProgressLine(notOne)) << notOne;

    EXPECT_EQ(formatStopLine(-7), "stop -7\n");
    struct Stop {
        const char *line;
        std::optional<Status> status;
    };
    const Stop stops[] = {{"stop -7", -7}, {"stop -2147483648", -2147483647 - 1}, {"stop 0", 0},
                          {"stop -2147483649", std::nullopt}, {"stop x", std::nullopt}, {"stop ", std::nullopt},
                          {"stop -7 ", std::nullopt}, {"halt -7", std::nullopt}};
    for (const Stop &s : stops)
        EXPECT_EQ(parseStopLine(s.line), s.status) << s.line;
}

TEST(ChildProtocol, TheParentTakesProgressOnlyAfterTheHelloWithItsToken) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string other = "fedcba9876543210fedcba9876543210";
    struct Case {
        const char *name;
        std::string stream;
        std::vector<double> values; // what feeding it a byte at a time gives
        bool verified;
        std::string label;
    };
    const Case cases[] = {
        {"hello first", formatHelloLine(token) + formatProgressLine(0.25, "a") + formatProgressLine(0.5, "b"),
         {0.25, 0.5}, true, "b"},
        {"no hello", formatProgressLine(0.25, "a"), {}, false, ""},
        {"progress before the hello is dropped", formatProgressLine(0.25, "a") + formatHelloLine(token) +
                                                     formatProgressLine(0.5, ""),
         {0.5}, true, ""},
        {"another token", formatHelloLine(other) + formatProgressLine(0.25, "a"), {}, false, ""},
        {"an overlong line is dropped whole",
         formatHelloLine(token) + "ostd-progress 1 0.9 " + std::string(5000, 'x') + "\n" + formatProgressLine(0.3, ""),
         {0.3}, true, ""},
        {"unknown lines are passed by",
         formatHelloLine(token) + "ostd-progress 2 0.9\nnoise\n" + formatProgressLine(0.3, "c"), {0.3}, true, "c"},
    };
    for (const Case &c : cases) {
        for (const std::size_t size : {std::size_t{1}, std::size_t{5}, c.stream.size()}) {
            ChildLineReader reader(token);
            std::vector<double> seen;
            for (std::size_t at = 0; at < c.stream.size(); at += size)
                if (const std::optional<double> value = reader.feed(std::string_view(c.stream).substr(at, size)))
                    seen.push_back(*value);
            if (size == 1) {
                EXPECT_EQ(seen, c.values) << c.name;
            }
            if (!c.values.empty() && !seen.empty()) {
                EXPECT_DOUBLE_EQ(seen.back(), c.values.back()) << c.name;
            }
            EXPECT_EQ(seen.empty(), c.values.empty()) << c.name << " by " << size;
            EXPECT_EQ(reader.verified(), c.verified) << c.name;
            EXPECT_EQ(reader.label(), c.label) << c.name;
        }
    }
}

// A socket this process made, at a variable that names it: the child's
// check refuses it (its peer is this process, not this process's parent),
// leaves it open, and takes the variable away in every case.
TEST(ChildProtocol, TheChildRefusesAnyChannelItsParentDidNotMake) {
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int datagram[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagram), 0);
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tcp, 0);
    const std::string parent = std::to_string(getppid());
    const std::string self = std::to_string(getpid());
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string cases[] = {
        std::to_string(pair[1]) + ":" + parent + ":" + token,     // a peer that is not the parent
        std::to_string(pair[1]) + ":" + self + ":" + token,       // a parent that is not this one's
        std::to_string(datagram[1]) + ":" + parent + ":" + token, // not a stream
        std::to_string(tcp) + ":" + parent + ":" + token,         // not a UNIX socket
        "0:" + parent + ":" + token,                              // not a socket
        std::to_string(pair[1]),                                  // the old form, no proof
        std::to_string(pair[1]) + ":" + parent + ":short",
        std::to_string(pair[1]) + ":" + parent + ":" + token + "0",
        "",
    };
    for (const std::string &value : cases) {
        setenv(kParentDescriptorVariable, value.c_str(), 1);
        {
            ParentReporter reporter;
            EXPECT_FALSE(reporter.connected()) << value;
        }
        EXPECT_EQ(getenv(kParentDescriptorVariable), nullptr) << value;
    }
    for (const int fd : {pair[0], pair[1], datagram[0], datagram[1], tcp}) {
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "a descriptor the check refused was touched";
        close(fd);
    }
    char byte = 0;
    EXPECT_EQ(recv(pair[0], &byte, 1, MSG_DONTWAIT), -1) << "something was written to a refused socket";
}

// A host that starts the child its own way, with the public channel: the
// child says hello and reports, and when the host's end closes (the host
// gone) the child stops itself.
TEST_F(ChildProcess, AChildOfAHostsOwnChannelReportsAndEndsOnItsEnd) {
    std::optional<ChildChannel> channel;
    channel.emplace();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel->childEnd(), 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string entry = channel->environmentEntry(3);
    std::string program = kChild;
    char mode[] = "obey-stop";
    char *arguments[] = {program.data(), mode, nullptr};
    char *environment[] = {entry.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environment), 0);
    posix_spawn_file_actions_destroy(&actions);
    channel->closeChildEnd();

    ChildLineReader reader(channel->token());
    std::optional<double> heard;
    char buffer[4096];
    for (int tries = 0; tries < 500 && !(heard && *heard > 0.0); ++tries) {
        pollfd ready{channel->parentEnd(), POLLIN, 0};
        if (poll(&ready, 1, 20) != 1) continue;
        const ssize_t got = read(channel->parentEnd(), buffer, sizeof buffer);
        if (got <= 0) break;
        if (const std::optional<double> value = reader.feed(std::string_view(buffer, static_cast<std::size_t>(got))))
            heard = value;
    }
    EXPECT_TRUE(reader.verified()) << "no hello";
    EXPECT_TRUE(heard && *heard > 0.0) << "no progress";
    channel.reset(); // the host's end closes
    int status = 0;
    pid_t waited = 0;
    for (int tries = 0; tries < 1000 && waited == 0; ++tries) {
        waited = waitpid(pid, &status, WNOHANG);
        if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waited == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child ran on for 10 s after its channel ended";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "the child did not stop through its error path";
}

// A local TCP server on 127.0.0.1, for the script's own connection.
class LocalServer {
  public:
    LocalServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~LocalServer() {
        if (listener_ >= 0) close(listener_);
    }
    int port() const { return port_; }
    // Every byte that came to the server by now; bounded: the script has
    // ended, so its connection is waiting or closed.
    std::string received() {
        std::string all;
        for (;;) {
            pollfd ready{listener_, POLLIN, 0};
            if (poll(&ready, 1, 0) != 1) return all;
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return all;
            for (;;) {
                pollfd readable{connection, POLLIN, 0};
                if (poll(&readable, 1, 2000) != 1) break;
                char buffer[4096];
                const ssize_t got = read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                all.append(buffer, static_cast<std::size_t>(got));
            }
            close(connection);
        }
    }

  private:
    int listener_ = -1;
    int port_ = 0;
};

// The script: descriptor 3 made its own (a TCP connection to the server, or
// a socket pair of its own) or left as its parent made it, then a library
// program run with the variable still set, by exec or as a child of the
// script. Each check of the channel is alone in refusing one of these.
const char *const kScript = R"(
import os, socket, subprocess, sys
child, how, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
mine = None
if how.startswith("tcp"):
    conn = socket.create_connection(("127.0.0.1", port))
    os.dup2(conn.fileno(), 3)
elif how.startswith("given"):
    pass  # the channel its parent made for the script, handed on as it is
else:
    mine, theirs = socket.socketpair()
    os.dup2(theirs.fileno(), 3)
program = [child, "leak", "/home/someone/private/survey.tif"]
if how.endswith("exec"):
    os.execv(child, program)
done = subprocess.run(program, pass_fds=(3,), capture_output=True, timeout=30)
sys.stdout.write(done.stdout.decode())
if mine is not None:
    os.close(3)
    theirs.close()
    mine.setblocking(False)
    try:
        got = mine.recv(65536)
    except BlockingIOError:
        got = b""
    sys.stdout.write("received %d\n" % len(got))
)";

TEST_F(ChildProcess, AProgramWritesOnlyToTheChannelItsOwnParentMade) {
#if !defined(OSTD_TEST_PYTHON)
    if (const char *ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << "python3 is missing";
    GTEST_SKIP() << "python3 is missing";
#else
    LocalServer server;
    ASSERT_GT(server.port(), 0);
    struct Case {
        const char *how;
        const char *says;
    };
    for (const Case c : {Case{"tcp-exec", "connected 0\n"}, Case{"tcp-child", "connected 0\n"},
                         Case{"pair-exec", "connected 0\n"}, Case{"pair-child", "connected 0\nreceived 0\n"},
                         Case{"given-child", "connected 0\n"}}) {
        Heard heard;
        Callback<Heard &> callback{heard};
        CallbackScope listening{callback};
        const ChildResult result =
            runChild({OSTD_TEST_PYTHON, "-c", kScript, kChild, c.how, std::to_string(server.port())});
        EXPECT_EQ(result.output, c.says) << c.how << ": " << result.errors;
        EXPECT_EQ(server.received(), "") << c.how << ": progress went to the script's server";
        for (const std::string &label : heard.innermost)
            EXPECT_EQ(label.find("survey"), std::string::npos) << c.how << ": a grandchild reported to us";
    }
#endif
}

} // namespace
