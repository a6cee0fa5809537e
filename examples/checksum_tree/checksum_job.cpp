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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The longest the pace sleeps before it looks for a stop again.
constexpr std::chrono::milliseconds kPaceSlice{20};

// A file read with open and read: no stdio stream, whose creation takes a
// lock that every thread of the process shares.
class FileDescriptor {
  public:
    explicit FileDescriptor(const char *path) noexcept : fd_(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

// Reads up to `size` bytes; -1 with errno on failure, 0 at the end.
ssize_t readSome(int fd, unsigned char *data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// The null device, which masked services link to: it reads as empty, as
// sha256sum hashes it. Other devices may never end (/dev/zero) or block.
bool isNullDevice(const fs::path &path) {
    struct stat target {};
    struct stat null {};
    return ::stat(path.c_str(), &target) == 0 && S_ISCHR(target.st_mode) && ::stat("/dev/null", &null) == 0 &&
           target.st_rdev == null.st_rdev;
}

std::string describe(const std::error_code &error) { return error.message(); }

} // namespace

struct ChecksumJob::HashContext {
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kChunkSize);
    Sha256 hasher; // one per thread: its context is made once, not per file
};

ChecksumJob::ChecksumJob(JobOptions options, Tally &tally, std::function<void(const std::string &)> result,
                         std::function<void(const std::string &)> problem, std::function<void(Stage)> stage)
    : options_(options), tally_(tally), result_(std::move(result)), problem_(std::move(problem)),
      stage_(std::move(stage)), context_(std::make_unique<HashContext>()) {}

ChecksumJob::~ChecksumJob() = default;

void ChecksumJob::run(const std::vector<fs::path> &paths) {
    scanned_.reset();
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
            const Outcome outcome = hashFile(file, *context_);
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
    // The file whose result is due next: only its end wakes the job's thread,
    // so that small files do not take a lock each.
    std::atomic<std::size_t> awaited{0};
    if (options_.maxBytesPerSecond > 0.0 && !pacedSince_) pacedSince_ = std::chrono::steady_clock::now();

    std::vector<std::thread> workers;
    for (unsigned job = 0; job < options_.jobs && job < files.size(); ++job)
        workers.emplace_back([&] {
            HashContext context;
            for (std::size_t i = next++; i < files.size(); i = next++) {
                hashed[i] = parts[i].run([&] { outcomes[i] = hashFile(files[i], context); });
                over[i] = true;
                if (i != awaited.load()) continue;
                { std::lock_guard<std::mutex> lock(mutex); } // not between the job's test and its wait
                fileOver.notify_one();
            }
        });

    // Results in the order of the walk, as soon as the files before them are over.
    std::size_t emitted = 0;
    const auto emitReady = [&] {
        for (; emitted < files.size() && over[emitted]; ++emitted)
            if (hashed[emitted]) emit(files[emitted], outcomes[emitted]);
        awaited.store(emitted); // before the test under the lock below: a worker that ends it then wakes us
    };
    std::exception_ptr stopped;
    try {
        while (!rollUp.relay()) { // the bar is drawn here, on this thread
            emitReady();
            std::unique_lock<std::mutex> lock(mutex);
            if (emitted < files.size() && over[emitted]) continue;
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
    if (!scanned_) {
        // The first pass walks; the work pass, when there is one after the
        // estimate pass, reports what the walk reported without a second
        // walk (a stat call per file saved, and the work's serial part).
        scanned_.emplace();
        walk_ = &*scanned_;
        for (const fs::path &path : paths)
            addEntry(path, Origin::named, stage, scanned_->files);
        walk_ = nullptr;
    } else {
        stage.reportWork(scanned_->cost);
    }
    std::vector<File> files = scanned_->files;
    // Problems are the same in both passes: report them once, in the last.
    if (!stage.estimateOnly()) {
        for (const std::string &problem : scanned_->problems)
            problem_(problem);
        tally_.filesSkipped += scanned_->skipped;
        tally_.linksNotFollowed += scanned_->linksNotFollowed;
        tally_.danglingLinks += scanned_->danglingLinks;
        tally_.specialFiles += scanned_->specialFiles;
        scanned_.reset(); // a later run of the job walks anew
    }
    tally_.filesTotal = files.size();
    tally_.bytesTotal = 0;
    for (const File &file : files)
        tally_.bytesTotal += file.size;
    return files;
}

void ChecksumJob::addEntry(const fs::path &path, Origin origin, TrackerScope &stage, std::vector<File> &files) {
    stage.reportWork(kEntryCost);
    walk_->cost += kEntryCost;
    std::error_code error;
    const fs::file_status entry = origin == Origin::named ? fs::status(path, error) : fs::symlink_status(path, error);
    if (!error && fs::is_directory(entry)) {
        scanFolder(path, stage, files);
        return;
    }
    // Links to files are followed, unless asked not to: the file is hashed
    // under the link's name.
    if (origin == Origin::walked && !error && fs::is_symlink(entry) && !options_.followFileLinks) {
        ++walk_->linksNotFollowed;
        return;
    }
    const fs::file_status target = fs::status(path, error);
    if (!error && fs::is_regular_file(target)) {
        const std::uintmax_t size = fs::file_size(path, error);
        if (!error) {
            files.push_back(File{path, static_cast<std::uint64_t>(size)});
            return;
        }
    }
    if (!error && fs::is_directory(target)) { // a link to a folder, inside the walk
        ++walk_->linksNotFollowed;
        return;
    }
    if (!error && fs::is_character_file(target) && isNullDevice(path)) {
        files.push_back(File{path, 0}); // hashed as sha256sum does: empty
        return;
    }
    // Inside the walk, what is not there to read is no failure of the job:
    // a link to nothing, or a device, pipe or socket, which sha256sum would
    // read without end or wait on. Named by the caller, it is one.
    if (origin == Origin::walked && (error == std::errc::no_such_file_or_directory ||
                                     (!error && target.type() == fs::file_type::not_found))) {
        ++walk_->danglingLinks;
        return;
    }
    if (origin == Origin::walked && !error && fs::exists(target)) {
        ++walk_->specialFiles;
        return;
    }
    if (origin == Origin::named && !error && fs::exists(target)) {
        files.push_back(File{path, 0}); // read to its end, as sha256sum reads what it is named
        return;
    }
    ++walk_->skipped;
    std::string why = "not a regular file";
    if (error) {
        why = describe(error);
    } else if (target.type() == fs::file_type::not_found) {
        why = std::strerror(ENOENT); // a link to nothing
    }
    walk_->problems.push_back(path.string() + ": " + why + ", skipped");
}

void ChecksumJob::scanFolder(const fs::path &folder, TrackerScope &stage, std::vector<File> &files) {
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    if (error) {
        ++walk_->skipped;
        walk_->problems.push_back(folder.string() + ": cannot read folder: " + describe(error) + ", skipped");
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
            walk_->cost += kEntryCost;
            scanFolder(entry.path(), stage, files);
            continue;
        }
        if (plain && entry.is_regular_file(known) && !known) {
            const std::uintmax_t size = entry.file_size(known);
            if (!known) {
                stage.reportWork(kEntryCost);
                walk_->cost += kEntryCost;
                files.push_back(File{entry.path(), static_cast<std::uint64_t>(size)});
                continue;
            }
        }
        addEntry(entry.path(), Origin::walked, stage, files);
    }
}

ChecksumJob::Outcome ChecksumJob::hashFile(const File &file, HashContext &context) {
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

        const FileDescriptor input(file.path.c_str());
        if (input.get() < 0) {
            const int openError = errno;
            settle();
            return {std::nullopt, file.path.string() + ": " + std::strerror(openError) + ", skipped"};
        }
        std::vector<unsigned char> &buffer = context.buffer;
        for (;;) {
            const ssize_t got = readSome(input.get(), buffer.data(), buffer.size());
            if (got < 0) {
                const int readError = errno;
                settle();
                context.hasher.finishHex(); // starts over for the next file
                return {std::nullopt,
                        file.path.string() + ": read error: " + std::strerror(readError) + ", skipped"};
            }
            if (got == 0) break;
            const auto size = static_cast<std::size_t>(got);
            context.hasher.update(buffer.data(), size);
            tally_.bytesHashed += size;
            pace();
            reported += static_cast<double>(size);
            block.reportWork(static_cast<double>(size));
            // A stop between notifications: a large file at a slow pace
            // would otherwise read on for up to 1 % of it.
            ostd::progress::throwIfStopRequested();
        }
        settle();
        return {context.hasher.finishHex(), {}};
    });
}

void ChecksumJob::pace() {
    if (options_.maxBytesPerSecond <= 0.0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!pacedSince_) pacedSince_ = now;
    const std::chrono::duration<double> owed(static_cast<double>(tally_.bytesHashed) / options_.maxBytesPerSecond);
    const auto due = *pacedSince_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(owed);
    // In slices, so that a stop ends the wait within one of them.
    for (auto at = now; at < due; at = std::chrono::steady_clock::now()) {
        ostd::progress::throwIfStopRequested();
        std::this_thread::sleep_until(std::min(due, at + kPaceSlice));
    }
}
