/*
 * Keeps, behind one mutex, what the kernel has been told and still holds of each item. Lookups and
 * renames feed the per-item entries, and a per-directory index follows their names, so that the
 * held names of changed folders can be listed without walking every entry. A forget takes the item
 * out of those maps together. Opens and closes are tracked apart from lookups, and decide when
 * cached pages may outlive an open. Results are returned as copies, so callers work on them
 * without the lock.
 */
#include "host/InodeTable.h"

#include <algorithm>

namespace vt::host {

namespace {
constexpr std::uint64_t fuseRoot = 1;
constexpr std::uint64_t driveRoot = 2;
constexpr std::size_t keptNames = 4;
}  // namespace

// The two mappings undo each other only because 1 is never an item id: toInode(2) gives 1 and
// toItem(1) gives 2, but an item 1 would come back as 2.
std::uint64_t InodeTable::toInode(std::uint64_t id) { return id == driveRoot ? fuseRoot : id; }

std::uint64_t InodeTable::toItem(std::uint64_t inode) { return inode == fuseRoot ? driveRoot : inode; }

void InodeTable::addName(std::uint64_t id, Entry& entry, std::uint64_t dir, const std::string& name) {
    // Names stand in the order they were added, so with four kept a fifth pushes out the one at
    // index 0.
    if (entry.names.size() >= keptNames) dropName(id, entry, 0);
    entry.names.emplace_back(dir, name);
    ++byDir_[dir][id];
}

void InodeTable::dropName(std::uint64_t id, Entry& entry, std::size_t index) {
    // Copied first, since the erase below destroys the pair it comes from.
    const std::uint64_t dir = entry.names[index].first;
    entry.names.erase(entry.names.begin() + static_cast<std::ptrdiff_t>(index));
    auto held = byDir_.find(dir);
    if (held == byDir_.end()) return;
    auto count = held->second.find(id);
    // An item with two names in one folder counts 2 there, and leaves the index only when both are
    // gone.
    if (count != held->second.end() && --count->second == 0) held->second.erase(count);
    if (held->second.empty()) byDir_.erase(held);
}

void InodeTable::remember(const DriveAttributes& attributes, std::uint64_t dir, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& entry = known_[attributes.id];
    ++entry.lookups;
    entry.isDirectory = attributes.isDirectory;
    entry.shown = attributes;
    if (entry.isDirectory) directories_.insert(attributes.id);
    const std::pair<std::uint64_t, std::string> named(dir, name);
    // The lookup is counted above even for a name already held, because the kernel gives back each
    // lookup it was handed. Adding the name twice would use up one of the few places.
    if (std::find(entry.names.begin(), entry.names.end(), named) != entry.names.end()) return;
    addName(attributes.id, entry, dir, name);
}

bool InodeTable::forget(std::uint64_t id, std::uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = known_.find(id);
    if (found == known_.end()) return false;
    // A forget of as many lookups as are left, or more, ends the entry, so the unsigned count
    // can't wrap: with 3 left, n = 2 leaves 1 and n = 3 removes it.
    if (found->second.lookups > n) {
        found->second.lookups -= n;
        return false;
    }
    while (!found->second.names.empty()) dropName(id, found->second, found->second.names.size() - 1);
    known_.erase(found);
    versions_.erase(id);
    directories_.erase(id);
    // An inode the kernel let go of took its pages with it.
    if (!opens_.contains(id)) pages_.erase(id);
    // The root is never reported as let go, even when its entry was erased.
    return id != driveRoot;
}

void InodeTable::shown(std::uint64_t id, const std::optional<DriveAttributes>& attributes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = known_.find(id); found != known_.end()) found->second.shown = attributes;
}

void InodeTable::renamed(std::uint64_t id, std::uint64_t dir, const std::string& name, std::uint64_t newDir,
                         const std::string& newName) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = known_.find(id);
    if (found == known_.end()) return;
    auto& entry = found->second;
    const auto old = std::find(entry.names.begin(), entry.names.end(), std::pair<std::uint64_t, std::string>(dir, name));
    // Dropping the old name first makes room: a full list of four falls to three, so addName
    // pushes out no other name.
    if (old != entry.names.end()) dropName(id, entry, static_cast<std::size_t>(old - entry.names.begin()));
    if (newName.empty()) return;
    addName(id, entry, newDir, newName);
}

std::vector<InodeTable::Held> InodeTable::heldIn(const std::unordered_set<std::uint64_t>& dirs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Held> out;
    for (const std::uint64_t dir : dirs) {
        const auto held = byDir_.find(dir);
        if (held == byDir_.end()) continue;
        for (const auto& [id, count] : held->second) {
            // at() relies on the index naming only known items; forget keeps that true by dropping
            // an entry's names before the entry itself.
            const auto& entry = known_.at(id);
            for (const auto& [in, name] : entry.names) {
                if (in == dir) out.push_back({id, dir, name, entry.isDirectory, entry.shown});
            }
        }
    }
    return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> InodeTable::directories() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    auto version = [&](std::uint64_t id) {
        auto found = versions_.find(id);
        return found == versions_.end() ? std::uint64_t{0} : found->second;
    };
    // The root is listed even before any lookup of it, so the loop skips it to avoid a second
    // copy.
    out.emplace_back(driveRoot, version(driveRoot));
    for (const std::uint64_t id : directories_) {
        if (id != driveRoot) out.emplace_back(id, version(id));
    }
    return out;
}

void InodeTable::setVersion(std::uint64_t dir, std::uint64_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A version arriving after its directory was forgotten is ignored; otherwise it would stay
    // behind and be taken as already seen if the id came back.
    if (dir == driveRoot || known_.count(dir) != 0) versions_[dir] = version;
}

InodeTable::Opened InodeTable::opened(std::uint64_t id, bool read, bool write, const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& opens = opens_[id];
    auto& pages = pages_[id];
    if (pages.tag != tag) {
        // Other contents: every handle open so far reads what the pages may no longer show.
        pages.tag = tag;
        ++pages.epoch;
        // The handle being opened is counted further down, so it isn't among the older ones. Say
        // two handles are open on tag A in epoch 1: an open with tag B starts epoch 2 with two
        // older handles and keeps no pages. Once both have closed, the next open with B still
        // drops the pages but marks them clean, and the one after it may keep them.
        pages.olderHandles += opens.handles;
        pages.clean = false;
    }
    Opened out{pages.clean, pages.epoch};
    // An open that keeps nothing drops the pages; they stay clean unless an older handle may
    // fill them again.
    if (!out.keepPages) pages.clean = pages.olderHandles == 0;
    if (read) ++opens.readers;
    if (write) ++opens.writers;
    ++opens.handles;
    return out;
}

InodeTable::Holders InodeTable::closed(std::uint64_t id, bool read, bool write, std::uint64_t epoch) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A handle from another epoch than the current one could still fill pages with former
    // contents; its close takes it off that count.
    if (auto pages = pages_.find(id); pages != pages_.end() && epoch != pages->second.epoch && pages->second.olderHandles > 0) {
        --pages->second.olderHandles;
    }
    auto found = opens_.find(id);
    if (found == opens_.end()) return {};
    auto& opens = found->second;
    if (read && opens.readers > 0) --opens.readers;
    if (write && opens.writers > 0) --opens.writers;
    if (opens.handles > 0) --opens.handles;
    Holders still{opens.readers > 0, opens.writers > 0};
    // The page record stays after the last close, so a later open with the same tag can still keep
    // the pages.
    if (opens.handles == 0) opens_.erase(found);
    return still;
}

std::uint64_t InodeTable::writers(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = opens_.find(id);
    return found != opens_.end() ? found->second.writers : 0;
}

}  // namespace vt::host
