#pragma once

// The volume host on Linux: serves one StreamingDrive to the kernel as a FUSE file system over
// libfuse's low-level, inode-based interface. The drive knows nothing of FUSE; everything the
// kernel needs beyond the drive's operation table (inode numbers and lookup counts, open
// handles, directory handles, made-up ownership and modes, extended-attribute size probes,
// cache invalidation) lives here.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/InodeTable.h"
#include "platform/Error.h"

struct fuse_session;

namespace vt {
class StreamingDrive;
}

namespace vt::host {

struct HostOptions {
    // Longest age of the tree, in seconds, before opening a directory syncs it first, and the
    // longest wait for that sync.
    double freshness = 5;
    double syncWait = 2;
    // Most threads serving kernel requests at once.
    unsigned maxThreads = 16;
    // Seconds the kernel may keep names and attributes before asking again.
    double cacheSeconds = 1;
    // Longest wait for the outbox to drain when the volume is unmounted.
    double drainSeconds = 30;
};

// Mounting failed; the text says why in words a user can act on.
class MountError : public Error {
public:
    using Error::Error;
};

class FuseHost {
public:
    FuseHost(std::shared_ptr<StreamingDrive> drive, HostOptions options);
    ~FuseHost();
    FuseHost(const FuseHost&) = delete;
    FuseHost& operator=(const FuseHost&) = delete;

    // Mounts the volume on the folder; throws MountError.
    void mount(const std::filesystem::path& mountpoint);
    // Serves requests until the volume is unmounted or stop() is called, then unmounts, lets
    // the drive drain its outbox and shut down. Returns 0, or 1 when the loop failed.
    int serve();
    // Asks serve() to end; safe from any thread (a signal-waiting thread calls it).
    void stop();

    // Called by the drive when the visible tree may have changed; any thread.
    void treeChanged();
    // The same, and waits up to `seconds` until a pass has dropped what the kernel holds of the
    // change. Only for a request in which the kernel holds no lock of the volume's folders.
    void treeChangedAndWait(double seconds);

    // ---- request handlers (the static FUSE table calls these) ----
    StreamingDrive& drive() { return *drive_; }
    InodeTable& inodes() { return inodes_; }
    const HostOptions& options() const { return options_; }
    void shutdownDrive();
    // Counts bytes a read request answered with (any thread).
    void countRead(std::size_t bytes) { bytesRead_.fetch_add(bytes, std::memory_order_relaxed); }

private:
    void invalidationLoop();
    // Hands the memory that large reads left free back to the system once they have stopped.
    void trimLoop();
    void stopTrimming();
    // Drops what the kernel holds of these names in a changed folder where it differs from the drive.
    void dropChanged(std::uint64_t dir, const std::vector<InodeTable::Held>& held);

    std::shared_ptr<StreamingDrive> drive_;
    HostOptions options_;
    InodeTable inodes_;
    std::mutex sessionMutex_;  // the session's end against stop() from another thread
    fuse_session* session_ = nullptr;
    std::filesystem::path mountpoint_;
    bool mounted_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> driveShutDown_{false};

    // Invalidation runs on a thread of its own: the drive may report changes from inside a
    // request while the kernel holds locks that an invalidation would wait for.
    std::mutex changeMutex_;
    std::condition_variable changeSignal_;
    bool changed_ = false;
    bool endInvalidation_ = false;
    // Changes asked for and changes a finished pass has covered, counted; and how many callers
    // wait for a pass, which then starts without the usual spacing.
    std::uint64_t requested_ = 0;
    std::uint64_t covered_ = 0;
    unsigned waiting_ = 0;
    std::condition_variable passDone_;
    std::thread invalidator_;

    std::atomic<std::uint64_t> bytesRead_{0};
    std::mutex trimMutex_;
    std::condition_variable trimSignal_;
    bool endTrimming_ = false;
    std::thread trimmer_;
};

}  // namespace vt::host
