// SPDX-License-Identifier: MIT
// The built-in workload for a run without arguments: a generated tree of
// files in a fresh temporary folder, removed again by the destructor, and by
// a second ending signal (see interruption.hpp) should the run not unwind.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class Workload {
  public:
    // Writes `mebibytes` MiB of pseudo-random files under
    // $TMPDIR/checksum_tree.XXXXXX/workload and makes that folder's parent
    // the working folder, so that the files print as workload/...
    // Stops early, with what it has written, once `interrupted` is set.
    Workload(std::uint64_t mebibytes, const volatile std::sig_atomic_t &interrupted);
    ~Workload();
    Workload(const Workload &) = delete;
    Workload &operator=(const Workload &) = delete;

    std::filesystem::path root() const { return "workload"; }
    std::uint64_t files() const noexcept { return files_; }
    std::uint64_t bytes() const noexcept { return bytes_; }
    const std::filesystem::path &folder() const noexcept { return folder_; }

  private:
    struct PlannedFile {
        std::filesystem::path path;
        std::uint64_t size;
    };

    std::vector<PlannedFile> plan(std::uint64_t mebibytes);
    void generate(const std::vector<PlannedFile> &files, const volatile std::sig_atomic_t &interrupted);
    void removeFolder() noexcept;
    void writeFile(const std::filesystem::path &path, std::uint64_t size);

    std::filesystem::path folder_;
    std::filesystem::path previousWorkingFolder_;
    // Every path the workload may create, files first, then the folders from
    // the deepest up: what an abrupt end removes.
    std::vector<std::string> removalOrder_;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t seed_ = 0x9e3779b97f4a7c15ull;
};
