// SPDX-License-Identifier: MIT
// The lengthy operation: checksum every file under some paths, in two
// stages (scan the tree, hash the files), run as the two-pass scheme. The
// estimate pass scans and sums file sizes; the work pass scans again and
// hashes the files in chunks. Each file is an operation of its own that
// composes into the whole without knowing about it; with several jobs the
// files are hashed on that many threads, as parts of one roll-up, and the
// results still come out in the order of the walk. At full speed on several
// threads, the threads that list the tree also hash the files of the folders
// already listed, before the estimate pass ends; the work pass then counts
// those files as done at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostd/progress/core.hpp"
#include "sha256.hpp"

// What the job has done so far, read by the progress bar.
struct Tally {
    std::uint64_t filesTotal = 0;
    std::uint64_t bytesTotal = 0;
    std::uint64_t filesDone = 0; // hashed or skipped
    std::uint64_t filesHashed = 0;
    std::uint64_t filesSkipped = 0;
    // Added to by every thread that hashes: at each read when paced (the pace
    // is reckoned from it), else once a thread ends (one atomic line that
    // every read of every thread wrote to was felt at 13 threads).
    std::atomic<std::uint64_t> bytesHashed = 0;
    std::uint64_t linksNotFollowed = 0;         // links to folders met inside the walk (and to files, unfollowed)
    std::uint64_t danglingLinks = 0;            // links to nothing met inside the walk
    std::uint64_t specialFiles = 0;             // devices, pipes and sockets met inside the walk, not read
};

struct JobOptions {
    double maxBytesPerSecond = 0.0; // 0: as fast as the disk and the hash go; for all jobs together
    unsigned jobs = 1;              // threads that hash files
    bool followFileLinks = true;    // inside the walk, hash a link to a file under the link's name
    // The client's stop, heard by the threads that hash while the tree is
    // still listed: they run outside the job's operation, so no notification
    // reaches them. Without it, hashing waits for the listing's end.
    const ostd::progress::StopSource *stop = nullptr;
};

// The stages, as they begin: scanning before the first scan (the estimate
// pass's, before any notification), hashing once the work pass has scanned.
enum class Stage { scanning, hashing };

class ChecksumJob {
  public:
    // `result` receives one sha256sum line per file, `problem` one message
    // per file or folder that could not be read, `stage` each stage.
    ChecksumJob(JobOptions options, Tally &tally, std::function<void(const std::string &)> result,
                std::function<void(const std::string &)> problem, std::function<void(Stage)> stage);
    ~ChecksumJob();

    // Runs the operation; a cancel from the callback is thrown as
    // ostd::progress::Error with the callback's status.
    void run(const std::vector<std::filesystem::path> &paths);

  private:
    // The walk's paths, one after another in large blocks that never move:
    // a file's path is not a heap block of its own (for 40,000 small files,
    // making and freeing as many strings took milliseconds of the job's
    // thread, before the first hash and after the last).
    class PathStore {
      public:
        // Whether folder + name takes a '/' between them.
        static bool slashBetween(std::string_view folder, std::string_view name) noexcept {
            return !name.empty() && !folder.empty() && folder.back() != '/';
        }
        // A copy of `folder` + '/' + `name` (or of `folder` alone when `name`
        // is empty), ended by a NUL, valid until clear().
        std::string_view add(std::string_view folder, std::string_view name = {});
        void clear() noexcept;

      private:
        std::vector<std::unique_ptr<char[]>> blocks_;
        char *free_ = nullptr;
        std::size_t left_ = 0;
    };
    // What hashing one file came to: its digest, or why it was skipped.
    struct Outcome {
        std::optional<Sha256Digest> digest;
        std::string problem;
    };
    // A file's hash taken while the tree was still listed, if it was.
    struct Early {
        Outcome outcome;
        bool hashed = false; // read once the listing's threads have ended
    };
    struct File {
        std::string_view path; // in the job's PathStore, ended by a NUL
        std::uint64_t size;
        bool regular;                 // as the walk saw it; anything else may block a read
        const Early *early = nullptr; // where the listing's threads put its hash, if they may
    };
    // What one hashing thread reuses from file to file.
    struct HashContext;
    // A folder as listed, and a tree listed (and its files hashed) on the
    // job's threads.
    struct Listing;
    class TreeListing;

    // One file, as an operation of its own, read through `reader`; nothing
    // in an estimate pass, which needs no reader. Safe on any thread.
    Outcome hashFile(const File &file, HashContext *reader);
    // Opens, reads and hashes a file; `onRead(size)` hears every read, and
    // may throw to stop.
    template <class OnRead> Outcome readAndHash(const File &file, HashContext &context, OnRead &&onRead);
    // Ends the hashing on the threads that listed the trees, and waits for
    // them: from then on the early hashes are in place. Throws a stop that
    // came meanwhile.
    void finishListings();
    // Frees the names the trees' listings hold (the walk is over), not their
    // early hashes.
    void dropListingNames() noexcept;
    // Whether the threads that list the tree hash its files meanwhile.
    bool hashWhileListing() const noexcept;
    // The hash stage's work pass on options_.jobs threads.
    void hashInParallel(const std::vector<File> &files, ostd::progress::TrackerScope &stage);
    // A file's result, or its problem, on the job's thread.
    void emit(const File &file, const Outcome &outcome);

    // The walk, once: the work pass reports what the estimate pass found
    // instead of walking the tree again.
    const std::vector<File> &scan(const std::vector<std::filesystem::path> &paths);
    struct Scanned {
        std::vector<File> files;
        std::vector<std::string> problems;
        double cost = 0.0; // what the walk reported
        std::uint64_t skipped = 0, linksNotFollowed = 0, danglingLinks = 0, specialFiles = 0;
    };
    void scanFolder(const std::filesystem::path &folder, ostd::progress::TrackerScope &stage,
                    std::vector<File> &files);
    // A path named by the caller is followed when it is a link; inside the
    // walk links to folders are not (no cycles, no tree hashed twice).
    enum class Origin { named, walked };
    void addEntry(const std::filesystem::path &path, Origin origin, ostd::progress::TrackerScope &stage,
                  std::vector<File> &files);
    void pace();
    // What a file stands for in the amounts: its bytes and its open.
    double cost(std::uint64_t size) const;

    JobOptions options_;
    double entryCost_ = 0.0; // the notional costs at this job's pace
    double openCost_ = 0.0;
    Tally &tally_;
    std::function<void(const std::string &)> result_;
    std::function<void(const std::string &)> problem_;
    std::function<void(Stage)> stage_;
    std::unique_ptr<HashContext> context_; // the job's thread's, made for its first hash
    std::optional<std::chrono::steady_clock::time_point> pacedSince_;
    std::optional<Scanned> scanned_;
    PathStore paths_;         // the paths of the files below
    std::vector<File> files_; // the work pass's, moved from the walk
    std::vector<std::unique_ptr<TreeListing>> trees_; // the early hashes of the files above
    std::string line_;        // the result line being written, reused
    Scanned *walk_ = nullptr; // the walk under way
};
