#include "framework/streaming/DriveUsage.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "framework/store/DriveMirror.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/POSIXError.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

// Without an account the volume shows this capacity.
constexpr std::int64_t kCapacityWithoutAccount = 1'000'000'000'000;
// Figures younger than this are served from the cache.
constexpr std::int64_t kStatsCacheMs = 15'000;
// A count of the bytes waiting to upload serves the writes far from the limit this long.
constexpr auto kWaitingCountAge = std::chrono::seconds(2);

}  // namespace

DriveUsage::DriveUsage(MirrorReaders& readers, DriveSession& session, DriveTree& tree)
    : readers_(readers), session_(session), tree_(tree) {}

DriveStatistics DriveUsage::statistics() {
    const auto account = session_.account();
    std::optional<Counts> cached;
    {
        std::lock_guard<std::mutex> guard(lock_);
        cached = cached_;
    }
    const auto now = Clock::nowMs();
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    if (cached && now - cached->at < kStatsCacheMs && now >= cached->at) {
        files = cached->files;
        bytes = cached->bytes;
    } else {
        files = readers_.read([](DriveMirror& m) { return m.fileCount(); });
        bytes = readers_.read([](DriveMirror& m) { return m.totalLiveBytes(); });
        std::lock_guard<std::mutex> guard(lock_);
        cached_ = Counts{now, files, bytes};
    }

    DriveStatistics out;
    out.fileCount = files;
    if (account) {
        out.totalBytes = account->quotaBytes;
        out.usedBytes = account->usedBytes;
        out.availableBytes = account->freeBytes();
    } else {
        out.totalBytes = kCapacityWithoutAccount;
        out.usedBytes = bytes;
        out.availableBytes = bytes < kCapacityWithoutAccount ? kCapacityWithoutAccount - bytes : 0;
    }
    return out;
}

void DriveUsage::checkCanGrow(std::int64_t bytes) {
    const auto account = session_.account();
    if (!account || bytes < 1) return;
    const auto free = account->freeBytes();
    if (free < bytes) throw POSIXError(EDQUOT);
    // Bytes written in small pieces pass one by one: only with what already waits to upload does
    // the write that crosses the free space fail, rather than the upload long after.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (waiting_ && now - waitingAt_ < kWaitingCountAge && free - bytes >= *waiting_ + grownSince_) {
            grownSince_ += bytes;
            return;
        }
    }
    const auto waiting = waitingBytes();
    std::lock_guard<std::mutex> guard(lock_);
    waiting_ = waiting;
    waitingAt_ = now;
    grownSince_ = 0;
    if (free - bytes < waiting) throw POSIXError(EDQUOT);
    grownSince_ = bytes;
}

std::int64_t DriveUsage::waitingBytes() {
    struct Staged {
        std::int64_t size = 0;
        std::optional<std::string> nodeId;
    };
    std::vector<Staged> staged;
    tree_.select([&staged](const DriveItem& it) {
        if (it.isDirectory || it.unlinked || !it.staging()) return false;
        const auto backing = it.backing();
        // A local file never goes to the service.
        if (backing.kind == DriveBacking::Kind::local) return false;
        staged.push_back({it.size, backing.isRemote() ? std::optional(backing.nodeId) : std::nullopt});
        return false;
    });
    if (staged.empty()) return 0;
    // A mirror that can't be read blocks no write: the service still refuses what has no room.
    return readers_.readOr(std::int64_t{0}, [&staged](DriveMirror& m) {
        std::int64_t total = 0;
        for (const auto& s : staged) {
            std::int64_t uploaded = 0;
            if (s.nodeId) {
                if (const auto row = m.node(*s.nodeId); row && !row->purged) uploaded = row->size;
            }
            total += std::max<std::int64_t>(0, s.size - uploaded);
        }
        return total;
    });
}

}  // namespace vt
