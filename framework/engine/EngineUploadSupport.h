#pragma once

// Small helpers shared by the upload stages and the direct upload: the calls they make into the
// layers below, in one place.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api/APIClient.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/DirectTransport.h"
#include "framework/engine/Engine.h"
#include "framework/engine/RateLimiter.h"
#include "framework/engine/RetryRule.h"
#include "framework/store/SettingsStore.h"
#include "platform/Error.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"

namespace vt::upload_support {

// A local file that cannot be read. The text names the file, never its folder.
class FileError : public Error {
public:
    explicit FileError(std::string message) : Error(std::move(message)) {}
};

// The user-facing description of a failure, for transfer rows and log lines. Never carries a
// signed URL: the transport's texts leave the URL out, and the service's messages have none.
inline std::string describe(const std::exception& error) { return error.what(); }

inline std::int64_t nowMs() { return Clock::nowMs(); }

template <typename F>
auto retryingTransient(int attempts, F&& call) {
    return vt::retryingTransient(attempts, std::forward<F>(call));
}

// ---- keys and names ----

inline std::optional<crypto::SymmetricKey> unwrapFileKey(Engine& engine, const std::string& wrappedText) {
    const auto blob = bytesFromBase64URL(wrappedText);
    if (!blob) return std::nullopt;
    try {
        return VTCrypto::unwrapFileKey(*blob, engine.keys().subkeys());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

inline std::string wrapFileKey(Engine& engine, const crypto::SymmetricKey& fileKey) {
    return base64URL(VTCrypto::wrapFileKey(fileKey, engine.keys().subkeys()));
}

inline std::string encryptName(Engine& engine, const std::string& name) {
    return VTCrypto::encryptName(name, engine.keys().subkeys());
}

inline std::string nameTag(Engine& engine, const std::string& parentId, const std::string& name) {
    return VTCrypto::nameTag(parentId, name, engine.keys().subkeys());
}

// Encrypts `length` plaintext bytes at `at` in place; the 16-byte tag follows them.
inline void encryptPieceInPlace(char* at, std::size_t length, std::int64_t index, bool isFinal,
                                const crypto::SymmetricKey& fileKey) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(at);
    VTCrypto::encryptPieceInto(ByteView(bytes, length), static_cast<std::uint64_t>(index), isFinal, fileKey,
                               std::span<std::uint8_t>(bytes, length + static_cast<std::size_t>(VTCrypto::tagSize)));
}

// ---- settings and the rate ----

inline DriveSettings loadSettings() { return SettingsStore::load(); }
inline bool isPaused(const DriveSettings& settings) { return settings.isPaused(); }
inline void setRate(Engine& engine, const DriveSettings& settings) {
    engine.limiter().set(settings.uploadBytesPerSecond());
}
inline void consume(Engine& engine, std::int64_t bytes) { engine.limiter().consume(bytes); }

// ---- the service ----

inline void uploadPart(Engine& engine, const std::string& uploadId, std::int64_t n, std::string_view body) {
    engine.api().uploadPart(uploadId, n, body);
}
inline api::PartURLs partURLs(Engine& engine, const std::string& uploadId, const std::vector<std::int64_t>& parts) {
    return engine.api().partURLs(uploadId, parts);
}
inline void recordParts(Engine& engine, const std::string& uploadId, const std::vector<UploadPart>& parts) {
    engine.api().recordParts(uploadId, parts);
}

// ---- the direct transport ----

inline bool directAllowed(Engine& engine) { return engine.direct()->isSupported(engine.api()); }
inline void markUnsupported(Engine& engine, std::optional<std::string> reason) {
    engine.direct()->markUnsupported(engine.api(), std::move(reason));
}
inline void countDirectPart(Engine& engine) { engine.direct()->countDirectPart(); }
inline void countWorkerPart(Engine& engine) { engine.direct()->countWorkerPart(); }
inline void log(Engine& engine, const std::string& line) { engine.direct()->log(line); }
inline std::int64_t validUntilMs(std::int64_t expiresAt) { return DirectTransport::validUntil(expiresAt); }
inline std::string bareETag(const std::string& tag) { return DirectTransport::bareETag(tag); }

// One PUT of a part body to a signed storage URL. Never sends the service's credentials.
struct PutAnswer {
    bool cancelled = false;
    bool transportFailure = false;
    std::string reason;  // the transport's text; it never holds the URL
    long status = 0;
    std::optional<std::string> etag;
};

inline PutAnswer putPart(Engine& engine, const std::string& url, std::string_view body, int timeoutSeconds) {
    net::HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.borrowedBody = body;
    request.timeout = std::chrono::seconds(timeoutSeconds);
    request.maxResponseBytes = 64 * 1024;
    request.setHeader("Content-Length", std::to_string(body.size()));
    request.setHeader("Content-Type", "application/octet-stream");
    PutAnswer answer;
    try {
        const auto response = engine.direct()->session().send(request);
        answer.status = response.status;
        answer.etag = response.header("ETag");
    } catch (const CancellationError&) {
        answer.cancelled = true;
    } catch (const net::TransportError& error) {
        answer.transportFailure = true;
        answer.reason = error.what();
    }
    return answer;
}

inline void sleepSeconds(double seconds) {
    sleepFor(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0)));
}

}  // namespace vt::upload_support
