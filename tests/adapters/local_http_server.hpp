// SPDX-License-Identifier: MIT
// The test's own HTTP server (http_test_server.py) on 127.0.0.1: started in
// the constructor, which reads the port it prints, and ended in the
// destructor by closing its input. It also ends by itself after a minute.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

class LocalHttpServer {
  public:
    LocalHttpServer() {
        int toServer[2], fromServer[2];
        if (pipe(toServer) != 0 || pipe(fromServer) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toServer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromServer[1], 1);
        posix_spawn_file_actions_addclose(&actions, toServer[1]);
        posix_spawn_file_actions_addclose(&actions, fromServer[0]);
        char python[] = OSTD_TEST_PYTHON, script[] = OSTD_HTTP_TEST_SERVER;
        char *argv[] = {python, script, nullptr};
        const int spawned = posix_spawn(&pid_, python, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toServer[0]);
        close(fromServer[1]);
        input_ = toServer[1];
        if (spawned != 0) {
            pid_ = -1;
            close(fromServer[0]);
            return;
        }
        FILE *out = fdopen(fromServer[0], "r");
        if (out == nullptr || std::fscanf(out, "%d", &port_) != 1) port_ = 0;
        if (out != nullptr) std::fclose(out);
    }
    ~LocalHttpServer() {
        if (input_ >= 0) close(input_); // the server's cue to end
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    LocalHttpServer(const LocalHttpServer &) = delete;
    LocalHttpServer &operator=(const LocalHttpServer &) = delete;

    bool running() const { return port_ > 0; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = 0;
};
