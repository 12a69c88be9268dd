#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "framework/streaming/DriveItem.h"
#include "platform/crypto/Bytes.h"
#include "platform/fs/FileSystem.h"

namespace vt {

class DriveSession;
class DriveTree;
class MirrorReaders;

// The items' staging copies: making a copy (downloading a remote file whole), making a shared copy
// private before it changes, dropping a copy nobody needs, and the manifest beside each copy. It
// knows nothing of the outbox: snapshots are taken of its copies there (DriveOutbox).
//
// It has no lock of its own: a copy's fields are the item's (its field lock, and the tree lock for
// the plain ones), and the making of a copy is serialised by the item's gate, taken before the
// tree lock and held across the download. Files are never read or written under the tree lock.
class DriveStaging {
public:
    using Item = DriveItem;
    using Backing = DriveBacking;
    using UploadManifest = DriveUploadManifest;

    // `reader` reads remote versions piece by piece (a file unlinked while open is copied out of
    // the version it was opened on).
    DriveStaging(DriveTree& tree, DriveSession& session, MirrorReaders& readers, PieceReader& reader,
                 std::filesystem::path stagingDir);
    DriveStaging(const DriveStaging&) = delete;
    DriveStaging& operator=(const DriveStaging&) = delete;

    const std::filesystem::path& dir() const { return stagingDir_; }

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

    // The staging copy's blocks are now also a snapshot's (taken by linking it, without room for
    // a copy): the copy becomes one of its own before it changes.
    void markShared(const std::shared_ptr<Item>& item);

    // Up to length bytes of the file at offset; fewer at its end.
    static Bytes pread(const std::filesystem::path& file, std::int64_t offset, std::size_t length);
    // Copies source to destination (0600), sharing blocks where the file system can; never throws.
    static bool clone(const std::filesystem::path& source, const std::filesystem::path& destination);

private:
    DriveTree& tree_;
    DriveSession& session_;
    MirrorReaders& readers_;
    PieceReader& reader_;
    const std::filesystem::path stagingDir_;
};

}  // namespace vt
