#pragma once

// The drive's small records: what an item stands for, the manifest kept beside staging copies and
// snapshots, and what the host is told of items, listings and the volume. StreamingDrive names
// them too (Backing, UploadManifest, DriveAttributes...).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// What an item stands for: a mirror node, a file created here and not yet uploaded, or
// something kept on this machine only.
struct DriveBacking {
    enum class Kind { remote, pending, local };
    Kind kind = Kind::pending;
    std::string nodeId;  // remote only

    static DriveBacking remote(std::string nodeId) { return {Kind::remote, std::move(nodeId)}; }
    static DriveBacking pending() { return {Kind::pending, {}}; }
    static DriveBacking local() { return {Kind::local, {}}; }
    bool isRemote() const noexcept { return kind == Kind::remote; }
    bool operator==(const DriveBacking&) const = default;
};

// The record kept beside a staging copy and beside each snapshot in the outbox: where the data
// belongs on the service and what it started from. Stored as pretty-printed JSON with sorted keys.
struct DriveUploadManifest {
    std::string id;  // staging key, or the snapshot's id; names the data and manifest files
    std::optional<std::uint64_t> itemID;
    std::string parentId;
    std::string name;
    std::optional<std::string> nodeId;
    std::optional<std::string> baseContentId;
    std::int64_t mtime = 0;  // ms since 1970
    std::optional<bool> recovered;
    std::optional<std::int64_t> snapshotAt;  // ms since 1970
    std::optional<std::int64_t> createdAt;   // ms since 1970
    // The account that wrote the entry; none in entries written before accounts were recorded.
    std::optional<std::string> account;
    // The staging copy the snapshot was taken of: the snapshots of one file share it, across
    // restarts too, so only the newest of them needs to go up.
    std::optional<std::string> chain;
    // Contents this device's own earlier snapshots of the file may already have put on the
    // node: finding one of them there is no change made elsewhere.
    std::optional<std::vector<std::string>> ownContents;
    // The file took the node's place by a rename over it (rather than being that node): after
    // a restart it shows where the manifest says, not where the node is.
    std::optional<bool> replacing;
    // Not stored: the entry was left in the outbox by an earlier run of the drive, so the
    // service may hold it already.
    bool fromEarlierRun = false;

    std::string encode() const;
    // None for anything that is not a manifest whose id is a canonical upper-case UUID: the id
    // names files, so nothing else may ever reach a path.
    static std::optional<DriveUploadManifest> decode(std::string_view text);
    bool operator==(const DriveUploadManifest&) const = default;
};

// A removal made on the volume that the service may not hold yet (see
// DriveOutbox::trashWhenRemoved), kept in the data folder until it is done, so that a restart
// still carries it out. Stored as pretty-printed JSON with sorted keys.
struct DriveRemoval {
    std::string id;  // a canonical upper-case UUID; names the record's file
    std::optional<std::string> nodeId;
    std::vector<std::string> contents;
    std::string name;
    std::optional<std::string> account;  // the account the file was removed from

    std::string encode() const;
    // None for anything that is not such a record with a canonical id.
    static std::optional<DriveRemoval> decode(std::string_view text);
};

// Contents of a file's own uploads remembered beyond its base: more than a file has in flight.
inline constexpr std::size_t maxOwnContents = 16;
// Adds a content id to a file's own contents (see DriveUploadManifest::ownContents), keeping
// the newest maxOwnContents; false when it was there already.
bool addOwnContent(std::vector<std::string>& contents, const std::string& contentId);

// What the volume host is told about one item.
struct DriveAttributes {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    bool isDirectory = false;
    std::int64_t size = 0;   // bytes
    std::int64_t mtime = 0;  // ms since 1970
    std::int64_t ctime = 0;  // ms since 1970: when the file was made
    bool isLocalOnly = false;
    // ms since 1970: the last change of the contents or the attributes, made here or arriving
    // from the service (the status-change time); never earlier than mtime.
    std::int64_t changed = 0;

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

// An id with the entry's name as stored (lookup and creation results).
struct DriveNamedID {
    std::uint64_t id = 0;
    std::string name;
    bool operator==(const DriveNamedID&) const = default;
};

// The tuning of one drive. Item uploads running at once, over all items of the drive; and how
// long a new file's snapshot waits before its upload, so that saving through a temporary file
// renamed over the original uploads the original's new version only.
struct StreamingDriveOptions {
    int uploadLanes = 4;
    std::int64_t newFileSettleMs = 1000;
};

// How an extended attribute is set.
enum class DriveXattrPolicy { always, create, replace, remove };

}  // namespace vt
