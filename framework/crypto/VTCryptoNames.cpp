/*
 * Turns names into two texts: a sealed form that decryptName can open again, and a keyed tag that
 * serves only for comparison.
 */
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/SchemeLabels.h"
#include "framework/crypto/VTCrypto.h"
#include "platform/crypto/Digest.h"
#include "platform/unicode/Unicode.h"

namespace vt {

std::string VTCrypto::normalize(std::string_view name) { return unicode::nfc(name); }

std::string VTCrypto::encryptName(std::string_view name, const Subkeys& subkeys) {
    const std::string normal = normalize(name);
    return base64URL(seal(bytesOf(normal), subkeys.name, SchemeLabels::name));
}

std::string VTCrypto::decryptName(std::string_view sealedName, const Subkeys& subkeys) {
    const std::optional<Bytes> blob = bytesFromBase64URL(sealedName);
    if (!blob) throw CryptoError(CryptoError::Code::badSealedBox);
    std::string name = toText(open(*blob, subkeys.name, SchemeLabels::name));
    // Callers get valid UTF-8 or an exception, even when the sealed bytes opened correctly.
    if (!unicode::isValidUtf8(name)) throw CryptoError(CryptoError::Code::decryptFailed);
    return name;
}

std::string VTCrypto::nameTag(std::string_view parentId, std::string_view name, const Subkeys& subkeys) {
    std::string message(parentId);
    message.push_back('\0');
    // The NUL keeps the two fields apart: without it, parent "a" with name "bc" and parent "ab"
    // with name "c" would share a tag.
    message += unicode::comparisonForm(name);
    const crypto::Sha256Digest mac = crypto::hmacSha256(subkeys.tag.bytes(), bytesOf(message));
    return base64URL(ByteView(mac).first(16));
}

}  // namespace vt
