// SPDX-License-Identifier: MIT
#include "workload.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "interruption.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// splitmix64: fast, and the same files on every machine.
std::uint64_t nextRandom(std::uint64_t &state) {
    // Advances the caller's state in place. plan and writeFile both draw from seed_, so another
    // draw in plan would change the contents of the files too.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

fs::path makeTemporaryFolder() {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/checksum_tree.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot make a folder from " + pattern);
    }
    return fs::path(name.data());
}

struct CloseFile {
    void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};

} // namespace

Workload::Workload(std::uint64_t mebibytes, const volatile std::sig_atomic_t &interrupted)
    : folder_(makeTemporaryFolder()), previousWorkingFolder_(fs::current_path()) {
    try {
        // plan fills removalOrder_ completely before its address is registered, and registration
        // comes before the first file is written, so an abrupt end during generation already has
        // the whole list. The list must not change while it is registered.
        const std::vector<PlannedFile> files = plan(mebibytes);
        interruption::registerTemporary(&removalOrder_);
        generate(files, interrupted);
    } catch (...) {
        removeFolder(); // the destructor does not run for a constructor that throws
        throw;
    }
}

Workload::~Workload() { removeFolder(); }

void Workload::removeFolder() noexcept {
    // Withdrawn first, because the registered pointer refers to a member of this object, which may
    // be about to be destroyed.
    interruption::registerTemporary(nullptr);
    std::error_code ignored;
    // Leaves the folder before deleting it, so that the process is not left in a removed working
    // folder. The error-code overloads keep failures from throwing out of a noexcept function.
    fs::current_path(previousWorkingFolder_, ignored);
    fs::remove_all(folder_, ignored);
}

std::vector<Workload::PlannedFile> Workload::plan(std::uint64_t mebibytes) {
    // A tree like a home folder's: a few large files, albums of middle-sized
    // ones and many small documents. Shares of the total: 1/2, 3/8, 1/8.
    struct Group {
        const char *folder;
        const char *pattern;
        std::uint64_t share8;
        unsigned count; // even: sizes vary in pairs that keep the sum
        unsigned perFolder;
    };
    const Group groups[] = {
        {"workload/video", "clip-%02u.mp4", 4, 4, 4},
        {"workload/music/album-%u", "track-%02u.flac", 3, 24, 8},
        {"workload/documents", "note-%03u.txt", 1, 160, 160},
    };
    const std::uint64_t total = mebibytes * kMiB;
    std::vector<PlannedFile> files;
    // Parents are listed before their children, which the reversed loop below relies on.
    // "workload/music" holds no files itself, so the loop over the groups would not add it.
    std::vector<fs::path> folders{folder_, folder_ / "workload", folder_ / "workload/music"};
    for (const Group &group : groups) {
        const std::uint64_t groupTotal = total * group.share8 / 8; // whole bytes: total is in MiB
        const std::uint64_t each = groupTotal / group.count;
        std::uint64_t inGroup = 0;
        std::uint64_t swing = 0;
        for (unsigned i = 1; i <= group.count; ++i) {
            char folder[64];
            // With 8 tracks per folder, i = 9 gives album 2, track 1. Patterns without a
            // placeholder ignore the extra argument.
            std::snprintf(folder, sizeof folder, group.folder, 1 + (i - 1) / group.perFolder);
            char file[64];
            std::snprintf(file, sizeof file, group.pattern, 1 + (i - 1) % group.perFolder);
            // Files of one folder come one after another, so comparing with the last entry is
            // enough to avoid duplicates.
            if (folders.back() != folder_ / folder) folders.push_back(folder_ / folder);
            // Sizes vary around the mean so that the bar does not tick
            // evenly; the last file takes what rounding left over.
            if (i % 2 == 1) swing = nextRandom(seed_) % (each / 2 + 1);
            std::uint64_t size = i % 2 == 1 ? each + swing : each - swing;
            // For 256 MiB the documents get 33554432 bytes, a mean of 209715; 160 times that
            // leaves 32 bytes over, which go to the last file.
            if (i == group.count) size = groupTotal - inGroup;
            files.push_back(PlannedFile{fs::path(folder) / file, size});
            inGroup += size;
        }
    }
    for (const PlannedFile &file : files)
        removalOrder_.push_back((folder_ / file.path).string());
    // Reversed, so that a folder comes after everything inside it: an album, then music, then
    // workload, then the temporary folder.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        removalOrder_.push_back(folder->string());
    return files;
}

void Workload::generate(const std::vector<PlannedFile> &files, const volatile std::sig_atomic_t &interrupted) {
    // The planned paths are relative and resolve inside the temporary folder only after this
    // change.
    fs::current_path(folder_);
    for (const PlannedFile &file : files) {
        // Checked between files, so a file once begun is written to its full size.
        if (interrupted != 0) break;
        fs::create_directories(file.path.parent_path());
        writeFile(file.path, file.size);
    }
}

void Workload::writeFile(const fs::path &path, std::uint64_t size) {
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    std::vector<std::uint64_t> chunk(kMiB / sizeof(std::uint64_t));
    for (std::uint64_t left = size; left > 0;) {
        // The whole chunk is refilled even when only part of it is written: 2.5 MiB takes three
        // fills, and the last writes half.
        for (std::uint64_t &word : chunk)
            word = nextRandom(seed_);
        const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMiB));
        if (std::fwrite(chunk.data(), 1, bytes, file.get()) != bytes) {
            throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
        }
        left -= bytes;
    }
    // Reached only after all writes succeeded, so the totals leave out a file that failed.
    ++files_;
    bytes_ += size;
}
