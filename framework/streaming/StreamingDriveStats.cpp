#include <cerrno>
#include <climits>
#include <system_error>

#include "framework/api/APIError.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/EngineError.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SQLiteDB.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

// Without an account the volume shows this capacity.
constexpr std::int64_t kCapacityWithoutAccount = 1'000'000'000'000;
// Figures younger than this are served from the cache.
constexpr std::int64_t kStatsCacheMs = 15'000;

std::int32_t errnoOfEngine(const EngineError& e) {
    switch (e.kind()) {
        case EngineError::Kind::notFound: return ENOENT;
        case EngineError::Kind::unsupported: return ENOTSUP;
        case EngineError::Kind::integrity: return EIO;
        case EngineError::Kind::signedOut: return EACCES;
        case EngineError::Kind::locked: return EACCES;
        case EngineError::Kind::notAFile: return EISDIR;
        case EngineError::Kind::cancelled: return ECANCELED;
        case EngineError::Kind::paused: return EAGAIN;
    }
    return EIO;
}

std::int32_t errnoOfAPI(const APIError& e) {
    const auto s = e.status();
    if (e.isPaymentRequired()) return ENOSPC;
    if (e.isQuota()) return EDQUOT;
    if (e.isAuth()) return EACCES;
    if (e.isGone()) return ENOENT;
    if (e.isConflict()) return EEXIST;
    if (s == 400 || s == 411 || s == 416) return EINVAL;
    if (s == 403) return EACCES;
    if (s == 413) return EFBIG;
    return EIO;
}

// A system code is passed on when it is a real errno value; anything else reads as EIO.
std::int32_t errnoOfCode(long long code) {
    if (code <= 0 || code > INT_MAX) return EIO;
    return static_cast<std::int32_t>(code);
}

}  // namespace

std::int32_t StreamingDrive::errnoFor(const std::exception& error) noexcept {
    if (const auto* e = dynamic_cast<const POSIXError*>(&error)) return errnoOfCode(e->code());
    if (const auto* e = dynamic_cast<const EngineError*>(&error)) return errnoOfEngine(*e);
    if (dynamic_cast<const NetworkError*>(&error)) return EIO;
    if (const auto* e = dynamic_cast<const APIError*>(&error)) return errnoOfAPI(*e);
    if (dynamic_cast<const VTCrypto::CryptoError*>(&error)) return EIO;
    // A failed read of the mirror: never "no such file".
    if (dynamic_cast<const SQLiteDB::DBError*>(&error)) return EIO;
    // The transfer layer's failures: a cancelled exchange, or any other failure to get an answer.
    if (dynamic_cast<const CancellationError*>(&error)) return ECANCELED;
    if (dynamic_cast<const net::TransportError*>(&error)) return EIO;
    // File errors carry the system's own code.
    if (const auto* e = dynamic_cast<const fs::FsError*>(&error)) return errnoOfCode(e->code());
    if (const auto* e = dynamic_cast<const std::system_error*>(&error)) {
        const auto& category = e->code().category();
        if (category == std::generic_category() || category == std::system_category()) return errnoOfCode(e->code().value());
        return EIO;
    }
    return EIO;
}

std::int32_t StreamingDrive::errnoFor(const std::exception_ptr& error) noexcept {
    if (!error) return EIO;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errnoFor(e);
    } catch (...) {
        return EIO;
    }
}

DriveStatistics StreamingDrive::statistics() {
    std::optional<Account> account;
    std::optional<StatsCache> cached;
    {
        std::lock_guard<std::recursive_mutex> guard(tree_->lock());
        account = account_;
        cached = statsCache_;
    }
    const auto now = Clock::nowMs();
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    if (cached && now - cached->at < kStatsCacheMs && now >= cached->at) {
        files = cached->files;
        bytes = cached->bytes;
    } else {
        files = readers_->read([](DriveMirror& m) { return m.fileCount(); });
        bytes = readers_->read([](DriveMirror& m) { return m.totalLiveBytes(); });
        std::lock_guard<std::recursive_mutex> guard(tree_->lock());
        statsCache_ = StatsCache{now, files, bytes};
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

void StreamingDrive::checkCanGrow(std::int64_t bytes) {
    std::optional<Account> account;
    {
        std::lock_guard<std::recursive_mutex> guard(tree_->lock());
        account = account_;
    }
    if (!account || bytes < 1) return;
    if (account->freeBytes() >= bytes) return;
    throw POSIXError(EDQUOT);
}

std::optional<Account> StreamingDrive::currentAccount() {
    std::lock_guard<std::recursive_mutex> guard(tree_->lock());
    return account_;
}

void StreamingDrive::setAccountForTesting(std::optional<Account> account) {
    std::lock_guard<std::recursive_mutex> guard(tree_->lock());
    account_ = std::move(account);
}

}  // namespace vt
