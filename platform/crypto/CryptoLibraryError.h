#pragma once

#include <string>

#include "platform/Error.h"

namespace vt::crypto {

// A failure of the cryptographic library itself, or input it refuses (a key of the wrong size,
// a point that is not on the curve). Authentication failures are not reported this way: the
// opening operations answer them as a plain "did not open".
class CryptoLibraryError : public Error {
public:
    enum class Kind {
        randomSource,  // the secure random source failed; nothing falls back
        keySize,       // a symmetric key of a size the cipher does not take
        nonceSize,     // a nonce of a size the cipher does not take
        keyImport,     // raw key bytes that are not a valid key
        keyAgreement,  // key agreement produced no shared secret
        internal,      // any other failure of the library
    };

    explicit CryptoLibraryError(Kind kind) : Error(describe(kind)), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    static std::string describe(Kind kind) {
        switch (kind) {
            case Kind::randomSource: return "The system's secure random source failed.";
            case Kind::keySize: return "The encryption key has the wrong size.";
            case Kind::nonceSize: return "The nonce has the wrong size.";
            case Kind::keyImport: return "The key could not be imported.";
            case Kind::keyAgreement: return "Key agreement failed.";
            case Kind::internal: break;
        }
        return "The cryptographic library failed.";
    }

    Kind kind_;
};

}  // namespace vt::crypto
