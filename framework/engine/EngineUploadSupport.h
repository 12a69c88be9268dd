#pragma once

// Helpers shared by the upload stages and the direct upload: key and name sealing with the
// engine's key ring, piece encryption in place, and the PUT of a part to a signed URL.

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

// ---- keys and names ----

// The file key of a pending upload's row; none when it is missing or does not open.
inline std::optional<crypto::SymmetricKey> unwrapFileKey(Engine& engine, const std::string& wrappedText) {
    try {
        return engine.fileKey(wrappedText);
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

// ---- the direct transport ----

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

}  // namespace vt::upload_support
