/*
 * Turns exceptions into the errno values a file system call can return, and passes the drive's
 * usage statistics through. The exception_ptr overload rethrows to get the typed exception back
 * and hands it to the other overload, which tries the known types in turn; engine and API errors
 * then go through tables of their own. What fits nowhere ends as EIO, so every path yields a
 * nonzero code.
 */
#include <cerrno>
#include <climits>
#include <system_error>

#include "framework/api/APIError.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/EngineError.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SQLiteDB.h"
#include "framework/streaming/DriveUsage.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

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
    // Reached by a kind that has no case above, so an enumerator added later reads as EIO until it
    // is mapped.
    return EIO;
}

std::int32_t errnoOfAPI(const APIError& e) {
    const auto s = e.status();
    // The predicates are asked before the bare status numbers and win where both match: a 403 that
    // isQuota() accepts would give EDQUOT, not EACCES.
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
    // Checked before narrowing: 4294967298 cut to 32 bits would become 2, which is ENOENT. Zero is
    // refused because it would read as success.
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
        // Only these two categories hold errno numbers here; another one, such as
        // std::future_category(), counts its errors in its own way.
        if (category == std::generic_category() || category == std::system_category()) return errnoOfCode(e->code().value());
        return EIO;
    }
    return EIO;
}

std::int32_t StreamingDrive::errnoFor(const std::exception_ptr& error) noexcept {
    // rethrow_exception requires a non-null pointer, so an empty one is answered first.
    if (!error) return EIO;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errnoFor(e);
    } catch (...) {
        // Catches thrown values not derived from std::exception; one escaping this noexcept
        // function would end the process.
        return EIO;
    }
}

DriveStatistics StreamingDrive::statistics() { return usage_->statistics(); }

}  // namespace vt
