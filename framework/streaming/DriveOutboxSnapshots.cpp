// Snapshots of the items' staging copies taken into the outbox, the rewriting of waiting
// snapshots' manifests after a rename, and the start-up recovery of staging copies left by an
// earlier run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "framework/streaming/DriveNames.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/OutboxFiles.h"
#include "framework/streaming/UploadTarget.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
namespace stdfs = std::filesystem;
using namespace outbox_files;

// The kernel stamps a file's modification with a coarse clock, up to a few ms behind the one the
// snapshot time is read from: a change made right after a snapshot can carry an earlier time.
constexpr std::int64_t kModifiedSlackMs = 50;

// The data file's modification time in ms, when it can be read (a link's own, never its target's).
std::optional<std::int64_t> modifiedMs(const stdfs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}


// A regular file of the drive's folders opened for reading, its size in `size`; -1 for anything
// else (a link is not followed and opening never waits on a FIFO or a device).
int openRegular(const stdfs::path& file, off_t& size) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = st.st_size;
    return fd;
}


// Whether two regular files hold the same bytes; false when either cannot be read.
bool sameContents(const stdfs::path& a, const stdfs::path& b) {
    off_t sizeA = 0;
    off_t sizeB = 0;
    const fs::Fd first(openRegular(a, sizeA));
    const fs::Fd second(openRegular(b, sizeB));
    if (first.get() < 0 || second.get() < 0 || sizeA != sizeB) return false;
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    for (;;) {
        const auto n = fs::readFully(first.get(), x.data(), x.size());
        if (n < 0 || n != fs::readFully(second.get(), y.data(), y.size())) return false;
        if (n == 0) return true;
        if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin())) return false;
    }
}


}  // namespace

void DriveOutbox::scheduleFlush(const std::shared_ptr<Item>& item) {
    UploadManifest manifest;
    stdfs::path staging;
    const auto account = session_.accountId();
    {
        Guard guard(tree_.lock());
        const auto backing = item->backing();
        const auto copy = item->staging();
        if (!item->dirty || item->unlinked || backing.kind == Backing::Kind::local || !copy) return;
        const auto target = uploadTarget(*item, tree_, readers_);
        // A new file whose folder is not on the service yet waits for it.
        if (!target.parentId) return;
        manifest.id = drive_names::newKey();
        manifest.itemID = item->id;
        target.applyTo(manifest);
        manifest.mtime = target.mtime;
        manifest.createdAt = Clock::nowMs();
        manifest.account = account;
        manifest.chain = item->stagingKey();
        item->dirty = false;
        ++item->queuedUploads;
        staging = *copy;
    }
    const auto destination = outboxDir_ / (manifest.id + ".data");
    const auto now = Clock::nowMs();
    bool shared = false;
    bool copied = DriveStaging::clone(staging, destination);
    if (!copied) {
        // No room for a copy (a full disk): the snapshot shares the staging copy's blocks, and
        // the next change of the staging copy makes it a copy of its own first, failing then,
        // with ENOSPC to the writer, if there is still no room.
        removeQuietly(destination);
        shared = ::link(staging.c_str(), destination.c_str()) == 0;
    }
    // A snapshot counts only with its manifest beside it: without one it could be neither uploaded
    // after a restart nor told from a leftover, while the staging copy would already count as sent.
    const bool taken = (copied || shared) && saveEntry(manifest);
    if (!taken) {
        removeQuietly(destination);
        {
            Guard guard(tree_.lock());
            item->dirty = true;
            --item->queuedUploads;
        }
        logLine("couldn't snapshot " + manifest.name + " for upload");
        return;
    }
    bool removed = false;
    {
        Guard guard(tree_.lock());
        // Removed while the snapshot was taken: the removal did not see it among the item's
        // snapshots, so it goes here, before anything can upload it.
        removed = item->unlinked;
        if (removed) {
            --item->queuedUploads;
        } else {
            item->snapshotAt = now;
            item->outboxIds.insert(manifest.id);
        }
    }
    if (removed) {
        removeQuietly(outboxDir_ / (manifest.id + ".json"));
        removeQuietly(destination);
        forgetOutboxEntry(manifest.id);
        return;
    }
    if (shared) staging_.markShared(item);
    staging_.saveStagingManifest(item);
    queueUpload(item, manifest);
}


void DriveOutbox::recoverStaging() {
    // Manifests being written when an earlier run was killed.
    fs::removeAbandonedTemporaries(staging_.dir());
    fs::removeAbandonedTemporaries(outboxDir_);
    const auto keyInUse = [this](const std::string& key) {
        return tree_.any([&key](const Item& item) { return item.stagingKey() == key; });
    };
    // The outbox's snapshots by the item and by the staging copy they were taken of, read once
    // when first needed: a copy is compared with its own file's snapshots only (reading the whole
    // outbox for every copy made a start after thousands of waiting saves take minutes). Entries
    // recovered below carry no item and are never among them.
    std::optional<std::unordered_map<std::uint64_t, std::vector<std::string>>> snapshotsByItem;
    std::unordered_map<std::string, std::vector<std::string>> snapshotsByChain;
    const auto readSnapshots = [&] {
        if (snapshotsByItem) return;
        snapshotsByItem.emplace();
        for (const auto& path : listing(outboxDir_).value_or(std::vector<stdfs::path>{})) {
            if (path.extension() != ".json") continue;
            const auto entry = readManifest(path).record;
            if (!entry || entry->id != path.stem().string()) continue;
            if (entry->itemID) (*snapshotsByItem)[*entry->itemID].push_back(entry->id);
            if (entry->chain) snapshotsByChain[*entry->chain].push_back(entry->id);
        }
    };
    const auto snapshotsOf = [&](std::uint64_t itemID) {
        readSnapshots();
        const auto found = snapshotsByItem->find(itemID);
        return found == snapshotsByItem->end() ? std::vector<std::string>() : found->second;
    };
    // The files set aside in "not uploaded", read once when first needed: a staging copy whose
    // bytes a refused snapshot of it left there under its name was taken and refused already.
    std::optional<std::vector<stdfs::path>> setAside;
    const auto setAsideAlready = [&](const stdfs::path& data, const std::string& name) {
        // Unlisted, nothing counts as set aside: at worst the copy goes up or aside once more.
        if (!setAside) setAside = listing(notUploadedDir()).value_or(std::vector<stdfs::path>{});
        return std::any_of(setAside->begin(), setAside->end(), [&](const stdfs::path& file) {
            // Named by the snapshot's id, a space and the file's name, numbered when taken.
            const auto text = file.filename().string();
            const auto space = text.find(' ');
            if (space == std::string::npos || !drive_names::isKey(text.substr(0, space))) return false;
            const auto shown = std::string_view(text).substr(space + 1);
            return (shown == name || (shown.starts_with(name) && shown.substr(name.size()).starts_with(' '))) && sameContents(data, file);
        });
    };
    // A copy's record knows what the file's uploads put on the node: its base, once an upload
    // was adopted, and the contents uploads put there since. A snapshot of the copy read before
    // such an upload completed and written after does not know them (nor which node a new
    // file's upload made); it learns them here, as they are no change made elsewhere.
    const auto handDownContents = [&](const UploadManifest& copy) {
        std::vector<std::string> known;
        if (copy.baseContentId) known.push_back(*copy.baseContentId);
        for (const auto& content : copy.ownContents.value_or(std::vector<std::string>{})) known.push_back(content);
        if (known.empty()) return;
        readSnapshots();
        const auto found = snapshotsByChain.find(copy.id);
        if (found == snapshotsByChain.end()) return;
        for (const auto& id : found->second) {
            auto entry = readManifest(outboxDir_ / (id + ".json")).record;
            if (!entry || entry->id != id) continue;
            auto own = entry->ownContents.value_or(std::vector<std::string>{});
            bool learnt = false;
            for (const auto& content : known) {
                if (content != entry->baseContentId) learnt |= addOwnContent(own, content);
            }
            if (!learnt) continue;
            entry->ownContents = std::move(own);
            rewriteEntry(*entry);
        }
    };

    for (const auto& path : listing(staging_.dir()).value_or(std::vector<stdfs::path>{})) {
        if (path.extension() != ".json") continue;
        auto data = path;
        data.replace_extension(".data");
        auto read = readManifest(path);
        // One that can't be read now, or whose copy can't be looked at, waits for the next start.
        if (read.failed) continue;
        auto& manifest = read.record;
        // The id names the outbox files, so only a manifest whose id is its own file's key counts.
        if (!manifest || manifest->id != path.stem().string()) {
            removeQuietly(path);
            continue;
        }
        // The drive only ever leaves regular files here: a link is not followed, nor anything else read.
        const auto copy = isRegularFile(data);
        if (copy == Found::unknown) continue;
        if (copy == Found::no) {
            removeQuietly(path);
            continue;
        }
        if (keyInUse(manifest->id)) continue;
        // Whether the copy goes as unchanged or moves to the outbox, its snapshots there learn
        // what its record knows.
        handDownContents(*manifest);
        if (manifest->snapshotAt) {
            if (const auto modified = modifiedMs(data); modified && *modified + kModifiedSlackMs < *manifest->snapshotAt) {
                removeQuietly(data);
                removeQuietly(path);
                continue;
            }
        }
        // A run cut short between taking a snapshot and recording it beside the staging copy left
        // the same bytes in the outbox already: they go up once, from there.
        if (manifest->itemID && snapshottedAlready(data, snapshotsOf(*manifest->itemID))) {
            removeQuietly(data);
            removeQuietly(path);
            continue;
        }
        // Refused for good and set aside once, with a notice: never again.
        if (setAsideAlready(data, manifest->name)) {
            removeQuietly(data);
            removeQuietly(path);
            continue;
        }
        manifest->itemID.reset();
        // The copy continues its file's chain of snapshots and is the newest of them; whether it
        // becomes a version or a copy is decided at its upload, against the node as it is then.
        manifest->chain = manifest->id;
        manifest->createdAt = Clock::nowMs();
        manifest->snapshotAt.reset();
        // The manifest goes first: outbox data never stands without one, and a start cut short here
        // finds the staging copy again and writes the same entry.
        const auto outManifest = outboxDir_ / (manifest->id + ".json");
        if (!saveEntry(*manifest)) continue;
        if (!renameQuietly(data, outboxDir_ / (manifest->id + ".data"))) {
            // Kept with its staging manifest, so the next start tries again.
            removeQuietly(outManifest);
            forgetOutboxEntry(manifest->id);
            continue;
        }
        removeQuietly(path);
    }

    // A snapshot cut short before its manifest was written: its staging copy was not yet marked as
    // snapshotted, so it went to the outbox again above.
    for (const auto& path : listing(outboxDir_).value_or(std::vector<stdfs::path>{})) {
        if (path.extension() != ".data" || !drive_names::isKey(path.stem().string())) continue;
        if (existsQuietly(outboxDir_ / (path.stem().string() + ".json")) == Found::no) removeQuietly(path);
    }

    for (const auto& path : listing(staging_.dir()).value_or(std::vector<stdfs::path>{})) {
        // A private copy being made of a staging copy when a run ended (see unshareStaging).
        if (path.extension() == ".own" && path.filename().string().front() == '.') {
            removeQuietly(path);
            continue;
        }
        if (path.extension() != ".data") continue;
        const auto key = path.stem().string();
        if (keyInUse(key)) continue;
        if (existsQuietly(staging_.dir() / (key + ".json")) != Found::no) continue;
        removeQuietly(path);
    }
}


void DriveOutbox::retargetEntries(const std::shared_ptr<Item>& item) {
    std::vector<UploadManifest> rewritten;
    std::vector<std::string> kept;
    std::optional<UploadTarget> now;
    std::optional<std::string> ownNode;  // the node the file is, when its bytes go to that node
    {
        Guard guard(tree_.lock());
        if (item->outboxIds.empty()) return;
        if (item->backing().isRemote() && !item->copyNodeId()) ownNode = item->backing().nodeId;
        now = uploadTarget(*item, tree_, readers_);
        if (!now->parentId) return;  // a folder not on the service yet: its entries wait as they are
        std::set<std::string> queued;
        for (auto& m : item->uploadQueue) {
            now->applyTo(m);
            rewritten.push_back(m);
            queued.insert(m.id);
        }
        for (const auto& id : item->outboxIds) {
            if (!queued.contains(id)) kept.push_back(id);
        }
    }
    for (const auto& id : kept) {
        if (auto m = readManifest(outboxDir_ / (id + ".json")).record) {
            now->applyTo(*m);
            // Under way, or tried already: its completion may put the node back where its upload
            // began, after this move. A restart before its end shows the file where the record
            // says, not where that left the node, and its upload moves the node there.
            if (ownNode && m->nodeId == ownNode) m->replacing = true;
            rewritten.push_back(std::move(*m));
        }
    }
    // The outbox says where the file is now: a restart before the upload finds it there.
    for (const auto& m : rewritten) rewriteEntry(m);
}


bool DriveOutbox::snapshottedAlready(const stdfs::path& data, const std::vector<std::string>& snapshots) {
    return std::any_of(snapshots.begin(), snapshots.end(),
                       [&](const std::string& id) { return sameContents(data, outboxDir_ / (id + ".data")); });
}

}  // namespace vt
