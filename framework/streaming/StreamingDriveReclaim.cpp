#include <system_error>

#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/fs/FileSystem.h"

namespace vt {
namespace {

namespace stdfs = std::filesystem;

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
    const auto removed = tree_->release(id);
    if (!removed) return;
    const auto staging = removed->staging();
    const auto backing = removed->backing();
    if (staging && (backing.kind == Backing::Kind::local || removed->unlinked)) {
        std::error_code ignored;
        stdfs::remove(*staging, ignored);
    } else {
        staging_->dropStagingIfIdle(removed);
    }
}

Bytes StreamingDrive::xattr(const std::string& name, std::uint64_t id) {
    tree_->item(id);
    return tree_->xattr(name, id);
}

std::vector<std::string> StreamingDrive::xattrNames(std::uint64_t id) {
    tree_->item(id);
    return tree_->xattrNames(id);
}

void StreamingDrive::setXattr(const std::string& name, const std::optional<Bytes>& value, std::uint64_t id, XattrPolicy policy) {
    tree_->item(id);
    tree_->setXattr(name, value, id, policy);
}

int StreamingDrive::pendingUploadCount() {
    // The files whose changes have not reached the outbox yet; a file that has a snapshot there
    // is counted by its entry below. A removed or local-only file never goes up.
    const auto unsaved = static_cast<int>(tree_->select([](const Item& it) {
                                              return it.dirty && !it.unlinked && it.outboxIds.empty() &&
                                                     it.backing().kind != Backing::Kind::local;
                                          }).size());
    int entries = 0;
    for (const auto& path : directEntries(outboxDir_)) {
        if (path.filename().string().ends_with(".json")) ++entries;
    }
    return unsaved + entries;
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
