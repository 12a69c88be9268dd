#pragma once

// One file or directory of the streaming drive (StreamingDrive names it Item).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/engine/AsyncLock.h"
#include "framework/streaming/DriveRecords.h"
#include "framework/streaming/PieceReader.h"

namespace vt {

// One file or directory the drive knows. Shared by reference between the tables and the
// operations running on it.
//
// Locking: the fields behind accessors are guarded by the item's own field lock (the innermost
// lock: taken alone, or while any other lock of the drive is held, never the other way round).
// The plain fields below them are guarded by the tree lock (DriveTree::lock()) once the item is
// published in the tables.
class DriveItem {
public:
    DriveItem(std::uint64_t id, bool isDirectory, DriveBacking backing, std::uint64_t parent, std::string name, std::int64_t mtime,
         std::int64_t ctime);
    DriveItem(const DriveItem&) = delete;
    DriveItem& operator=(const DriveItem&) = delete;

    const std::uint64_t id;
    const bool isDirectory;

    // ---- guarded by the field lock ----
    DriveBacking backing() const;
    void setBacking(DriveBacking backing);
    std::string name() const;
    void setName(std::string name);
    // The writable local copy of the contents, when there is one.
    std::optional<std::filesystem::path> staging() const;
    void setStaging(std::optional<std::filesystem::path> staging);
    // The key naming the staging copy and its manifest.
    std::optional<std::string> stagingKey() const;
    void setStagingKey(std::optional<std::string> key);
    // The content id the staging copy started from.
    std::optional<std::string> baseContentId() const;
    void setBaseContentId(std::optional<std::string> contentId);
    // The remote file this item took the place of by a rename over it.
    std::optional<std::string> replaceNodeId() const;
    void setReplaceNodeId(std::optional<std::string> nodeId);
    // The remote contents captured when the file was opened, so reads stay on one version.
    std::optional<PieceReader::Source> snapshot() const;
    void setSnapshot(std::optional<PieceReader::Source> snapshot);
    // The conflicted or recovered copy this item's edits went to: later saves of the same
    // staging copy update it instead of making another copy each time.
    std::optional<std::string> copyNodeId() const;
    void setCopyNodeId(std::optional<std::string> nodeId);

    // ---- guarded by the tree lock ----
    std::uint64_t parent;
    std::int64_t size = 0;
    std::int64_t mtime;
    std::int64_t ctime;
    // The last change of the item made here, or seen arriving from the service, that its
    // contents' time does not show (a rename, new attributes, a time set back); 0 for none.
    std::int64_t changed = 0;
    // The folder and name its node was last seen at, to tell a move by another device from one
    // of its own.
    std::optional<std::pair<std::uint64_t, std::string>> seenPlace;
    bool dirty = false;
    bool openRead = false;
    bool openWrite = false;
    double lastWrite = 0;  // seconds since 1970
    std::optional<std::int64_t> snapshotAt;
    bool unlinked = false;
    // Its node is being put in the trash by a removal on the volume.
    bool removing = false;
    // The item's upload strand: its snapshots waiting for upload, oldest first, and whether
    // the strand is scheduled (waiting for a lane, settling or uploading).
    std::deque<DriveUploadManifest> uploadQueue;
    bool uploadScheduled = false;
    int queuedUploads = 0;
    // The ids of this item's snapshots still in the outbox, uploading, waiting or kept after a
    // failure: while there are any, the staging copy holds bytes the service does not.
    std::set<std::string> outboxIds;
    // Contents this item's uploads may have put on its node since its base (see
    // UploadManifest::ownContents).
    std::vector<std::string> ownContents;
    // The staging copy's blocks are also a snapshot's (taken without room for a copy): it
    // becomes a copy of its own before it changes.
    bool stagingShared = false;
    // The item that took this one's place by a rename over it before this one's upload
    // ended: it inherits the node that upload makes, and the contents it puts there.
    std::weak_ptr<DriveItem> successor;

    // Serialises the making of the staging copy; held across its download.
    AsyncLock gate;
    // Serialises a move of the item's node on the service with the replay of the item's name
    // and folder after an upload (whose completion puts back the name it started with), and a
    // rename's rewrite of the item's records with an upload's recording of its own contents in
    // them. Taken before the tree lock, never while holding it.
    std::mutex moveLock;
    // Held while the staging copy's record is read from the item and written: a write of the item
    // as it stood before an upload's end never lands over the record written after it (a sync
    // writes it durably, slowly). Taken under moveLock or gate, before the tree lock.
    std::mutex stagingRecordLock;

private:
    mutable std::mutex fieldLock_;
    DriveBacking backing_;
    std::string name_;
    std::optional<std::filesystem::path> staging_;
    std::optional<std::string> stagingKey_;
    std::optional<std::string> baseContentId_;
    std::optional<std::string> replaceNodeId_;
    std::optional<PieceReader::Source> snapshot_;
    std::optional<std::string> copyNodeId_;
};

// Holds an item's move lock, as a unique lock does. While a thread holds any, the callbacks the
// drive gives its host (the log and the change notice) wait, in order, until its last one is let
// go: a host's callback may come back into the drive, and must never find a move lock held.
class MoveGuard {
public:
    MoveGuard() = default;
    explicit MoveGuard(DriveItem& item);
    MoveGuard(MoveGuard&& other) noexcept;
    MoveGuard& operator=(MoveGuard&& other) noexcept;
    MoveGuard(const MoveGuard&) = delete;
    MoveGuard& operator=(const MoveGuard&) = delete;
    ~MoveGuard();

    void unlock();

    // Runs `callback` now, or, while this thread holds a move lock, once it holds none.
    static void runOutsideMoveLocks(std::function<void()> callback);

private:
    DriveItem* item_ = nullptr;
};

}  // namespace vt
