/*
 * Keeps an account's master key together with its derived subkeys. A ring is built from a key or
 * from its base64url text, and the name methods then hand the stored subkeys to VTCrypto, so
 * nothing is derived again per call.
 */
#include "framework/crypto/KeyRing.h"

#include "framework/crypto/DataEncoding.h"

namespace vt {

// The subkeys come from the member because the parameter has been moved from by then; this relies
// on masterKey_ being declared before subkeys_.
KeyRing::KeyRing(VTCrypto::SymmetricKey masterKey)
    : masterKey_(std::move(masterKey)), subkeys_(VTCrypto::subkeys(masterKey_)) {}

std::optional<KeyRing> KeyRing::fromMasterKeyText(const std::optional<std::string>& masterKeyText) {
    if (!masterKeyText) return std::nullopt;
    std::optional<Bytes> raw = bytesFromBase64URL(*masterKeyText);
    if (!raw) return std::nullopt;
    std::optional<KeyRing> ring;
    if (raw->size() == 32) ring.emplace(VTCrypto::SymmetricKey(*raw));
    // Runs for a wrong length too, so rejected bytes are wiped as well.
    crypto::wipe(*raw);
    return ring;
}

std::string KeyRing::encryptName(std::string_view name) const { return VTCrypto::encryptName(name, subkeys_); }

std::string KeyRing::decryptName(std::string_view sealedName) const {
    return VTCrypto::decryptName(sealedName, subkeys_);
}

std::string KeyRing::tag(std::string_view parentId, std::string_view name) const {
    return VTCrypto::nameTag(parentId, name, subkeys_);
}

}  // namespace vt
