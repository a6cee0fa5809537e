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

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// splitmix64: fast, and the same files on every machine.
std::uint64_t nextRandom(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

fs::path makeTemporaryFolder() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/checksum_tree.XXXXXX";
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
        generate(mebibytes, interrupted);
    } catch (...) {
        removeFolder(); // the destructor does not run for a constructor that throws
        throw;
    }
}

Workload::~Workload() { removeFolder(); }

void Workload::removeFolder() noexcept {
    std::error_code ignored;
    fs::current_path(previousWorkingFolder_, ignored);
    fs::remove_all(folder_, ignored);
}

void Workload::generate(std::uint64_t mebibytes, const volatile std::sig_atomic_t &interrupted) {
    fs::current_path(folder_);
    // A tree like a home folder's: a few large files, albums of middle-sized
    // ones and many small documents. Shares of the total: 1/2, 3/8, 1/8.
    const std::uint64_t total = mebibytes * kMiB;
    struct Group {
        const char *folder;
        const char *pattern;
        std::uint64_t share8;
        unsigned count;
        unsigned perFolder;
    };
    const Group groups[] = {
        {"workload/video", "clip-%02u.mp4", 4, 4, 4},
        {"workload/music/album-%u", "track-%02u.flac", 3, 24, 8},
        {"workload/documents", "note-%03u.txt", 1, 160, 160},
    };
    for (const Group &group : groups) {
        const std::uint64_t each = total * group.share8 / 8 / group.count;
        for (unsigned i = 1; i <= group.count && interrupted == 0; ++i) {
            char folder[64];
            std::snprintf(folder, sizeof folder, group.folder, 1 + (i - 1) / group.perFolder);
            char file[64];
            std::snprintf(file, sizeof file, group.pattern, 1 + (i - 1) % group.perFolder);
            fs::create_directories(folder);
            // Sizes vary around the mean so that the bar does not tick evenly.
            const std::uint64_t size = each / 2 + nextRandom(seed_) % (each + 1);
            writeFile(fs::path(folder) / file, size);
        }
    }
}

void Workload::writeFile(const fs::path &path, std::uint64_t size) {
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    std::vector<std::uint64_t> chunk(kMiB / sizeof(std::uint64_t));
    for (std::uint64_t left = size; left > 0;) {
        for (std::uint64_t &word : chunk)
            word = nextRandom(seed_);
        const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMiB));
        if (std::fwrite(chunk.data(), 1, bytes, file.get()) != bytes) {
            throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
        }
        left -= bytes;
    }
    ++files_;
    bytes_ += size;
}
