#include <algorithm>
#include <unordered_set>

#include "framework/store/DriveMirror.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Of the children that match a name in some case, the one spelled exactly so (composed forms
// compared) wins; otherwise the first in the mirror's order. Names that can't be handed to the
// host are never candidates.
std::optional<LocalNode> bestMatch(std::vector<LocalNode> candidates, const std::string& name) {
    std::optional<std::size_t> first;
    std::optional<std::string> wanted;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (!StreamingDrive::isValidComponent(c.name)) continue;
        if (c.name == name) return std::move(candidates[i]);
        if (!isASCII(c.name) || !isASCII(name)) {
            if (!wanted) wanted = unicode::nfc(name);
            if (unicode::nfc(c.name) == *wanted) return std::move(candidates[i]);
        }
        if (!first) first = i;
    }
    if (first) return std::move(candidates[*first]);
    return std::nullopt;
}

// A 64-bit mix of the inputs of a directory's version (splitmix64 finaliser over a running sum).
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E37'79B9'7F4A'7C15ull + (h << 6) + (h >> 2);
    h ^= h >> 30;
    h *= 0xBF58'476D'1CE4'E5B9ull;
    h ^= h >> 27;
    h *= 0x94D0'49BB'1331'11EBull;
    h ^= h >> 31;
    return h;
}

}  // namespace

std::shared_ptr<StreamingDrive::Item> StreamingDrive::makeRemoteItem(std::uint64_t id, const LocalNode& node, std::uint64_t parent) {
    auto made = std::make_shared<Item>(id, node.isFolder, Backing::remote(node.id), parent, node.name, node.mtime, node.ctime);
    made->size = node.size;
    return made;
}

std::uint64_t StreamingDrive::parentIdOf(const LocalNode& node) {
    if (!node.parentId) return rootID;
    Guard guard(lock_);
    const auto it = byNode_.find(*node.parentId);
    return it != byNode_.end() ? it->second : fileID(*node.parentId);
}

std::shared_ptr<StreamingDrive::Item> StreamingDrive::item(std::uint64_t id) {
    std::string ghostNode;
    {
        Guard guard(lock_);
        if (const auto it = items_.find(id); it != items_.end()) return it->second;
        const auto ghost = ghosts_.find(id);
        if (ghost == ghosts_.end()) throw POSIXError(ESTALE);
        ghostNode = ghost->second;
    }
    const auto node = readers_->read([&](DriveMirror& m) { return m.node(ghostNode); });
    if (!node || node->purged) throw POSIXError(ESTALE);
    Guard guard(lock_);
    if (const auto it = items_.find(id); it != items_.end()) return it->second;
    auto revived = makeRemoteItem(id, *node, parentIdOf(*node));
    items_.emplace(id, revived);
    byNode_.try_emplace(node->id, id);
    return revived;
}

std::shared_ptr<StreamingDrive::Item> StreamingDrive::itemFor(const LocalNode& node, std::uint64_t parent) {
    Guard guard(lock_);
    if (const auto known = byNode_.find(node.id); known != byNode_.end()) {
        if (const auto it = items_.find(known->second); it != items_.end()) return it->second;
    }
    std::uint64_t id = fileID(node.id);
    if (items_.contains(id)) id = randomID();
    auto made = makeRemoteItem(id, node, parent);
    items_.emplace(id, made);
    byNode_[node.id] = id;
    return made;
}

std::optional<LocalNode> StreamingDrive::remoteChild(const std::string& nodeId, const std::string& name) {
    auto rows = readers_->read([&](DriveMirror& m) { return m.childrenNamed(nodeId, name); });
    if (auto found = bestMatch(std::move(rows), name)) return found;
    if (isASCII(name)) return std::nullopt;
    // The database folds ASCII letters only: other letters and composition need the full rule.
    const auto wanted = folded(name);
    std::vector<LocalNode> matches;
    for (auto& c : readers_->read([&](DriveMirror& m) { return m.children(nodeId, false); })) {
        if (folded(c.name) == wanted) matches.push_back(std::move(c));
    }
    return bestMatch(std::move(matches), name);
}

StreamingDrive::NamedID StreamingDrive::lookup(const std::string& name, std::uint64_t dir) {
    const auto d = item(dir);
    if (!d->isDirectory) throw POSIXError(ENOTDIR);
    if (!unicode::isValidUtf8(name)) throw POSIXError(EINVAL);
    if (name == ".") return {dir, "."};
    if (name == "..") {
        if (dir == rootID) return {rootID, ".."};
        return {attributes(*item(dir)).parent, ".."};
    }
    const auto key = folded(name);
    bool unlinked = false;
    {
        Guard guard(lock_);
        if (const auto table = overlay_.find(dir); table != overlay_.end()) {
            if (const auto entry = table->second.find(key); entry != table->second.end()) {
                if (const auto it = items_.find(entry->second); it != items_.end()) return {it->second->id, it->second->name()};
            }
        }
        unlinked = d->unlinked;
    }
    const auto backing = d->backing();
    if (!backing.isRemote() || unlinked) throw POSIXError(ENOENT);
    const auto node = remoteChild(backing.nodeId, name);
    if (!node) throw POSIXError(ENOENT);
    {
        Guard guard(lock_);
        if (!replaced_.empty() && isReplaced(node->id)) throw POSIXError(ENOENT);
    }
    const auto found = itemFor(*node, dir);
    return {found->id, node->name};
}

DriveAttributes StreamingDrive::attributes(std::uint64_t id) { return attributes(*item(id)); }

DriveAttributes StreamingDrive::attributes(const Item& item) {
    const auto backing = item.backing();
    if (!backing.isRemote()) {
        Guard guard(lock_);
        return {item.id, item.parent, item.isDirectory, item.size, item.mtime, item.ctime, backing.kind == Backing::Kind::local};
    }
    return attributesWithNode(item, readers_->read([&](DriveMirror& m) { return m.node(backing.nodeId); }));
}

// The attributes of a remote item, given its node as just read from the mirror (or none).
DriveAttributes StreamingDrive::attributesWithNode(const Item& item, const std::optional<LocalNode>& node) {
    const bool staged = item.staging().has_value();
    Guard guard(lock_);
    if (node && !node->purged && (!node->deletedAt || item.unlinked)) {
        DriveAttributes a{item.id, 0, node->isFolder, node->size, node->mtime, node->ctime, false};
        a.parent = item.id == rootID ? parentOfRootID : parentIdOf(*node);
        if (staged) {
            a.size = item.size;
            a.mtime = item.mtime;
        } else if (item.unlinked) {
            // Replaced or removed while open: its descriptors keep the version they opened, even
            // once the node holds a newer one.
            if (const auto opened = item.snapshot()) a.size = opened->size;
        }
        return a;
    }
    if (item.id == rootID) return {rootID, parentOfRootID, true, 0, item.mtime, item.ctime, false};
    if (staged || item.unlinked || item.openRead || item.openWrite) {
        return {item.id, item.parent, item.isDirectory, item.size, item.mtime, item.ctime, false};
    }
    throw POSIXError(ENOENT);
}

std::vector<DriveEntry> StreamingDrive::entries(std::uint64_t dir) {
    const auto d = item(dir);
    if (!d->isDirectory) throw POSIXError(ENOTDIR);
    std::vector<std::pair<std::string, std::uint64_t>> local;
    bool unlinked = false;
    {
        Guard guard(lock_);
        if (const auto table = overlay_.find(dir); table != overlay_.end()) local.assign(table->second.begin(), table->second.end());
        unlinked = d->unlinked;
    }
    std::unordered_set<std::string> localKeys;
    for (const auto& [key, id] : local) localKeys.insert(key);

    std::vector<std::pair<std::string, DriveEntry>> listed;  // folded name, entry
    const auto backing = d->backing();
    if (backing.isRemote() && !unlinked) {
        auto children = readers_->read([&](DriveMirror& m) { return m.children(backing.nodeId, false); });
        listed.reserve(children.size() + local.size());
        for (auto& node : children) {
            // A name the host could not use as one component is never listed.
            if (!isValidComponent(node.name)) continue;
            auto key = folded(node.name);
            if (localKeys.contains(key)) continue;
            std::shared_ptr<Item> known;
            {
                Guard guard(lock_);
                // A file renamed over it is taking its place, wherever that file went since.
                if (!replaced_.empty() && isReplaced(node.id)) continue;
                if (const auto id = byNode_.find(node.id); id != byNode_.end()) {
                    if (const auto it = items_.find(id->second); it != items_.end()) known = it->second;
                }
            }
            if (known) {
                try {
                    // The node was just read: no need to read it again for an item that stands for it.
                    auto attrs = known->backing() == Backing::remote(node.id) ? attributesWithNode(*known, node) : attributes(*known);
                    listed.emplace_back(std::move(key), DriveEntry{node.name, attrs});
                    continue;
                } catch (const std::exception&) {
                    // falls back to the node's own values
                }
            }
            DriveAttributes a{fileID(node.id), dir, node.isFolder, node.size, node.mtime, node.ctime, false};
            listed.emplace_back(std::move(key), DriveEntry{std::move(node.name), a});
        }
    }
    for (const auto& [key, id] : local) {
        std::shared_ptr<Item> entry;
        {
            Guard guard(lock_);
            if (const auto it = items_.find(id); it != items_.end()) entry = it->second;
        }
        if (!entry) continue;
        try {
            auto attrs = attributes(*entry);
            auto name = entry->name();
            auto key = folded(name);
            listed.emplace_back(std::move(key), DriveEntry{std::move(name), attrs});
        } catch (const std::exception&) {
            // an overlay item whose node is gone is dropped from the listing
        }
    }
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DriveEntry> out;
    out.reserve(listed.size());
    for (auto& [key, entry] : listed) out.push_back(std::move(entry));
    return out;
}

std::uint64_t StreamingDrive::directoryVersion(std::uint64_t dir) {
    std::shared_ptr<Item> d;
    try {
        d = item(dir);
    } catch (const std::exception&) {
        return 1;  // the version of an unknown directory
    }
    std::uint64_t generation = 0;
    {
        Guard guard(lock_);
        if (const auto it = dirGeneration_.find(dir); it != dirGeneration_.end()) generation = it->second;
    }
    std::uint64_t h = mix(0, generation);
    const auto backing = d->backing();
    if (backing.isRemote()) {
        std::int64_t maxSeq = 0;
        std::int64_t live = 0;
        try {
            const auto summary = readers_->read([&](DriveMirror& m) { return m.childrenSummary(backing.nodeId); });
            maxSeq = summary.maxSeq;
            live = summary.liveCount;
        } catch (const SQLiteDB::DBError&) {
            // The version never fails: a failed read (logged by the readers) counts as an empty
            // folder, a version of its own, so the host drops what it holds of the folder.
            maxSeq = 0;
            live = 0;
        }
        h = mix(h, static_cast<std::uint64_t>(maxSeq));
        h = mix(h, static_cast<std::uint64_t>(live));
    }
    return h == 0 ? 1 : h;
}

bool StreamingDrive::exists(const std::string& name, const Item& dir) {
    const auto key = folded(name);
    {
        Guard guard(lock_);
        if (const auto table = overlay_.find(dir.id); table != overlay_.end()) {
            if (const auto entry = table->second.find(key); entry != table->second.end() && items_.contains(entry->second)) return true;
        }
    }
    const auto backing = dir.backing();
    return backing.isRemote() && remoteChild(backing.nodeId, name).has_value();
}

void StreamingDrive::setReplaces(Item& item, std::optional<std::string> nodeId) {
    if (const auto old = item.replaceNodeId()) {
        if (const auto it = replaced_.find(*old); it != replaced_.end() && it->second == item.id) replaced_.erase(it);
    }
    if (nodeId) replaced_[*nodeId] = item.id;
    item.setReplaceNodeId(std::move(nodeId));
}

bool StreamingDrive::isReplaced(const std::string& nodeId) const {
    const auto it = replaced_.find(nodeId);
    if (it == replaced_.end()) return false;
    const auto item = items_.find(it->second);
    return item != items_.end() && !item->second->unlinked;
}

void StreamingDrive::bump(std::uint64_t dir) {
    Guard guard(lock_);
    ++dirGeneration_[dir];
}

void StreamingDrive::addToOverlay(const std::shared_ptr<Item>& item, std::uint64_t dir) {
    Guard guard(lock_);
    overlay_[dir][folded(item->name())] = item->id;
    items_[item->id] = item;
    ++dirGeneration_[dir];
}

void StreamingDrive::removeFromOverlay(const Item& item, std::uint64_t dir) {
    Guard guard(lock_);
    if (const auto table = overlay_.find(dir); table != overlay_.end()) {
        const auto entry = table->second.find(folded(item.name()));
        if (entry != table->second.end() && entry->second == item.id) table->second.erase(entry);
        if (table->second.empty()) overlay_.erase(table);
    }
    ++dirGeneration_[dir];
}

void StreamingDrive::validate(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        !unicode::isValidUtf8(name)) {
        throw POSIXError(EINVAL);
    }
    if (name.size() >= 256) throw POSIXError(ENAMETOOLONG);
    if (refusedNames().contains(name)) throw POSIXError(EACCES);
}

}  // namespace vt
