#include <algorithm>
#include <system_error>

#include "framework/streaming/StreamingDrive.h"
#include "platform/fs/FileSystem.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
namespace stdfs = std::filesystem;

// Ghosts are a convenience for ids the host still holds; past this size the table starts over.
constexpr std::size_t kMaxGhosts = 50'000;

// The direct entries of a folder; an unreadable folder has none.
std::vector<stdfs::path> directEntries(const stdfs::path& folder) {
    std::vector<stdfs::path> out;
    std::error_code error;
    for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) out.push_back(it->path());
    return out;
}

}  // namespace

void StreamingDrive::reclaim(std::uint64_t id) {
    if (id == rootID) return;
    std::shared_ptr<Item> removed;
    {
        Guard guard(lock_);
        const auto found = items_.find(id);
        if (found == items_.end()) return;
        const auto& it = found->second;
        // Anything in use stays: dropping it would lose writes or an upload's record.
        if (it->dirty || it->queuedUploads >= 1 || it->openRead || it->openWrite) return;
        // Its snapshots waiting in the outbox belong to it: without it they would go up as
        // files of their own, removed or not.
        if (!it->outboxIds.empty()) return;
        if (!it->unlinked) {
            if (const auto table = overlay_.find(it->parent); table != overlay_.end()) {
                if (const auto entry = table->second.find(folded(it->name())); entry != table->second.end() && entry->second == id) return;
            }
        }
        if (it->isDirectory) {
            if (const auto table = overlay_.find(id); table != overlay_.end() && !table->second.empty()) return;
        }
        removed = it;
        items_.erase(found);
        const auto backing = removed->backing();
        if (backing.isRemote()) {
            if (const auto known = byNode_.find(backing.nodeId); known != byNode_.end() && known->second == id) byNode_.erase(known);
            if (!removed->unlinked) {
                if (ghosts_.size() > kMaxGhosts) ghosts_.clear();
                ghosts_[id] = backing.nodeId;
            }
        }
        xattrs_.erase(id);
    }
    const auto staging = removed->staging();
    const auto backing = removed->backing();
    if (staging && (backing.kind == Backing::Kind::local || removed->unlinked)) {
        std::error_code ignored;
        stdfs::remove(*staging, ignored);
    } else {
        dropStagingIfIdle(removed);
    }
}

Bytes StreamingDrive::xattr(const std::string& name, std::uint64_t id) {
    item(id);
    Guard guard(lock_);
    const auto table = xattrs_.find(id);
    if (table == xattrs_.end()) throw POSIXError(ENODATA);
    const auto value = table->second.find(name);
    if (value == table->second.end()) throw POSIXError(ENODATA);
    return value->second;
}

std::vector<std::string> StreamingDrive::xattrNames(std::uint64_t id) {
    item(id);
    Guard guard(lock_);
    std::vector<std::string> names;
    if (const auto table = xattrs_.find(id); table != xattrs_.end()) {
        for (const auto& [name, value] : table->second) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void StreamingDrive::setXattr(const std::string& name, const std::optional<Bytes>& value, std::uint64_t id, XattrPolicy policy) {
    item(id);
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
            return;
    }
    if (value) {
        xattrs_[id][name] = *value;
    } else if (table != xattrs_.end()) {
        table->second.erase(name);
    }
}

int StreamingDrive::pendingUploadCount() {
    int pending = 0;
    {
        Guard guard(lock_);
        for (const auto& [id, it] : items_) {
            if (it->dirty || it->queuedUploads >= 1) ++pending;
        }
    }
    int manifests = 0;
    for (const auto& path : directEntries(outboxDir_)) {
        if (path.filename().string().ends_with(".json")) ++manifests;
    }
    return std::max(pending, manifests);
}

std::int64_t StreamingDrive::stagingBytes() {
    std::int64_t total = 0;
    for (const auto* folder : {&stagingDir_, &outboxDir_, &localDir_}) {
        for (const auto& path : directEntries(*folder)) {
            std::error_code error;
            if (!stdfs::is_regular_file(stdfs::symlink_status(path, error))) continue;
            try {
                total += fs::allocatedSize(path);
            } catch (const std::exception&) {
                // a file that went away meanwhile counts nothing
            }
        }
    }
    return total;
}

}  // namespace vt
