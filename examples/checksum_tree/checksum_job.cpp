#include "checksum_job.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "sha256.hpp"

namespace fs = std::filesystem;
using ostd::progress::TrackerScope;
using ostd::progress::twoPass;

namespace {

// Amounts are bytes read, plus a notional cost for what takes time without
// reading: looking at a folder entry, opening and closing a file. Without it
// a tree of many empty files would show no progress at all.
constexpr double kEntryCost = 4096.0;
constexpr double kOpenCost = 16384.0;
constexpr std::size_t kChunkSize = 1 << 20;

struct CloseFile {
    void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};

std::string describe(const std::error_code &error) { return error.message(); }

} // namespace

ChecksumJob::ChecksumJob(JobOptions options, Tally &tally, std::function<void(const std::string &)> result,
                         std::function<void(const std::string &)> problem, std::function<void(Stage)> stage)
    : options_(options), tally_(tally), result_(std::move(result)), problem_(std::move(problem)),
      stage_(std::move(stage)), buffer_(kChunkSize) {}

void ChecksumJob::run(const std::vector<fs::path> &paths) {
    bool scannedBefore = false;
    twoPass([&](TrackerScope &pass) {
        if (!scannedBefore) stage_(Stage::scanning);
        scannedBefore = true;
        const std::vector<File> files = scan(paths);
        if (!pass.estimateOnly()) stage_(Stage::hashing);
        // The hash stage: every file is a nested operation.
        TrackerScope stage;
        for (const File &file : files) {
            const std::optional<std::string> digest = hashFile(file.path, file.size);
            if (pass.estimateOnly()) continue;
            ++tally_.filesDone;
            if (!digest) continue;
            ++tally_.filesHashed;
            result_(sha256sumLine(*digest, file.path.string()));
        }
    });
}

std::vector<ChecksumJob::File> ChecksumJob::scan(const std::vector<fs::path> &paths) {
    TrackerScope stage;
    // Problems are the same in both passes: report them once, in the last.
    const bool reportProblems = !stage.estimateOnly();
    std::vector<File> files;
    for (const fs::path &path : paths)
        addEntry(path, Origin::named, stage, reportProblems, files);
    tally_.filesTotal = files.size();
    tally_.bytesTotal = 0;
    for (const File &file : files)
        tally_.bytesTotal += file.size;
    return files;
}

void ChecksumJob::addEntry(const fs::path &path, Origin origin, TrackerScope &stage, bool reportProblems,
                           std::vector<File> &files) {
    stage.reportWork(kEntryCost);
    std::error_code error;
    const fs::file_status entry = origin == Origin::named ? fs::status(path, error) : fs::symlink_status(path, error);
    if (!error && fs::is_directory(entry)) {
        scanFolder(path, stage, reportProblems, files);
        return;
    }
    // Links to files are followed: the file is hashed under the link's name.
    const fs::file_status target = fs::status(path, error);
    if (!error && fs::is_regular_file(target)) {
        const std::uintmax_t size = fs::file_size(path, error);
        if (!error) {
            files.push_back(File{path, static_cast<std::uint64_t>(size)});
            return;
        }
    }
    if (!error && fs::is_directory(target)) { // a link to a folder, inside the walk
        if (reportProblems) ++tally_.linksNotFollowed;
        return;
    }
    if (!reportProblems) return;
    ++tally_.filesSkipped;
    std::string why = "not a regular file";
    if (error) {
        why = describe(error);
    } else if (target.type() == fs::file_type::not_found) {
        why = std::strerror(ENOENT); // a link to nothing
    }
    problem_(path.string() + ": " + why + ", skipped");
}

void ChecksumJob::scanFolder(const fs::path &folder, TrackerScope &stage, bool reportProblems,
                             std::vector<File> &files) {
    std::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    if (error) {
        if (reportProblems) {
            ++tally_.filesSkipped;
            problem_(folder.string() + ": cannot read folder: " + describe(error) + ", skipped");
        }
        return;
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::path &entry : entries)
        addEntry(entry, Origin::walked, stage, reportProblems, files);
}

std::optional<std::string> ChecksumJob::hashFile(const fs::path &path, std::uint64_t expectedSize) {
    return twoPass([&](TrackerScope &block) -> std::optional<std::string> {
        const double cost = static_cast<double>(expectedSize) + kOpenCost;
        if (block.estimateOnly()) {
            block.reportWork(cost); // grows the estimate in this pass
            return std::nullopt;
        }
        double reported = 0.0;
        // What was counted in the estimate and not read is still done: the
        // estimate and the work stay equal for whoever composes this file.
        const auto settle = [&] { block.reportWork(std::max(0.0, cost - reported)); };

        std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
        if (!file) {
            const int openError = errno;
            ++tally_.filesSkipped;
            problem_(path.string() + ": " + std::strerror(openError) + ", skipped");
            settle();
            return std::nullopt;
        }
        Sha256 hasher;
        for (;;) {
            const std::size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file.get());
            if (got > 0) {
                hasher.update(buffer_.data(), got);
                tally_.bytesHashed += got;
                pace();
                reported += static_cast<double>(got);
                block.reportWork(static_cast<double>(got));
            }
            if (got < buffer_.size()) break;
        }
        if (std::ferror(file.get())) {
            const int readError = errno;
            ++tally_.filesSkipped;
            problem_(path.string() + ": read error: " + std::strerror(readError) + ", skipped");
            settle();
            return std::nullopt;
        }
        settle();
        return hasher.finishHex();
    });
}

void ChecksumJob::pace() {
    if (options_.maxBytesPerSecond <= 0.0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!pacedSince_) pacedSince_ = now;
    const std::chrono::duration<double> owed(static_cast<double>(tally_.bytesHashed) / options_.maxBytesPerSecond);
    const auto due = *pacedSince_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(owed);
    if (due > now) std::this_thread::sleep_until(due);
}
