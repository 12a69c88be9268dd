#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "framework/api/APIError.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SQLiteDB.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/StreamingDrive.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
using ItemPtr = std::shared_ptr<StreamingDrive::Item>;
namespace stdfs = std::filesystem;

// Beyond this many parent links the walk stops and the move is refused: a tree that deep is
// not one a directory may safely be moved into without knowing.
constexpr int kMaxAncestorSteps = 4096;

}  // namespace

bool StreamingDrive::isAncestor(std::uint64_t a, std::uint64_t b) {
    // A failed read of a parent is the move's failure: the walk never takes it for the top of
    // the tree, which would let a folder move into itself.
    std::uint64_t cur = b;
    std::unordered_set<std::uint64_t> seen;
    for (int step = 0; step < kMaxAncestorSteps; ++step) {
        if (cur == a) return true;
        if (cur == rootID) return false;
        if (!seen.insert(cur).second) return true;  // a loop in the parents: refuse rather than guess
        const auto item = tree_->item(cur);
        const auto backing = item->backing();
        if (backing.isRemote()) return nodeIsAncestor(a, backing.nodeId);
        cur = tree_->attributes(*item).parent;
    }
    return true;
}

bool StreamingDrive::nodeIsAncestor(std::uint64_t a, std::string nodeId) {
    // Above a synced folder every folder is synced, and none is a folder of this device's own:
    // the rest of the walk is on the mirror, which also knows the folders no item stands for yet
    // (a folder another device put the destination in).
    const auto folder = tree_->nodeId(a);
    if (!folder) return false;
    std::unordered_set<std::string> seen;
    for (int step = 0; step < kMaxAncestorSteps; ++step) {
        if (nodeId == *folder) return true;
        if (nodeId == DriveMirror::rootId) return false;
        if (!seen.insert(nodeId).second) return true;
        const auto node = readers_->read([&](DriveMirror& m) { return m.node(nodeId); });
        if (!node || node->purged) throw POSIXError(ENOENT);
        if (!node->parentId) return false;
        nodeId = *node->parentId;
    }
    return true;
}

void StreamingDrive::dropOver(const ItemPtr& target, bool keepNode) {
    if (!target) return;
    const auto backing = target->backing();
    if (backing.isRemote()) {
        if (!keepNode) {
            try {
                engine()->trash(backing.nodeId);
            } catch (const UnrecordedChange& change) {
                // Trashed on the service, not yet in the mirror, which a later sync brings in line:
                // the node is no entry from now on.
                tree_->keepRemoved(backing.nodeId, change.seq());
            } catch (const SQLiteDB::DBError&) {
                // The trash is recorded; only the sync after it failed.
            } catch (const APIError& error) {
                // Already gone from the service (not found, or gone for good): nothing left to trash.
                if (!error.isGone()) throw;
            }
        }
        tree_->markUnlinked(*target);
        staging_->removeManifest(*target);
        if (!target->isDirectory) outbox_->dropWaitingSnapshots(target, true);
        return;
    }
    {
        Guard guard(tree_->lock());
        tree_->markUnlinked(*target);
        tree_->removeFromOverlay(*target, target->parent);
    }
    if (backing.kind == Backing::Kind::pending) {
        staging_->removeManifest(*target);
        outbox_->dropWaitingSnapshots(target, true);
    }
    staging_->dropStagingIfIdle(target);
}

std::string StreamingDrive::rename(std::uint64_t id, std::uint64_t fromDir, const std::string&, const std::string& newName,
                                   std::uint64_t toDir, std::optional<std::uint64_t> over) {
    // A file this rename replaces that descriptors still hold open keeps its bytes in a copy of its
    // own, which may need a download: that never runs under the move lock, so a rename that finds
    // the copy missing lets go, makes it and starts again. A copy that can't be made is logged and
    // the rename goes on without it, as does the last try.
    bool withoutCopy = false;
    for (int attempt = 1;; ++attempt) {
        ItemPtr needsCopy;
        if (auto done = renameOnce(id, fromDir, newName, toDir, over, withoutCopy || attempt >= 3, needsCopy)) return *done;
        try {
            staging_->ensureStaging(needsCopy, true);
        } catch (const std::exception& error) {
            logLine("couldn't keep a copy of " + needsCopy->name() + " for its open descriptors: " + error.what());
            withoutCopy = true;
        }
    }
}

std::optional<std::string> StreamingDrive::renameOnce(std::uint64_t id, std::uint64_t fromDir, const std::string& newName,
                                                      std::uint64_t toDir, std::optional<std::uint64_t> over,
                                                      bool withoutCopy, std::shared_ptr<Item>& needsCopy) {
    if (readOnly) throw POSIXError(EROFS);
    validate(newName);
    const auto it = tree_->item(id);
    const auto dest = tree_->item(toDir);
    {
        Guard guard(tree_->lock());
        if (!dest->isDirectory || dest->unlinked) throw POSIXError(ENOTDIR);
    }
    if (it->isDirectory && isAncestor(id, toDir)) throw POSIXError(EINVAL);
    // An upload of the item ending meanwhile binds it to its node and replays the name and folder
    // it finds on the item: it comes wholly before this rename (which then moves a node) or wholly
    // after (and replays what this rename decided), never between.
    MoveGuard moving(*it);
    // Done: a change of the item, and its node's arrival at the new place is none of another's.
    const auto moved = [&](const std::string& finalName) {
        tree_->noteMoved(*it, toDir, finalName);
        return finalName;
    };

    // The entry the new name finds in the destination, under any spelling of it.
    std::optional<NamedID> holder;
    try {
        holder = lookup(newName, toDir);
    } catch (const std::exception& error) {
        // Only a name that is not there is free: after a failed read the rename would
        // shadow whatever holds it.
        if (errnoFor(error) != ENOENT) throw;
    }
    // Another entry under another case: the name asked for is not its name (callers match case),
    // and replacing it would remove a file nobody named. Refused as creating the name is. The
    // item's own change of case or composition goes on.
    if (holder && holder->id != id && !sameName(holder->name, newName)) throw POSIXError(EEXIST);
    // An entry holding the name, in any canonically equivalent spelling, is replaced, as POSIX
    // rename does, whether or not the host named it.
    if (!over && holder) over = holder->id;
    ItemPtr target;
    if (over && *over != id) {
        try {
            target = tree_->item(*over);
        } catch (const std::exception& error) {
            // An id the drive does not know has no target; any other failure ends the rename.
            if (errnoFor(error) != ESTALE) throw;
        }
    }
    if (target) {
        if (target->isDirectory != it->isDirectory) throw POSIXError(target->isDirectory ? EISDIR : ENOTDIR);
        if (target->isDirectory) {
            if (tree_->hasOverlayEntries(target->id)) throw POSIXError(ENOTEMPTY);
            const auto tb = target->backing();
            if (tb.isRemote()) {
                const auto live = readers_->read([&](DriveMirror& m) { return m.children(tb.nodeId, false); });
                if (!live.empty()) throw POSIXError(ENOTEMPTY);
            }
        }
    }
    const auto destBacking = dest->backing();
    const bool localDestination = destBacking.kind == Backing::Kind::local || isLocalOnly(newName);
    const auto backing = it->backing();

    if (!backing.isRemote() && localDestination) {
        dropOver(target, false);
        tree_->moveInOverlay(*it, fromDir, toDir, newName);
        if (backing.kind == Backing::Kind::pending) {
            {
                Guard guard(tree_->lock());
                it->setBacking(Backing::local());
                it->dirty = false;
            }
            staging_->removeManifest(*it);
            // Kept on this machine only from now on: nothing of it goes up.
            if (!it->isDirectory) outbox_->dropWaitingSnapshots(it, true);
        }
        return moved(newName);
    }

    if (!backing.isRemote()) {
        if (!destBacking.isRemote() || it->isDirectory) throw POSIXError(EXDEV);
        if (!withoutCopy && target && !target->isDirectory && target->backing().isRemote()) {
            bool uncopied = false;
            {
                Guard guard(tree_->lock());
                uncopied = (target->openRead || target->openWrite) && !target->staging();
            }
            // A descriptor still open on the replaced file keeps reading and writing its bytes,
            // which leave the service once this file's upload becomes the node's new version:
            // nothing has changed yet, and the caller makes the copy outside the move lock.
            if (uncopied) {
                needsCopy = target;
                return std::nullopt;
            }
        }
        // The file move is the step that can fail: it runs before anything else changes.
        if (backing.kind == Backing::Kind::local) {
            if (const auto staging = it->staging()) {
                const auto key = newKey();
                const auto moved = stagingDir_ / (key + ".data");
                stdfs::rename(*staging, moved);
                Guard guard(tree_->lock());
                it->setStaging(moved);
                it->setStagingKey(key);
            }
        }
        std::optional<std::string> replaceNode;
        std::optional<std::string> baseContent;
        std::vector<std::string> ownContents;
        bool succeeds = false;
        // The node the moved file already stands for (it was renamed over it before): it keeps
        // standing for it, and whatever it is renamed over now goes.
        std::optional<std::string> standsFor;
        std::optional<std::string> displaced;
        {
            // Decided in one step against an upload of the target that may end meanwhile: the
            // target is either a node already, or a save whose upload hands its node on.
            Guard guard(tree_->lock());
            standsFor = it->replaceNodeId();
            const auto tb = target ? target->backing() : Backing::pending();
            if (standsFor) {
                if (target && tb.isRemote()) {
                    displaced = tb.nodeId;
                } else if (target && !target->isDirectory) {
                    displaced = target->replaceNodeId();
                }
            } else if (target && tb.isRemote()) {
                replaceNode = tb.nodeId;
                if (!target->isDirectory) {
                    // An upload of the replaced file may still be under way: what it puts on the
                    // node is this device's own, and the node is not removed when it ends.
                    ownContents = target->ownContents;
                    target->successor = it;
                }
            } else if (target && tb.kind == Backing::Kind::pending && !target->isDirectory) {
                // A save over a save not yet uploaded (an editor saving twice in quick succession):
                // the file is still the one the first save replaced, or becomes the node the first
                // save's upload is making.
                replaceNode = target->replaceNodeId();
                baseContent = target->baseContentId();
                ownContents = target->ownContents;
                succeeds = true;
                target->successor = it;
                // With the link, in one step: the first save's upload, ending meanwhile, finds
                // this file standing for the node already and does not hand it the node it made.
                if (replaceNode) {
                    tree_->setReplaces(*it, replaceNode);
                    it->setBaseContentId(baseContent);
                    for (const auto& content : ownContents) addOwnContent(it->ownContents, content);
                }
            }
        }
        if (replaceNode && !succeeds) {
            const auto row = readers_->read([&](DriveMirror& m) { return m.node(*replaceNode); });
            if (row) baseContent = row->contentId;
        }
        if (standsFor) {
            // The node the file stands for moves with it on the service now, so that the name it
            // leaves is free there too, and a file it is renamed over goes. The step that needs
            // the service comes first: should it fail, nothing has changed.
            const bool replaceOnService = displaced && *displaced != *standsFor;
            try {
                engine()->move(*standsFor, destBacking.nodeId, newName, replaceOnService);
            } catch (const UnrecordedChange&) {
                // Moved on the service; the mirror learns so with a later sync, and until the file's
                // upload the node is no entry of any folder anyway.
            } catch (const APIError& error) {
                if (error.isConflict()) conflictAfterSync();
                // Gone meanwhile: the file's upload saves its bytes as a copy of their own.
                if (!error.isGone()) throw;
            }
        }
        // A node the target stands for, or will, is the moved file's now (or was trashed just
        // above): it is never trashed here.
        dropOver(target, replaceNode.has_value() || succeeds || standsFor.has_value());
        tree_->moveInOverlay(*it, fromDir, toDir, newName);
        bool flush = false;
        {
            Guard guard(tree_->lock());
            if (backing.kind == Backing::Kind::local) it->setBacking(Backing::pending());
            if (replaceNode) {
                tree_->setReplaces(*it, replaceNode);
                it->setBaseContentId(baseContent);
            }
            for (const auto& content : ownContents) {
                if (std::find(it->ownContents.begin(), it->ownContents.end(), content) == it->ownContents.end()) it->ownContents.push_back(content);
            }
            // A snapshot already taken goes to the new name and target when it uploads: the same
            // bytes are not taken and sent a second time.
            if (it->queuedUploads < 1 && it->outboxIds.empty()) it->dirty = true;
            flush = it->dirty && !it->openWrite;
        }
        staging_->saveStagingManifest(it);
        outbox_->retargetEntries(it);
        if (flush) outbox_->scheduleFlush(it);
        return moved(newName);
    }

    if (localDestination) throw POSIXError(EPERM);
    if (!destBacking.isRemote()) throw POSIXError(EXDEV);
    // A file not yet uploaded that took a node's place by a rename over it stands for that node:
    // the node is what this move replaces on the service.
    const bool standsForNode = target && !target->backing().isRemote() && target->replaceNodeId().has_value();
    const bool replace = target && (target->backing().isRemote() || standsForNode);
    LocalNode node;
    // The change number of a move the service made that the mirror could not record.
    std::optional<std::int64_t> unrecorded;
    try {
        node = engine()->move(backing.nodeId, destBacking.nodeId, newName, replace);
    } catch (const UnrecordedChange& change) {
        // The move stands on the service (a full disk kept the mirror from recording it): it is
        // done, and the item shows at its new place until a sync brings the mirror in line.
        unrecorded = change.seq();
        node.name = newName;
    } catch (const APIError& error) {
        if (!error.isConflict()) throw;
        conflictAfterSync();
    }
    // The move succeeded: only now is the replaced entry let go.
    if (standsForNode) {
        dropOver(target, true);
    } else if (replace) {
        tree_->markUnlinked(*target);
        staging_->removeManifest(*target);
        if (!target->isDirectory) outbox_->dropWaitingSnapshots(target, true);
    } else {
        dropOver(target, false);
    }
    if (replace) {
        // The service put the replaced node in the trash, but the mirror still lists it under the
        // name: until it learns so, lookups and listings could still hand it out.
        try {
            engine()->sync();
        } catch (const std::exception& error) {
            logLine(std::string("sync after replacing ") + newName + " failed: " + error.what());
        }
    }
    {
        Guard guard(tree_->lock());
        if (tree_->isHeld(*it)) {
            // Its upload is ending: it shows at the new place until the upload's end replays it.
            tree_->setPlace(*it, toDir, node.name);
        } else {
            it->parent = toDir;
            it->setName(node.name);
            tree_->removeFromOverlay(*it, fromDir);
        }
        if (unrecorded) tree_->keepPlace(it, backing.nodeId, *unrecorded);
    }
    tree_->bump(toDir);
    // Its records name where it is now.
    if (!it->isDirectory) {
        staging_->saveStagingManifest(it);
        outbox_->retargetEntries(it);
    }
    return moved(node.name);
}

}  // namespace vt
