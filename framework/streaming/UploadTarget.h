#pragma once

// Where an item's bytes go on the service. Every record that says so is written from here: the
// manifest beside the staging copy, a new snapshot's manifest, the manifests of the snapshots
// still waiting when the file is renamed, and the target an upload resolves right before it
// starts; so none of them can tell another story.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/streaming/DriveRecords.h"

namespace vt {

class DriveItem;
class DriveTree;
class MirrorReaders;

struct UploadTarget {
    // The folder's node: the item's folder, else, for a file whose folder has no item in this
    // run, its node's folder as the mirror has it. None when neither is known (a new file in a
    // folder not on the service yet, or a failed mirror read).
    std::optional<std::string> parentId;
    std::string name;
    // The node the bytes become the next version of: the copy the file's edits went to (a
    // conflicted or recovered copy of its staging copy), else its own node, else the node it
    // took the place of by a rename over it. None for a new file.
    std::optional<std::string> nodeId;
    // nodeId is a node the file took the place of, not its own: until its upload, it shows
    // where the file is, not where that node is.
    bool replacing = false;
    // The node's contents the changes started from, and those this device's own uploads may
    // have put there since.
    std::optional<std::string> baseContentId;
    std::vector<std::string> ownContents;
    // The file's time, and whether changes wait for a snapshot of their own.
    std::int64_t mtime = 0;
    bool dirty = false;

    // Writes the place and base into a manifest: folder (when known), name, node, replacing,
    // base and own contents. A live item's entry is never a recovered one. The time is the
    // caller's: a snapshot carries its own.
    void applyTo(DriveUploadManifest& m) const;
};

// The target of the item as it stands now. Takes the tree lock (callers may hold it); a file
// whose folder has no item reads its node from the mirror under it.
UploadTarget uploadTarget(const DriveItem& item, DriveTree& tree, MirrorReaders& readers);

}  // namespace vt
