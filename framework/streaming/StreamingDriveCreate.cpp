#include "framework/api/APIError.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SQLiteDB.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The parent a new entry goes into: a live directory.
std::shared_ptr<StreamingDrive::Item> liveDirectory(StreamingDrive& drive, std::uint64_t dir) {
    auto d = drive.tree().item(dir);
    Guard guard(drive.tree().lock());
    if (!d->isDirectory || d->unlinked) throw POSIXError(ENOTDIR);
    return d;
}

}  // namespace

void StreamingDrive::conflictAfterSync() {
    // Bring the mirror up to date so the host's next lookup finds the entry that holds the name.
    try {
        engine()->sync();
    } catch (const std::exception&) {
        // the conflict is reported either way
    }
    throw POSIXError(EEXIST);
}

StreamingDrive::NamedID StreamingDrive::createFile(const std::string& name, std::uint64_t dir) {
    if (readOnly) throw POSIXError(EROFS);
    validate(name);
    const auto d = liveDirectory(*this, dir);
    if (tree_->exists(name, *d)) throw POSIXError(EEXIST);
    const bool local = d->backing().kind == Backing::Kind::local || isLocalOnly(name);
    const auto now = Clock::nowMs();
    auto made = std::make_shared<Item>(tree_->randomID(), false, local ? Backing::local() : Backing::pending(), dir, name, now, now);
    const auto key = newKey();
    const auto path = (local ? localDir_ : stagingDir_) / (key + ".data");
    try {
        fs::createPrivateFile(path);
    } catch (const fs::FsError&) {
        throw POSIXError(EIO);
    }
    made->setStaging(path);
    made->setStagingKey(key);
    made->dirty = !local;
    {
        Guard guard(tree_->lock());
        tree_->addToOverlay(made, dir);
    }
    if (!local) staging_->saveStagingManifest(made);
    return {made->id, name};
}

StreamingDrive::NamedID StreamingDrive::createDirectory(const std::string& name, std::uint64_t dir) {
    if (readOnly) throw POSIXError(EROFS);
    validate(name);
    const auto d = liveDirectory(*this, dir);
    if (tree_->exists(name, *d)) throw POSIXError(EEXIST);
    const auto backing = d->backing();
    if (backing.kind == Backing::Kind::local || isLocalOnly(name)) {
        const auto now = Clock::nowMs();
        auto made = std::make_shared<Item>(tree_->randomID(), true, Backing::local(), dir, name, now, now);
        Guard guard(tree_->lock());
        tree_->addToOverlay(made, dir);
        return {made->id, name};
    }
    if (!backing.isRemote()) throw POSIXError(ENOTDIR);
    LocalNode node;
    try {
        node = engine()->createFolder(backing.nodeId, name, std::nullopt, Clock::nowMs());
    } catch (const APIError& error) {
        if (!error.isConflict()) throw;
        conflictAfterSync();
    }
    const auto made = tree_->itemFor(node, dir);
    return {made->id, node.name};
}

void StreamingDrive::remove(std::uint64_t id, const std::string&, std::uint64_t dir) {
    if (readOnly) throw POSIXError(EROFS);
    const auto it = tree_->item(id);
    if (id == rootID) throw POSIXError(EBUSY);
    // An upload of the item ending meanwhile binds it to its node: it comes wholly before this
    // removal (which then trashes that node) or wholly after (and trashes it itself), never
    // between reading what the item is and marking it removed.
    MoveGuard moving(*it);
    const auto backing = it->backing();
    if (it->isDirectory) {
        if (tree_->hasOverlayEntries(id)) throw POSIXError(ENOTEMPTY);
        if (backing.isRemote()) {
            const auto live = readers_->read([&](DriveMirror& m) { return m.children(backing.nodeId, false); });
            if (!live.empty()) throw POSIXError(ENOTEMPTY);
        }
    }
    // A file renamed over a node stands for it: removing the file removes the node.
    const auto target = backing.isRemote() ? std::optional<std::string>(backing.nodeId) : it->replaceNodeId();
    bool recordLater = false;
    // The change number of a removal the service made that the mirror could not record.
    std::optional<std::int64_t> unrecorded;
    if (target) {
        const auto removing = [&](bool on) {
            Guard guard(tree_->lock());
            it->removing = on;
        };
        const auto e = engine();
        // An upload of the file finding its node in the trash meanwhile leaves it there.
        removing(true);
        try {
            e->trash(*target);
        } catch (const SQLiteDB::DBError& error) {
            // The trash writes the drive's database only once the service has answered: the
            // service holds the removal, which the mirror learns once it can be written again (a
            // full disk, whose room this removal may be what gives back).
            logLine("removed " + it->name() + " on the service, not yet in the drive's records: " + error.description());
            recordLater = true;
            // The answer itself unrecorded: the mirror still lists the node, which is no entry
            // from now on.
            if (const auto* change = dynamic_cast<const UnrecordedChange*>(&error)) unrecorded = change->seq();
        } catch (const APIError& error) {
            // Already gone from the service: the removal has nothing left to do there.
            if (!error.isGone()) {
                removing(false);
                throw;
            }
        } catch (...) {
            removing(false);
            throw;
        }
    }
    std::vector<std::string> ownContents;
    {
        Guard guard(tree_->lock());
        it->removing = false;
        // Contents an upload of a file never bound to a node got as far as completing.
        if (!target && !it->isDirectory) ownContents = it->ownContents;
        if (!backing.isRemote()) tree_->setReplaces(*it, std::nullopt);
        it->unlinked = true;
        it->dirty = false;
        if (backing.isRemote()) tree_->unbindNode(backing.nodeId, id);
        tree_->removeFromOverlay(*it, dir);
        if (unrecorded) tree_->keepRemoved(*target, *unrecorded);
    }
    // What it had waiting in the outbox goes with it; an upload already under way is undone
    // once it ends. Its copy stays for the descriptors still open on it, but without a record a
    // restart would bring it back from.
    if (!it->isDirectory) {
        outbox_->dropWaitingSnapshots(it, true);
        staging_->removeManifest(*it);
    }
    staging_->dropStagingIfIdle(it);
    if (recordLater) {
        outbox_->trashWhenRemoved(target, {}, it->name());
    } else if (!ownContents.empty()) {
        // Its answer lost, that upload may have made the node all the same.
        outbox_->trashWhenRemoved(std::nullopt, std::move(ownContents), it->name());
    }
    tree_->bump(dir);
    notifyChanged();
}

}  // namespace vt
