#include "framework/provider/VTItem.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "platform/tasks/Clock.h"


namespace vt {
namespace {

fp::Date instantOfMs(std::int64_t ms) {
    // The instant ms / 1000 seconds after 1970, kept exact: the stand-in's dates are integral.
    return fp::Date(std::chrono::duration_cast<fp::Date::duration>(std::chrono::milliseconds(ms)));
}

bool computeTrashRoot(const LocalNode& node, DriveMirror& mirror) {
    if (!node.deletedAt) return false;
    if (!node.parentId) return true;
    const auto parent = mirror.node(*node.parentId);
    if (!parent || !parent->deletedAt) return true;
    return *parent->deletedAt != *node.deletedAt;
}

// The node column list with each column taken from the table aliased "n".
std::string prefixedNodeColumns() {
    std::string out;
    std::string_view columns = DriveMirror::nodeColumns;
    while (!columns.empty()) {
        const auto comma = columns.find(',');
        if (!out.empty()) out += ',';
        out += "n.";
        out += columns.substr(0, comma);
        columns = comma == std::string_view::npos ? std::string_view() : columns.substr(comma + 1);
    }
    return out;
}

}  // namespace

const std::string& VTItem::readStatement() {
    // The same facts as the constructor's separate reads: whether the id is pinned, whether a
    // file has an unexpired share row, a folder's live children, and whether a trashed node is
    // the top of what was trashed together (no parent row, a live parent, or a parent trashed
    // at another time).
    // Never destroyed: reads on detached workers may still run while the process exits.
    static const std::string& sql = *new std::string("SELECT " + prefixedNodeColumns() +
        ", EXISTS(SELECT 1 FROM pins WHERE id=n.id)"
        ", CASE WHEN n.type='folder' THEN 0 ELSE EXISTS(SELECT 1 FROM shares WHERE node_id=n.id AND "
        "(expires_at IS NULL OR expires_at > ?)) END"
        ", CASE WHEN n.type='folder' THEN (SELECT COUNT(*) FROM nodes c WHERE c.parent_id=n.id AND c.purged=0 AND "
        "c.deleted_at IS NULL) END"
        ", CASE WHEN n.deleted_at IS NULL THEN 0 WHEN n.parent_id IS NULL THEN 1 ELSE COALESCE((SELECT "
        "p.deleted_at IS NULL OR p.deleted_at != n.deleted_at FROM nodes p WHERE p.id=n.parent_id), 1) END"
        " FROM nodes n WHERE n.id=?");
    return sql;
}

VTItem VTItem::fromReadRow(const SQLiteDB::Row& row) {
    VTItem item;
    item.node_ = DriveMirror::nodeFromRow(row);
    item.pinnedFlag_ = row.int64(15) != 0;
    item.hasShareLink_ = row.int64(16) != 0;
    item.childCount_ = row.int64OrNil(17);
    item.isTrashRoot_ = row.int64(18) != 0;
    return item;
}

std::optional<VTItem> VTItem::read(DriveMirror& mirror, const std::string& nodeId) {
    try {
        auto rows = mirror.db.query(readStatement(), {SQLiteDB::Value(Clock::nowMs()), SQLiteDB::Value(nodeId)},
                                    &VTItem::fromReadRow);
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

VTItem::Context::Context(DriveMirror& mirror) {
    try {
        for (auto& id : mirror.db.query("SELECT id FROM pins ORDER BY pinned_at DESC", {},
                                        [](const SQLiteDB::Row& row) { return row.text(0); })) {
            pinned.insert(std::move(id));
        }
    } catch (const std::exception&) {
        pinned.clear();
    }
    shared = mirror.sharedNodeIds();
}

VTItem::VTItem(LocalNode node, DriveMirror& mirror, const Context* context) : node_(std::move(node)) {
    isTrashRoot_ = computeTrashRoot(node_, mirror);
    if (context != nullptr) {
        pinnedFlag_ = context->pinned.contains(node_.id);
        if (!node_.isFolder) hasShareLink_ = context->shared.contains(node_.id);
    } else {
        pinnedFlag_ = mirror.isPinned(node_.id);
        if (!node_.isFolder) hasShareLink_ = mirror.shareForNode(node_.id).has_value();
    }
    if (node_.isFolder) childCount_ = mirror.childCount(node_.id);
}

fp::ItemIdentifier VTItem::identifier(const std::string& nodeId) {
    if (nodeId == DriveMirror::rootId) return fp::ItemIdentifier::rootContainer();
    return fp::ItemIdentifier(nodeId);
}

std::optional<std::string> VTItem::nodeId(const fp::ItemIdentifier& identifier) {
    if (identifier.isRootContainer()) return std::string(DriveMirror::rootId);
    if (identifier.isTrashContainer()) return std::nullopt;
    if (identifier.isWorkingSet()) return std::nullopt;
    return identifier.rawValue();
}

std::string VTItem::contentVersion(const LocalNode& node) { return node.contentId.value_or("folder"); }

fp::ItemIdentifier VTItem::itemIdentifier() const { return identifier(node_.id); }

fp::ItemIdentifier VTItem::parentItemIdentifier() const {
    if (node_.id == DriveMirror::rootId) return fp::ItemIdentifier::rootContainer();
    if (isTrashRoot_) return fp::ItemIdentifier::trashContainer();
    return identifier(node_.parentId.value_or(std::string(DriveMirror::rootId)));
}

std::string VTItem::filename() const {
    if (node_.id == DriveMirror::rootId) return "Vantrel";
    return node_.name;
}

std::optional<fp::UTType> VTItem::contentType() const {
    if (node_.isFolder) return fp::UTType::folder();
    const std::string extension = fp::pathExtension(node_.name);
    if (extension.empty()) return fp::UTType::data();
    return fp::UTType::fromFilenameExtension(extension, fp::UTType::data()).value_or(fp::UTType::data());
}

std::optional<std::int64_t> VTItem::documentSize() const {
    if (node_.isFolder) return std::nullopt;
    return node_.size;
}

std::optional<fp::Date> VTItem::creationDate() const { return instantOfMs(node_.ctime); }

std::optional<fp::Date> VTItem::contentModificationDate() const { return instantOfMs(node_.mtime); }

fp::ItemVersion VTItem::itemVersion() const {
    fp::ItemVersion version;
    version.contentVersion = contentVersion(node_);
    version.metadataVersion = std::to_string(node_.seq) + "-" + (pinnedFlag_ ? "1" : "0") + "-" +
                              (hasShareLink_ ? "1" : "0");
    return version;
}

fp::ItemCapabilities VTItem::capabilities() const {
    using C = fp::ItemCapabilities;
    if (node_.id == DriveMirror::rootId) return C::allowsReading | C::allowsWriting;
    return C::allowsReading | C::allowsWriting | C::allowsReparenting | C::allowsRenaming | C::allowsTrashing |
           C::allowsDeleting;
}

fp::FileSystemFlags VTItem::fileSystemFlags() const {
    using F = fp::FileSystemFlags;
    const auto flags = F::userReadable | F::userWritable;
    return node_.isFolder ? (flags | F::userExecutable) : flags;
}

fp::ContentPolicy VTItem::contentPolicy() const {
    return pinnedFlag_ ? fp::ContentPolicy::downloadEagerlyAndKeepDownloaded : fp::ContentPolicy::inherited;
}

std::map<std::string, fp::UserInfoValue> VTItem::userInfo() const {
    return {{"pinned", pinnedFlag_}, {"shared", hasShareLink_}, {"isFolder", node_.isFolder}};
}

}  // namespace vt
