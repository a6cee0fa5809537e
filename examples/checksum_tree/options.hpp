// SPDX-License-Identifier: MIT
// The command line of checksum_tree. A wrong option or value ends the
// program with a message and status 2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

inline constexpr std::uint64_t kDefaultWorkloadMiB = 256;
// The generated workload is hashed at this pace, so that the bar can be
// watched even where SHA-256 runs at gigabytes a second.
inline constexpr double kDefaultWorkloadPaceMiB = 96.0;

// One hashing thread per hardware thread.
unsigned defaultJobs();

struct Arguments {
    std::vector<std::filesystem::path> paths;
    std::optional<double> maxRateMiB; // 0: no limit
    std::uint64_t workloadMiB = kDefaultWorkloadMiB;
    unsigned jobs = defaultJobs(); // threads that hash
    bool followFileLinks = true;   // inside the tree, hash links to files under their own names
};

Arguments parseArguments(int argc, char **argv);
