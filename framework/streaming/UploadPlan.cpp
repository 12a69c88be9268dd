/*
 * Decides what an upload becomes and where it lands, then carries it out. The planning functions
 * look nodes up through the mirror readers and fill an UploadPlan; carryOut() hands that plan to
 * the engine and, for kinds that hide their node, takes a hold on the content before the upload
 * completes.
 */
#include "framework/streaming/UploadPlan.h"

#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/streaming/DriveItem.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"

namespace vt {

std::string landingFolder(const std::string& parentId, MirrorReaders& readers) {
    const std::string root(DriveMirror::rootId);
    if (parentId.empty() || parentId == root) return root;
    const auto row = readers.read([&](DriveMirror& m) { return m.node(parentId); });
    if (!row || row->deletedAt || row->purged) return root;
    return parentId;
}

UploadPlan planUpload(const DriveUploadManifest& target, MirrorReaders& readers) {
    UploadPlan plan;
    std::optional<LocalNode> row;
    if (target.nodeId) row = readers.read([&](DriveMirror& m) { return m.node(*target.nodeId); });
    // Also taken when the target names a node the mirror lacks; the plan's nodeId then stays
    // empty.
    if (!row) {
        plan.kind = UploadKind::newFile;
        plan.parentId = landingFolder(target.parentId, readers);
        plan.name = target.name;
        return plan;
    }
    plan.nodeId = row->id;
    // The recovered flag wins even over a live node. A node that is only in the trash passes on
    // and gets a version.
    if (row->purged || target.recovered.value_or(false)) {
        // Its edits are saved beside where the node was, under a name that says so.
        plan.kind = UploadKind::recoveredCopy;
        plan.parentId = landingFolder(row->parentId.value_or(std::string(DriveMirror::rootId)), readers);
        plan.name = Engine::suffixed(row->name, "recovered");
        return plan;
    }
    plan.kind = UploadKind::version;
    plan.parentId = row->parentId.value_or(std::string(DriveMirror::rootId));
    plan.name = row->name;
    return plan;
}

UploadPlan conflictedCopyPlan(const LocalNode& of, const std::string& deviceName, MirrorReaders& readers) {
    UploadPlan plan;
    plan.kind = UploadKind::conflictedCopy;
    plan.parentId = landingFolder(of.parentId.value_or(std::string(DriveMirror::rootId)), readers);
    plan.name = Engine::suffixed(of.name, "conflicted copy from " + deviceName);
    plan.nodeId = of.id;
    return plan;
}

Landed carryOut(const UploadPlan& plan, const std::filesystem::path& data, Engine& engine, UploadOptions options,
                DriveTree& tree, const std::shared_ptr<DriveItem>& item) {
    Landed landed;
    if (item && plan.hidesNode()) {
        // The caller's recorder is moved into the new callback before the assignment replaces it,
        // so it still runs, after the hold is taken. The other captures are references to locals
        // and parameters, so the callback must not run once this function has returned.
        options.beforeComplete = [&, record = std::move(options.beforeComplete)](const std::string& contentId) {
            // A completion refused for its name is tried again under the next one: the last
            // attempt's hold is the one that counts.
            landed.held.reset();
            landed.held = tree.holdContent(item, contentId);
            if (record) record(contentId);
        };
    }
    // With a hiding plan, landed.held is filled during this call, before landed.node is assigned.
    landed.node = engine.uploadAvoidingConflicts(data, plan.parentId, plan.name, options);
    return landed;
}

}  // namespace vt
