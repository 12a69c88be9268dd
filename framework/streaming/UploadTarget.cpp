#include "framework/streaming/UploadTarget.h"

#include <mutex>

#include "framework/store/DriveMirror.h"
#include "framework/streaming/DriveItem.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"

namespace vt {

void UploadTarget::applyTo(DriveUploadManifest& m) const {
    if (parentId) m.parentId = *parentId;
    m.name = name;
    m.nodeId = nodeId;
    m.replacing = replacing ? std::optional<bool>(true) : std::nullopt;
    m.baseContentId = baseContentId;
    m.ownContents.reset();
    if (!ownContents.empty()) m.ownContents = ownContents;
    m.recovered.reset();
}

UploadTarget uploadTarget(const DriveItem& item, DriveTree& tree, MirrorReaders& readers) {
    std::lock_guard<std::recursive_mutex> guard(tree.lock());
    UploadTarget target;
    const auto backing = item.backing();
    target.parentId = tree.nodeId(item.parent);
    if (!target.parentId && backing.isRemote()) {
        // A folder the host has not looked at in this run: the node knows its folder.
        const auto row = readers.readOr(std::optional<LocalNode>(), [&](DriveMirror& m) { return m.node(backing.nodeId); });
        if (row && row->parentId) target.parentId = row->parentId;
    }
    target.name = item.name();
    // Later saves of a staging copy whose edits became a copy go to that copy, not to a new copy
    // each time.
    if (auto copy = item.copyNodeId()) {
        target.nodeId = std::move(copy);
    } else if (backing.isRemote()) {
        target.nodeId = backing.nodeId;
    } else if (auto replaced = item.replaceNodeId()) {
        target.nodeId = std::move(replaced);
        target.replacing = true;
    }
    target.baseContentId = item.baseContentId();
    target.ownContents = item.ownContents;
    target.mtime = item.mtime;
    target.dirty = item.dirty;
    return target;
}

}  // namespace vt
