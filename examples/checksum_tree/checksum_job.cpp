// SPDX-License-Identifier: MIT
#include "checksum_job.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ostd_progress_parallel.hpp"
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
// How often the job's thread relays the hashing threads' progress at least.
constexpr std::chrono::milliseconds kRelayInterval{50};

double cost(std::uint64_t size) { return static_cast<double>(size) + kOpenCost; }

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
        if (!pass.estimateOnly() && options_.jobs > 1 && files.size() > 1) {
            hashInParallel(files, stage);
            return;
        }
        for (const File &file : files) {
            const Outcome outcome = hashFile(file, buffer_);
            if (!pass.estimateOnly()) emit(file, outcome);
        }
    });
}

void ChecksumJob::emit(const File &file, const Outcome &outcome) {
    ++tally_.filesDone;
    if (!outcome.digest) {
        ++tally_.filesSkipped;
        problem_(outcome.problem);
        return;
    }
    ++tally_.filesHashed;
    result_(sha256sumLine(*outcome.digest, file.path.string()));
}

void ChecksumJob::hashInParallel(const std::vector<File> &files, TrackerScope &stage) {
    // Each file is a part weighted by its cost, which is what the file's
    // operation reported in the estimate pass.
    double total = 0.0;
    for (const File &file : files)
        total += cost(file.size);
    ostd::progress::RollUp rollUp{stage, total};
    std::vector<ostd::progress::Part> parts;
    parts.reserve(files.size());
    for (const File &file : files)
        parts.push_back(rollUp.part(cost(file.size)));

    std::vector<Outcome> outcomes(files.size());
    std::vector<std::atomic<bool>> hashed(files.size());
    std::vector<std::atomic<bool>> over(files.size()); // the part has run or was passed by
    std::mutex mutex;
    std::condition_variable fileOver;
    std::atomic<std::size_t> next{0};
    if (options_.maxBytesPerSecond > 0.0 && !pacedSince_) pacedSince_ = std::chrono::steady_clock::now();

    std::vector<std::thread> workers;
    for (unsigned job = 0; job < options_.jobs && job < files.size(); ++job)
        workers.emplace_back([&] {
            std::vector<unsigned char> buffer(kChunkSize);
            for (std::size_t i = next++; i < files.size(); i = next++) {
                hashed[i] = parts[i].run([&] { outcomes[i] = hashFile(files[i], buffer); });
                over[i] = true;
                { std::lock_guard<std::mutex> lock(mutex); } // not between the job's test and its wait
                fileOver.notify_one();
            }
        });

    // Results in the order of the walk, as soon as the files before them are over.
    std::size_t emitted = 0;
    const auto emitReady = [&] {
        for (; emitted < files.size() && over[emitted]; ++emitted)
            if (hashed[emitted]) emit(files[emitted], outcomes[emitted]);
    };
    std::exception_ptr stopped;
    try {
        while (!rollUp.relay()) { // the bar is drawn here, on this thread
            emitReady();
            std::unique_lock<std::mutex> lock(mutex);
            fileOver.wait_for(lock, kRelayInterval);
        }
    } catch (...) {
        stopped = std::current_exception(); // a cancel: every started file has ended
    }
    for (std::thread &worker : workers)
        worker.join();
    emitReady();
    if (stopped) std::rethrow_exception(stopped);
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
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    if (error) {
        if (reportProblems) {
            ++tally_.filesSkipped;
            problem_(folder.string() + ": cannot read folder: " + describe(error) + ", skipped");
        }
        return;
    }
    std::sort(entries.begin(), entries.end()); // by path
    for (const fs::directory_entry &entry : entries) {
        // A plain folder or file, as the folder listing gives its type, needs
        // no look of its own but the file's size; the rest goes the careful way.
        std::error_code known;
        const bool plain = !entry.is_symlink(known) && !known;
        if (plain && entry.is_directory(known) && !known) {
            stage.reportWork(kEntryCost);
            scanFolder(entry.path(), stage, reportProblems, files);
            continue;
        }
        if (plain && entry.is_regular_file(known) && !known) {
            const std::uintmax_t size = entry.file_size(known);
            if (!known) {
                stage.reportWork(kEntryCost);
                files.push_back(File{entry.path(), static_cast<std::uint64_t>(size)});
                continue;
            }
        }
        addEntry(entry.path(), Origin::walked, stage, reportProblems, files);
    }
}

ChecksumJob::Outcome ChecksumJob::hashFile(const File &file, std::vector<unsigned char> &buffer) {
    return twoPass([&](TrackerScope &block) -> Outcome {
        const double fileCost = cost(file.size);
        if (block.estimateOnly()) {
            block.reportWork(fileCost); // grows the estimate in this pass
            return {};
        }
        double reported = 0.0;
        // What was counted in the estimate and not read is still done: the
        // estimate and the work stay equal for whoever composes this file.
        const auto settle = [&] { block.reportWork(std::max(0.0, fileCost - reported)); };

        std::unique_ptr<std::FILE, CloseFile> stream(std::fopen(file.path.c_str(), "rb"));
        if (!stream) {
            const int openError = errno;
            settle();
            return {std::nullopt, file.path.string() + ": " + std::strerror(openError) + ", skipped"};
        }
        Sha256 hasher;
        for (;;) {
            const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), stream.get());
            if (got > 0) {
                hasher.update(buffer.data(), got);
                tally_.bytesHashed += got;
                pace();
                reported += static_cast<double>(got);
                block.reportWork(static_cast<double>(got));
            }
            if (got < buffer.size()) break;
        }
        if (std::ferror(stream.get())) {
            const int readError = errno;
            settle();
            return {std::nullopt, file.path.string() + ": read error: " + std::strerror(readError) + ", skipped"};
        }
        settle();
        return {hasher.finishHex(), {}};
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
