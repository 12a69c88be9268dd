#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api/records/WireRecordTypes.h"
#include "framework/store/DriveMirrorRecords.h"
#include "framework/store/LocalNode.h"
#include "framework/store/SQLiteDB.h"

namespace vt {

class KeyRing;

// The local copy of one account's remote tree ("drive.sqlite"): the node table with opened names,
// plus the bookkeeping tables (meta, pins, shares, pending uploads, transfers).
//
// Applying the service's nodes, upserting, resetting and every read of the node table throw
// SQLiteDB::DBError: a failed read must never pass for a missing node or an empty folder. The
// bookkeeping (meta, pins, shares, pending uploads, transfers) ignores its failures, so a database
// problem there never stops a sync, an upload or a download: a read gives no value, an empty list
// or false, a write drops its error, and the failure is logged.
class DriveMirror {
public:
    static constexpr std::string_view rootId = "root";
    // The node column list, in the order nodeFromRow reads it.
    static constexpr std::string_view nodeColumns =
        "id,parent_id,type,name,name_tag,size,enc_size,content_id,wrapped_key,version,mtime,ctime,deleted_at,purged,seq";

    // A resumable upload in progress (table "uploads").
    struct PendingUpload {
        std::string localKey;
        std::string uploadId;
        std::string contentId;
        std::string wrappedKey;
        std::optional<std::string> nodeId;
        std::string parentId;
        std::string name;
        std::int64_t size = 0;
        std::int64_t createdAt = 0;
        // The identity of the local file the session was opened for (device, inode and
        // status-change time); none for rows written before it was recorded.
        std::optional<std::string> fileIdentity;

        bool operator==(const PendingUpload&) const = default;
    };

    // Opens or creates the database file (created private to the user) and its schema.
    explicit DriveMirror(const std::filesystem::path& url);
    ~DriveMirror();
    DriveMirror(const DriveMirror&) = delete;
    DriveMirror& operator=(const DriveMirror&) = delete;

    // The mirror's one connection. Statements on the mirror's tables are the mirror's own methods;
    // tests and benchmarks reach the connection to seed or inspect the database.
    SQLiteDB db;
    // The database file; empty for a temporary or in-memory database.
    std::filesystem::path file() const { return db.file(); }

    // Reads a row selected with nodeColumns.
    static LocalNode nodeFromRow(const SQLiteDB::Row& row);

    // ---- Writing nodes (throwing) ----

    // Opens the names and stores every node in one transaction, older rows never overwriting
    // newer ones; returns the converted nodes in input order. On failure nothing is stored.
    std::vector<LocalNode> apply(const std::vector<RemoteNode>& nodes, const KeyRing& keys);
    // Stores one node unless the stored row has a larger sequence number.
    void upsert(const LocalNode& node);
    // Empties every table and records the account, all in one transaction.
    void reset(const std::optional<std::string>& accountId);

    // ---- Node reads ----

    std::optional<LocalNode> node(const std::string& id);
    std::optional<LocalNode> nodeByContentId(const std::string& contentId);
    // Children of a folder in name order (ASCII case ignored); purged ones never.
    std::vector<LocalNode> children(const std::string& parentId, bool includeDeleted = false);
    // The first live child whose name matches in composed form, any letter case.
    std::optional<LocalNode> child(const std::string& parentId, const std::string& name);
    std::int64_t childCount(const std::string& parentId);
    std::int64_t liveCount();
    std::vector<LocalNode> allLive(std::int64_t limit, std::int64_t offset);
    std::vector<LocalNode> allLive();
    std::int64_t maxSeq();
    // Every row with a larger sequence number, trashed and purged included, in sequence order.
    std::vector<LocalNode> changed(std::int64_t since);
    std::vector<LocalNode> trashRoots();
    bool isTrashRoot(const LocalNode& node);
    // Every live node below a folder, the folder itself not included.
    std::vector<LocalNode> descendants(const std::string& folderId);
    // Slash-separated names below the root; empty for the root or an unknown id.
    std::string path(const std::string& id);
    std::int64_t totalLiveBytes();
    std::int64_t fileCount();
    // Bytes of live files by kind ("video", "photo", "audio", "document", "other").
    std::map<std::string, std::int64_t> bytesByKind();
    // Live nodes whose name contains the query ("_" matches any character), newest first.
    std::vector<LocalNode> search(const std::string& query, std::int64_t limit);

    // ---- Queries of the front ends ----
    // The File Provider back end and the streaming drive read pages, items and names through
    // these, so the node table's shape and indexes stay the mirror's own.

    // A node and what its item shows, read in one statement.
    struct ItemFacts {
        LocalNode node;
        bool pinned = false;
        // A file with a share link that has not expired; never a folder.
        bool shared = false;
        // A folder's live children; none for a file.
        std::optional<std::int64_t> childCount;
        // Trashed, and not together with its parent: no parent row, a live parent, or a parent
        // trashed at another time.
        bool trashRoot = false;
    };
    // Any row, deleted and purged ones included; none when there is none.
    std::optional<ItemFacts> itemFacts(const std::string& id);

    // Live nodes but the root whose id sorts after `afterId`, by id.
    std::vector<LocalNode> liveAfter(const std::string& afterId, std::int64_t limit);

    struct ChildName {
        std::string id;
        std::string name;
    };
    // A folder's non-purged children trashed exactly at `deletedAt` (none: the live ones), ids
    // and names only, in no particular order.
    std::vector<ChildName> childNames(const std::string& parentId, const std::optional<std::int64_t>& deletedAt);
    // Of `ids`, the rows that are still such children of the folder, in no particular order.
    std::vector<LocalNode> childrenAmong(const std::string& parentId, const std::optional<std::int64_t>& deletedAt,
                                         std::span<const std::string> ids);
    // Of `ids`, the rows that are trash roots now (trashed, not purged, not trashed together with
    // their parent), in no particular order.
    std::vector<LocalNode> trashRootsAmong(std::span<const std::string> ids);

    // Up to 64 live children whose name is `name` but for the case of ASCII letters.
    std::vector<LocalNode> childrenNamed(const std::string& parentId, const std::string& name);
    // Creates the index that makes childrenNamed cheap in large folders; false when it could not
    // be made (lookups still work, only slower). Every later sync keeps it up to date, so only
    // readers that look names up ask for it.
    bool ensureNameIndex();

    // What changes when a folder's list changes: the largest sequence number of its rows (any
    // state) and the number of its live ones.
    struct ChildrenSummary {
        std::int64_t maxSeq = 0;
        std::int64_t liveCount = 0;
    };
    ChildrenSummary childrenSummary(const std::string& parentId);

    // ---- Meta (failures ignored) ----

    std::optional<std::string> meta(const std::string& key);
    // The account the mirror was filled for ("accountId"); none when none is recorded. Unlike the
    // other meta reads a failure throws SQLiteDB::DBError: a mirror that could not be read must
    // never pass for a foreign one and be emptied.
    std::optional<std::string> recordedAccount();
    void setMeta(const std::string& key, const std::optional<std::string>& value);
    // The change cursor; a missing or malformed value reads as 0.
    std::int64_t cursor();
    void setCursor(std::int64_t value);

    // ---- Pins (failures ignored) ----

    void setPinned(const std::string& id, bool pinned);
    bool isPinned(const std::string& id);
    std::vector<std::string> pinnedIds();  // most recently pinned first
    // pinnedIds() for what must not take pins that can't be read for none (the piece cache's
    // eviction): throws when they can't be read.
    std::vector<std::string> readPinnedIds();
    std::set<std::string> pinnedIdSet();
    bool isEffectivelyPinned(const std::string& id);

    // ---- Share links (failures ignored) ----

    void saveShare(const DriveShareLink& share);
    std::vector<DriveShareLink> shares();  // newest first
    std::optional<DriveShareLink> shareForNode(const std::string& nodeId);
    std::set<std::string> sharedNodeIds();
    void removeShare(const std::string& id);

    // ---- Pending uploads (failures ignored) ----

    void savePendingUpload(const PendingUpload& upload);
    std::optional<PendingUpload> pendingUpload(const std::string& localKey);
    std::vector<PendingUpload> pendingUploads(const std::string& localKeyPrefix);
    void removePendingUpload(const std::string& localKey);

    // ---- Transfers (failures ignored) ----

    // Stores the record, keeping the first kind and creation time; posts the transfers signal
    // when asked, whether or not the write succeeded.
    void upsertTransfer(const TransferRecord& record, bool notify = true);
    std::vector<TransferRecord> transfers(bool activeOnly, std::int64_t limit);
    // Drops finished rows older than a day and fails unfinished ones untouched for ten minutes.
    void pruneTransfers();
    void clearFinishedTransfers();

private:
    struct Statements;
    std::unique_ptr<Statements> statements_;

    void upsertLocked(const LocalNode& node);
};

}  // namespace vt
