#pragma once

#include <string>

#include "platform/Error.h"

namespace vt {

// The text of a piece the service answered short, long or from another place.
inline constexpr const char* incompletePieceText = "The server returned an incomplete piece. Vantrel will try again.";

// The engine's own failures. Each carries its user-facing text; front ends map the kind to
// their own error codes and never look at the text.
class EngineError : public Error {
public:
    enum class Kind { notFound, unsupported, integrity, signedOut, locked, notAFile, cancelled, paused };

    static EngineError notFound(const std::string& nodeId);
    static EngineError unsupported(const std::string& message);
    static EngineError integrity(const std::string& message);
    static EngineError signedOut();
    static EngineError locked();
    static EngineError notAFile();
    static EngineError cancelled();
    static EngineError paused();

    Kind kind() const noexcept { return kind_; }
    // The node id of notFound, the message of unsupported and integrity; empty otherwise.
    const std::string& payload() const noexcept { return payload_; }

private:
    EngineError(Kind kind, std::string payload, std::string text);

    Kind kind_;
    std::string payload_;
};

}  // namespace vt
