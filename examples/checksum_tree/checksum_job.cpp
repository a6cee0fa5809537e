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
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <deque>

#include <dirent.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostd/progress/rollup.hpp"

namespace fs = std::filesystem;
using ostd::progress::TrackerScope;
using ostd::progress::twoPass;

namespace {

// Amounts are bytes read, plus a notional cost for what takes time without
// reading: looking at a folder entry, opening and closing a file. Without it
// a tree of many empty files would show no progress at all. The cost is the
// bytes one thread would hash in that time at full speed (about 2 µs and
// 8 µs at 2 GB/s); at a pace the thread reads fewer bytes meanwhile, and
// the cost shrinks with it (see ChecksumJob's constructor): counted at full
// size, the entries and opens of many small files would run the fraction,
// and with it the rate in bytes and the time left, far ahead of the bytes.
constexpr double kEntryCost = 4096.0;
constexpr double kOpenCost = 16384.0;
constexpr double kFullSpeed = 2.0e9; // bytes a second one thread hashes, about
// A read a time: 256 KiB stays in the core's own cache between the copy
// the kernel makes and the hash that reads it, where 1 MiB did not (7 to
// 10 % faster on large files, measured against 128 KiB, 512 KiB and 1 MiB).
constexpr std::size_t kChunkSize = 256 << 10;
// How often the job's thread relays the hashing threads' progress at least.
constexpr std::chrono::milliseconds kRelayInterval{50};


// A file read with open and read: no stdio stream, whose creation takes a
// lock that every thread of the process shares. Opened without blocking: a
// named pipe with no writer would otherwise hold open() until one came,
// where no stop reaches the thread (the signal handler restarts the call).
// Regular files read as before; a pipe or a device is waited on in slices
// (see readSome).
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// A folder held open to open the files in it by name: no search permission
// beyond what opening the files by their paths needs.
#if defined(O_PATH)
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

// Gives the calling thread a descriptor table of its own. Every open and
// close takes a lock on the table, which the threads of a process share:
// with many small files, hashing threads would spend their time waiting for
// it. The thread's own descriptors are all it uses; the table is released
// when it ends. Where this cannot be had, the shared table serves.
// ThreadSanitizer tracks descriptors by number for the whole process, so
// the same number open in two tables looks to it like a race: under it the
// threads share the table.
void privateDescriptorTable() noexcept {
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
    ::unshare(CLONE_FILES);
#endif
}

// The longest the pace sleeps, or a read waits for a pipe or a device,
// before it looks for a stop again.
constexpr std::chrono::milliseconds kPaceSlice{20};

// Waits, a slice at a time, until `fd` has something to read: data, its end
// or an error, which the read then gives. A stop ends the wait by throwing.
void awaitReadable(int fd) {
    for (;;) {
        ostd::progress::throwIfStopRequested();
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(kPaceSlice.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) return;
    }
}

// Reads up to `size` bytes; -1 with errno on failure, 0 at the end. What is
// not a regular file is waited on first: opened without blocking, a pipe
// with no writer yet reads as ended at once, where poll() waits for one.
ssize_t readSome(int fd, bool regular, unsigned char *data, std::size_t size) {
    for (;;) {
        if (!regular) awaitReadable(fd);
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno == EINTR) {
            if (got >= 0) return got;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return got;
        // A regular file that honours O_NONBLOCK (some network file
        // systems) is read blocking, as it was before: it always polls ready.
        if (regular) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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

// Where the walk's paths go: blocks of this size, or one of a path's own
// size if it is longer.
constexpr std::size_t kPathBlock = 256 << 10;

} // namespace

// A file's path in its folder as the folder's path / name would print it,
// without a std::filesystem::path: it splits the whole path into its parts,
// which for many small files took most of the walk.
std::string_view ChecksumJob::PathStore::add(std::string_view folder, std::string_view name) {
    const bool slash = slashBetween(folder, name);
    const std::size_t length = folder.size() + (slash ? 1 : 0) + name.size();
    if (left_ < length + 1) {
        const std::size_t size = std::max(kPathBlock, length + 1);
        blocks_.push_back(std::unique_ptr<char[]>(new char[size])); // not cleared first: written before read
        free_ = blocks_.back().get();
        left_ = size;
    }
    char *path = free_;
    std::memcpy(path, folder.data(), folder.size());
    if (slash) path[folder.size()] = '/';
    if (!name.empty()) std::memcpy(path + folder.size() + (slash ? 1 : 0), name.data(), name.size());
    path[length] = '\0';
    free_ += length + 1;
    left_ -= length + 1;
    return {path, length};
}

void ChecksumJob::PathStore::clear() noexcept {
    blocks_.clear();
    free_ = nullptr;
    left_ = 0;
}

struct ChecksumJob::HashContext {
    explicit HashContext(Tally &tally) : tally(tally) {}
    ~HashContext() {
        flush();
        if (folderFd >= 0) ::close(folderFd);
    }
    HashContext(const HashContext &) = delete;
    HashContext &operator=(const HashContext &) = delete;
    // Adds the bytes this thread has hashed to the tally.
    void flush() noexcept { tally.bytesHashed += std::exchange(unflushed, 0); }

    // Opens a file to read it (a descriptor, or -1 with errno). The file's
    // folder is held open for the next file: files of the same folder are
    // opened by name relative to it, and the kernel looks up one name
    // instead of every folder of the path again (most of an open's time
    // for many small files).
    int open(std::string_view path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos || slash == 0) return ::open(path.data(), kOpenFlags);
        const std::string_view in = path.substr(0, slash);
        if (folderFd < 0 || in != folder) {
            if (folderFd >= 0) ::close(folderFd);
            folder.assign(in);
            folderFd = ::open(folder.c_str(), kFolderFlags);
        }
        // The folder cannot be opened: the path gives the error it always gave.
        if (folderFd < 0) return ::open(path.data(), kOpenFlags);
        return ::openat(folderFd, path.data() + slash + 1, kOpenFlags);
    }

    std::vector<unsigned char> buffer = std::vector<unsigned char>(kChunkSize);
    Sha256 hasher; // one per thread: its context is made once, not per file
    Tally &tally;
    std::uint64_t unflushed = 0; // hashed, not yet in the tally
    std::string folder;          // of the file opened last
    int folderFd = -1;           // that folder, open, or -1
};

ChecksumJob::ChecksumJob(JobOptions options, Tally &tally, std::function<void(const std::string &)> result,
                         std::function<void(const std::string &)> problem, std::function<void(Stage)> stage)
    : options_(options), tally_(tally), result_(std::move(result)), problem_(std::move(problem)),
      stage_(std::move(stage)) {
    double scale = 1.0;
    if (options_.maxBytesPerSecond > 0.0)
        scale = std::min(1.0, options_.maxBytesPerSecond / (std::max(1u, options_.jobs) * kFullSpeed));
    entryCost_ = kEntryCost * scale;
    openCost_ = kOpenCost * scale;
}

bool ChecksumJob::hashWhileListing() const noexcept {
    // At a pace, the listing is short beside the hashing; with one thread
    // there is none to hash on beside the listing.
    return options_.jobs > 1 && options_.maxBytesPerSecond <= 0.0 && options_.stop != nullptr;
}

double ChecksumJob::cost(std::uint64_t size) const { return static_cast<double>(size) + openCost_; }

ChecksumJob::~ChecksumJob() = default;

void ChecksumJob::run(const std::vector<fs::path> &paths) {
    scanned_.reset();
    // OpenSSL starts (reads its configuration, loads its provider: about
    // 0.8 ms) beside the scan, which needs none of it, instead of before it.
    std::jthread prepared;
    try {
        prepared = std::jthread([] { Sha256::prepare(); });
    } catch (const std::system_error &) { // no thread to be had: the first hasher starts it
    }
    bool scannedBefore = false;
    twoPass([&](TrackerScope &pass) {
        if (!scannedBefore) stage_(Stage::scanning);
        scannedBefore = true;
        const std::vector<File> &files = scan(paths);
        if (!pass.estimateOnly()) {
            if (prepared.joinable()) prepared.join();
            if (!context_) context_ = std::make_unique<HashContext>(tally_);
            stage_(Stage::hashing);
        }
        // The hash stage: every file is a nested operation.
        TrackerScope stage;
        if (options_.jobs > 1 && files.size() > 1) {
            if (!pass.estimateOnly()) {
                hashInParallel(files, stage);
                return;
            }
            // The work pass hands the stage to a roll-up of this amount, the
            // sum of what each file's operation reports in its estimate pass:
            // one report of it, not an operation a file on this thread (1 ms
            // before the first hash for 40,000 small files).
            double total = 0.0;
            for (const File &file : files)
                total += cost(file.size);
            stage.reportWork(total);
            return;
        }
        struct Flush { // the bytes hashed count in the summary, and in a cancel's message
            HashContext *context;
            ~Flush() {
                if (context != nullptr) context->flush();
            }
        } flush{context_.get()};
        if (!pass.estimateOnly()) finishListings();
        for (const File &file : files) {
            const Outcome outcome = hashFile(file, context_.get());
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
    line_.clear();
    appendSha256sumLine(line_, *outcome.digest, file.path);
    result_(line_);
}

void ChecksumJob::hashInParallel(const std::vector<File> &files, TrackerScope &stage) {
    // Files are taken a few at a time where there are many for each thread,
    // so that the threads do not all meet on `next` (and on the flags below)
    // for every small file, and the few are one part of the roll-up, weighted
    // by their costs, which is what the files' operations reported in the
    // estimate pass: a part a file made 40,000 parts on the job's thread
    // before the first hash, and as many parts' starts and ends on the
    // hashing threads. Each file stays an operation of its own inside it.
    const std::size_t batch = std::clamp<std::size_t>(files.size() / (std::size_t{options_.jobs} * 64), 1, 16);
    const std::size_t batches = (files.size() + batch - 1) / batch;
    double total = 0.0;
    std::vector<double> weights(batches, 0.0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        weights[i / batch] += cost(files[i].size);
        total += cost(files[i].size);
    }
    ostd::progress::RollUp rollUp{stage, total};
    std::vector<ostd::progress::Part> parts;
    parts.reserve(batches);
    for (const double weight : weights)
        parts.push_back(rollUp.part(weight));

    std::vector<Outcome> outcomes(files.size());
    std::vector<std::atomic<bool>> hashed(files.size());
    std::vector<std::atomic<bool>> over(files.size()); // hashed, or passed by
    std::mutex mutex;
    std::condition_variable fileOver;
    std::atomic<std::size_t> next{0}; // the next batch
    // The file whose result is due next: only its end wakes the job's thread,
    // so that small files do not take a lock each.
    std::atomic<std::size_t> awaited{0};
    if (options_.maxBytesPerSecond > 0.0 && !pacedSince_) pacedSince_ = std::chrono::steady_clock::now();
    const auto end = [&](std::size_t i) {
        over[i] = true;
        if (i != awaited.load()) return;
        { std::lock_guard<std::mutex> lock(mutex); } // not between the job's test and its wait
        fileOver.notify_one();
    };

    // Until here the listing's threads hash on; what they hashed is in place
    // from now on.
    finishListings();
    std::vector<std::thread> workers;
    for (unsigned job = 0; job < options_.jobs && job < batches; ++job)
        workers.emplace_back([&] {
            privateDescriptorTable();
            HashContext context(tally_); // its bytes reach the tally as it ends
            for (std::size_t taken = next.fetch_add(1); taken < batches; taken = next.fetch_add(1)) {
                const std::size_t first = taken * batch;
                const std::size_t last = std::min(first + batch, files.size());
                // Two passes over the batch: the estimate covers its files.
                parts[taken].run([&](TrackerScope &block) {
                    for (std::size_t i = first; i < last; ++i) {
                        Outcome outcome = hashFile(files[i], &context);
                        if (block.estimateOnly()) continue;
                        outcomes[i] = std::move(outcome);
                        hashed[i] = true;
                        end(i);
                    }
                });
                for (std::size_t i = first; i < last; ++i) // not run, or stopped on the way
                    if (!over[i]) end(i);
            }
        });

    // The names of the listings are freed while the workers hash (the early
    // hashes stay), not on this thread after the summary.
    dropListingNames();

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
            // Every file over: the last parts ended after relay() looked, and
            // no worker is left to wake this thread, so look again at once
            // (waiting here cost a whole interval at the end of every run).
            if (emitted == files.size()) continue;
            std::unique_lock<std::mutex> lock(mutex);
            if (over[emitted]) continue;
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

const std::vector<ChecksumJob::File> &ChecksumJob::scan(const std::vector<fs::path> &paths) {
    TrackerScope stage;
    if (!scanned_) {
        // The first pass walks; the work pass, when there is one after the
        // estimate pass, reports what the walk reported without a second
        // walk (a stat call per file saved, and the work's serial part).
        // Not emplace(): clang decides whether Scanned is default-constructible
        // inside the enclosing class, before its member initializers are seen.
        scanned_ = Scanned{};
        files_.clear(); // a walk before this one: its paths go with the store's
        trees_.clear();
        paths_.clear();
        walk_ = &*scanned_;
        for (const fs::path &path : paths)
            addEntry(path, Origin::named, stage, scanned_->files);
        walk_ = nullptr;
    } else {
        stage.reportWork(scanned_->cost);
    }
    // Problems are the same in both passes: report them once, in the last.
    // The files are not copied from pass to pass: for many small files the
    // copies were a good part of the time before the first hash.
    const std::vector<File> *files = &scanned_->files;
    if (!stage.estimateOnly()) {
        files_ = std::move(scanned_->files);
        files = &files_;
        for (const std::string &problem : scanned_->problems)
            problem_(problem);
        tally_.filesSkipped += scanned_->skipped;
        tally_.linksNotFollowed += scanned_->linksNotFollowed;
        tally_.danglingLinks += scanned_->danglingLinks;
        tally_.specialFiles += scanned_->specialFiles;
        scanned_.reset(); // a later run of the job walks anew
    }
    tally_.filesTotal = files->size();
    tally_.bytesTotal = 0;
    for (const File &file : *files)
        tally_.bytesTotal += file.size;
    return *files;
}

void ChecksumJob::addEntry(const fs::path &path, Origin origin, TrackerScope &stage, std::vector<File> &files) {
    stage.reportWork(entryCost_);
    walk_->cost += entryCost_;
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
            files.push_back(File{paths_.add(path.native()), static_cast<std::uint64_t>(size), true});
            return;
        }
    }
    if (!error && fs::is_directory(target)) { // a link to a folder, inside the walk
        ++walk_->linksNotFollowed;
        return;
    }
    if (!error && fs::is_character_file(target) && isNullDevice(path)) {
        files.push_back(File{paths_.add(path.native()), 0, false}); // hashed as sha256sum does: empty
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
        files.push_back(File{paths_.add(path.native()), 0, false}); // read to its end, as sha256sum reads what it is named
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

template <class OnRead>
ChecksumJob::Outcome ChecksumJob::readAndHash(const File &file, HashContext &context, OnRead &&onRead) {
    const FileDescriptor input(context.open(file.path)); // ended by a NUL
    if (input.get() < 0) {
        const int openError = errno;
        return {std::nullopt, std::string(file.path) + ": " + std::strerror(openError) + ", skipped"};
    }
    std::vector<unsigned char> &buffer = context.buffer;
    std::uint64_t read = 0;
    for (;;) {
        const ssize_t got = readSome(input.get(), file.regular, buffer.data(), buffer.size());
        if (got < 0) {
            const int readError = errno;
            context.hasher.finish(); // starts over for the next file
            return {std::nullopt, std::string(file.path) + ": read error: " + std::strerror(readError) + ", skipped"};
        }
        if (got == 0) break;
        const auto size = static_cast<std::size_t>(got);
        context.hasher.update(buffer.data(), size);
        read += size;
        onRead(size);
        // A regular file that gave less than was asked for, and as many
        // bytes as the walk saw in it, is at its end: the read that would
        // say so is a system call a small file can do without. One that
        // grew or shrank since, or a file system that reads short, is read
        // on to its end as before.
        if (file.regular && size < buffer.size() && read == file.size) break;
    }
    return {context.hasher.finish(), {}};
}

// One folder as listed: its entries sorted by name (the order of paths),
// each a file with its size, a folder, or anything else, which the walk
// looks at the careful way.
struct ChecksumJob::Listing {
    struct Child {
        enum class Kind { file, folder, other };
        std::string name;
        Kind kind;
        std::uint64_t size = 0;
        std::size_t folder = 0; // a folder's listing
    };
    std::vector<Child> children;
    // Beside the children, when the listing's threads hash the files: a
    // file's hash, if taken during the listing (not in Child, which the
    // sort of the names moves).
    std::vector<Early> early;
    int error = 0; // the folder could not be read
};

namespace {

// readdir gives the type of most entries, so that only regular files need
// a look of their own, relative to the open folder: no path walk.
template <class Listing> Listing listFolder(const fs::path &folder) {
    Listing listing;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        listing.error = errno;
        return listing;
    }
    using Child = typename Listing::Child;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (entry == nullptr) {
            listing.error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        Child child{std::string(name), Child::Kind::other};
        if (entry->d_type == DT_DIR) child.kind = Child::Kind::folder;
        if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISREG(status.st_mode)) {
                    child.kind = Child::Kind::file;
                    child.size = static_cast<std::uint64_t>(status.st_size);
                } else if (S_ISDIR(status.st_mode)) {
                    child.kind = Child::Kind::folder;
                }
            }
        }
        listing.children.push_back(std::move(child));
    }
    ::closedir(dir); // before the folders inside are listed: one descriptor at a time per thread
    std::sort(listing.children.begin(), listing.children.end(),
              [](const Child &a, const Child &b) { return a.name < b.name; });
    return listing;
}

// The files listed are handed to the hashing in runs of this many at most,
// and of this many bytes at most where the job's thread may take them.
constexpr std::size_t kEarlyRun = 16;
constexpr std::uint64_t kEarlyRunBytes = 1 << 20;

} // namespace

// Lists a tree's folders on up to `threads` threads at once; folder 0 is the
// top. What the walk makes of the entries is decided afterwards, on the
// job's thread, in the walk's order. A helper starts only when a folder, or
// files to hash, wait that no thread is free for: a small tree, or an empty
// one, is listed without starting (and joining) a thread per core.
//
// Given the job, the same threads hash the regular files of the folders
// already listed whenever no folder waits, from the first folder listed
// until finish(): the hashing need not wait for the whole tree, whose total
// the progress needs first. The job's thread leaves them once the listing
// is complete (to walk it), and takes only runs of small files meanwhile,
// so that the walk, and with it the total, is not held up by a large file.
// Each file hashed so is marked in its entry, and the work pass counts it as
// done at once. A stop (the job's client's, on any of these threads) ends
// the listing and the hashing; finish() then throws it.
class ChecksumJob::TreeListing {
  public:
    TreeListing(const fs::path &top, unsigned threads, ChecksumJob *hashing)
        : job_(hashing), spare_(threads > 0 ? threads - 1 : 0) {
        paths_.push_back(top);
        listings_.emplace_back();
        queue_.push_back(0);
        pending_ = 1;
        work(false);
        // Stopped: the helpers may still be listing; none is left once the
        // stop is thrown.
        if (failed_) finish();
    }
    // Without finish() (the walk failed), the helpers stop as at a stop.
    ~TreeListing() {
        close();
        for (std::thread &helper : helpers_)
            if (helper.joinable()) helper.join();
    }
    TreeListing(const TreeListing &) = delete;
    TreeListing &operator=(const TreeListing &) = delete;

    const Listing &listing(std::size_t folder) const { return listings_[folder]; }
    const fs::path &path(std::size_t folder) const { return paths_[folder]; }
    // The regular files listed in all the folders.
    std::size_t files() const { return files_; }
    // Whether the files' entries may hold early hashes.
    bool hashing() const noexcept { return job_ != nullptr; }
    // Frees the entries' names, once finish() has returned and the walk is
    // over; the early hashes stay.
    void dropNames() noexcept {
        for (Listing &listing : listings_)
            std::vector<Listing::Child>().swap(listing.children);
    }

    // Stops the hashing (a file being read is left at its next read, to be
    // hashed again by the work pass) and waits for the helpers: the early
    // hashes are all in place. Throws what stopped the listing or the
    // hashing.
    void finish() {
        close();
        for (std::thread &helper : helpers_)
            helper.join();
        helpers_.clear();
        if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
    }

  private:
    // A run of files of one folder to hash.
    struct Run {
        Listing *listing;
        const fs::path *folder;
        std::size_t first, last; // children
    };

    void close() {
        leave_.store(true, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
    }

    // The stop asked of the job, on any thread: the job's thread hears its
    // client, the helpers the stop source given to the job.
    ostd::progress::Status stopStatus() const noexcept {
        ostd::progress::Status status = ostd::progress::stopStatus();
        if (status == 0 && job_ != nullptr && job_->options_.stop != nullptr) status = job_->options_.stop->status();
        return status;
    }

    // Under the lock: the first failure stops every thread.
    void fail(std::exception_ptr failure) {
        if (!failed_) failed_ = std::move(failure);
        closing_ = true;
        leave_.store(true, std::memory_order_relaxed);
        changed_.notify_all();
    }

    void work(bool helper) {
        std::optional<HashContext> context; // made for this thread's first early hash
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            changed_.wait(lock, [&] {
                return closing_ || pending_ == 0 || !queue_.empty() || !small_.empty() || (helper && !large_.empty());
            });
            --idle_;
            if (closing_) return;
            if (job_ != nullptr) {
                if (const ostd::progress::Status status = stopStatus(); status != 0) {
                    fail(std::make_exception_ptr(ostd::progress::Error(status)));
                    return;
                }
            }
            if (!queue_.empty()) {
                list(lock);
                continue;
            }
            if (!helper && pending_ == 0) return; // the job's thread walks the complete listing
            // Here the job's thread finds a run of small files (the wait
            // holds it otherwise), a helper any run, or none once the
            // listing is complete and every run taken.
            std::deque<Run> &runs = !small_.empty() ? small_ : large_;
            if (runs.empty()) return;
            const Run run = runs.front();
            runs.pop_front();
            lock.unlock();
            try {
                if (!context) context.emplace(job_->tally_);
                hash(run, *context);
            } catch (...) {
                lock.lock();
                fail(std::current_exception());
                return;
            }
            lock.lock();
        }
    }

    // Lists the folder at the queue's front; under the lock, which it leaves
    // while the folder is read.
    void list(std::unique_lock<std::mutex> &lock) {
        const std::size_t folder = queue_.front();
        queue_.pop_front();
        const fs::path &path = paths_[folder]; // an element of a deque: it stays where it is
        lock.unlock();
        Listing listing = listFolder<Listing>(path);
        if (job_ != nullptr) listing.early.resize(listing.children.size());
        lock.lock();
        for (Listing::Child &child : listing.children) {
            if (child.kind == Listing::Child::Kind::file) ++files_;
            if (child.kind != Listing::Child::Kind::folder) continue;
            child.folder = paths_.size();
            paths_.push_back(path / child.name);
            listings_.emplace_back();
            queue_.push_back(child.folder);
            ++pending_;
        }
        Listing &stored = listings_[folder];
        stored = std::move(listing);
        --pending_;
        if (job_ != nullptr) queueRuns(stored, path);
        while (!closing_ && helpers_.size() < spare_ && queue_.size() + small_.size() + large_.size() > idle_ + starting_) {
            ++starting_;
            try {
                helpers_.emplace_back([this] {
                    privateDescriptorTable();
                    {
                        const std::lock_guard<std::mutex> started(mutex_);
                        --starting_;
                    }
                    work(true);
                });
            } catch (const std::system_error &) { // no thread to be had: the threads there go on
                --starting_;
                spare_ = helpers_.size();
            }
        }
        changed_.notify_all();
    }

    // The folder's regular files in runs, under the lock.
    void queueRuns(Listing &listing, const fs::path &folder) {
        const std::size_t count = listing.children.size();
        for (std::size_t i = 0; i < count;) {
            if (listing.children[i].kind != Listing::Child::Kind::file) {
                ++i;
                continue;
            }
            Run run{&listing, &folder, i, i};
            std::uint64_t bytes = 0;
            for (; run.last < count && run.last - run.first < kEarlyRun; ++run.last) {
                const Listing::Child &child = listing.children[run.last];
                if (child.kind != Listing::Child::Kind::file) break;
                bytes += child.size;
            }
            i = run.last;
            (bytes <= kEarlyRunBytes ? small_ : large_).push_back(run);
        }
    }

    // Hashes a run's files, outside the lock. Their hashes are read by no
    // other thread until finish() has joined this one (the job's thread
    // reads them in the work pass, after it). finish() does not wait for the
    // rest of the run, nor for the rest of a file: a file left between two
    // reads is hashed again in the work pass, and its bytes count then.
    void hash(const Run &run, HashContext &context) {
        struct Left {};
        const std::string &folder = run.folder->native();
        std::string path; // as the walk will name the file: its messages are the same
        for (std::size_t i = run.first; i < run.last; ++i) {
            const Listing::Child &child = run.listing->children[i];
            path.assign(folder);
            if (PathStore::slashBetween(folder, child.name)) path.push_back('/');
            path.append(child.name);
            std::uint64_t read = 0;
            Outcome outcome;
            try {
                outcome = job_->readAndHash(File{path, child.size, true}, context, [&](std::size_t size) {
                    read += size;
                    if (const ostd::progress::Status status = stopStatus(); status != 0)
                        throw ostd::progress::Error(status);
                    if (leave_.load(std::memory_order_relaxed)) throw Left{};
                });
            } catch (const Left &) {
                context.hasher.finish(); // starts over for the next file
                return;
            }
            context.unflushed += read;
            Early &early = run.listing->early[i];
            early.outcome = std::move(outcome);
            early.hashed = true;
            if (leave_.load(std::memory_order_relaxed)) return;
        }
    }

    ChecksumJob *job_; // the job whose files are hashed, or null
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<fs::path> paths_;
    std::deque<Listing> listings_;
    std::deque<std::size_t> queue_;
    std::deque<Run> small_, large_; // files listed and not yet hashed
    std::size_t files_ = 0;         // regular files listed
    std::size_t pending_ = 0;       // folders queued or being listed
    std::size_t idle_ = 0;          // threads waiting for a folder
    std::size_t starting_ = 0;      // helpers started that have not yet looked
    std::size_t spare_;             // helpers that may start
    bool closing_ = false;          // finish(), a failure or a stop: no more hashing
    std::atomic<bool> leave_{false}; // closing_, for the hashing threads between two reads
    std::exception_ptr failed_;
    std::vector<std::thread> helpers_;
};

void ChecksumJob::scanFolder(const fs::path &folder, TrackerScope &stage, std::vector<File> &files) {
    // The folders are listed on the job's threads at once; most of a walk of
    // many small files is the kernel's look at each of them.
    finishListings(); // one tree's threads at a time
    trees_.push_back(
        std::make_unique<TreeListing>(folder, std::max(1u, options_.jobs), hashWhileListing() ? this : nullptr));
    TreeListing &tree = *trees_.back();
    files.reserve(files.size() + tree.files()); // grown once, not copied as it grows
    const auto walk = [&](const auto &self, std::size_t index) -> void {
        const Listing &listing = tree.listing(index);
        const fs::path &path = tree.path(index);
        const std::string folder = path.string();
        if (listing.error != 0) {
            ++walk_->skipped;
            walk_->problems.push_back(path.string() + ": cannot read folder: " + std::strerror(listing.error) +
                                      ", skipped");
            if (listing.children.empty()) return;
        }
        for (std::size_t i = 0; i < listing.children.size(); ++i) {
            const Listing::Child &child = listing.children[i];
            switch (child.kind) {
            case Listing::Child::Kind::folder:
                stage.reportWork(entryCost_);
                walk_->cost += entryCost_;
                self(self, child.folder);
                break;
            case Listing::Child::Kind::file:
                stage.reportWork(entryCost_);
                walk_->cost += entryCost_;
                files.push_back(File{paths_.add(folder, child.name), child.size, true,
                                     tree.hashing() ? &listing.early[i] : nullptr});
                break;
            case Listing::Child::Kind::other:
                addEntry(path / child.name, Origin::walked, stage, files);
                break;
            }
        }
    };
    walk(walk, 0);
    // The tree's threads hash on, through the rest of the estimate pass and
    // the work pass's start, until finishListings(). A tree with no early
    // hashes is of no more use.
    if (!tree.hashing()) {
        tree.finish();
        trees_.pop_back();
    }
}

void ChecksumJob::finishListings() {
    for (const std::unique_ptr<TreeListing> &tree : trees_)
        tree->finish();
}

void ChecksumJob::dropListingNames() noexcept {
    for (const std::unique_ptr<TreeListing> &tree : trees_)
        tree->dropNames();
}

ChecksumJob::Outcome ChecksumJob::hashFile(const File &file, HashContext *reader) {
    return twoPass([&](TrackerScope &block) -> Outcome {
        const double fileCost = cost(file.size);
        if (block.estimateOnly()) {
            block.reportWork(fileCost); // grows the estimate in this pass
            return {};
        }
        // Hashed while the tree was listed: done, all of it at once.
        if (file.early != nullptr && file.early->hashed) {
            block.reportWork(fileCost);
            return file.early->outcome;
        }
        HashContext &context = *reader;
        double reported = 0.0;
        Outcome outcome = readAndHash(file, context, [&](std::size_t size) {
            if (options_.maxBytesPerSecond > 0.0) {
                tally_.bytesHashed += size;
                pace();
            } else {
                context.unflushed += size;
            }
            reported += static_cast<double>(size);
            block.reportWork(static_cast<double>(size));
            // A stop between notifications: a large file at a slow pace
            // would otherwise read on for up to 1 % of it.
            ostd::progress::throwIfStopRequested();
        });
        // What was counted in the estimate and not read is still done: the
        // estimate and the work stay equal for whoever composes this file.
        block.reportWork(std::max(0.0, fileCost - reported));
        return outcome;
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
