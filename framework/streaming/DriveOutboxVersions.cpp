// What the upload of a snapshot becomes for a file that has a node: a new version, a conflicted
// copy, a recovered copy or a new file; the removal of the snapshots an upload supersedes; and
// the binding of the uploaded item to its node.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/streaming/DriveNames.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/OutboxFiles.h"
#include "framework/streaming/POSIXError.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Task.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
namespace stdfs = std::filesystem;

// A time closer than this to the service's is not worth a request.
constexpr std::int64_t kTimeToleranceMs = 1000;

// Another device changed the node while this one's version was being sent.
struct ChangedMeanwhile : std::exception {
    const char* what() const noexcept override { return "The file changed on another device meanwhile."; }
};

// The file's creation time in ms, else its modification time where the file system keeps no
// creation time; none when neither can be read.
std::optional<std::int64_t> creationMs(const stdfs::path& file) {
    struct statx stx {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0) return std::nullopt;
    const auto& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

bool sameText(const std::string& a, const std::string& b) { return a == b || unicode::nfc(a) == unicode::nfc(b); }

// Whether the node's contents changed since the snapshot's base through another device: contents
// this device's own earlier snapshots of the file put there are no such change.
bool changedElsewhere(const DriveOutbox::UploadManifest& m, const LocalNode& node) {
    if (!m.baseContentId || !node.contentId || *m.baseContentId == *node.contentId) return false;
    if (m.ownContents && std::find(m.ownContents->begin(), m.ownContents->end(), *node.contentId) != m.ownContents->end()) return false;
    return true;
}

bool samePlace(const LocalNode& a, const LocalNode& b) { return a.parentId == b.parentId && a.name == b.name; }

}  // namespace

std::int64_t DriveOutbox::snapshotTime(const std::optional<UploadManifest>& m, const stdfs::path& url) {
    const std::optional<UploadManifest> manifest = m ? m : outbox_files::readManifest(url).record;
    if (manifest && manifest->createdAt) return *manifest->createdAt;
    return creationMs(url).value_or(0);
}

DriveOutbox::Uploaded DriveOutbox::uploadVersion(const stdfs::path& url, const std::string& nodeId, const UploadManifest& m,
                                                 std::int64_t mtimeMs, Engine& engine) {
    const std::string root(DriveMirror::rootId);
    // The conflict test needs the service's latest contents; without them the mirror's stand.
    try {
        engine.sync();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logLine(std::string("sync before the upload of ") + m.name + " failed: " + error.what());
    }
    UploadOptions options{.mtime = mtimeMs, .followLinks = false};
    options.beforeComplete = ownContentRecorder(m);
    // Gone from the mirror, or deleted for good, as the service now has it: a new file or a copy.
    if (const auto plan = planUpload(m, readers_); plan.kind != UploadKind::version || plan.nodeId != nodeId) {
        return land(plan, url, m, mtimeMs, engine);
    }
    auto row = readers_.read([&](DriveMirror& mr) { return mr.node(nodeId); });
    if (!row) return land(planUpload(m, readers_), url, m, mtimeMs, engine);
    LocalNode node = std::move(*row);
    if (node.deletedAt) {
        // Removed on the volume since this upload began: there is nothing to bring back.
        if (const auto item = itemOfEntry(m.itemID)) {
            Guard guard(tree_.lock());
            if (item->unlinked || item->removing) throw POSIXError(ENOENT);
        }
        node = engine.restoreAvoidingConflicts(nodeId, std::nullopt);
    }
    const std::string parent = node.parentId.value_or(root);
    const auto conflictedCopy = [&](const LocalNode& of) {
        return land(conflictedCopyPlan(of, engine.session().deviceName, readers_), url, m, mtimeMs, engine);
    };
    const auto item = itemOfEntry(m.itemID);
    // What this device's other saves of the file put on the node since this upload began (a save
    // it was renamed over) is its own too.
    const auto withOwnSince = [&] {
        auto mine = m;
        if (!item) return mine;
        auto contents = mine.ownContents.value_or(std::vector<std::string>{});
        {
            Guard guard(tree_.lock());
            for (const auto& content : item->ownContents) addOwnContent(contents, content);
        }
        if (!contents.empty()) mine.ownContents = std::move(contents);
        return mine;
    };
    if (changedElsewhere(withOwnSince(), node)) return conflictedCopy(node);

    // The service can't replace on a condition: the node is looked at once more right before the
    // new version is completed, and another device's change found then turns this one into a copy.
    std::optional<LocalNode> changed;
    std::optional<LocalNode> seen;  // the node at that last look
    std::optional<ItemPlace> followFrom;
    std::shared_ptr<void> held;
    std::shared_ptr<void> alone;
    auto version = options;
    version.replacing = nodeId;
    version.beforeComplete = [&, record = options.beforeComplete](const std::string& contentId) {
        alone = completeVersionAlone(nodeId);
        // Read before the look: a move on the volume that the look may have missed shows as a
        // change of the item's place since.
        bool itsNode = false;
        const auto itemPlace = item ? placeOfItem(*item, nodeId, itsNode) : std::nullopt;
        try {
            engine.sync();
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // the mirror's view stands
        }
        auto now = readers_.read([&](DriveMirror& mr) { return mr.node(nodeId); });
        if (item) {
            Guard guard(tree_.lock());
            // Saved over: the newer save goes to the node after this, or went already; these
            // older bytes must not land on top of it.
            if (item->unlinked && item->successor.lock()) throw SavedOver();
        }
        if (now && !now->purged && changedElsewhere(withOwnSince(), *now)) {
            changed = std::move(now);
            throw ChangedMeanwhile();
        }
        if (now && !now->purged && !now->deletedAt) {
            // The item is its node: a place it shows that differs from the node's is one it was
            // given here since, or one the node left on another device. A file that took the
            // node's place here follows it only when the node moved while this save went up:
            // otherwise its place is one the node has yet to take.
            if (itemPlace && (itsNode || !samePlace(*now, node))) followFrom = itemPlace;
            seen = std::move(now);
        }
        // From here the completion may put the node back where the upload began: the file shows
        // where it is on the volume until adopt() has replayed that place on the node.
        if (item && itsNode && !held) held = tree_.hold(item, nodeId);
        if (record) record(contentId);
    };
    LocalNode done;
    try {
        done = engine.upload(url, parent, node.name, version);
    } catch (const ChangedMeanwhile&) {
        alone.reset();
        return conflictedCopy(*changed);
    }
    alone.reset();
    if (!seen) return {std::move(done), UploadKind::version, std::nullopt, std::move(held)};

    const std::int64_t completed = done.version;
    // The completion puts the node where its upload began: moved or renamed since on another
    // device (or on the volume before the look), it goes back where the look found it.
    if (!samePlace(done, *seen)) {
        try {
            done = engine.move(done.id, seen->parentId.value_or(root), seen->name, false);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            logLine("couldn't put " + seen->name + " back where it was moved after its upload: " + error.what());
        }
    }
    // Only a new version moves a node's version number, and this device's versions of a file
    // never complete at once (they go up one after the other, and a newer upload of the same
    // file ends the session of an older one): more than this one's own step since the look is
    // another device's version, which this one replaced. Nothing can bring it back; the user
    // hears of it.
    if (completed > seen->version + 1) {
        logLine("a version of \u201c" + done.name + "\u201d saved on another device was replaced by this device's: it landed "
                       "between the last look and this completion");
        notifyUser("\u201c" + done.name + "\u201d was changed on another device while this device saved it; that version was replaced.");
    }
    return {std::move(done), UploadKind::version, std::move(followFrom), std::move(held)};
}

std::shared_ptr<void> DriveOutbox::completeVersionAlone(const std::string& nodeId) {
    std::unique_lock<std::mutex> lock(completingLock_);
    waitCancellable(lock, completingEnded_, [&] { return !completing_.contains(nodeId); });
    completing_.insert(nodeId);
    return std::shared_ptr<void>(nullptr, [this, nodeId](void*) {
        {
            std::lock_guard<std::mutex> guard(completingLock_);
            completing_.erase(nodeId);
        }
        completingEnded_.notify_all();
    });
}

std::optional<DriveOutbox::ItemPlace> DriveOutbox::placeOfItem(const Item& item, const std::string& nodeId, bool& itsNode) {
    Guard guard(tree_.lock());
    const auto backing = item.backing();
    itsNode = backing.isRemote() && backing.nodeId == nodeId;
    if (!itsNode && item.replaceNodeId() != nodeId) return std::nullopt;
    return ItemPlace{tree_.nodeId(item.parent), item.name()};
}

std::function<void(const std::string&)> DriveOutbox::ownContentRecorder(const UploadManifest& m) {
    const auto item = itemOfEntry(m.itemID);
    // Called from the upload's service work, which runs at background priority: the records go
    // to the outbox and staging folders, whose locks the volume's requests wait for, so they are
    // written at the priority of those requests.
    return [this, m, item](const std::string& contentId) {
        runAtPriority(TaskPriority::utility, [&] { recordOwnContent(m, item, contentId); });
    };
}

void DriveOutbox::recordOwnContent(const UploadManifest& m, const std::shared_ptr<Item>& item, const std::string& contentId) {
    // The entry's own record first: a run that ends right after the completion, before the entry
    // goes, leaves it knowing the node it made or changed is its own (a new file is then never
    // sent again as a second file, wherever it was moved since). Taken as it stands, under the
    // move lock a rename rewrites it under.
    {
        MoveGuard moving;
        if (item) moving = MoveGuard(*item);
        std::lock_guard<std::mutex> parking(parkLock_);
        if (auto own = outbox_files::readManifest(outboxDir_ / (m.id + ".json")).record; own && own->id == m.id) {
            auto contents = own->ownContents.value_or(std::vector<std::string>{});
            if (addOwnContent(contents, contentId)) {
                own->ownContents = std::move(contents);
                rewriteEntry(*own);
            }
        } else if (auto removal = outbox_files::readRemoval(removalsDir_ / (m.id + ".json")).record; removal && removal->id == m.id) {
            // Dropped while it uploads: the node it is about to make is what a restart undoes.
            if (addOwnContent(removal->contents, contentId)) writeRemoval(*removal);
        }
    }
    if (!item) return;
    // The item, and the items that saved over it since: they all hold this file's later bytes.
    std::vector<std::shared_ptr<Item>> chain{item};
    {
        Guard guard(tree_.lock());
        for (auto next = item->successor.lock(); next && chain.size() < maxOwnContents; next = next->successor.lock()) {
            chain.push_back(next);
        }
    }
    for (const auto& it : chain) {
        // A rename rewrites the item's records under its move lock (a new name, or the node it
        // now stands for): these are taken from the item and written under that lock too, so
        // neither writes an older record over the other's.
        MoveGuard moving(*it);
        std::vector<UploadManifest> waiting;
        {
            Guard guard(tree_.lock());
            if (addOwnContent(it->ownContents, contentId)) {
                for (auto& queued : it->uploadQueue) {
                    queued.ownContents = it->ownContents;
                    waiting.push_back(queued);
                }
            }
        }
        // Recorded before the completion, so that a run cut short right after it still knows
        // the node's new contents for its own.
        for (const auto& queued : waiting) rewriteEntry(queued);
        staging_.saveStagingManifest(it);
    }
}

void DriveOutbox::noteEntry(const UploadManifest& m) {
    const auto path = outboxDir_ / (m.id + ".json");
    IndexEntry entry{m.nodeId ? nodeTarget(*m.nodeId) : nameTarget(m.parentId, drive_names::folded(m.name)), m.name,
                     m.createdAt ? m.createdAt : creationMs(path), m.recovered.value_or(false), m.itemID};
    std::lock_guard<std::mutex> guard(indexLock_);
    eraseFromIndexLocked(m.id);
    byTarget_[entry.target].insert(m.id);
    index_.emplace(m.id, std::move(entry));
}

void DriveOutbox::eraseFromIndexLocked(const std::string& id) {
    const auto it = index_.find(id);
    if (it == index_.end()) return;
    if (const auto same = byTarget_.find(it->second.target); same != byTarget_.end()) {
        same->second.erase(id);
        if (same->second.empty()) byTarget_.erase(same);
    }
    index_.erase(it);
}

bool DriveOutbox::saveEntry(const UploadManifest& m) {
    if (!outbox_files::writeManifest(outboxDir_ / (m.id + ".json"), m)) return false;
    noteEntry(m);
    return true;
}

bool DriveOutbox::rewriteEntry(const UploadManifest& m) {
    if (!outbox_files::rewriteManifest(outboxDir_ / (m.id + ".json"), m)) {
        if (outbox_files::isRegularFile(outboxDir_ / (m.id + ".json")) == outbox_files::Found::no) forgetOutboxEntry(m.id);
        return false;
    }
    noteEntry(m);
    return true;
}

void DriveOutbox::forgetOutboxEntry(const std::string& id) {
    {
        std::lock_guard<std::mutex> guard(roomLock_);
        roomWaits_.erase(id);
    }
    std::lock_guard<std::mutex> guard(indexLock_);
    eraseFromIndexLocked(id);
}

void DriveOutbox::indexAll() {
    {
        std::lock_guard<std::mutex> guard(indexLock_);
        if (indexedAll_) return;
        indexedAll_ = true;
    }
    // Until every entry was read the index is incomplete, and the next use reads again: an
    // older entry missing from it would not be dropped, and could go up after a newer one.
    const auto listed = outbox_files::listing(outboxDir_);
    bool whole = listed.has_value();
    for (const auto& path : listed.value_or(std::vector<stdfs::path>{})) {
        if (path.extension() != ".json") continue;
        const auto id = path.stem().string();
        {
            std::lock_guard<std::mutex> guard(indexLock_);
            if (index_.contains(id)) continue;
        }
        const auto read = outbox_files::readManifest(path);
        whole &= !read.failed;
        if (read.record && read.record->id == id) noteEntry(*read.record);
    }
    if (!whole) {
        std::lock_guard<std::mutex> guard(indexLock_);
        indexedAll_ = false;
    }
}

void DriveOutbox::dropSuperseded(const UploadManifest& m, std::int64_t takenAt, const std::string& nodeId) {
    indexAll();
    std::vector<std::pair<std::string, IndexEntry>> candidates;
    {
        std::lock_guard<std::mutex> guard(indexLock_);
        const auto collect = [&](const std::string& target) {
            const auto same = byTarget_.find(target);
            if (same == byTarget_.end()) return;
            for (const auto& id : same->second) candidates.emplace_back(id, index_.at(id));
        };
        collect(nodeTarget(nodeId));
        // An entry that named no node went to its folder under its name.
        if (!m.nodeId) collect(nameTarget(m.parentId, drive_names::folded(m.name)));
    }
    for (const auto& [id, other] : candidates) {
        if (id == m.id) continue;
        // Edits saved from an earlier run as a recovered copy are in no newer upload.
        if (other.recovered) continue;
        if (other.createdAt.value_or(0) >= takenAt) continue;
        if (!claim(id)) continue;  // another task is on it
        const bool present = outbox_files::isRegularFile(outboxDir_ / (id + ".json")) == outbox_files::Found::yes;
        deleteEntry(id, itemOfEntry(other.itemID));
        unclaim(id);
        if (present) logLine("dropped an older snapshot of " + other.name + ": a newer one already uploaded");
    }
}

void DriveOutbox::adopt(const std::shared_ptr<Item>& item, Uploaded uploaded) {
    const LocalNode& node = uploaded.node;
    // A rename of the item is either wholly before this (its name is replayed on the node) or
    // wholly after (its own move reaches the node): never between reading the name and the replay.
    MoveGuard moving(*item);
    // Until the replay, the node may show where the upload began: the file stays where it is on
    // the volume (a new file keeps its overlay entry rather than leave it at once).
    std::shared_ptr<void> held = std::move(uploaded.held);
    std::shared_ptr<void> heldHere;
    bool own = false;
    bool unlinked = false;
    std::optional<std::string> parentNodeId;
    std::string name;
    std::int64_t mtime = 0;
    std::optional<std::string> replaced;
    std::shared_ptr<Item> successor;
    bool follow = false;
    {
        Guard guard(tree_.lock());
        const auto backing = item->backing();
        replaced = item->replaceNodeId();
        // A save renamed over this one takes its place at once; it is marked removed a moment later.
        successor = item->successor.lock();
        const bool wasPending = backing.kind == Backing::Kind::pending;
        const auto copy = item->copyNodeId();
        const bool toCopy = !UploadPlan::replaysOnNode(uploaded.kind) || (copy && *copy == node.id);
        if (wasPending || item->replaceNodeId()) {
            // The item has its node now (a copy's, when that is what its edits became). Its own
            // node keeps it held at its place until the replay below.
            if (!toCopy && !item->unlinked && !successor) heldHere = tree_.hold(item, node.id);
            if (!heldHere) tree_.dropFromOverlay(*item, item->parent);
            item->setBacking(Backing::remote(node.id));
            tree_.setReplaces(*item, std::nullopt);
            item->setCopyNodeId(std::nullopt);
            // A file saved over meanwhile (its successor) no longer stands for the node here.
            if (!item->unlinked && !successor) tree_.bindNode(node.id, item->id);
            tree_.bump(item->parent);
            own = !toCopy;
            if (toCopy) item->setName(node.name);
        } else if (toCopy) {
            // The open file's later saves go to the copy, not to a new copy each time.
            item->setCopyNodeId(node.id);
        } else {
            own = backing.isRemote() && backing.nodeId == node.id;
        }
        item->setBaseContentId(node.contentId);
        // The contents this device put there are the base now.
        item->ownContents.clear();
        // A staging copy holds the newest bytes, newer snapshots' included: its size stands.
        if (!item->dirty && !item->staging()) item->size = node.size;
        parentNodeId = tree_.nodeId(item->parent);
        name = item->name();
        unlinked = item->unlinked || successor;
        mtime = item->mtime;
        // Not moved on the volume since the last look: the item's place may be one the node left.
        follow = own && uploaded.followFrom && parentNodeId == uploaded.followFrom->parentNodeId &&
                 sameText(name, uploaded.followFrom->name);
    }

    // Removals, moves and times are replayed on the item's own node only, never on a copy.
    if (own) {
        std::shared_ptr<Engine> e;
        try {
            e = session_.engine();
        } catch (const std::exception&) {
            e.reset();
        }
        if (unlinked && successor) {
            // Saved over before this upload ended: the node is the file the newer save goes to,
            // unless that save already has its file (then this was a temporary file's upload
            // that no name shows any more, and it goes).
            bool handOver = false;
            bool same = false;
            {
                Guard guard(tree_.lock());
                // The file is the newest save of the line: one saved over in turn hands it on.
                for (std::size_t n = 0; successor->unlinked && n < maxOwnContents; ++n) {
                    auto later = successor->successor.lock();
                    if (!later) break;
                    successor = std::move(later);
                }
                const auto next = successor->replaceNodeId();
                handOver = successor->backing().kind == Backing::Kind::pending && !successor->unlinked && !next;
                // Or the newer save's own upload bound it to this very node already.
                same = next == node.id || (successor->backing().isRemote() && successor->backing().nodeId == node.id);
                if (handOver) {
                    tree_.setReplaces(*successor, node.id);
                    successor->setBaseContentId(node.contentId);
                }
            }
            if (handOver) staging_.saveStagingManifest(successor);
            if (handOver || same) return;
        }
        if (unlinked) {
            if (e) {
                try {
                    e->trash(node.id);
                } catch (const std::exception& error) {
                    logLine("couldn't remove " + node.name + " after its upload: " + error.what());
                    trashWhenRemoved(node.id, {}, node.name);
                }
            }
            return;
        }
        LocalNode now = node;
        if (follow) {
            // The node stays where it is, wherever another device put it, and the item shows it there.
            Guard guard(tree_.lock());
            const auto dir = tree_.parentIdOf(node);
            if (!item->unlinked && (dir != item->parent || !sameText(node.name, item->name()))) tree_.setPlace(*item, dir, node.name);
        } else if (e && parentNodeId && (node.parentId != parentNodeId || !sameText(node.name, name))) {
            // Renamed over another file while it went up as a new one: it takes that file's place.
            const bool replace = replaced && *replaced != node.id;
            try {
                now = e->move(node.id, *parentNodeId, name, replace);
            } catch (const std::exception& error) {
                logLine("couldn't move " + node.name + " after its upload: " + error.what());
            }
            // The service put the replaced file in the trash, but the mirror still lists it under
            // the name: until it learns so, a lookup could hand that file out for this one (and a
            // removal remove that one instead).
            if (replace) {
                try {
                    e->sync();
                } catch (const std::exception& error) {
                    logLine("sync after replacing " + name + " failed: " + error.what());
                }
            }
        }
        bool clean = false;
        {
            Guard guard(tree_.lock());
            // Replayed (or not to be): the file shows its node's place again.
            held.reset();
            heldHere.reset();
            // Where the replay could not follow the volume, the item shows the node's name.
            if (!sameText(now.name, item->name()) && !item->unlinked) {
                tree_.dropFromOverlay(*item, item->parent);
                item->setName(now.name);
                tree_.bump(item->parent);
            }
            clean = !item->dirty;
            mtime = item->mtime;
        }
        // A time set while the upload ran (as "cp -p" does right after closing) still arrives.
        if (e && clean && std::llabs(now.mtime - mtime) > kTimeToleranceMs) {
            try {
                e->setModified(node.id, mtime);
            } catch (const std::exception& error) {
                logLine("couldn't set the time of " + node.name + ": " + error.what());
            }
        }
    }

    moving.unlock();
    bool flush = false;
    {
        Guard guard(tree_.lock());
        flush = item->dirty && !item->openWrite;
    }
    // Otherwise the upload's end records what the item is bound to now, unless its copy goes.
    if (flush) scheduleFlush(item);
}

}  // namespace vt
