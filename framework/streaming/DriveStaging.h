#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/streaming/DriveItem.h"
#include "platform/crypto/Bytes.h"
#include "platform/fs/FileSystem.h"

namespace vt {

class DriveSession;
class DriveTree;
class MirrorReaders;
class StreamingDrive;

// The items' staging copies and the snapshots taken of them: making a copy (downloading a remote
// file whole), making a shared copy private before it changes, dropping a copy nobody needs, the
// manifest beside each copy, taking a snapshot into the outbox and handing it to the outbox,
// rewriting the snapshots' manifests after a rename, and the start-up recovery of copies left by
// an earlier run.
//
// It has no lock of its own: a copy's fields are the item's (its field lock, and the tree lock for
// the plain ones), and the making of a copy is serialised by the item's gate, taken before the
// tree lock and held across the download. Files are never read or written under the tree lock.
class DriveStaging {
public:
    using Item = DriveItem;
    using Backing = DriveBacking;
    using UploadManifest = DriveUploadManifest;

    DriveStaging(StreamingDrive& drive, DriveTree& tree, DriveSession& session, MirrorReaders& readers,
                 std::filesystem::path stagingDir, std::filesystem::path outboxDir);
    DriveStaging(const DriveStaging&) = delete;
    DriveStaging& operator=(const DriveStaging&) = delete;

    // Free space the drive keeps on the staging volume beyond a file it downloads whole.
    static constexpr std::int64_t stagingMargin = 536'870'912;

    // Makes the item's staging copy, downloading the remote contents when keepContents; at most
    // once per item, even under concurrent writers. A copy that shares its blocks with a
    // snapshot becomes a copy of its own (ENOSPC when there is no room for it).
    void ensureStaging(const std::shared_ptr<Item>& item, bool keepContents);
    void unshareStaging(const std::shared_ptr<Item>& item);
    // Writes the whole contents of a remote version to a new private file, through the pieces.
    void copyOut(const PieceReader::Source& source, const std::filesystem::path& destination);
    // Drops the staging copy of an item nobody needs it for any more; never fails. True when it
    // dropped one.
    bool dropStagingIfIdle(const std::shared_ptr<Item>& item);
    // Writes the manifest of the item's staging copy; never fails.
    void saveStagingManifest(const std::shared_ptr<Item>& item, fs::Durability durability = fs::Durability::process);
    // Flushes the item's staging copy and its manifest to the disk, so that its bytes survive a
    // crash of the machine (what a program's fsync asks for); EIO when that fails.
    void makeDurable(const std::shared_ptr<Item>& item);
    // Deletes the manifest of the item's staging copy; never fails.
    void removeManifest(const Item& item);

    // Snapshots a dirty staging copy into the outbox with its manifest and hands it to the item's
    // upload chain; never fails (a failed snapshot leaves the item dirty).
    void scheduleFlush(const std::shared_ptr<Item>& item);
    // Whether one of the outbox's snapshots of the same item (their ids in `snapshots`) holds
    // exactly these bytes.
    bool snapshottedAlready(const std::filesystem::path& data, const std::vector<std::string>& snapshots);
    // Rewrites the manifests of the item's snapshots still in the outbox with its current name,
    // folder and target (after a rename), so that a restart uploads them where the file is now.
    void retargetEntries(const std::shared_ptr<Item>& item);
    // Start-up recovery: staging copies left by an earlier run become outbox snapshots or go.
    void recoverStaging();

    // Up to length bytes of the file at offset; fewer at its end.
    static Bytes pread(const std::filesystem::path& file, std::int64_t offset, std::size_t length);
    // Copies source to destination (0600), sharing blocks where the file system can; never throws.
    static bool clone(const std::filesystem::path& source, const std::filesystem::path& destination);

private:
    StreamingDrive& drive_;
    DriveTree& tree_;
    DriveSession& session_;
    MirrorReaders& readers_;
    const std::filesystem::path stagingDir_;
    const std::filesystem::path outboxDir_;
};

}  // namespace vt
