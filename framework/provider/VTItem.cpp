/*
 * Turns a mirror node into the attributes the file provider asks for. An item is filled either by
 * read(), from one set of facts, or by the constructor, which gathers the same facts through
 * separate mirror calls or a page's Context. The accessors then work from those stored members
 * alone, so later changes in the mirror show only in a newly built item.
 */
#include "framework/provider/VTItem.h"

#include <chrono>
#include <utility>

namespace vt {
namespace {

fp::Date instantOfMs(std::int64_t ms) {
    // The instant ms / 1000 seconds after 1970, kept exact: the stand-in's dates are integral.
    return fp::Date(std::chrono::duration_cast<fp::Date::duration>(std::chrono::milliseconds(ms)));
}

// Tells whether a deleted node heads its own deletion, by comparing its deletion time with its
// parent's. A file and folder both stamped 500 went together, so the file is not a trash root; if
// the folder is stamped 900, the file was deleted separately and is one. A missing or live parent
// also makes it one.
bool computeTrashRoot(const LocalNode& node, DriveMirror& mirror) {
    if (!node.deletedAt) return false;
    if (!node.parentId) return true;
    const auto parent = mirror.node(*node.parentId);
    if (!parent || !parent->deletedAt) return true;
    return *parent->deletedAt != *node.deletedAt;
}

}  // namespace

std::optional<VTItem> VTItem::read(DriveMirror& mirror, const std::string& nodeId) {
    auto facts = mirror.itemFacts(nodeId);
    if (!facts) return std::nullopt;
    VTItem item;
    item.node_ = std::move(facts->node);
    item.pinnedFlag_ = facts->pinned;
    item.hasShareLink_ = facts->shared;
    item.childCount_ = facts->childCount;
    item.isTrashRoot_ = facts->trashRoot;
    return item;
}

VTItem::Context::Context(DriveMirror& mirror) : pinned(mirror.pinnedIdSet()), shared(mirror.sharedNodeIds()) {}

VTItem::VTItem(LocalNode node, DriveMirror& mirror, const Context* context) : node_(std::move(node)) {
    isTrashRoot_ = computeTrashRoot(node_, mirror);
    // With a context, pins and shares are set lookups rather than mirror calls per node; the
    // trash-root check and child count still ask the mirror.
    if (context != nullptr) {
        pinnedFlag_ = context->pinned.contains(node_.id);
        // Folders skip the share lookup and keep the default of false.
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
    // VTProvider::parentNodeId turns this empty result into the root, having refused the trash
    // beforehand.
    if (identifier.isWorkingSet()) return std::nullopt;
    return identifier.rawValue();
}

std::string VTItem::contentVersion(const LocalNode& node) { return node.contentId.value_or("folder"); }

fp::ItemIdentifier VTItem::itemIdentifier() const { return identifier(node_.id); }

// The order of the checks matters: the root is its own parent, and a trash root moves to the trash
// container although its node still names the old parent. A node deleted along with its folder
// keeps that folder as parent, so the deleted tree stays whole.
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
    // An extension with no known type falls back to plain data, as a name without one does.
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
    // Sequence 42, pinned and not shared, gives "42-1-0". With both flags included, a pin or share
    // change alters the version even when the sequence number is the same.
    version.metadataVersion = std::to_string(node_.seq) + "-" + (pinnedFlag_ ? "1" : "0") + "-" +
                              (hasShareLink_ ? "1" : "0");
    return version;
}

fp::ItemCapabilities VTItem::capabilities() const {
    using C = fp::ItemCapabilities;
    // The root can't be moved, renamed, trashed or deleted.
    if (node_.id == DriveMirror::rootId) return C::allowsReading | C::allowsWriting;
    return C::allowsReading | C::allowsWriting | C::allowsReparenting | C::allowsRenaming | C::allowsTrashing |
           C::allowsDeleting;
}

fp::FileSystemFlags VTItem::fileSystemFlags() const {
    using F = fp::FileSystemFlags;
    const auto flags = F::userReadable | F::userWritable;
    // On a folder the execute bit is what permits entering it.
    return node_.isFolder ? (flags | F::userExecutable) : flags;
}

fp::ContentPolicy VTItem::contentPolicy() const {
    // An unpinned item follows its container's policy instead of setting one.
    return pinnedFlag_ ? fp::ContentPolicy::downloadEagerlyAndKeepDownloaded : fp::ContentPolicy::inherited;
}

std::map<std::string, fp::UserInfoValue> VTItem::userInfo() const {
    return {{"pinned", pinnedFlag_}, {"shared", hasShareLink_}, {"isFolder", node_.isFolder}};
}

}  // namespace vt
