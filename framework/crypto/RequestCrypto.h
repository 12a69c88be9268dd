#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "framework/crypto/VTCrypto.h"

namespace vt {

// Sealing of a file-request upload to the owner's account key pair: the uploader agrees a
// secret with the owner's public key through an ephemeral key pair, derives a key-encryption
// key bound to the request id, and seals the file key and the name under it.
class RequestCrypto {
public:
    RequestCrypto() = delete;

    // The three base64url texts an uploader sends.
    struct Sealed {
        std::string sealedKey;
        std::string sealedName;
        std::string ephemeralPublicKey;
    };

    // The fields of a received request item that opening needs.
    struct SealedItem {
        std::string requestId;
        std::string sealedKey;
        std::string sealedName;
        std::string ephemeralPublicKey;
    };

    struct Opened {
        VTCrypto::SymmetricKey fileKey;
        std::string name;
    };

    // HKDF-SHA-256 of the shared secret with the request salt and the request info label.
    static VTCrypto::SymmetricKey kek(ByteView shared, std::string_view requestId);

    // Key-import and key-agreement failures (CryptoLibraryError) and sealing failures pass through.
    static Sealed seal(const VTCrypto::SymmetricKey& fileKey, std::string_view name, std::string_view requestId,
                       ByteView ownerPublicKey);

    // badSealedBox when a field is not base64url (checked in the order ephemeral key, sealed key,
    // sealed name) or a blob is too short; decryptFailed when a blob does not open, the key is
    // not 32 bytes or the name not UTF-8; import and agreement failures pass through.
    static Opened open(const SealedItem& item, const VTCrypto::P256PrivateKey& privateKey);

    // The same for any request-item record carrying those four text fields.
    template <class Item>
        requires(!std::same_as<Item, SealedItem>) && requires(const Item& item) {
            { item.requestId } -> std::convertible_to<std::string>;
            { item.sealedKey } -> std::convertible_to<std::string>;
            { item.sealedName } -> std::convertible_to<std::string>;
            { item.ephemeralPublicKey } -> std::convertible_to<std::string>;
        }
    static Opened open(const Item& item, const VTCrypto::P256PrivateKey& privateKey) {
        return open(SealedItem{item.requestId, item.sealedKey, item.sealedName, item.ephemeralPublicKey}, privateKey);
    }
};

}  // namespace vt
