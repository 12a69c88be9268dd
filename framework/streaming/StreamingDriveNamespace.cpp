#include <algorithm>
#include <unordered_set>

#include "framework/store/DriveMirror.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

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

StreamingDrive::NamedID StreamingDrive::lookup(const std::string& name, std::uint64_t dir) { return tree_->lookup(name, dir); }

DriveAttributes StreamingDrive::attributes(std::uint64_t id) { return tree_->attributes(*tree_->item(id)); }

std::vector<DriveEntry> StreamingDrive::entries(std::uint64_t dir) { return entries(dir, false); }

std::vector<DriveEntry> StreamingDrive::entries(std::uint64_t dir, bool makeItems) {
    // A file held at its own place while the listing is taken moves from the mirror's part of
    // it to the overlay's: a take that may have seen it in neither is taken again.
    constexpr int kTakes = 3;
    for (int take = 1;; ++take) {
        const auto before = tree_->generation(dir);
        auto out = listEntries(dir, makeItems);
        if (take == kTakes || tree_->generation(dir) == before) return out;
    }
}

std::vector<DriveEntry> StreamingDrive::listEntries(std::uint64_t dir, bool makeItems) {
    const auto d = tree_->item(dir);
    if (!d->isDirectory) throw POSIXError(ENOTDIR);
    std::vector<std::pair<std::string, std::uint64_t>> local;
    bool unlinked = false;
    {
        Guard guard(tree_->lock());
        local = tree_->overlayEntries(dir);
        unlinked = d->unlinked;
    }
    std::unordered_set<std::string> localKeys;
    for (const auto& [key, id] : local) localKeys.insert(key);

    std::vector<std::pair<std::string, DriveEntry>> listed;  // folded name, entry
    const auto backing = d->backing();
    if (backing.isRemote() && !unlinked) {
        auto children = readers_->read([&](DriveMirror& m) { return m.children(backing.nodeId, false); });
        listed.reserve(children.size() + local.size());
        // The items of the nodes, looked up a batch at a time: one turn of the tree lock per batch
        // instead of one per node, while a big folder never holds the lock for long.
        constexpr std::size_t kBatch = 256;
        std::vector<std::shared_ptr<Item>> items(children.size());
        std::vector<std::uint64_t> ids(children.size(), 0);
        std::vector<bool> replaced(children.size(), false);
        for (std::size_t from = 0; from < children.size(); from += kBatch) {
            Guard guard(tree_->lock());
            for (std::size_t i = from; i < std::min(children.size(), from + kBatch); ++i) {
                // A file renamed over it is taking its place, wherever that file went since; or its
                // file is held at a place of its own.
                replaced[i] = tree_->isHidden(children[i]);
                if (replaced[i]) continue;
                items[i] = tree_->itemOfNode(children[i].id);
                if (!items[i] && !makeItems) ids[i] = tree_->idOfNode(children[i].id);
            }
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            auto& node = children[i];
            // A name the host could not use as one component is never listed.
            if (replaced[i] || !isValidComponent(node.name)) continue;
            auto key = folded(node.name);
            if (localKeys.contains(key)) continue;
            std::shared_ptr<Item> known = std::move(items[i]);
            if (!known && makeItems) known = tree_->itemFor(node, dir);
            if (known) {
                // The node was just read: no need to read it again for an item that stands for it.
                // A failure is the listing's: the entry is never shown under values made up.
                auto attrs = known->backing() == Backing::remote(node.id) ? tree_->attributesWithNode(*known, node) : tree_->attributes(*known);
                listed.emplace_back(std::move(key), DriveEntry{node.name, attrs});
                continue;
            }
            // The id a lookup of the node would give it.
            const std::uint64_t id = ids[i] != 0 ? ids[i] : tree_->idOfNode(node.id);
            auto a = tree_->nodeAttributes(id, dir, node);
            listed.emplace_back(std::move(key), DriveEntry{std::move(node.name), a});
        }
    }
    for (const auto& [key, id] : local) {
        const auto entry = tree_->find(id);
        if (!entry) continue;
        try {
            auto attrs = tree_->attributes(*entry);
            auto name = entry->name();
            auto key = folded(name);
            listed.emplace_back(std::move(key), DriveEntry{std::move(name), attrs});
        } catch (const std::exception& error) {
            // An entry whose node is gone (its upload ended meanwhile) is not there; a failed
            // read is the listing's failure, never an entry left out.
            if (errnoFor(error) != ENOENT) throw;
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
        d = tree_->item(dir);
    } catch (const std::exception&) {
        return 1;  // the version of an unknown directory
    }
    std::uint64_t h = mix(0, tree_->generation(dir));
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

void StreamingDrive::validate(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        !unicode::isValidUtf8(name)) {
        throw POSIXError(EINVAL);
    }
    if (!drive_names::fitsComponent(name)) throw POSIXError(ENAMETOOLONG);
    if (refusedNames().contains(name)) throw POSIXError(EACCES);
}

}  // namespace vt
