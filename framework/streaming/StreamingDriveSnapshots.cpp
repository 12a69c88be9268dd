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
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/OutboxFiles.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/fs/FileSystem.h"
#include "platform/json/Json.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
namespace stdfs = std::filesystem;
using namespace outbox_files;

}  // namespace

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

// ---- Snapshots ----

bool StreamingDrive::hasUploadsInFlight() { return outbox_->hasUploadsInFlight(); }

void StreamingDrive::flushAll() {
    const auto collected = tree_->select([](const Item& it) { return it.dirty && !it.openWrite; });
    for (const auto& it : collected) staging_->scheduleFlush(it);
}

bool StreamingDrive::waitForUploads(double timeout) { return outbox_->waitForUploads(timeout); }

// ---- Start-up recovery ----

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
    if (!DriveStaging::clone(data, staging)) {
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
    staging_->saveStagingManifest(it);
    outbox_->queueUpload(it, m);
}

}  // namespace vt
