#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <cerrno>
#include <system_error>
#include <vector>

#include "framework/engine/UUID.h"
#include "framework/store/DriveMirror.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/OutboxFiles.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/fs/FileSystem.h"
#include "platform/json/Json.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
namespace stdfs = std::filesystem;
using namespace outbox_files;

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

bool StreamingDrive::snapshottedAlready(const UploadManifest& staging, const stdfs::path& data) {
    if (!staging.itemID) return false;
    for (const auto& path : listing(outboxDir_)) {
        if (path.extension() != ".json") continue;
        const auto entry = readManifest(path);
        if (!entry || entry->itemID != staging.itemID || entry->id != path.stem().string()) continue;
        if (sameContents(data, outboxDir_ / (entry->id + ".data"))) return true;
    }
    return false;
}

// ---- Manifest ----

std::string StreamingDrive::newKey() { return randomUUID(true); }

bool StreamingDrive::isKey(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string StreamingDrive::UploadManifest::encode() const {
    json::Json j = json::Json::object();
    j["id"] = id;
    if (itemID) j["itemID"] = *itemID;  // stored as an unsigned integer: ids above 2^63 stay exact
    j["parentId"] = parentId;
    j["name"] = name;
    json::putOptional(j, "nodeId", nodeId);
    json::putOptional(j, "baseContentId", baseContentId);
    j["mtime"] = mtime;
    json::putOptional(j, "recovered", recovered);
    json::putOptional(j, "snapshotAt", snapshotAt);
    json::putOptional(j, "createdAt", createdAt);
    json::putOptional(j, "account", account);
    json::putOptional(j, "chain", chain);
    json::putOptional(j, "ownContents", ownContents);
    json::putOptional(j, "replacing", replacing);
    return json::prettyText(j);
}

std::optional<StreamingDrive::UploadManifest> StreamingDrive::UploadManifest::decode(std::string_view text) {
    try {
        const auto j = json::parse(text);
        DriveUploadManifest m;
        m.id = json::requireString(j, "id");
        if (!StreamingDrive::isKey(m.id)) return std::nullopt;
        if (const auto it = j.find("itemID"); it != j.end() && !it->is_null()) {
            if (it->is_number_unsigned()) {
                m.itemID = it->get<std::uint64_t>();
            } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
                m.itemID = static_cast<std::uint64_t>(it->get<std::int64_t>());
            } else {
                return std::nullopt;
            }
        }
        m.parentId = json::requireString(j, "parentId");
        m.name = json::requireString(j, "name");
        m.nodeId = json::optionalString(j, "nodeId");
        m.baseContentId = json::optionalString(j, "baseContentId");
        m.mtime = json::requireInt(j, "mtime");
        m.recovered = json::optionalBool(j, "recovered");
        m.snapshotAt = json::optionalInt(j, "snapshotAt");
        m.createdAt = json::optionalInt(j, "createdAt");
        m.account = json::optionalString(j, "account");
        m.chain = json::optionalString(j, "chain");
        m.replacing = json::optionalBool(j, "replacing");
        if (const auto it = j.find("ownContents"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) return std::nullopt;
            std::vector<std::string> ids;
            for (const auto& id : *it) {
                if (!id.is_string()) return std::nullopt;
                ids.push_back(id.get<std::string>());
            }
            m.ownContents = std::move(ids);
        }
        return m;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- Staging manifests ----

void StreamingDrive::saveStagingManifest(const std::shared_ptr<Item>& item) {
    std::optional<UploadManifest> manifest;
    const auto account = session_->accountId();
    {
        Guard guard(tree_->lock());
        const auto key = item->stagingKey();
        const auto backing = item->backing();
        // A removed file's copy serves only the descriptors still open on it: nothing of it may
        // come back after a restart.
        if (!key || backing.kind == Backing::Kind::local || item->unlinked) return;
        UploadManifest m;
        m.id = *key;
        m.itemID = item->id;
        if (auto parent = nodeId(item->parent)) {
            m.parentId = std::move(*parent);
        } else if (backing.isRemote()) {
            // A folder the host has not looked at in this run: the node knows its folder.
            const auto row = readers_->read([&](DriveMirror& mr) { return mr.node(backing.nodeId); });
            m.parentId = row && row->parentId ? *row->parentId : std::string(DriveMirror::rootId);
        } else {
            m.parentId = DriveMirror::rootId;
        }
        m.name = item->name();
        m.nodeId = backing.isRemote() ? std::optional<std::string>(backing.nodeId) : item->replaceNodeId();
        if (!backing.isRemote() && m.nodeId) m.replacing = true;
        m.baseContentId = item->baseContentId();
        m.mtime = item->mtime;
        m.snapshotAt = item->snapshotAt;
        m.account = account;
        m.chain = key;
        if (!item->ownContents.empty()) m.ownContents = item->ownContents;
        manifest = std::move(m);
    }
    if (!isKey(manifest->id)) return;
    writeManifest(stagingDir_ / (manifest->id + ".json"), *manifest);
}

void StreamingDrive::removeManifest(const Item& item) {
    std::optional<std::string> key;
    {
        Guard guard(tree_->lock());
        key = item.stagingKey();
    }
    if (key && isKey(*key)) removeQuietly(stagingDir_ / (*key + ".json"));
}

// ---- Snapshots ----

bool StreamingDrive::clone(const stdfs::path& source, const stdfs::path& destination) {
    try {
        fs::cloneOrCopy(source, destination, 0600);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void StreamingDrive::scheduleFlush(const std::shared_ptr<Item>& item) {
    UploadManifest manifest;
    stdfs::path staging;
    const auto account = session_->accountId();
    {
        Guard guard(tree_->lock());
        const auto backing = item->backing();
        const auto copy = item->staging();
        if (!item->dirty || item->unlinked || backing.kind == Backing::Kind::local || !copy) return;
        std::optional<std::string> parentId = nodeId(item->parent);
        if (!parentId) {
            if (!backing.isRemote()) return;  // a new file whose folder is not on the service yet
            const auto row = readers_->readOr(std::optional<LocalNode>(), [&](DriveMirror& m) { return m.node(backing.nodeId); });
            if (!row || !row->parentId) return;
            parentId = row->parentId;
        }
        manifest.id = newKey();
        manifest.itemID = item->id;
        manifest.parentId = *parentId;
        manifest.name = item->name();
        manifest.nodeId = backing.isRemote() ? std::optional<std::string>(backing.nodeId) : item->replaceNodeId();
        if (!backing.isRemote() && manifest.nodeId) manifest.replacing = true;
        manifest.baseContentId = item->baseContentId();
        manifest.mtime = item->mtime;
        manifest.createdAt = Clock::nowMs();
        manifest.account = account;
        manifest.chain = item->stagingKey();
        if (!item->ownContents.empty()) manifest.ownContents = item->ownContents;
        item->dirty = false;
        ++item->queuedUploads;
        staging = *copy;
    }
    const auto destination = outboxDir_ / (manifest.id + ".data");
    const auto now = Clock::nowMs();
    bool shared = false;
    bool copied = clone(staging, destination);
    if (!copied) {
        // No room for a copy (a full disk): the snapshot shares the staging copy's blocks, and
        // the next change of the staging copy makes it a copy of its own first, failing then,
        // with ENOSPC to the writer, if there is still no room.
        removeQuietly(destination);
        shared = ::link(staging.c_str(), destination.c_str()) == 0;
    }
    // A snapshot counts only with its manifest beside it: without one it could be neither uploaded
    // after a restart nor told from a leftover, while the staging copy would already count as sent.
    const bool taken = (copied || shared) && writeManifest(outboxDir_ / (manifest.id + ".json"), manifest);
    if (!taken) {
        removeQuietly(destination);
        {
            Guard guard(tree_->lock());
            item->dirty = true;
            --item->queuedUploads;
        }
        logLine("couldn't snapshot " + manifest.name + " for upload");
        return;
    }
    {
        Guard guard(tree_->lock());
        item->snapshotAt = now;
        item->outboxIds.insert(manifest.id);
        if (shared) item->stagingShared = true;
    }
    saveStagingManifest(item);
    outbox_->queueUpload(item, manifest);
}

bool StreamingDrive::hasUploadsInFlight() { return outbox_->hasUploadsInFlight(); }

void StreamingDrive::flushAll() {
    const auto collected = tree_->select([](const Item& it) { return it.dirty && !it.openWrite; });
    for (const auto& it : collected) scheduleFlush(it);
}

bool StreamingDrive::waitForUploads(double timeout) { return outbox_->waitForUploads(timeout); }

// ---- Start-up recovery ----

void StreamingDrive::recoverStaging() {
    // Manifests being written when an earlier run was killed.
    fs::removeAbandonedTemporaries(stagingDir_);
    fs::removeAbandonedTemporaries(outboxDir_);
    const auto keyInUse = [this](const std::string& key) {
        return tree_->any([&key](const Item& item) { return item.stagingKey() == key; });
    };

    for (const auto& path : listing(stagingDir_)) {
        if (path.extension() != ".json") continue;
        auto data = path;
        data.replace_extension(".data");
        auto manifest = readManifest(path);
        // The id names the outbox files, so only a manifest whose id is its own file's key counts.
        if (!manifest || manifest->id != path.stem().string()) {
            removeQuietly(path);
            continue;
        }
        // The drive only ever leaves regular files here: a link is not followed, nor anything else read.
        if (!isRegularFile(data)) {
            removeQuietly(path);
            continue;
        }
        if (keyInUse(manifest->id)) continue;
        if (manifest->snapshotAt) {
            if (const auto modified = modifiedMs(data); modified && *modified < *manifest->snapshotAt) {
                removeQuietly(data);
                removeQuietly(path);
                continue;
            }
        }
        // A run cut short between taking a snapshot and recording it beside the staging copy left
        // the same bytes in the outbox already: they go up once, from there.
        if (snapshottedAlready(*manifest, data)) {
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
        if (!writeManifest(outManifest, *manifest)) continue;
        std::error_code error;
        stdfs::rename(data, outboxDir_ / (manifest->id + ".data"), error);
        if (error) {
            // Kept with its staging manifest, so the next start tries again.
            removeQuietly(outManifest);
            continue;
        }
        removeQuietly(path);
    }

    // A snapshot cut short before its manifest was written: its staging copy was not yet marked as
    // snapshotted, so it went to the outbox again above.
    for (const auto& path : listing(outboxDir_)) {
        if (path.extension() != ".data" || !isKey(path.stem().string())) continue;
        std::error_code error;
        if (!stdfs::exists(outboxDir_ / (path.stem().string() + ".json"), error) && !error) removeQuietly(path);
    }

    for (const auto& path : listing(stagingDir_)) {
        // A private copy being made of a staging copy when a run ended (see unshareStaging).
        if (path.extension() == ".own" && path.filename().string().front() == '.') {
            removeQuietly(path);
            continue;
        }
        if (path.extension() != ".data") continue;
        const auto key = path.stem().string();
        if (keyInUse(key)) continue;
        std::error_code error;
        if (stdfs::exists(stagingDir_ / (key + ".json"), error)) continue;
        removeQuietly(path);
    }
}

void StreamingDrive::retargetEntries(const std::shared_ptr<Item>& item) {
    std::vector<UploadManifest> rewritten;
    std::vector<std::string> kept;
    UploadManifest now;
    const auto apply = [&now](UploadManifest& m) {
        m.replacing = now.replacing;
        m.parentId = now.parentId;
        m.name = now.name;
        m.nodeId = now.nodeId;
        m.baseContentId = now.baseContentId;
        m.ownContents = now.ownContents;
    };
    {
        Guard guard(tree_->lock());
        if (item->outboxIds.empty()) return;
        const auto parentId = nodeId(item->parent);
        if (!parentId) return;  // a folder not on the service yet: its entries wait as they are
        const auto backing = item->backing();
        now.parentId = *parentId;
        now.name = item->name();
        now.nodeId = backing.isRemote() ? std::optional<std::string>(backing.nodeId) : item->replaceNodeId();
        if (!backing.isRemote() && now.nodeId) now.replacing = true;
        now.baseContentId = item->baseContentId();
        if (!item->ownContents.empty()) now.ownContents = item->ownContents;
        std::set<std::string> queued;
        for (auto& m : item->uploadQueue) {
            apply(m);
            rewritten.push_back(m);
            queued.insert(m.id);
        }
        for (const auto& id : item->outboxIds) {
            if (!queued.contains(id)) kept.push_back(id);
        }
    }
    for (const auto& id : kept) {
        if (auto m = readManifest(outboxDir_ / (id + ".json"))) {
            apply(*m);
            rewritten.push_back(std::move(*m));
        }
    }
    // The outbox says where the file is now: a restart before the upload finds it there.
    for (const auto& m : rewritten) {
        const auto path = outboxDir_ / (m.id + ".json");
        if (isRegularFile(path)) writeManifest(path, m);
        outbox_->forgetOutboxEntry(m.id);
    }
}

// ---- The outbox at start-up ----

void StreamingDrive::reviveOutbox() {
    struct Entry {
        UploadManifest m;
        std::int64_t takenAt = 0;
    };
    // A file's snapshots: by its node, else by the staging copy they were taken of, else (entries
    // of older runs) by folder and folded name.
    std::map<std::string, std::vector<Entry>> files;
    for (const auto& path : listing(outboxDir_)) {
        if (path.extension() != ".json") continue;
        auto m = readManifest(path);
        // Unreadable ones, and recovered copies (new files of their own), are the worker's.
        if (!m || m->id != path.stem().string() || m->recovered.value_or(false)) continue;
        std::string key;
        if (m->nodeId) {
            key = "node:" + *m->nodeId;
        } else if (m->chain) {
            key = "chain:" + *m->chain;
        } else {
            key = "name:" + m->parentId + "/" + folded(m->name);
        }
        const auto takenAt = DriveOutbox::snapshotTime(m, path);
        files[key].push_back({std::move(*m), takenAt});
    }
    const auto account = session_->accountId();
    for (auto& [key, entries] : files) {
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.takenAt < b.takenAt; });
        // The newest holds every byte of the older ones.
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
            const auto& old = entries[i].m;
            if (!DriveOutbox::claim(old.id)) continue;
            outbox_->deleteEntry(old.id, nullptr);
            DriveOutbox::unclaim(old.id);
            logLine("dropped an older snapshot of " + old.name + ": a newer one waits for upload");
        }
        auto& newest = entries.back().m;
        // Another account's entries are set aside by the worker, never shown.
        if (newest.account && !newest.account->empty() && newest.account != account) continue;
        reviveEntry(newest);
    }
}

void StreamingDrive::reviveEntry(UploadManifest m) {
    const auto data = outboxDir_ / (m.id + ".data");
    if (!isRegularFile(data)) return;
    const std::string root(DriveMirror::rootId);

    // Where the file shows: its node's item where the node stands, else a new entry of its
    // folder (a new file, or one renamed, or renamed over its node, since it was last uploaded).
    std::optional<LocalNode> row;
    if (m.nodeId) {
        row = readers_->read([&](DriveMirror& mr) { return mr.node(*m.nodeId); });
        if (!row || row->purged || row->deletedAt || row->isFolder) return;  // the upload decides
    }
    std::shared_ptr<Item> it;
    bool made = false;
    // The file is its node: it shows where the node is now (renamed here or elsewhere since).
    if (row && (!m.replacing.value_or(false) || (row->parentId.value_or(root) == m.parentId && row->name == m.name))) {
        std::uint64_t dir = rootID;
        if (const auto parentNode = row->parentId.value_or(root); parentNode != root) {
            // The folder's item too, so that the file's records can name its folder.
            const auto folder = readers_->read([&](DriveMirror& mr) { return mr.node(parentNode); });
            if (!folder || folder->purged || folder->deletedAt || !folder->isFolder) return;
            dir = tree_->itemFor(*folder, tree_->parentIdOf(*folder))->id;
        }
        it = tree_->itemFor(*row, dir);
    } else {
        std::uint64_t dir = rootID;
        if (m.parentId != root) {
            const auto folder = readers_->read([&](DriveMirror& mr) { return mr.node(m.parentId); });
            if (!folder || folder->purged || folder->deletedAt || !folder->isFolder) return;
            dir = tree_->itemFor(*folder, tree_->parentIdOf(*folder))->id;
        }
        if (!isValidComponent(m.name) || isLocalOnly(m.name)) return;
        // A file taking a node's place is a new entry of its folder until its upload.
        try {
            const auto found = lookup(m.name, dir);
            // Taken by anything but the very node the file stands for: it goes up beside it.
            if (!row || found.id != tree_->itemFor(*row, tree_->parentIdOf(*row))->id) return;
        } catch (const std::exception&) {
            // the name is free
        }
        it = std::make_shared<Item>(tree_->randomID(), false, Backing::pending(), dir, m.name, m.mtime, m.createdAt.value_or(m.mtime));
        made = true;
    }
    {
        Guard guard(tree_->lock());
        if (it->staging() || it->queuedUploads >= 1) return;
    }
    const auto key = newKey();
    const auto staging = stagingDir_ / (key + ".data");
    if (!clone(data, staging)) {
        removeQuietly(staging);
        return;
    }
    std::error_code error;
    const auto size = static_cast<std::int64_t>(stdfs::file_size(staging, error));
    if (error) {
        removeQuietly(staging);
        return;
    }
    m.itemID = it->id;
    m.chain = key;
    m.fromEarlierRun = true;
    {
        Guard guard(tree_->lock());
        it->setStaging(staging);
        it->setStagingKey(key);
        it->setBaseContentId(m.baseContentId);
        it->size = size;
        it->mtime = m.mtime;
        it->dirty = false;
        it->snapshotAt = Clock::nowMs();
        it->ownContents = m.ownContents.value_or(std::vector<std::string>{});
        it->outboxIds.insert(m.id);
        ++it->queuedUploads;
        if (made) {
            if (row) tree_->setReplaces(*it, row->id);
            tree_->addToOverlay(it, it->parent);
        }
    }
    writeManifest(outboxDir_ / (m.id + ".json"), m);
    saveStagingManifest(it);
    outbox_->queueUpload(it, m);
}

}  // namespace vt
