#include "framework/engine/EngineError.h"

#include <utility>

namespace vt {

namespace {

// The first n code points of UTF-8 text (never cutting a character in half).
std::string prefixCodePoints(const std::string& text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (count == n) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace

EngineError::EngineError(Kind kind, std::string payload, std::string text)
    : Error(std::move(text)), kind_(kind), payload_(std::move(payload)) {}

EngineError EngineError::notFound(const std::string& nodeId) {
    return EngineError(Kind::notFound, nodeId,
                       "That item no longer exists (" + prefixCodePoints(nodeId, 8) + ").");
}

EngineError EngineError::unsupported(const std::string& message) {
    return EngineError(Kind::unsupported, message, message);
}

EngineError EngineError::integrity(const std::string& message) {
    return EngineError(Kind::integrity, message, message);
}

EngineError EngineError::signedOut() {
    return EngineError(Kind::signedOut, {}, "Sign in to Vantrel to use your files.");
}

EngineError EngineError::locked() {
    return EngineError(Kind::locked, {}, "This Mac needs your recovery key to open your files.");
}

EngineError EngineError::notAFile() {
    return EngineError(Kind::notAFile, {}, "That item is a folder.");
}

EngineError EngineError::cancelled() {
    return EngineError(Kind::cancelled, {}, "Cancelled.");
}

EngineError EngineError::paused() {
    return EngineError(Kind::paused, {}, "Uploads are paused.");
}

}  // namespace vt
