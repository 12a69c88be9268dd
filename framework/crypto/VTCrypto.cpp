/*
 * Implements the sealing and key-wrapping part of the scheme: HKDF derives the working keys, and
 * AES-GCM seals data under them. The methods seal and open are the common base, and each wrap and
 * unwrap pair calls them with its own label. Both sides of a pair must use the same key and label,
 * or opening fails. No state is kept between calls.
 */
#include "framework/crypto/VTCrypto.h"

#include "framework/crypto/SchemeLabels.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/CryptoLibraryError.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"

namespace vt {
namespace {

using Code = VTCrypto::CryptoError::Code;

// Wipes key material held in a plain buffer once it has been turned into a key.
class WipedOnExit {
public:
    // Holds a reference, so the buffer must outlive this object. Declaring the guard after its
    // buffer ensures that, as locals are destroyed in reverse order.
    explicit WipedOnExit(Bytes& bytes) : bytes_(bytes) {}
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;
    ~WipedOnExit() { crypto::wipe(bytes_); }

private:
    Bytes& bytes_;
};

VTCrypto::SymmetricKey deriveKey(ByteView ikm, ByteView salt, std::string_view info) {
    Bytes raw = crypto::hkdfSha256(ikm, salt, bytesOf(info), crypto::aesgcm::keySize);
    // Covers the throwing path too: if building the key fails, raw is still wiped during
    // unwinding.
    WipedOnExit wipe(raw);
    return VTCrypto::SymmetricKey(raw);
}

}  // namespace

std::string_view VTCrypto::CryptoError::description(Code code) noexcept {
    switch (code) {
        case Code::badKey: return "The encryption key is not valid.";
        case Code::badSealedBox: return "Encrypted data is malformed.";
        case Code::badRecoveryKey: return "That recovery key doesn't look right. Check it and try again.";
        case Code::decryptFailed: return "This data couldn't be decrypted with your key.";
    }
    // Reached only by a value outside the enum, such as one made by a cast. Leaving out a default
    // case lets compilers warn when a new code has no text.
    return "This data couldn't be decrypted with your key.";
}

// The three derivations differ only in their info label, which is what makes the keys distinct.
// Changing one label changes that subkey alone, while changing the salt changes all three.
VTCrypto::Subkeys VTCrypto::subkeys(const SymmetricKey& masterKey) {
    const ByteView salt = bytesOf(SchemeLabels::subkeySalt);
    SymmetricKey wrap = deriveKey(masterKey.bytes(), salt, SchemeLabels::wrapInfo);
    SymmetricKey name = deriveKey(masterKey.bytes(), salt, SchemeLabels::nameInfo);
    SymmetricKey tag = deriveKey(masterKey.bytes(), salt, SchemeLabels::tagInfo);
    return Subkeys{std::move(wrap), std::move(name), std::move(tag)};
}

VTCrypto::SymmetricKey VTCrypto::randomKey() { return SymmetricKey::random256(); }

// The result is a plain buffer separate from the key object, so wiping it is up to the caller.
Bytes VTCrypto::keyData(const SymmetricKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

Bytes VTCrypto::seal(ByteView plaintext, const SymmetricKey& key, std::string_view aad, std::optional<ByteView> nonce) {
    // Declared outside the branch because chosen is only a view, and these bytes must still exist
    // when the cipher reads them.
    std::array<std::uint8_t, crypto::aesgcm::nonceSize> fresh{};
    ByteView chosen;
    if (nonce) {
        // Only the length is checked here. A caller that supplies a nonce must not repeat it under
        // the same key, as AES-GCM depends on unique nonces.
        if (nonce->size() != crypto::aesgcm::nonceSize) throw CryptoError(Code::badSealedBox);
        chosen = *nonce;
    } else {
        crypto::fillRandom(fresh);
        chosen = fresh;
    }
    return crypto::aesgcm::seal(key, chosen, bytesOf(aad), plaintext);
}

Bytes VTCrypto::open(ByteView blob, const SymmetricKey& key, std::string_view aad) {
    // A blob of exactly 28 bytes passes: 12 of nonce and 16 of tag around an empty plaintext.
    if (blob.size() < crypto::aesgcm::combinedOverhead) throw CryptoError(Code::badSealedBox);
    std::optional<Bytes> opened;
    try {
        opened = crypto::aesgcm::open(key, blob, bytesOf(aad));
    } catch (const crypto::CryptoLibraryError&) {
        // A key the cipher cannot take is just another key that does not open the blob.
        opened.reset();
    }
    if (!opened) throw CryptoError(Code::decryptFailed);
    return std::move(*opened);
}

// The wrap subkey also seals the account's private key. The differing labels keep a blob of one
// kind from opening as the other.
Bytes VTCrypto::wrapFileKey(const SymmetricKey& fileKey, const Subkeys& subkeys) {
    return seal(fileKey.bytes(), subkeys.wrap, SchemeLabels::fileKey);
}

VTCrypto::SymmetricKey VTCrypto::unwrapFileKey(ByteView blob, const Subkeys& subkeys) {
    Bytes raw = open(blob, subkeys.wrap, SchemeLabels::fileKey);
    WipedOnExit wipe(raw);
    // Authentication proves the content but not its size, so a sealed value of another length has
    // to be refused here.
    if (raw.size() != crypto::aesgcm::keySize) throw CryptoError(Code::badKey);
    return SymmetricKey(raw);
}

VTCrypto::P256PrivateKey VTCrypto::newAccountKeyPair() { return P256PrivateKey::generate(); }

Bytes VTCrypto::wrapPrivateKey(const P256PrivateKey& privateKey, const Subkeys& subkeys) {
    return seal(privateKey.rawRepresentation(), subkeys.wrap, SchemeLabels::privateKey);
}

VTCrypto::P256PrivateKey VTCrypto::unwrapPrivateKey(ByteView blob, const Subkeys& subkeys) {
    Bytes raw = open(blob, subkeys.wrap, SchemeLabels::privateKey);
    WipedOnExit wipe(raw);
    // The length is not checked here, since the import judges the bytes; the guard wipes raw even
    // if it throws.
    return P256PrivateKey::fromRaw(raw);
}

// The account id ends the salt, so one recovery key gives each account its own wrapping key, and
// unwrapping needs the same id. For the id "42" the salt is "m4z/harbor-k/42".
VTCrypto::SymmetricKey VTCrypto::recoveryWrapKey(ByteView recoveryKey, std::string_view accountId) {
    std::string salt(SchemeLabels::recoverySaltPrefix);
    salt += accountId;
    return deriveKey(recoveryKey, bytesOf(salt), SchemeLabels::recoveryInfo);
}

Bytes VTCrypto::wrapMasterKey(const SymmetricKey& masterKey, ByteView recoveryKey, std::string_view accountId) {
    return seal(masterKey.bytes(), recoveryWrapKey(recoveryKey, accountId), SchemeLabels::masterKey);
}

VTCrypto::SymmetricKey VTCrypto::unwrapMasterKey(ByteView blob, ByteView recoveryKey, std::string_view accountId) {
    // The derivation is inside the try as well, so a library failure there is translated like one
    // from opening.
    try {
        Bytes raw = open(blob, recoveryWrapKey(recoveryKey, accountId), SchemeLabels::masterKey);
        WipedOnExit wipe(raw);
        if (raw.size() != crypto::aesgcm::keySize) throw CryptoError(Code::badRecoveryKey);
        return SymmetricKey(raw);
    } catch (const CryptoError&) {
        // Replaces the codes thrown by open, and also catches the badRecoveryKey thrown above,
        // which leaves with the same code.
        throw CryptoError(Code::badRecoveryKey);
    } catch (const crypto::CryptoLibraryError&) {
        throw CryptoError(Code::badRecoveryKey);
    }
}

}  // namespace vt
