#pragma once

// What one upload of a snapshot becomes and where it lands, decided in one place for every path
// that uploads (an item's strand, the outbox worker, a version's completion that finds its node
// gone or changed), and carried out the same way for each: a file that goes up beside others
// takes the next numbered name the folder has free, and a node this device makes for a file it
// shows already stays out of the listings until the file is bound to it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/store/LocalNode.h"
#include "framework/streaming/DriveRecords.h"

namespace vt {

class DriveItem;
class DriveTree;
class Engine;
class MirrorReaders;
struct UploadOptions;

enum class UploadKind { newFile, version, conflictedCopy, recoveredCopy };

struct UploadPlan {
    UploadKind kind = UploadKind::newFile;
    // The folder a new file or copy goes into: the root when its own is not known or is gone.
    // A version stays in its node's folder.
    std::string parentId;
    // The name it goes up under (a free numbered one is taken when another device holds it).
    std::string name;
    // The node a version goes to; for a copy, the node it is a copy of.
    std::optional<std::string> nodeId;

    // Whether the file's own place, name and time are replayed on the node after the upload:
    // only on the file's own node (a version or a new file), never on a copy of it.
    bool replaysOnNode() const { return replaysOnNode(kind); }
    static bool replaysOnNode(UploadKind kind) { return kind == UploadKind::newFile || kind == UploadKind::version; }
    // Whether the node stays out of the listings until the file is bound to it: the nodes that
    // take the file's place in the listing (a conflicted copy is another file beside it).
    bool hidesNode() const { return kind == UploadKind::newFile || kind == UploadKind::recoveredCopy; }
};

// The folder something lands in: `parentId` while the mirror has it live, else the root.
std::string landingFolder(const std::string& parentId, MirrorReaders& readers);

// The plan for a snapshot whose target (as resolved for the upload) is `target`: a version of its
// node while the mirror has it (in the trash too: it is restored first); a recovered copy beside
// it once it is deleted for good, or when an earlier run found it so; a new file when the mirror
// does not have it, or there is none.
UploadPlan planUpload(const DriveUploadManifest& target, MirrorReaders& readers);
// The plan for the edits of a version whose node another device changed: a copy beside the node.
UploadPlan conflictedCopyPlan(const LocalNode& of, const std::string& deviceName, MirrorReaders& readers);

// What carrying out a plan made: the node, and the hold that hides it until the file is bound.
struct Landed {
    LocalNode node;
    std::shared_ptr<void> held;
};
// Uploads a new file or a copy as planned (never a version: its completion has checks of its
// own). The name is refused when another device holds it, as the session opens or as it
// completes: the file then goes up under the next free numbered name. `options.beforeComplete`
// (the recorder of the file's own contents) runs as the session completes, after the node is
// hidden for `item` when the plan says so.
Landed carryOut(const UploadPlan& plan, const std::filesystem::path& data, Engine& engine, UploadOptions options,
                DriveTree& tree, const std::shared_ptr<DriveItem>& item);

}  // namespace vt
