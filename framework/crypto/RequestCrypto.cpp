/*
 * Seals a file key and a name to an owner's public key, and opens them again with the matching
 * private key. Both directions reach the same shared secret from opposite halves of the two key
 * pairs, and kek turns it into the one symmetric key that covers both blobs. The request id enters
 * that derivation, so opening under another id fails. Separate labels keep the key blob and the
 * name blob from being taken for each other.
 */
#include "framework/crypto/RequestCrypto.h"

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/SchemeLabels.h"
#include "platform/crypto/Digest.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

using Code = VTCrypto::CryptoError::Code;

// Turns the decoder's empty result into the scheme's own error, so open needs no check after each
// field.
Bytes decodeOrThrow(std::string_view text) {
    std::optional<Bytes> bytes = bytesFromBase64URL(text);
    if (!bytes) throw VTCrypto::CryptoError(Code::badSealedBox);
    return std::move(*bytes);
}

}  // namespace

VTCrypto::SymmetricKey RequestCrypto::kek(ByteView shared, std::string_view requestId) {
    std::string salt(SchemeLabels::requestSaltPrefix);
    salt += requestId;
    Bytes raw = crypto::hkdfSha256(shared, bytesOf(salt), bytesOf(SchemeLabels::requestInfo), 32);
    VTCrypto::SymmetricKey key(raw);
    crypto::wipe(raw);
    return key;
}

RequestCrypto::Sealed RequestCrypto::seal(const VTCrypto::SymmetricKey& fileKey, std::string_view name,
                                          std::string_view requestId, ByteView ownerPublicKey) {
    const crypto::P256PublicKey owner = crypto::P256PublicKey::fromX963(ownerPublicKey);
    // The private half stays within this call. The public half is sent along because the owner
    // needs it to reach the same secret.
    const crypto::P256PrivateKey ephemeral = crypto::P256PrivateKey::generate();
    Bytes shared = ephemeral.sharedSecret(owner);
    const VTCrypto::SymmetricKey key = kek(shared, requestId);
    crypto::wipe(shared);
    // The normalized form is what gets sealed, so the name that open returns can differ in its
    // bytes from the one passed in.
    const std::string normal = VTCrypto::normalize(name);
    return Sealed{
        base64URL(VTCrypto::seal(fileKey.bytes(), key, SchemeLabels::requestKey)),
        base64URL(VTCrypto::seal(bytesOf(normal), key, SchemeLabels::requestName)),
        base64URL(ephemeral.publicKey().x963Representation()),
    };
}

RequestCrypto::Opened RequestCrypto::open(const SealedItem& item, const VTCrypto::P256PrivateKey& privateKey) {
    // All three texts are decoded before the private key is used, so malformed text fails early.
    const Bytes ephemeralBytes = decodeOrThrow(item.ephemeralPublicKey);
    const Bytes sealedKey = decodeOrThrow(item.sealedKey);
    const Bytes sealedName = decodeOrThrow(item.sealedName);

    const crypto::P256PublicKey ephemeral = crypto::P256PublicKey::fromX963(ephemeralBytes);
    Bytes shared = privateKey.sharedSecret(ephemeral);
    const VTCrypto::SymmetricKey key = kek(shared, item.requestId);
    crypto::wipe(shared);

    Bytes rawKey = VTCrypto::open(sealedKey, key, SchemeLabels::requestKey);
    // A blob can open correctly and still hold a key of another length, so the size is checked
    // separately.
    if (rawKey.size() != 32) {
        crypto::wipe(rawKey);
        throw VTCrypto::CryptoError(Code::decryptFailed);
    }
    VTCrypto::SymmetricKey fileKey(rawKey);
    crypto::wipe(rawKey);

    std::string name = toText(VTCrypto::open(sealedName, key, SchemeLabels::requestName));
    if (!unicode::isValidUtf8(name)) throw VTCrypto::CryptoError(Code::decryptFailed);
    return Opened{std::move(fileKey), std::move(name)};
}

}  // namespace vt
