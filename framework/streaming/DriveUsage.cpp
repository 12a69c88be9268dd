#include "framework/streaming/DriveUsage.h"

#include <cerrno>

#include "framework/store/DriveMirror.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/POSIXError.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

// Without an account the volume shows this capacity.
constexpr std::int64_t kCapacityWithoutAccount = 1'000'000'000'000;
// Figures younger than this are served from the cache.
constexpr std::int64_t kStatsCacheMs = 15'000;

}  // namespace

DriveUsage::DriveUsage(MirrorReaders& readers, DriveSession& session) : readers_(readers), session_(session) {}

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
    if (account->freeBytes() >= bytes) return;
    throw POSIXError(EDQUOT);
}

}  // namespace vt
