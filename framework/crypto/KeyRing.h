#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/crypto/VTCrypto.h"

namespace vt {

// The account's master key with its three derived subkeys, built once and handed to every
// operation that seals or opens names or file keys. Both fields are fixed at construction.
class KeyRing {
public:
    // Stores the key and derives the subkeys; the key's length is not checked here.
    explicit KeyRing(VTCrypto::SymmetricKey masterKey);

    // The ring of a session's master-key text (base64url of 32 bytes): nothing when there is no
    // text, it is not base64url, or it does not decode to exactly 32 bytes. Never throws for
    // malformed input and logs nothing; the caller decides what a missing ring means.
    static std::optional<KeyRing> fromMasterKeyText(const std::optional<std::string>& masterKeyText);

    // The ring of a session record: anything with a `masterKey` member holding the optional
    // master-key text. A template so that this subsystem never depends on the session store.
    template <class Session>
    static std::optional<KeyRing> fromSession(const Session& session) {
        return fromMasterKeyText(session.masterKey);
    }

    const VTCrypto::SymmetricKey& masterKey() const noexcept { return masterKey_; }
    const VTCrypto::Subkeys& subkeys() const noexcept { return subkeys_; }

    std::string encryptName(std::string_view name) const;
    std::string decryptName(std::string_view sealedName) const;
    std::string tag(std::string_view parentId, std::string_view name) const;

private:
    VTCrypto::SymmetricKey masterKey_;
    VTCrypto::Subkeys subkeys_;
};

}  // namespace vt
