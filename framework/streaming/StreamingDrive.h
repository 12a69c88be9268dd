#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/api/records/WireRecordTypes.h"
#include "framework/engine/AsyncLock.h"
#include "framework/store/LocalNode.h"
#include "framework/streaming/DriveItem.h"
#include "framework/streaming/POSIXError.h"
#include "framework/streaming/PieceReader.h"
#include "platform/crypto/Bytes.h"
#include "platform/tasks/Task.h"

namespace vt {

class ChunkCache;
class DriveSession;
class DriveTree;
class DriveUsage;
class DriveMirror;
class Engine;
class EngineCache;
class MirrorReaders;

// What the volume host is told about one item.
struct DriveAttributes {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    bool isDirectory = false;
    std::int64_t size = 0;   // bytes
    std::int64_t mtime = 0;  // ms since 1970
    std::int64_t ctime = 0;  // ms since 1970
    bool isLocalOnly = false;

    bool operator==(const DriveAttributes&) const = default;
};

// One entry of a directory listing.
struct DriveEntry {
    std::string name;
    DriveAttributes attributes;
};

// The volume's size figures.
struct DriveStatistics {
    std::int64_t totalBytes = 0;
    std::int64_t availableBytes = 0;
    std::int64_t usedBytes = 0;
    std::int64_t fileCount = 0;

    bool operator==(const DriveStatistics&) const = default;
};

// The tuning of one drive. Item uploads running at once, over all items of the drive; and how
// long a new file's snapshot waits before its upload, so that saving through a temporary file
// renamed over the original uploads the original's new version only.
struct StreamingDriveOptions {
    int uploadLanes = 4;
    std::int64_t newFileSettleMs = 1000;
};

// The back end of the streaming volume. The volume host turns every file-system call into one
// operation below, naming things by 64-bit item ids, and turns every thrown error into an errno
// value with errnoFor(). Every operation may be called from any thread at any time.
//
// The drive is owned through a shared pointer (create()); its background work refers to it weakly.
// Operations that wait on the service or on other work block the calling thread here.
class StreamingDrive final : public std::enable_shared_from_this<StreamingDrive> {
public:
    using Options = StreamingDriveOptions;

    // ---- Records ----

    // ---- Records (see DriveItem.h) ----

    using Backing = DriveBacking;
    using UploadManifest = DriveUploadManifest;
    using Item = DriveItem;

    // A random UUID in the form that names staging copies and snapshots.
    static std::string newKey();
    // Whether text is a canonical upper-case UUID.
    static bool isKey(std::string_view text);

    // How an extended attribute is set.
    enum class XattrPolicy { always, create, replace, remove };

    // An id with the entry's name as stored (lookup and creation results).
    struct NamedID {
        std::uint64_t id = 0;
        std::string name;
        bool operator==(const NamedID&) const = default;
    };

    // ---- Fixed ids and names ----

    static constexpr std::uint64_t rootID = 2;
    static constexpr std::uint64_t parentOfRootID = 1;
    static const std::set<std::string>& localOnlyNames();
    static const std::set<std::string>& refusedNames();
    // Names kept on this machine only: the never-synced names and localOnlyNames().
    static bool isLocalOnly(std::string_view name);
    // The usual id of a node: 2 for "root", otherwise taken from the SHA-256 of the node id,
    // between 16 and 2^63 - 1.
    static std::uint64_t fileID(std::string_view nodeId);
    // The hashed id for the first 8 digest bytes read big-endian: top bit cleared, and values below
    // 16 (reserved ids) moved up by setting bit 4.
    static std::uint64_t hashedID(std::uint64_t digestPrefix);
    // Whether a name from the service may be handed to the host as one path component: not
    // empty, ".", "..", no "/" or NUL, at most 255 bytes, valid UTF-8.
    static bool isValidComponent(std::string_view name);
    // The name in composed form, lower-cased: the key of the overlay and of listing order.
    static std::string folded(std::string_view name);

    // ---- Construction ----

    // Opens the drive on a data folder: the given mirror or "drive.sqlite" there, the drive's
    // folders below "fs", the piece cache (with the given byte limit or the one in
    // "streaming.json"), the piece reader and the root item. Fails only when the mirror can't be
    // opened.
    static std::shared_ptr<StreamingDrive> create(const std::filesystem::path& dataDir,
                                                  std::shared_ptr<DriveMirror> mirror = nullptr,
                                                  std::optional<std::int64_t> cacheLimitBytes = std::nullopt,
                                                  Options options = {});
    ~StreamingDrive();
    StreamingDrive(const StreamingDrive&) = delete;
    StreamingDrive& operator=(const StreamingDrive&) = delete;

    const std::filesystem::path& dataDir() const { return dataDir_; }
    DriveMirror& mirror() const { return *mirror_; }
    const std::shared_ptr<DriveMirror>& sharedMirror() const { return mirror_; }
    ChunkCache& cache() const { return *cache_; }
    PieceReader& reader() const { return *reader_; }
    const std::filesystem::path& stagingDir() const { return stagingDir_; }
    const std::filesystem::path& outboxDir() const { return outboxDir_; }
    const std::filesystem::path& localDir() const { return localDir_; }

    // ---- Set by the volume host ----

    // When set, changes of the namespace and of contents fail with EROFS.
    std::atomic<bool> readOnly{false};
    // Called when the visible tree may have changed; never under a lock of the drive.
    void setOnChange(std::function<void()> onChange);
    // Receives the drive's log lines.
    void setLog(std::function<void(const std::string&)> log);

    // ---- The session's engine ----

    // The engine of the session in the data folder, rebuilt when the token or master key changes.
    // Throws EngineError::signedOut without a session, EngineError::locked without a master key,
    // and the engine's own error when it can't be built.
    std::shared_ptr<Engine> engine();

    // The content ids whose cached pieces must stay: pinned files and the files below pinned folders.
    static std::unordered_set<std::string> pinnedContentIds(DriveMirror& mirror);

    // The node an item stands for; none for pending and local items and unknown ids.
    std::optional<std::string> nodeId(std::uint64_t id);

    // ---- Lifecycle ----

    void activate();
    // Stores the signed-in account as the service reports it; never fails.
    void refreshAccount();
    // Makes sure the root holds the local-only files the drive keeps there.
    void addSyntheticFiles();
    // Starts the periodic refresh (period in seconds), replacing one that runs.
    void startBackground(double interval);
    // Syncs when the service reports a change after the mirror's cursor; never fails.
    void pollRemote();
    // When the last sync is older than maxAge seconds, starts one and waits for it at most `wait`
    // seconds; the sync runs on after that. Returns whether it started one.
    bool syncIfStale(double maxAge, double wait);
    // Stops the refresh, snapshots every dirty item and waits at most `timeout` seconds for the
    // uploads to finish.
    void shutdown(double timeout);

    // ---- Namespace ----

    // The entry called `name` in directory `dir`, with its stored spelling. "." and ".." resolve
    // to the directory and its parent.
    NamedID lookup(const std::string& name, std::uint64_t dir);
    DriveAttributes attributes(std::uint64_t id);
    // The directory's entries sorted by folded name.
    std::vector<DriveEntry> entries(std::uint64_t dir);
    // Changes whenever the listing of `dir` changes; never 0, and 1 for an unknown directory.
    std::uint64_t directoryVersion(std::uint64_t dir);

    // ---- Create, remove and rename ----

    NamedID createFile(const std::string& name, std::uint64_t dir);
    NamedID createDirectory(const std::string& name, std::uint64_t dir);
    void remove(std::uint64_t id, const std::string& name, std::uint64_t dir);
    // Returns the final name.
    std::string rename(std::uint64_t id, std::uint64_t fromDir, const std::string& name, const std::string& newName,
                       std::uint64_t toDir, std::optional<std::uint64_t> over);
    // After the service refused a name as taken: syncs (ignoring failures), then throws EEXIST.
    [[noreturn]] void conflictAfterSync();
    // Whether a is b or one of b's ancestors.
    bool isAncestor(std::uint64_t a, std::uint64_t b);
    // Lets go of an entry a rename replaces; keepNode keeps a remote node on the service.
    void dropOver(const std::shared_ptr<Item>& target, bool keepNode);

    // ---- File I/O ----

    void open(std::uint64_t id, bool read, bool write);
    // The last writer of the file is being closed by its program: its changes are taken into
    // the outbox now, before that close returns, so the program's next open of the file never
    // races the snapshot. The host calls it only when no other handle writes the file. Throws
    // EIO when the snapshot could not be taken (the changes stay, and are taken later).
    void flushWriter(std::uint64_t id);
    // `keepRead` and `keepWrite` are the open modes the host still holds.
    void close(std::uint64_t id, bool keepRead, bool keepWrite);
    Bytes read(std::uint64_t id, std::int64_t offset, std::size_t length);
    std::size_t write(std::uint64_t id, std::int64_t offset, ByteView data);
    void setSize(std::uint64_t id, std::int64_t size);
    void setModified(std::uint64_t id, std::chrono::system_clock::time_point date);

    // ---- Snapshots, reclaim, extended attributes and counts ----

    bool hasUploadsInFlight();
    // Start-up recovery: staging copies left by an earlier run become outbox snapshots or go.
    void recoverStaging();
    // Start-up: of each file's snapshots left in the outbox only the newest stays, and the file
    // shows its bytes again (in its folder, with its size) until the service holds them.
    void reviveOutbox();
    // Rewrites the manifests of the item's snapshots still in the outbox with its current name,
    // folder and target (after a rename), so that a restart uploads them where the file is now.
    void retargetEntries(const std::shared_ptr<Item>& item);
    // Gives an outbox entry a live item again: a staging copy of its bytes, its upload queued.
    void reviveEntry(UploadManifest m);
    // Whether the outbox already holds a snapshot of the same item with exactly these bytes.
    bool snapshottedAlready(const UploadManifest& staging, const std::filesystem::path& data);
    // Writes the manifest of the item's staging copy; never fails.
    void saveStagingManifest(const std::shared_ptr<Item>& item);
    // Deletes the manifest of the item's staging copy; never fails.
    void removeManifest(const Item& item);
    // Snapshots a dirty staging copy into the outbox with its manifest and hands it to the item's
    // upload chain; never fails (a failed snapshot leaves the item dirty).
    void scheduleFlush(const std::shared_ptr<Item>& item);
    // Copies source to destination (0600), sharing blocks where the file system can; never throws.
    static bool clone(const std::filesystem::path& source, const std::filesystem::path& destination);
    // Makes the item's staging copy, downloading the remote contents when keepContents; at most
    // once per item, even under concurrent writers. A copy that shares its blocks with a
    // snapshot becomes a copy of its own (ENOSPC when there is no room for it).
    void ensureStaging(const std::shared_ptr<Item>& item, bool keepContents);
    void unshareStaging(const std::shared_ptr<Item>& item);
    // Drops the staging copy of an item nobody needs it for any more; never fails.
    void dropStagingIfIdle(const std::shared_ptr<Item>& item);
    // Up to length bytes of the file at offset; fewer at its end.
    static Bytes pread(const std::filesystem::path& file, std::int64_t offset, std::size_t length);
    // Free space the drive keeps on the staging volume beyond a file it downloads whole.
    static constexpr std::int64_t stagingMargin = 536'870'912;
    // Hands a snapshot to the item's upload strand: the item's snapshots upload one after the
    // other in the order taken, on a bounded set of lanes shared by all items.
    void queueUpload(const std::shared_ptr<Item>& item, const UploadManifest& manifest);

    void reclaim(std::uint64_t id);
    Bytes xattr(const std::string& name, std::uint64_t id);
    std::vector<std::string> xattrNames(std::uint64_t id);
    // A value of none removes the attribute.
    void setXattr(const std::string& name, const std::optional<Bytes>& value, std::uint64_t id, XattrPolicy policy);
    int pendingUploadCount();
    std::int64_t stagingBytes();

    // ---- Outbox ----

    // Snapshots every dirty item that is not open for writing.
    void flushAll();
    // Waits until nothing is left to upload or `timeout` seconds have passed; true when
    // everything was uploaded in time.
    bool waitForUploads(double timeout);
    // Starts the outbox worker when it is not running.
    void kickOutbox();
    // Uploads one outbox entry and cleans up after it; never fails. `queued` when the item's
    // strand hands it over (it counted the entry in the item's queuedUploads).
    void upload(const UploadManifest& m, bool queued);

    // What the upload of a snapshot became.
    enum class UploadKind { newFile, version, conflictedCopy, recoveredCopy };
    struct Uploaded {
        LocalNode node;
        UploadKind kind = UploadKind::newFile;
    };
    // Uploads the snapshot file for the node: a new version, a conflicted copy beside it when its
    // contents changed since m's base, a recovered copy when it was purged, or a new file when the
    // mirror no longer has it; a node in the trash is restored first. Throws the engine's error.
    Uploaded uploadVersion(const std::filesystem::path& url, const std::string& nodeId, const UploadManifest& m,
                           std::int64_t mtimeMs, Engine& engine);
    // Records a content id this item's upload is about to put on its node (see ownContents);
    // what an upload calls right before its completion.
    std::function<void(const std::string&)> ownContentRecorder(const UploadManifest& m);
    void recordOwnContent(const std::shared_ptr<Item>& item, const std::string& contentId);
    // Deletes the outbox entries of the same target taken before `takenAt`; never fails.
    void dropSuperseded(const UploadManifest& m, std::int64_t takenAt, const std::string& nodeId);
    // Binds the item to what its snapshot became and replays on the item's own node a removal or
    // a move made while the upload ran; never fails.
    void adopt(const std::shared_ptr<Item>& item, const Uploaded& uploaded);
    // When an outbox entry was taken, ms since 1970: the manifest's createdAt, else the file's
    // creation time, else 0. Without a manifest, the one at `url` is read.
    static std::int64_t snapshotTime(const std::optional<UploadManifest>& m, const std::filesystem::path& url);
    // The folder refused snapshots are set aside in.
    std::filesystem::path notUploadedDir() const;

    // Item uploads running at once; 0 holds them (tests) until resumeUploads() after it is
    // raised again.
    void setUploadLanes(int lanes) { uploadLanes_.store(lanes); }
    void resumeUploads();
    void setNewFileSettleMs(std::int64_t ms) { newFileSettleMs_.store(ms); }

    // ---- Statistics, quota and errors ----

    DriveStatistics statistics();
    // Throws EDQUOT when the account's quota leaves no room for `bytes` more.
    // The errno value for any error a drive operation throws.
    static std::int32_t errnoFor(const std::exception& error) noexcept;
    static std::int32_t errnoFor(const std::exception_ptr& error) noexcept;

    // ---- The parts ----

    // The namespace and the items, and the lock guarding them (see DriveTree.h).
    DriveTree& tree() const { return *tree_; }
    // The session's engine and account (see DriveSession.h).
    DriveSession& session() const { return *session_; }
    // The size figures and the quota test (see DriveUsage.h).
    DriveUsage& usage() const { return *usage_; }

    // The rule for names given by the host: EINVAL, ENAMETOOLONG or EACCES.
    static void validate(const std::string& name);

    // Host callbacks, called without any lock of the drive held.
    void notifyChanged() const;
    void logLine(const std::string& line) const;

    // Not for use: the constructor is reachable only through create().
    struct Passkey {
        explicit Passkey() = default;
    };
    StreamingDrive(Passkey, std::filesystem::path dataDir, std::shared_ptr<DriveMirror> mirror);

private:


    const std::filesystem::path dataDir_;
    const std::shared_ptr<DriveMirror> mirror_;
    std::unique_ptr<MirrorReaders> readers_;  // namespace reads from many threads
    std::shared_ptr<ChunkCache> cache_;
    std::shared_ptr<PieceReader> reader_;
    std::filesystem::path stagingDir_;
    std::filesystem::path outboxDir_;
    std::filesystem::path localDir_;

    std::unique_ptr<DriveTree> tree_;
    std::unique_ptr<DriveSession> session_;
    std::unique_ptr<DriveUsage> usage_;
    bool outboxRunning_ = false;

    std::optional<Task<void>> background_;  // written only by the lifecycle operations
    // Cancels the refresh and the syncs it started and waits for them (not from their own thread).
    void stopBackgroundWork();

    mutable std::mutex callbacksLock_;  // guards only the two callbacks, never held across a call
    std::function<void()> onChange_;
    std::function<void(const std::string&)> log_;

    // Outbox entries being uploaded, process-wide. Never destroyed: an upload may still finish
    // while the process exits.
    struct Claims {
        std::mutex lock;
        std::set<std::string> ids;
    };
    static Claims& claims();
    static bool claim(const std::string& id);
    static void unclaim(const std::string& id);

    // ---- upload strands and the outbox worker (drive lock) ----
    std::deque<std::shared_ptr<Item>> readyStrands_;             // strands waiting for a lane
    std::multimap<std::int64_t, std::shared_ptr<Item>> settling_;  // strands whose head is not yet due
    int activeLanes_ = 0;
    std::atomic<int> uploadLanes_{Options{}.uploadLanes};
    std::atomic<std::int64_t> newFileSettleMs_{Options{}.newFileSettleMs};
    bool settleTimerRunning_ = false;
    // Raised after every upload attempt; waitForUploads wakes on it.
    std::condition_variable_any uploadsChanged_;
    // After a worker run that kept entries on failure, waiting for uploads starts the worker
    // again only from this time on (ms since 1970), backing off while the service is away.
    std::int64_t outboxRetryAt_ = 0;
    std::int64_t outboxBackoffMs_ = 0;
    // Waits until no lane and no worker runs, or until the deadline (ms since 1970).
    void waitForUploadTasks(std::int64_t deadline);

    // What dropSuperseded needs of each outbox manifest, read once per entry: a busy outbox is
    // looked through after every upload.
    struct OutboxIndexEntry {
        std::optional<std::string> nodeId;
        std::string parentId;
        std::string foldedName;
        std::string name;
        std::optional<std::int64_t> createdAt;
        bool recovered = false;
        std::optional<std::uint64_t> itemID;
    };
    std::mutex outboxIndexLock_;  // guards only the index, never held across file work
    std::unordered_map<std::string, OutboxIndexEntry> outboxIndex_;
    void forgetOutboxEntry(const std::string& id);
    // Deletes an outbox entry's files and forgets it, for the item too when it has one; the
    // caller holds the entry's claim.
    void deleteEntry(const std::string& id, const std::shared_ptr<Item>& item);
    // Drops the item's snapshots that no upload has started: a newer snapshot holds their bytes.
    // With `kept` also those kept after a failed upload (the file was removed).
    void dropWaitingSnapshots(const std::shared_ptr<Item>& item, bool kept = false);
    // The live item of an outbox entry's manifest, when there is one.
    std::shared_ptr<Item> itemOfEntry(const std::optional<std::uint64_t>& itemID);

    // Puts a strand whose queue is not empty where it waits for a lane; the caller holds the
    // drive lock. Returns what the caller must start once the lock is released.
    struct StrandStart {
        int lanes = 0;
        bool timer = false;
    };
    StrandStart scheduleStrandLocked(const std::shared_ptr<Item>& item);
    void startStrands(StrandStart start);
    static void runLane(const std::weak_ptr<StreamingDrive>& weak);
    static void runSettleTimer(const std::weak_ptr<StreamingDrive>& weak);
    // Hands the settling strands to the lanes at once (shutting down: nothing is renamed now).
    void releaseSettling();
    void runOutboxWorker();
    // upload(), telling whether the entry was kept after a failure.
    bool uploadEntry(const UploadManifest& m, bool queued);
    void startOutboxWorker();
    // The target of a snapshot as it stands now: a live item's node, name, folder, replaced node,
    // base and time replace what the manifest recorded when it was taken.
    UploadManifest resolveTarget(const UploadManifest& m, const std::shared_ptr<Item>& item);
    // After a failed attempt: logs it, then keeps the entry (true), possibly retargeted to the
    // root, or sets it aside (false).
    bool handleUploadFailure(const UploadManifest& m, const std::exception_ptr& error);
    // Moves the data file into "not uploaded" under a safe name, then deletes the manifest, then
    // leaves the notice. Returns false when the data could not be moved (nothing is deleted then).
    bool setAside(const std::string& id, const std::string& name, const std::string& message);
    // The parent a copy or new file goes into: the folder itself, or the root when the mirror has
    // it in the trash or purged.
    std::string liveParentOrRoot(const std::string& parentId);
    // For an entry left in the outbox by an earlier run: the node that run's upload already made
    // or changed when the service has it (same place, size and time, and the very same bytes), so
    // it is not sent twice.
    std::optional<LocalNode> uploadedBefore(const UploadManifest& target, const std::filesystem::path& data, Engine& engine);
};

}  // namespace vt
