#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/api/APIClient.h"
#include "framework/engine/DirectTransport.h"
#include "framework/engine/Engine.h"
#include "framework/engine/EngineContentRead.h"
#include "framework/engine/EngineError.h"
#include "framework/engine/RetryRule.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Cancellation.h"

namespace vt {

namespace {

constexpr std::chrono::milliseconds storageRequestTimeout{30000};

// Room past the length asked for, so an error page that comes with a 403 or 404 is read whole;
// anything longer is a wrong answer and ends the transfer.
constexpr std::size_t overlongAllowance = 64 * 1024;

bool isValid(VTCrypto::ByteRange range) { return range.lower >= 0 && range.upper >= range.lower; }

constexpr int pieceReadAttempts = 4;
const char* const incompletePiece = incompletePieceText;

// Whether a partial answer is for the range asked for: its Content-Range, when it has one, must
// name exactly that range (a body shorter than it names is the length check's to find).
bool answersRange(const std::optional<std::string>& contentRange, VTCrypto::ByteRange range) {
    if (!contentRange) return true;
    unsigned long long first = 0;
    unsigned long long last = 0;
    int consumed = 0;
    if (std::sscanf(contentRange->c_str(), "bytes %llu-%llu%n", &first, &last, &consumed) != 2 || consumed <= 0) return false;
    if ((*contentRange)[static_cast<std::size_t>(consumed)] != '/') return false;
    return first == static_cast<unsigned long long>(range.lower) && last == static_cast<unsigned long long>(range.upper);
}

// A direct read from storage into buffer; false means "read through the service".
bool readDirect(Engine& engine, const std::string& contentId, VTCrypto::ByteRange range, std::string& buffer);

// readContent into a buffer the caller reuses.
void readContentInto(Engine& engine, const std::string& contentId, VTCrypto::ByteRange range, std::string& buffer) {
    const auto transport = engine.direct();
    if (transport->readsAllowed(engine.api()) && readDirect(engine, contentId, range, buffer)) {
        transport->countDirectRead();
        return;
    }
    const APIClient::ByteRange wanted{range.lower, range.upper};
    if (isValid(range)) {
        // Straight into the buffer: a longer answer fails the read as a transport error, a
        // shorter one comes back short for the caller to see.
        buffer.resize(static_cast<std::size_t>(range.upper - range.lower) + 1);
        std::optional<std::string> contentRange;
        buffer.resize(engine.api().contentInto(contentId, wanted, buffer.data(), buffer.size(), &contentRange));
        if (!answersRange(contentRange, range)) {
            buffer.clear();
            throw APIError(0, Engine::wrongRangeCode, incompletePieceText);
        }
    } else {
        buffer = engine.api().content(contentId, wanted);
    }
    transport->countWorkerRead();
}

bool readDirect(Engine& engine, const std::string& contentId, VTCrypto::ByteRange range, std::string& buffer) {
    if (!isValid(range)) return false;
    const auto transport = engine.direct();
    const auto expected = static_cast<std::size_t>(range.upper - range.lower) + 1;
    bool refreshed = false;
    for (;;) {
        std::optional<std::string> url;
        try {
            url = transport->contentURL(engine.sharedApi(), contentId);
        } catch (const CancellationError&) {
            throw;
        } catch (const APIError& error) {
            if (error.isNotImplemented()) transport->markUnsupported(engine.api());
            return false;
        } catch (...) {
            return false;
        }
        if (!url) return false;
        checkCancellation();

        // Only a Range header: the URL carries its own signature, and the storage session never
        // sends credentials.
        net::HttpRequest request;
        request.method = "GET";
        request.url = *url;
        request.setHeader("Range", "bytes=" + std::to_string(range.lower) + "-" + std::to_string(range.upper));
        request.timeout = storageRequestTimeout;

        buffer.resize(expected + overlongAllowance);
        net::HttpResponse response;
        std::size_t received = 0;
        try {
            auto answer = transport->session().sendInto(request, buffer.data(), buffer.size());
            response = std::move(answer.first);
            received = answer.second;
        } catch (const CancellationError&) {
            throw;
        } catch (const net::TransportError& error) {
            // An answer far longer than asked for is a wrong answer, not an unreachable storage.
            if (error.failure() != net::TransportFailure::responseTooLarge) transport->pauseReads(engine.api(), error.what());
            return false;
        } catch (const std::exception& error) {
            transport->pauseReads(engine.api(), error.what());
            return false;
        }

        const long status = response.status;
        if (status == 403) {
            transport->forgetContentURL(engine.api(), contentId, url);
            if (!refreshed) {
                refreshed = true;
                continue;
            }
            transport->markUnsupported(engine.api(), std::string("storage refused a fresh download link"));
            return false;
        }
        if (status == 404) {
            transport->forgetContentURL(engine.api(), contentId, url);
            return false;
        }
        if (((status == 206 && answersRange(response.header("Content-Range"), range)) || (status == 200 && range.lower == 0)) &&
            received == expected) {
            buffer.resize(expected);
            return true;
        }
        return false;
    }
}

}  // namespace

std::string Engine::readContent(const std::string& contentId, VTCrypto::ByteRange range) {
    std::string bytes;
    readContentInto(*this, contentId, range, bytes);
    return bytes;
}

void engine_detail::readEncryptedPieces(Engine& engine, const std::string& contentId, std::int64_t size, std::int64_t first,
                                        std::int64_t last, std::string& buffer) {
    const auto range = VTCrypto::encryptedRange(first, last, size);
    try {
        retryingTransient(pieceReadAttempts, [&] {
            try {
                readContentInto(engine, contentId, range, buffer);
            } catch (const net::TransportError& error) {
                // The service answered more than was asked for: a wrong answer, not a lost one.
                if (error.failure() == net::TransportFailure::responseTooLarge) throw EngineError::integrity(incompletePiece);
                throw;
            }
        });
    } catch (const APIError& error) {
        // Every attempt answered another range than the one asked for.
        if (error.code() == Engine::wrongRangeCode) throw EngineError::integrity(incompletePiece);
        throw;
    }
    if (static_cast<std::int64_t>(buffer.size()) != range.upper - range.lower + 1) {
        throw EngineError::integrity(incompletePiece);
    }
}

std::vector<std::string> Engine::fetchEncryptedPieces(const std::string& contentId, std::int64_t size,
                                                      std::int64_t first, std::int64_t last) {
    std::string buffer;
    engine_detail::readEncryptedPieces(*this, contentId, size, first, last, buffer);
    std::vector<std::string> pieces;
    pieces.reserve(static_cast<std::size_t>(last - first + 1));
    std::size_t at = 0;
    for (std::int64_t piece = first; piece <= last; ++piece) {
        const auto length = static_cast<std::size_t>(VTCrypto::pieceLength(piece, size) + VTCrypto::tagSize);
        pieces.emplace_back(buffer, at, length);
        at += length;
    }
    return pieces;
}

}  // namespace vt
