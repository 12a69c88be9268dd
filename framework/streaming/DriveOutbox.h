#pragma once

#include <atomic>
#include <condition_variable>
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
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/store/LocalNode.h"
#include "framework/streaming/DriveItem.h"
#include "framework/streaming/DriveRecords.h"
#include "framework/streaming/UploadPlan.h"

namespace vt {

class DriveMirror;
class DriveSession;
class DriveStaging;
class DriveTree;
class Engine;
class MirrorReaders;

// The outbox: the snapshots taken of the items' staging copies, waiting in the outbox folder, and
// their uploads. A snapshot's manifest, the staging copy's, the waiting snapshots' after a rename
// and an upload's target all say where the bytes go as uploadTarget() decides (UploadTarget.h). Each item's snapshots
// upload one after the other on its strand (the item's uploadQueue), on a bounded set of lanes
// shared by all items; a new file's strand settles a moment first. The worker walks the folder for
// entries no strand holds (left by an earlier run, or kept after a failure), backing off while the
// service stays away. An upload becomes a new file, a version, a conflicted or a recovered copy,
// landing where planUpload() says and going up as carryOut() does (UploadPlan.h), drops the older
// snapshots it supersedes and binds the item to its node (adopt).
//
// Its lock guards the scheduling state only: the strands waiting for a lane or settling, the lanes
// running, the settle timer, the worker and its back-off. The items' upload-strand fields
// (uploadQueue, uploadScheduled, queuedUploads, outboxIds) are the item's and guarded by the tree
// lock. Where this lock and the outbox's others (the park lock, the version turns, the index, the
// claims, the room waits, the removed nodes) stand among the drive's locks: the lock order in
// StreamingDrive.h, the one list of them.
class DriveOutbox {
public:
    using Item = DriveItem;
    using Backing = DriveBacking;
    using UploadManifest = DriveUploadManifest;

    // What the drive hands the outbox besides its parts: every callback is called without any
    // lock of the drive held.
    struct Hooks {
        // The drive the outbox is part of: a lane, the settle timer and the worker hold it while
        // they work, and end once it is gone.
        std::weak_ptr<void> owner;
        // The host's log and change callbacks.
        std::function<void(const std::string&)> log;
        std::function<void()> changed;
    };

    DriveOutbox(DriveTree& tree, DriveSession& session, MirrorReaders& readers, DriveStaging& staging, DriveMirror& mirror,
                std::filesystem::path outboxDir, std::filesystem::path dataDir, const StreamingDriveOptions& options,
                Hooks hooks);
    DriveOutbox(const DriveOutbox&) = delete;
    DriveOutbox& operator=(const DriveOutbox&) = delete;

    const std::filesystem::path& dir() const { return outboxDir_; }
    // The folder refused snapshots are set aside in.
    std::filesystem::path notUploadedDir() const;

    // ---- Snapshots ----

    // Snapshots a dirty staging copy into the outbox with its manifest and hands it to the item's
    // upload strand; never fails (a failed snapshot leaves the item dirty).
    void scheduleFlush(const std::shared_ptr<Item>& item);
    // Whether one of the outbox's snapshots of the same item (their ids in `snapshots`) holds
    // exactly these bytes.
    bool snapshottedAlready(const std::filesystem::path& data, const std::vector<std::string>& snapshots);
    // Rewrites the manifests of the item's snapshots still in the outbox with its current target
    // (after a rename), so that a restart uploads them where the file is now.
    void retargetEntries(const std::shared_ptr<Item>& item);
    // Start-up recovery: staging copies left by an earlier run become outbox snapshots or go.
    void recoverStaging();

    // ---- Strands ----

    // Hands a snapshot to the item's upload strand: the item's snapshots upload one after the
    // other in the order taken, on a bounded set of lanes shared by all items.
    void queueUpload(const std::shared_ptr<Item>& item, const UploadManifest& manifest);
    // Drops the item's snapshots that no upload has started: a newer snapshot holds their bytes.
    // With `kept` also those kept after a failed upload (the file was removed).
    void dropWaitingSnapshots(const std::shared_ptr<Item>& item, bool kept = false);
    // Item uploads running at once; 0 holds them (tests) until resumeUploads() after it is
    // raised again.
    void setUploadLanes(int lanes) { uploadLanes_.store(lanes); }
    void resumeUploads();
    void setNewFileSettleMs(std::int64_t ms) { newFileSettleMs_.store(ms); }
    // Hands the settling strands to the lanes at once (shutting down: nothing is renamed now).
    void releaseSettling();

    // ---- The worker and waiting ----

    // Starts the outbox worker when it is not running.
    void kickOutbox();
    // Whether the outbox folder holds any entry, or a removed file's node is still to be trashed.
    bool hasUploadsInFlight() const;
    // Waits until nothing is left to upload or `timeout` seconds have passed; true when
    // everything was uploaded in time.
    bool waitForUploads(double timeout);
    // Waits until no lane and no worker runs, or until the deadline (ms since 1970).
    void waitForUploadTasks(std::int64_t deadline);

    // Start-up: of each file's snapshots left in the outbox only the newest stays, and the file
    // shows its bytes again (in its folder, with its size) until the service holds them.
    void reviveOutbox();

    // ---- Removed files' nodes ----

    // A file removed on the volume whose node the service may still hold, or may not have
    // recorded as removed: `nodeId` when it is known (an upload that ended after the removal and
    // failed to trash it; a removal the service took that the mirror could not record), else the
    // node holding one of `contents`, which an upload of the file got as far as completing (the
    // answer was lost, or a full disk kept it from being recorded). The worker trashes it in the
    // background, again while that fails, so that nothing removed comes back; a record of it in
    // the data folder carries it over a restart.
    void trashWhenRemoved(std::optional<std::string> nodeId, std::vector<std::string> contents, std::string name);
    // Start-up: the removals an earlier run left undone are taken up again.
    void reviveRemovals();

    // ---- Entries ----

    // Outbox entries being uploaded, process-wide: an entry is worked on by one task at a time.
    static bool claim(const std::string& id);
    static void unclaim(const std::string& id);
    // Deletes an outbox entry's files and forgets it, for the item too when it has one; the
    // caller holds the entry's claim.
    void deleteEntry(const std::string& id, const std::shared_ptr<Item>& item);
    // Writes an entry's manifest into the outbox and records it in the index; false when it
    // could not be written. Every manifest of the outbox is written through here.
    bool saveEntry(const UploadManifest& m);
    // saveEntry() of an entry whose manifest stands there already, in one step with the look:
    // false, and the entry forgotten, when it went meanwhile (its file was removed); a removed
    // entry is never written back.
    bool rewriteEntry(const UploadManifest& m);
    // Forgets an entry whose manifest is gone.
    void forgetOutboxEntry(const std::string& id);
    // When an outbox entry was taken, ms since 1970: the manifest's createdAt, else the file's
    // creation time, else 0. Without a manifest, the one at `url` is read.
    static std::int64_t snapshotTime(const std::optional<UploadManifest>& m, const std::filesystem::path& url);

    // ---- One upload ----

    // Uploads one outbox entry and cleans up after it; never fails. `queued` when the item's
    // strand hands it over (it counted the entry in the item's queuedUploads).
    void upload(const UploadManifest& m, bool queued);

    // What the upload of a snapshot became (see UploadPlan.h).
    using UploadKind = vt::UploadKind;
    // Where an item stands: its folder's node and its name.
    struct ItemPlace {
        std::optional<std::string> parentNodeId;
        std::string name;
    };
    struct Uploaded {
        Uploaded() = default;
        Uploaded(LocalNode node, UploadKind kind, std::optional<ItemPlace> followFrom = std::nullopt,
                 std::shared_ptr<void> held = nullptr)
            : node(std::move(node)), kind(kind), followFrom(std::move(followFrom)), held(std::move(held)) {}
        Uploaded(Landed landed, UploadKind kind) : node(std::move(landed.node)), kind(kind), held(std::move(landed.held)) {}

        LocalNode node;
        UploadKind kind = UploadKind::newFile;
        // For a version whose node's place the item is to follow (its own node, or one another
        // device moved while the item's save of it went up): where the item stood right before
        // the last look at the node ahead of the completion. Unless the item moved on the volume
        // since, it takes the node's place, wherever another device put the node.
        std::optional<ItemPlace> followFrom;
        // The file held at its place on the volume since right before the completion (see
        // DriveTree::hold), until adopt() has replayed that place on the node.
        std::shared_ptr<void> held;
    };
    // Uploads the snapshot file for the node: a new version, a conflicted copy beside it when its
    // contents changed since m's base, or what planUpload() makes of it once the service's latest
    // state is in (a recovered copy when it was purged, a new file when the mirror no longer has
    // it); a node in the trash is restored first. Throws the engine's error.
    Uploaded uploadVersion(const std::filesystem::path& url, const std::string& nodeId, const UploadManifest& m,
                           std::int64_t mtimeMs, Engine& engine);
    // Records a content id this item's upload is about to put on its node (see ownContents);
    // what an upload calls right before its completion.
    std::function<void(const std::string&)> ownContentRecorder(const UploadManifest& m);
    void recordOwnContent(const UploadManifest& m, const std::shared_ptr<Item>& item, const std::string& contentId);
    // Deletes the outbox entries of the same target taken before `takenAt`; never fails.
    void dropSuperseded(const UploadManifest& m, std::int64_t takenAt, const std::string& nodeId);
    // Binds the item to what its snapshot became and replays on the item's own node a removal or
    // a move made on the volume while the upload ran, or has the item follow its node where
    // another device moved it; never fails. The caller records the item's staging copy
    // afterwards, should it stay.
    void adopt(const std::shared_ptr<Item>& item, Uploaded uploaded);
    // Leaves a notice for the user (the companion app shows it) and announces it.
    void notifyUser(const std::string& text);
    // Moves the data file into "not uploaded" under a safe name, then deletes the manifest, then
    // leaves the notice. Returns false when the data could not be moved (nothing is deleted then).
    bool setAside(const std::string& id, const std::string& name, const std::string& message);

private:
    // Claimed entries, process-wide. Never destroyed: an upload may still finish while the
    // process exits.
    struct Claims {
        std::mutex lock;
        std::set<std::string> ids;
    };
    static Claims& claims();

    // The lanes and the settle timer to start once the locks are released.
    struct StrandStart {
        int lanes = 0;
        bool timer = false;
    };
    // Puts a strand whose queue is not empty where it waits for a lane; the caller holds the
    // tree lock (and not the outbox lock).
    StrandStart scheduleStrand(const std::shared_ptr<Item>& item);
    void startStrands(StrandStart start);
    // Each runs while the drive lives: `owner` is taken before every step that touches the outbox.
    static void runLane(const std::weak_ptr<void>& owner, DriveOutbox& outbox);
    static void runSettleTimer(const std::weak_ptr<void>& owner, DriveOutbox& outbox);
    void runOutboxWorker();
    void startOutboxWorker();
    // Raised after every upload attempt and every change of the outbox; wakes waitForUploads.
    void signalChange();

    // A version's upload given up right before its completion: its file was saved over, and the
    // newer save's upload brings the node newer bytes.
    struct SavedOver : std::exception {
        const char* what() const noexcept override { return "The file was saved over meanwhile."; }
    };
    // Waits until no other upload of this drive is completing a version of the node, then holds
    // that step for the caller until the returned handle goes: one file's saves, even on items
    // of their own (a save renamed over a save), reach the node one after the other, each after
    // a look that sees the ones before.
    std::shared_ptr<void> completeVersionAlone(const std::string& nodeId);
    std::mutex completingLock_;  // guards only completing_, never held across other work
    std::condition_variable completingEnded_;
    std::set<std::string> completing_;

    // Gives an outbox entry a live item again: a staging copy of its bytes, its upload queued.
    void reviveEntry(UploadManifest m);
    // upload(), telling whether the entry was kept after a failure. With `startOver` an upload
    // whose session expired is tried once more at once.
    bool uploadEntry(const UploadManifest& m, bool queued, bool startOver = true);
    // The live item of an outbox entry's manifest, when there is one.
    std::shared_ptr<Item> itemOfEntry(const std::optional<std::uint64_t>& itemID);
    // The target of a snapshot as it stands now: a live item's node, name, folder, replaced node,
    // base and time replace what the manifest recorded when it was taken.
    UploadManifest resolveTarget(const UploadManifest& m, const std::shared_ptr<Item>& item);
    // Where the item of a version stands when it is the node's own file (`itsNode`) or took the
    // node's place here; none for any other item (see Uploaded::followFrom).
    std::optional<ItemPlace> placeOfItem(const Item& item, const std::string& nodeId, bool& itsNode);
    // The live file that one of these contents, uploaded by this device, went into.
    std::optional<LocalNode> nodeWithOwnContents(const std::vector<std::string>& contents);
    // After a failed attempt: logs it, then keeps the entry (true), possibly retargeted to the
    // root, or sets it aside (false).
    bool handleUploadFailure(const UploadManifest& m, const std::exception_ptr& error);
    // An entry the service refused for want of room: kept, the user told once, and tried again
    // after a growing wait or as soon as the account shows more room than at the refusal.
    void waitForRoom(const UploadManifest& m, const std::string& message);
    // Whether the worker leaves the entry alone for now (see waitForRoom).
    bool waitingForRoom(const std::string& id);
    // Carries out a plan of a new file or a copy for the entry (see carryOut()).
    Uploaded land(const UploadPlan& plan, const std::filesystem::path& data, const UploadManifest& m,
                  std::int64_t mtimeMs, Engine& engine);
    // For an entry left in the outbox by an earlier run: the node that run's upload already made
    // or changed when the service has it (same place, size and time, and the very same bytes), so
    // it is not sent twice.
    std::optional<LocalNode> uploadedBefore(const UploadManifest& target, const std::filesystem::path& data, Engine& engine);

    void logLine(const std::string& line) const;
    void notifyChanged() const;

    DriveTree& tree_;
    DriveSession& session_;
    MirrorReaders& readers_;
    DriveStaging& staging_;
    DriveMirror& mirror_;
    const Hooks hooks_;
    const std::filesystem::path outboxDir_;
    const std::filesystem::path dataDir_;

    std::atomic<int> uploadLanes_;
    std::atomic<std::int64_t> newFileSettleMs_;

    // Trashes the nodes of trashWhenRemoved; true when some are left for a later try.
    bool trashRemovedNodes();
    // An entry of a new file dropped while a task holds it (the file was removed or replaced):
    // its record goes, and a removal of whatever node its upload may make is recorded, kept
    // aside while the upload runs (its end settles it: settleUndo) and carried out otherwise.
    void undoWhenUploaded(const std::string& id);
    // The upload of an entry undoWhenUploaded() recorded has ended; `adopted` when its end
    // dealt with the node it made. Called under parkLock_.
    // False when no record of it stands (or none that could be a record).
    bool settleUndo(const std::string& id, bool adopted);
    // Writes a removal's record into the data folder; a failure is logged (the removal is still
    // carried out in this run).
    void writeRemoval(const DriveRemoval& removal) const;
    // Held over reading and rewriting the record of an entry an upload holds, against the
    // removal that drops it.
    std::mutex parkLock_;
    std::set<std::string> uploading_;  // guarded by parkLock_
    const std::filesystem::path removalsDir_;
    mutable std::mutex removedLock_;  // guards only these four, never held across service work
    std::vector<DriveRemoval> removed_;
    std::size_t removedInHand_ = 0;  // taken by the worker, still counted as waiting
    // Removal records that stand but couldn't be read, and whether the folder of them couldn't
    // be listed at start-up: every pass of the worker tries them again.
    std::set<std::string> unreadRemovals_;
    bool removalsUnlisted_ = false;
    std::atomic<int> entriesInHand_{0};  // entries an upload has claimed and not yet let go of

    // ---- guarded by lock_ ----
    std::mutex lock_;
    std::deque<std::shared_ptr<Item>> readyStrands_;               // strands waiting for a lane
    std::multimap<std::int64_t, std::shared_ptr<Item>> settling_;  // strands whose head is not yet due
    int activeLanes_ = 0;
    bool settleTimerRunning_ = false;
    bool workerRunning_ = false;
    // After a worker run that kept entries on failure, waiting for uploads starts the worker
    // again only from this time on (ms since 1970), backing off while the service is away.
    std::int64_t retryAt_ = 0;
    std::int64_t backoffMs_ = 0;
    // Counts signalChange() calls, so that a waiter never misses one between its look and its wait.
    std::uint64_t changes_ = 0;
    std::condition_variable changed_;

    // What dropSuperseded needs of each outbox manifest, by entry and by target (the node, else
    // the folder and folded name), so that an upload's clean-up looks at the entries of its own
    // file only, however many others wait. Every manifest written goes in (saveEntry), the rest
    // of the folder once, before the first look (indexAll).
    struct IndexEntry {
        std::string target;
        std::string name;
        std::optional<std::int64_t> createdAt;
        bool recovered = false;
        std::optional<std::uint64_t> itemID;
    };
    static std::string nodeTarget(const std::string& nodeId) { return "node:" + nodeId; }
    static std::string nameTarget(const std::string& parentId, const std::string& foldedName) {
        return "name:" + parentId + "/" + foldedName;
    }
    void noteEntry(const UploadManifest& m);
    void eraseFromIndexLocked(const std::string& id);
    // Reads every manifest of the outbox into the index, once.
    void indexAll();
    struct RoomWait {
        std::int64_t retryAt = 0;  // ms since 1970
        std::int64_t waitMs = 0;
        std::int64_t freeAtRefusal = 0;
    };
    std::mutex roomLock_;  // guards only roomWaits_, never held across service work
    std::unordered_map<std::string, RoomWait> roomWaits_;
    std::mutex indexLock_;  // guards only the index, never held across file work
    bool indexedAll_ = false;
    std::unordered_map<std::string, IndexEntry> index_;
    std::unordered_map<std::string, std::set<std::string>> byTarget_;
};

}  // namespace vt
