#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "framework/store/LocalNode.h"
#include "framework/streaming/DriveItem.h"
#include "framework/streaming/DriveNames.h"
#include "framework/streaming/DriveRecords.h"
#include "framework/streaming/POSIXError.h"
#include "framework/streaming/PieceReader.h"
#include "platform/crypto/Bytes.h"
#include "platform/tasks/Task.h"

namespace vt {

class ChunkCache;
class DriveOutbox;
class DriveSession;
class DriveStaging;
class DriveTree;
class DriveUsage;
class DriveMirror;
class Engine;
class MirrorReaders;

// The back end of the streaming volume. The volume host turns every file-system call into one
// operation below, naming things by 64-bit item ids, and turns every thrown error into an errno
// value with errnoFor(). Every operation may be called from any thread at any time.
//
// The drive is owned through a shared pointer (create()); its background work refers to it weakly.
// Operations that wait on the service or on other work block the calling thread here.
//
// The drive in front holds no state of its own beyond its folders, the callbacks and the refresh
// task; its parts each own theirs. They form a one-way chain: each is handed, when made, only the
// parts below it that it uses and the callbacks it needs, never the front, and none calls up.
//   DriveNames.h, DriveRecords.h
//                 the rules for names, ids and keys, and the small records (no state);
//   MirrorReaders the read connections on the mirror;
//   DriveTree     the items, their ids and nodes, the overlay, generations, ghosts, the nodes items
//                 took the place of, and extended attributes (on MirrorReaders);
//   DriveSession  the session's engine, the account and the last sync;
//   DriveUsage    the size figures and the quota test (on MirrorReaders, DriveSession, DriveTree);
//   UploadTarget  where an item's bytes go on the service, decided in one function for every
//                 manifest and every upload (on DriveTree, MirrorReaders);
//   UploadPlan    what one upload becomes (a new file, a version, a conflicted or recovered copy)
//                 and where it lands, and the one way such a file or copy goes up (on the engine,
//                 DriveTree, MirrorReaders);
//   DriveStaging  the staging copies and their manifests (on DriveTree, DriveSession,
//                 MirrorReaders, the piece reader);
//   DriveOutbox   the snapshots taken of staging copies, the outbox entries, the items' upload
//                 strands, lanes and worker, and the uploads (on all of the above; it reaches the
//                 front only through its hooks: the log and the change callback).
// The items' upload-strand fields (uploadQueue, uploadScheduled, queuedUploads, outboxIds) are
// written by DriveOutbox alone; their staging fields by DriveStaging, save the records a rename or
// an upload's adoption rewrites.
//
// Lock order: the one list of the locks of the drive and of its host. A lock is only ever taken
// while holding locks above it in this list.
//   1. A node's version turn (DriveOutbox::completeVersionAlone): held across the last look at the
//      node and its completion, so that one file's saves reach the node one after the other.
//   2. Item::gate (an AsyncLock: the making of its staging copy, held across the download) or
//      Item::moveLock (always through MoveGuard: a move of the item's node, the replay after its
//      upload, and the records a rename and an upload's completion rewrite); never one under the
//      other, nor two items' at once. A rename that needs a copy made lets its move lock go first.
//   3. The outbox's park lock: the records of one entry an upload holds (its manifest, and the
//      removal record a removal of its file leaves); or an item's staging record lock (its
//      staging copy's record, read from the item and written under it); never both.
//   4. The tree lock (DriveTree::lock(), recursive): the tables and the items' plain fields.
//   5. The outbox lock: the strands waiting for a lane or settling, the lanes, the worker.
//   6. An item's field lock (the accessors): innermost.
// Leaves, each held around one lookup or change only, with none of the above taken under them:
//   the session's lock, the usage cache's lock, the callbacks' lock, the mirror readers' pool
//   lock; in the outbox, the index's lock, the room waits' lock, the removed nodes' lock, the
//   version turns' own lock and the process-wide claims over outbox entries; the piece cache's
//   table lock and pin lock, the piece reader's table lock and each fetched piece's slot lock;
//   in the host, the inode table's lock, the session lock, the change pass's lock and the
//   memory trim's lock.
// No file, service or engine work runs under 4 to 6 or any leaf, nor does any callback: while a
// thread holds a move lock, the log and change callbacks wait until it holds none. Kept as they
// were: the upload target of a file whose folder has no item reads the folder from the mirror
// under the tree lock, and a failed mirror read logs there.
class StreamingDrive final : public std::enable_shared_from_this<StreamingDrive> {
public:
    using Options = StreamingDriveOptions;

    // ---- Records (see DriveRecords.h and DriveItem.h) ----

    using Backing = DriveBacking;
    using UploadManifest = DriveUploadManifest;
    using Item = DriveItem;

    // A random UUID in the form that names staging copies and snapshots.
    static std::string newKey() { return drive_names::newKey(); }
    // Whether text is a canonical upper-case UUID.
    static bool isKey(std::string_view text) { return drive_names::isKey(text); }

    using XattrPolicy = DriveXattrPolicy;

    // An id with the entry's name as stored (lookup and creation results).
    using NamedID = DriveNamedID;

    // ---- Fixed ids and names (see DriveNames.h) ----

    static constexpr std::uint64_t rootID = drive_names::rootID;
    static constexpr std::uint64_t parentOfRootID = drive_names::parentOfRootID;
    static const std::set<std::string>& localOnlyNames() { return drive_names::localOnlyNames(); }
    static const std::set<std::string>& refusedNames() { return drive_names::refusedNames(); }
    static bool isLocalOnly(std::string_view name) { return drive_names::isLocalOnly(name); }
    static std::uint64_t fileID(std::string_view nodeId) { return drive_names::fileID(nodeId); }
    static std::uint64_t hashedID(std::uint64_t digestPrefix) { return drive_names::hashedID(digestPrefix); }
    static bool isValidComponent(std::string_view name) { return drive_names::isValidComponent(name); }
    static std::string folded(std::string_view name) { return drive_names::folded(name); }
    static bool sameName(std::string_view a, std::string_view b) { return drive_names::sameName(a, b); }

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

    // The content ids whose cached pieces must stay: pinned files and the files below pinned
    // folders. Throws when the mirror can't tell them.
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
    // The same listing with an item made for every entry, as a lookup of its name makes one: a
    // host that hands the entries out as found names may use their ids at once.
    std::vector<DriveEntry> entries(std::uint64_t dir, bool makeItems);
    // Changes whenever the listing of `dir` changes; never 0, and 1 for an unknown directory.
    std::uint64_t directoryVersion(std::uint64_t dir);

    // ---- Create, remove and rename ----

    NamedID createFile(const std::string& name, std::uint64_t dir);
    NamedID createDirectory(const std::string& name, std::uint64_t dir);
    void remove(std::uint64_t id, const std::string& name, std::uint64_t dir);
    // Returns the final name.
    std::string rename(std::uint64_t id, std::uint64_t fromDir, const std::string& name, const std::string& newName,
                       std::uint64_t toDir, std::optional<std::uint64_t> over);

    // ---- File I/O ----

    void open(std::uint64_t id, bool read, bool write);
    // The last writer of the file is being closed by its program: its changes are taken into
    // the outbox now, before that close returns, so the program's next open of the file never
    // races the snapshot. The host calls it only when no other handle writes the file. Throws
    // EIO when the snapshot could not be taken (the changes stay, and are taken later).
    void flushWriter(std::uint64_t id);
    // What a program's fsync asks for: the file's local bytes are on the disk when it returns (its
    // upload goes on as usual); EIO when they can't be.
    void sync(std::uint64_t id);
    // `keepRead` and `keepWrite` are the open modes the host still holds.
    void close(std::uint64_t id, bool keepRead, bool keepWrite);
    // Names the contents a read of the file gives now: its staging copy, or the remote version
    // (the one its open handles read, else the node's). It changes whenever other contents come
    // to be read, so a host may let the kernel keep a file's pages while it stays the same.
    std::string contentTag(std::uint64_t id);
    Bytes read(std::uint64_t id, std::int64_t offset, std::size_t length);
    std::size_t write(std::uint64_t id, std::int64_t offset, ByteView data);
    void setSize(std::uint64_t id, std::int64_t size);
    void setModified(std::uint64_t id, std::chrono::system_clock::time_point date);
    // A change of attributes the drive does not keep (modes, owners, access times): it keeps
    // only that it happened, as the file's status-change time.
    void noteChanged(std::uint64_t id);

    // ---- Snapshots, reclaim, extended attributes and counts ----

    bool hasUploadsInFlight();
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

    // ---- Statistics and errors ----

    DriveStatistics statistics();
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
    // The staging copies (see DriveStaging.h).
    DriveStaging& staging() const { return *staging_; }
    // The snapshots, the outbox, its upload strands and the uploads (see DriveOutbox.h).
    DriveOutbox& outbox() const { return *outbox_; }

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
    // One take of entries(); the caller takes it again when the folder changed meanwhile.
    std::vector<DriveEntry> listEntries(std::uint64_t dir, bool makeItems);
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
    std::unique_ptr<DriveStaging> staging_;
    std::unique_ptr<DriveOutbox> outbox_;

    // After the service refused a name as taken: syncs (ignoring failures), then throws EEXIST.
    [[noreturn]] void conflictAfterSync();
    // Whether a is b or one of b's ancestors; fails when a parent on the way can't be read.
    bool isAncestor(std::uint64_t a, std::uint64_t b);
    // Whether a is the folder of that node or one of the node's ancestors on the mirror.
    bool nodeIsAncestor(std::uint64_t a, std::string nodeId);
    // One try of rename() under the item's move lock. Returns none, having changed nothing, when
    // the file it replaces needs a copy for its open descriptors first (unless withoutCopy): that
    // file is handed back in needsCopy.
    std::optional<std::string> renameOnce(std::uint64_t id, std::uint64_t fromDir, const std::string& newName,
                                          std::uint64_t toDir, std::optional<std::uint64_t> over, bool withoutCopy,
                                          std::shared_ptr<Item>& needsCopy);
    // Lets go of an entry a rename replaces; keepNode keeps a remote node on the service.
    void dropOver(const std::shared_ptr<Item>& target, bool keepNode);

    std::optional<Task<void>> background_;  // written only by the lifecycle operations
    // Cancels the refresh and the syncs it started and waits for them (not from their own thread).
    void stopBackgroundWork();

    mutable std::mutex callbacksLock_;  // guards only the two callbacks, never held across a call
    std::function<void()> onChange_;
    std::function<void(const std::string&)> log_;
};

}  // namespace vt
