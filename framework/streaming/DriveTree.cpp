#include "framework/streaming/DriveTree.h"

#include <algorithm>
#include <array>

#include "framework/store/DriveMirror.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/POSIXError.h"
#include "platform/crypto/Random.h"
#include "platform/tasks/Clock.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Ghosts are a convenience for ids the host still holds; past this size (besides the kept ids'
// ghosts) the table starts over.
constexpr std::size_t kMaxGhosts = 50'000;
// Nodes whose items had another id than their usual one, whose next item gets that id back;
// past this many the oldest are forgotten (their next items get their usual ids).
constexpr std::size_t kMaxKeptIds = 250'000;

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
        if (!drive_names::isValidComponent(c.name)) continue;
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

}  // namespace

DriveTree::DriveTree(MirrorReaders& readers) : readers_(readers) {
    const auto now = Clock::nowMs();
    auto root = std::make_shared<Item>(drive_names::rootID, true, Backing::remote("root"), drive_names::parentOfRootID,
                                       "Vantrel", now, now);
    items_.emplace(drive_names::rootID, std::move(root));
    byNode_.emplace("root", drive_names::rootID);
}

// ---- Items ----

std::shared_ptr<DriveTree::Item> DriveTree::makeRemoteItem(std::uint64_t id, const LocalNode& node, std::uint64_t parent) {
    auto made = std::make_shared<Item>(id, node.isFolder, Backing::remote(node.id), parent, node.name, node.mtime, node.ctime);
    made->size = node.size;
    return made;
}

std::uint64_t DriveTree::parentIdOf(const LocalNode& node) const {
    if (!node.parentId) return drive_names::rootID;
    Guard guard(lock_);
    if (const auto it = byNode_.find(*node.parentId); it != byNode_.end()) return it->second;
    return keptIdLocked(*node.parentId).value_or(drive_names::fileID(*node.parentId));
}

std::uint64_t DriveTree::idOfNode(const std::string& nodeId) const {
    Guard guard(lock_);
    if (const auto known = byNode_.find(nodeId); known != byNode_.end() && items_.contains(known->second)) return known->second;
    return keptIdLocked(nodeId).value_or(drive_names::fileID(nodeId));
}

std::optional<std::uint64_t> DriveTree::keptIdLocked(const std::string& nodeId) const {
    if (keptIds_.empty()) return std::nullopt;
    const auto it = keptIds_.find(nodeId);
    if (it == keptIds_.end() || items_.contains(it->second)) return std::nullopt;
    return it->second;
}

std::shared_ptr<DriveTree::Item> DriveTree::item(std::uint64_t id) {
    std::string ghostNode;
    {
        Guard guard(lock_);
        if (const auto it = items_.find(id); it != items_.end()) return it->second;
        const auto ghost = ghosts_.find(id);
        if (ghost == ghosts_.end()) throw POSIXError(ESTALE);
        ghostNode = ghost->second;
    }
    const auto node = readers_.read([&](DriveMirror& m) { return m.node(ghostNode); });
    if (!node || node->purged) {
        // Gone for good: nothing will stand for the node again.
        Guard guard(lock_);
        kept_.erase(ghostNode);
        throw POSIXError(ESTALE);
    }
    Guard guard(lock_);
    if (const auto it = items_.find(id); it != items_.end()) return it->second;
    auto revived = makeRemoteItem(id, *node, parentIdOf(*node));
    items_.emplace(id, revived);
    byNode_.try_emplace(node->id, id);
    adoptKeptLocked(node->id, id);
    return revived;
}

std::shared_ptr<DriveTree::Item> DriveTree::find(std::uint64_t id) const {
    Guard guard(lock_);
    const auto it = items_.find(id);
    return it != items_.end() ? it->second : nullptr;
}

bool DriveTree::contains(std::uint64_t id) const {
    Guard guard(lock_);
    return items_.contains(id);
}

std::shared_ptr<DriveTree::Item> DriveTree::itemFor(const LocalNode& node, std::uint64_t parent) {
    Guard guard(lock_);
    if (const auto known = byNode_.find(node.id); known != byNode_.end()) {
        if (const auto it = items_.find(known->second); it != items_.end()) return it->second;
    }
    // The number the node's item had before it was let go of, else its usual one.
    std::uint64_t id = keptIdLocked(node.id).value_or(drive_names::fileID(node.id));
    if (items_.contains(id)) id = randomID();
    auto made = makeRemoteItem(id, node, parent);
    items_.emplace(id, made);
    byNode_[node.id] = id;
    adoptKeptLocked(node.id, id);
    return made;
}

void DriveTree::adoptKeptLocked(const std::string& nodeId, std::uint64_t id) {
    if (kept_.empty()) return;
    const auto kept = kept_.find(nodeId);
    if (kept == kept_.end()) return;
    if (!kept->second.xattrs.empty()) xattrs_[id] = std::move(kept->second.xattrs);
    if (const auto it = items_.find(id); it != items_.end()) it->second->changed = kept->second.changed;
    kept_.erase(kept);
}

std::shared_ptr<DriveTree::Item> DriveTree::itemOfNode(const std::string& nodeId) const {
    Guard guard(lock_);
    if (const auto id = byNode_.find(nodeId); id != byNode_.end()) {
        if (const auto it = items_.find(id->second); it != items_.end()) return it->second;
    }
    return nullptr;
}

std::optional<std::string> DriveTree::nodeId(std::uint64_t id) const {
    Guard guard(lock_);
    const auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    auto backing = it->second->backing();
    if (!backing.isRemote()) return std::nullopt;
    return std::move(backing.nodeId);
}

std::uint64_t DriveTree::randomID() const {
    // Uniform below 2^63 - 16 by rejection, then moved above 15 and given the top bit, so it can
    // never meet a hashed id. An id some item already holds is drawn again.
    constexpr std::uint64_t span = 0x7FFF'FFFF'FFFF'FFF0ull;
    for (;;) {
        std::array<std::uint8_t, 8> raw{};
        crypto::fillRandom(raw);
        std::uint64_t v = 0;
        for (auto b : raw) v = (v << 8) | b;
        v &= 0x7FFF'FFFF'FFFF'FFFFull;  // 63 random bits; values at or above the span are redrawn
        if (v >= span) continue;
        const std::uint64_t id = (v + 16) | 0x8000'0000'0000'0000ull;
        Guard guard(lock_);
        if (!items_.contains(id) && !ghosts_.contains(id)) return id;
    }
}

std::vector<std::shared_ptr<DriveTree::Item>> DriveTree::select(const std::function<bool(const Item&)>& wanted) const {
    std::vector<std::shared_ptr<Item>> out;
    Guard guard(lock_);
    for (const auto& [id, it] : items_) {
        if (wanted(*it)) out.push_back(it);
    }
    return out;
}

bool DriveTree::any(const std::function<bool(const Item&)>& wanted) const {
    Guard guard(lock_);
    return std::any_of(items_.begin(), items_.end(), [&](const auto& entry) { return wanted(*entry.second); });
}

std::shared_ptr<DriveTree::Item> DriveTree::release(std::uint64_t id) {
    Guard guard(lock_);
    const auto found = items_.find(id);
    if (found == items_.end()) return nullptr;
    const auto& it = found->second;
    // Anything in use stays: dropping it would lose writes or an upload's record.
    if (it->dirty || it->queuedUploads >= 1 || it->openRead || it->openWrite) return nullptr;
    // Its snapshots waiting in the outbox belong to it: without it they would go up as
    // files of their own, removed or not.
    if (!it->outboxIds.empty()) return nullptr;
    if (!it->unlinked) {
        if (const auto table = overlay_.find(it->parent); table != overlay_.end()) {
            if (const auto entry = table->second.find(drive_names::folded(it->name()));
                entry != table->second.end() && entry->second == id) {
                return nullptr;
            }
        }
    }
    if (it->isDirectory) {
        if (const auto table = overlay_.find(id); table != overlay_.end() && !table->second.empty()) return nullptr;
    }
    auto removed = it;
    items_.erase(found);
    const auto backing = removed->backing();
    const auto attributes = xattrs_.find(id);
    if (backing.isRemote()) {
        if (const auto known = byNode_.find(backing.nodeId); known != byNode_.end() && known->second == id) byNode_.erase(known);
        if (!removed->unlinked) {
            recordGhost(id, backing.nodeId);
            const bool tagged = attributes != xattrs_.end() && !attributes->second.empty();
            if (tagged || removed->changed != 0) {
                auto& kept = kept_[backing.nodeId];
                if (tagged) kept.xattrs = std::move(attributes->second);
                kept.changed = removed->changed;
            }
        }
    }
    if (attributes != xattrs_.end()) xattrs_.erase(attributes);
    return removed;
}

void DriveTree::recordGhost(std::uint64_t id, const std::string& nodeId) {
    if (ghosts_.size() > kMaxGhosts + keptIds_.size()) {
        // Starting over keeps the ghosts of the kept ids: they say whose each kept id is.
        std::unordered_map<std::uint64_t, std::string> kept;
        for (const auto& [node, keptId] : keptIds_) kept.emplace(keptId, node);
        ghosts_.swap(kept);
    }
    auto& ghost = ghosts_[id];
    // An id is kept for one node only: one that stood for another node before is that one's no more.
    if (!ghost.empty() && ghost != nodeId) {
        if (const auto other = keptIds_.find(ghost); other != keptIds_.end() && other->second == id) keptIds_.erase(other);
    }
    ghost = nodeId;
    // A node's usual id comes back by itself; any other (a file made here keeps the number it
    // was made with) is kept for the node's next item.
    if (id == drive_names::fileID(nodeId)) return;
    const auto [kept, added] = keptIds_.try_emplace(nodeId, id);
    if (!added) {
        if (kept->second == id) return;
        kept->second = id;
    }
    keptOrder_.push_back(id);
    while (keptOrder_.size() > kMaxKeptIds) {
        const std::uint64_t oldest = keptOrder_.front();
        keptOrder_.pop_front();
        const auto owner = ghosts_.find(oldest);
        if (owner == ghosts_.end()) continue;
        if (const auto entry = keptIds_.find(owner->second); entry != keptIds_.end() && entry->second == oldest) keptIds_.erase(entry);
    }
}

// ---- Nodes ----

void DriveTree::bindNode(const std::string& nodeId, std::uint64_t id) {
    Guard guard(lock_);
    byNode_[nodeId] = id;
}

void DriveTree::unbindNode(const std::string& nodeId, std::uint64_t id) {
    Guard guard(lock_);
    if (const auto known = byNode_.find(nodeId); known != byNode_.end() && known->second == id) byNode_.erase(known);
}

void DriveTree::markUnlinked(Item& item) {
    Guard guard(lock_);
    item.unlinked = true;
    item.dirty = false;
    if (const auto held = held_.find(item.id); held != held_.end()) {
        // Removed while held: neither its name nor its node shows any more.
        if (const auto node = heldNodes_.find(held->second.nodeId); node != heldNodes_.end() && node->second == item.id) {
            heldNodes_.erase(node);
        }
        dropFromOverlay(item, item.parent);
        ++dirGeneration_[item.parent];
    }
    const auto backing = item.backing();
    if (backing.isRemote()) {
        if (const auto known = byNode_.find(backing.nodeId); known != byNode_.end() && known->second == item.id) byNode_.erase(known);
    }
}

// ---- Overlay and generations ----

std::shared_ptr<DriveTree::Item> DriveTree::overlayItem(std::uint64_t dir, const std::string& foldedName) const {
    Guard guard(lock_);
    if (const auto table = overlay_.find(dir); table != overlay_.end()) {
        if (const auto entry = table->second.find(foldedName); entry != table->second.end()) {
            if (const auto it = items_.find(entry->second); it != items_.end()) return it->second;
        }
    }
    return nullptr;
}

std::vector<std::pair<std::string, std::uint64_t>> DriveTree::overlayEntries(std::uint64_t dir) const {
    Guard guard(lock_);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    if (const auto table = overlay_.find(dir); table != overlay_.end()) out.assign(table->second.begin(), table->second.end());
    return out;
}

bool DriveTree::hasOverlayEntries(std::uint64_t dir) const {
    Guard guard(lock_);
    const auto table = overlay_.find(dir);
    return table != overlay_.end() && !table->second.empty();
}

void DriveTree::addToOverlay(const std::shared_ptr<Item>& item, std::uint64_t dir) {
    Guard guard(lock_);
    overlay_[dir][drive_names::folded(item->name())] = item->id;
    items_[item->id] = item;
    ++dirGeneration_[dir];
}

void DriveTree::removeFromOverlay(const Item& item, std::uint64_t dir) {
    Guard guard(lock_);
    dropFromOverlay(item, dir);
    ++dirGeneration_[dir];
}

void DriveTree::dropFromOverlay(const Item& item, std::uint64_t dir) {
    Guard guard(lock_);
    if (const auto table = overlay_.find(dir); table != overlay_.end()) {
        const auto entry = table->second.find(drive_names::folded(item.name()));
        if (entry != table->second.end() && entry->second == item.id) table->second.erase(entry);
        if (table->second.empty()) overlay_.erase(table);
    }
}

void DriveTree::moveInOverlay(Item& it, std::uint64_t from, std::uint64_t to, const std::string& name) {
    Guard guard(lock_);
    if (const auto table = overlay_.find(from); table != overlay_.end()) {
        const auto entry = table->second.find(drive_names::folded(it.name()));
        if (entry != table->second.end() && entry->second == it.id) table->second.erase(entry);
    }
    it.parent = to;
    it.setName(name);
    overlay_[to][drive_names::folded(name)] = it.id;
    ++dirGeneration_[from];
    ++dirGeneration_[to];
}

void DriveTree::bump(std::uint64_t dir) {
    Guard guard(lock_);
    ++dirGeneration_[dir];
}

std::uint64_t DriveTree::generation(std::uint64_t dir) const {
    Guard guard(lock_);
    const auto it = dirGeneration_.find(dir);
    return it != dirGeneration_.end() ? it->second : 0;
}

// ---- Replaced nodes ----

void DriveTree::setReplaces(Item& item, std::optional<std::string> nodeId) {
    Guard guard(lock_);
    if (const auto old = item.replaceNodeId()) {
        if (const auto it = replaced_.find(*old); it != replaced_.end() && it->second == item.id) replaced_.erase(it);
    }
    if (nodeId) replaced_[*nodeId] = item.id;
    item.setReplaceNodeId(std::move(nodeId));
}

bool DriveTree::isReplaced(const std::string& nodeId) const {
    Guard guard(lock_);
    if (replaced_.empty()) return false;
    const auto it = replaced_.find(nodeId);
    if (it == replaced_.end()) return false;
    const auto item = items_.find(it->second);
    return item != items_.end() && !item->second->unlinked;
}

// ---- Held places ----

DriveTree::Hold DriveTree::hold(const std::shared_ptr<Item>& item, const std::string& nodeId) {
    Guard guard(lock_);
    if (item->unlinked || !items_.contains(item->id)) return nullptr;
    auto& table = overlay_[item->parent];
    const auto key = drive_names::folded(item->name());
    if (const auto entry = table.find(key); entry != table.end() && entry->second != item->id) {
        // Another entry of the volume holds the name: the item already shows elsewhere.
        return nullptr;
    }
    table[key] = item->id;
    auto& held = held_[item->id];
    if (held.count > 0 && held.nodeId != nodeId) heldNodes_.erase(held.nodeId);
    ++held.count;
    held.nodeId = nodeId;
    heldNodes_[nodeId] = item->id;
    ++dirGeneration_[item->parent];
    std::weak_ptr<Item> weak = item;
    return Hold(item.get(), [this, weak](void*) {
        if (const auto it = weak.lock()) unhold(*it);
    });
}

void DriveTree::unhold(Item& item) {
    Guard guard(lock_);
    const auto held = held_.find(item.id);
    if (held == held_.end() || --held->second.count > 0) return;
    if (const auto node = heldNodes_.find(held->second.nodeId); node != heldNodes_.end() && node->second == item.id) {
        heldNodes_.erase(node);
    }
    held_.erase(held);
    dropFromOverlay(item, item.parent);
    ++dirGeneration_[item.parent];
}

void DriveTree::setPlace(Item& item, std::uint64_t dir, const std::string& name) {
    Guard guard(lock_);
    bool listed = false;
    if (const auto table = overlay_.find(item.parent); table != overlay_.end()) {
        const auto entry = table->second.find(drive_names::folded(item.name()));
        listed = entry != table->second.end() && entry->second == item.id;
    }
    if (listed) {
        moveInOverlay(item, item.parent, dir, name);
        return;
    }
    ++dirGeneration_[item.parent];
    item.parent = dir;
    item.setName(name);
    ++dirGeneration_[dir];
}

bool DriveTree::isHeld(const Item& item) const {
    Guard guard(lock_);
    return held_.contains(item.id);
}

DriveTree::Hold DriveTree::holdContent(const std::shared_ptr<Item>& item, const std::string& contentId) {
    Guard guard(lock_);
    heldContents_[contentId] = item->id;
    const auto id = item->id;
    return Hold(item.get(), [this, id, contentId](void*) {
        Guard guard(lock_);
        if (const auto it = heldContents_.find(contentId); it != heldContents_.end() && it->second == id) heldContents_.erase(it);
    });
}

bool DriveTree::isHidden(const LocalNode& node) const {
    Guard guard(lock_);
    if (heldNodes_.contains(node.id)) return true;
    if (const auto u = unrecorded_.find(node.id); u != unrecorded_.end() && !u->second.hold) return true;
    if (!heldContents_.empty() && node.contentId && heldContents_.contains(*node.contentId) && !byNode_.contains(node.id)) return true;
    return isReplaced(node.id);
}

// ---- Changes the mirror has not recorded ----

void DriveTree::keepPlace(const std::shared_ptr<Item>& item, const std::string& nodeId, std::int64_t seq) {
    Hold older;  // let go of once the new one holds, after the lock
    Guard guard(lock_);
    auto hold = this->hold(item, nodeId);
    if (!hold) return;  // removed meanwhile, or another entry holds the name: nothing to show
    auto& entry = unrecorded_[nodeId];
    older = std::move(entry.hold);
    entry = {seq, std::move(hold)};
}

void DriveTree::keepRemoved(const std::string& nodeId, std::int64_t seq) {
    Hold older;
    Guard guard(lock_);
    auto& entry = unrecorded_[nodeId];
    older = std::move(entry.hold);
    entry = {seq, nullptr};
}

void DriveTree::settleUnrecorded() {
    std::vector<std::pair<std::string, std::int64_t>> waiting;
    {
        Guard guard(lock_);
        if (unrecorded_.empty()) return;
        for (const auto& [nodeId, entry] : unrecorded_) waiting.emplace_back(nodeId, entry.seq);
    }
    std::vector<Hold> released;
    for (const auto& [nodeId, seq] : waiting) {
        std::optional<LocalNode> row;
        try {
            row = readers_.read([&](DriveMirror& m) { return m.node(nodeId); });
        } catch (const std::exception&) {
            continue;  // a failed read tells nothing: the next pass looks again
        }
        if (row && row->seq < seq) continue;
        Guard guard(lock_);
        const auto entry = unrecorded_.find(nodeId);
        if (entry == unrecorded_.end() || entry->second.seq != seq) continue;  // a newer change meanwhile
        released.push_back(std::move(entry->second.hold));
        unrecorded_.erase(entry);
    }
    // The holds go here, each taking the lock itself.
}

// ---- Namespace reads ----

DriveNamedID DriveTree::lookup(const std::string& name, std::uint64_t dir) {
    const auto d = item(dir);
    if (!d->isDirectory) throw POSIXError(ENOTDIR);
    if (!unicode::isValidUtf8(name)) throw POSIXError(EINVAL);
    // No entry can be shown under such a name: it is too long, not missing, for every caller.
    if (!drive_names::fitsComponent(name)) throw POSIXError(ENAMETOOLONG);
    if (name == ".") return {dir, "."};
    if (name == "..") {
        if (dir == drive_names::rootID) return {drive_names::rootID, ".."};
        return {attributes(*item(dir)).parent, ".."};
    }
    const auto key = drive_names::folded(name);
    bool unlinked = false;
    {
        Guard guard(lock_);
        if (const auto entry = overlayItem(dir, key)) return {entry->id, entry->name()};
        unlinked = d->unlinked;
    }
    const auto backing = d->backing();
    if (!backing.isRemote() || unlinked) throw POSIXError(ENOENT);
    const auto node = remoteChild(backing.nodeId, name);
    if (!node) throw POSIXError(ENOENT);
    if (isHidden(*node)) {
        // Held at its own place since the look at the overlay above: it shows there now.
        Guard guard(lock_);
        if (const auto entry = overlayItem(dir, key)) return {entry->id, entry->name()};
        throw POSIXError(ENOENT);
    }
    const auto found = itemFor(*node, dir);
    return {found->id, node->name};
}

std::optional<LocalNode> DriveTree::remoteChild(const std::string& nodeId, const std::string& name) {
    auto rows = readers_.read([&](DriveMirror& m) { return m.childrenNamed(nodeId, name); });
    if (auto found = bestMatch(std::move(rows), name)) return found;
    if (isASCII(name)) return std::nullopt;
    // The database folds ASCII letters only: other letters and composition need the full rule.
    const auto wanted = drive_names::folded(name);
    std::vector<LocalNode> matches;
    for (auto& c : readers_.read([&](DriveMirror& m) { return m.children(nodeId, false); })) {
        if (drive_names::folded(c.name) == wanted) matches.push_back(std::move(c));
    }
    return bestMatch(std::move(matches), name);
}

bool DriveTree::exists(const std::string& name, const Item& dir) {
    if (overlayItem(dir.id, drive_names::folded(name))) return true;
    const auto backing = dir.backing();
    if (!backing.isRemote()) return false;
    const auto node = remoteChild(backing.nodeId, name);
    return node && !isHidden(*node);
}

namespace {

// The status-change time: the contents' time, or a later change of the item's own.
DriveAttributes withChange(DriveAttributes a, std::int64_t changed) {
    a.changed = std::max(a.mtime, changed);
    return a;
}

}  // namespace

DriveAttributes DriveTree::attributes(Item& item) {
    const auto backing = item.backing();
    if (!backing.isRemote()) {
        Guard guard(lock_);
        return withChange({item.id, item.parent, item.isDirectory, item.size, item.mtime, item.ctime, backing.kind == Backing::Kind::local},
                          item.changed);
    }
    return attributesWithNode(item, readers_.read([&](DriveMirror& m) { return m.node(backing.nodeId); }));
}

DriveAttributes DriveTree::attributesWithNode(Item& item, const std::optional<LocalNode>& node) {
    const bool staged = item.staging().has_value();
    Guard guard(lock_);
    if (node && !node->purged && (!node->deletedAt || item.unlinked)) {
        DriveAttributes a{item.id, 0, node->isFolder, node->size, node->mtime, node->ctime, false};
        a.parent = item.id == drive_names::rootID ? drive_names::parentOfRootID : parentIdOf(*node);
        const bool held = held_.contains(item.id);
        // Held at its own place: the node may still be where it was.
        if (held) a.parent = item.parent;
        if (staged) {
            a.size = item.size;
            a.mtime = item.mtime;
        } else if (item.unlinked) {
            // Replaced or removed while open: its descriptors keep the version they opened, even
            // once the node holds a newer one.
            if (const auto opened = item.snapshot()) a.size = opened->size;
        }
        // A node found at another place than it was last seen at, with no upload of the item's
        // own under way (whose end may show the node at the name it began with for a while), was
        // moved by another device. Its own renames say where the node is going beforehand.
        if (!held && !item.unlinked && item.queuedUploads < 1 && !item.uploadScheduled && item.id != drive_names::rootID) {
            std::pair<std::uint64_t, std::string> place{a.parent, node->name};
            if (item.seenPlace && *item.seenPlace != place) item.changed = std::max(Clock::nowMs(), item.changed + 1);
            item.seenPlace = std::move(place);
        }
        return withChange(a, item.changed);
    }
    if (item.id == drive_names::rootID) {
        return withChange({drive_names::rootID, drive_names::parentOfRootID, true, 0, item.mtime, item.ctime, false}, item.changed);
    }
    if (staged || item.unlinked || item.openRead || item.openWrite) {
        return withChange({item.id, item.parent, item.isDirectory, item.size, item.mtime, item.ctime, false}, item.changed);
    }
    throw POSIXError(ENOENT);
}

DriveAttributes DriveTree::nodeAttributes(std::uint64_t id, std::uint64_t dir, const LocalNode& node) const {
    std::int64_t changed = 0;
    {
        Guard guard(lock_);
        if (!kept_.empty()) {
            if (const auto kept = kept_.find(node.id); kept != kept_.end()) changed = kept->second.changed;
        }
    }
    return withChange({id, dir, node.isFolder, node.size, node.mtime, node.ctime, false}, changed);
}

void DriveTree::noteChanged(Item& item) {
    Guard guard(lock_);
    // Strictly later than what was shown: a change within the same millisecond still shows.
    item.changed = std::max({Clock::nowMs(), item.changed + 1, item.mtime + 1});
}

void DriveTree::noteMoved(Item& item, std::uint64_t dir, const std::string& name) {
    Guard guard(lock_);
    noteChanged(item);
    item.seenPlace.emplace(dir, name);
}

// ---- Extended attributes ----

Bytes DriveTree::xattr(const std::string& name, std::uint64_t id) const {
    Guard guard(lock_);
    const auto table = xattrs_.find(id);
    if (table == xattrs_.end()) throw POSIXError(ENODATA);
    const auto value = table->second.find(name);
    if (value == table->second.end()) throw POSIXError(ENODATA);
    return value->second;
}

std::vector<std::string> DriveTree::xattrNames(std::uint64_t id) const {
    Guard guard(lock_);
    std::vector<std::string> names;
    if (const auto table = xattrs_.find(id); table != xattrs_.end()) {
        for (const auto& [name, value] : table->second) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void DriveTree::setXattr(const std::string& name, const std::optional<Bytes>& value, std::uint64_t id,
                         DriveXattrPolicy policy) {
    using XattrPolicy = DriveXattrPolicy;
    Guard guard(lock_);
    auto table = xattrs_.find(id);
    const bool exists = table != xattrs_.end() && table->second.contains(name);
    switch (policy) {
        case XattrPolicy::always: break;
        case XattrPolicy::create:
            if (exists) throw POSIXError(EEXIST);
            break;
        case XattrPolicy::replace:
            if (!exists) throw POSIXError(ENODATA);
            break;
        case XattrPolicy::remove:
            if (!exists) throw POSIXError(ENODATA);
            table->second.erase(name);
            break;
    }
    if (policy != XattrPolicy::remove) {
        if (value) {
            xattrs_[id][name] = *value;
        } else if (table != xattrs_.end()) {
            table->second.erase(name);
        }
    }
    if (const auto it = items_.find(id); it != items_.end()) noteChanged(*it->second);
}

}  // namespace vt
