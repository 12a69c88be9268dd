/*
 * Tests how a file key and a file name are sealed to the public key of a request's owner and
 * opened with the matching private key. Sealing uses a fresh ephemeral key pair, and both sides
 * derive the same key-encryption key from the ECDH secret and the request id, so an item is tied
 * to its request. Opening reports damaged or misplaced data as a CryptoError, but a public key
 * that decodes and is then refused surfaces as the import's own CryptoLibraryError.
 */
#include <gtest/gtest.h>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/RequestCrypto.h"
#include "framework/crypto/SchemeLabels.h"
#include "platform/crypto/CryptoLibraryError.h"
#include "platform/crypto/Digest.h"
#include "tests/crypto/CryptoErrorMatchers.h"
#include "tests/crypto/Hex.h"

namespace vt {
namespace {

using Code = VTCrypto::CryptoError::Code;
using testing::cryptoErrorOf;
using testing::repeated;

// The shape of the service's request-item record, as the engine receives it.
struct ReceivedItem {
    std::string id;
    std::string requestId;
    std::string folderId;
    std::int64_t size = 0;
    // The name comes before the key here, the reverse of the order in which SealedItem is filled.
    // Both are strings, so a mix-up in a positional initialiser would compile.
    std::string sealedName;
    std::string sealedKey;
    std::string ephemeralPublicKey;
};

// Each Fixture has its own key pair and file key, so a second one can play the stranger.
struct Fixture {
    VTCrypto::P256PrivateKey owner = VTCrypto::newAccountKeyPair();
    VTCrypto::SymmetricKey fileKey = VTCrypto::randomKey();

    RequestCrypto::SealedItem seal(std::string_view name, std::string_view requestId = "req-1") const {
        const auto sealed = RequestCrypto::seal(fileKey, name, requestId, owner.publicKey().x963Representation());
        return {std::string(requestId), sealed.sealedKey, sealed.sealedName, sealed.ephemeralPublicKey};
    }
};

TEST(RequestCrypto, SealsForTheOwnerOnly) {
    const Fixture f;
    const auto item = f.seal("Invoice.pdf");
    // The sealed key is 12 + 32 + 16 = 60 bytes, which base64url writes as 80 symbols; the 65-byte
    // public key takes 87, without padding.
    EXPECT_EQ(item.sealedKey.size(), 80u);
    EXPECT_EQ(item.ephemeralPublicKey.size(), 87u);
    const auto opened = RequestCrypto::open(item, f.owner);
    EXPECT_EQ(opened.fileKey, f.fileKey);
    EXPECT_EQ(opened.name, "Invoice.pdf");

    // Every sealing uses a fresh ephemeral key.
    EXPECT_NE(f.seal("Invoice.pdf").ephemeralPublicKey, item.ephemeralPublicKey);

    // A record of the service's shape opens the same way.
    const ReceivedItem received{"item-1", item.requestId, "folder", 10, item.sealedName, item.sealedKey,
                                item.ephemeralPublicKey};
    EXPECT_EQ(RequestCrypto::open(received, f.owner).name, "Invoice.pdf");
}

TEST(RequestCrypto, NamesAreSealedInNormalForm) {
    const Fixture f;
    EXPECT_EQ(RequestCrypto::open(f.seal("Cafe\xCC\x81"), f.owner).name, "Caf\xC3\xA9");
    EXPECT_EQ(RequestCrypto::open(f.seal(""), f.owner).name, "");
}

TEST(RequestCrypto, KeyEncryptionKeyDerivation) {
    const Bytes shared = repeated(9, 32);
    // The salt is spelled out in full, prefix and request id, so that a changed prefix in the code
    // fails here.
    EXPECT_EQ(RequestCrypto::kek(shared, "r1"),
              VTCrypto::SymmetricKey(crypto::hkdfSha256(shared, bytesOf("p2w/lantern/r1"),
                                                        bytesOf(SchemeLabels::requestInfo), 32)));
    EXPECT_FALSE(RequestCrypto::kek(shared, "r1") == RequestCrypto::kek(shared, "r2"));
}

TEST(RequestCrypto, OpeningFailures) {
    const Fixture f;
    const auto item = f.seal("name.txt");
    const Fixture stranger;
    // Works on a copy, so that one case's damage does not reach the next.
    auto with = [&](auto change) {
        RequestCrypto::SealedItem copy = item;
        change(copy);
        return copy;
    };
    // A blob under the right kek that holds a 31-byte key.
    const auto shortKey = [&] {
        // The owner can redo the agreement from the ephemeral public key, and so make a blob that
        // authenticates under the right key and label. Then only the length of the content is
        // wrong.
        RequestCrypto::SealedItem copy = item;
        const Bytes shared = f.owner.sharedSecret(crypto::P256PublicKey::fromX963(*bytesFromBase64URL(item.ephemeralPublicKey)));
        copy.sealedKey = base64URL(VTCrypto::seal(repeated(1, 31), RequestCrypto::kek(shared, item.requestId),
                                                  SchemeLabels::requestKey));
        return copy;
    }();
    struct Case {
        const char* what;
        RequestCrypto::SealedItem item;
        Code expected;
    };
    // Symbol 30 carries bits 180 to 185, in bytes 22 and 23: ciphertext in the 60-byte key box,
    // tag in the 36-byte box of "name.txt". The conditional guarantees that the symbol really
    // changes. A box of 27 bytes cannot hold nonce and tag, hence badSealedBox rather than
    // decryptFailed.
    const Case cases[] = {
        {"moved to another request", with([](auto& i) { i.requestId = "req-2"; }), Code::decryptFailed},
        {"key and name swapped", with([](auto& i) { std::swap(i.sealedKey, i.sealedName); }), Code::decryptFailed},
        {"damaged sealed key", with([](auto& i) { i.sealedKey[30] = i.sealedKey[30] == 'A' ? 'B' : 'A'; }),
         Code::decryptFailed},
        {"damaged sealed name", with([](auto& i) { i.sealedName[30] = i.sealedName[30] == 'A' ? 'B' : 'A'; }),
         Code::decryptFailed},
        {"key of the wrong length", shortKey, Code::decryptFailed},
        {"sealed key too short", with([](auto& i) { i.sealedKey = base64URL(Bytes(27, 0)); }), Code::badSealedBox},
        {"sealed name not base64url", with([](auto& i) { i.sealedName = "!!"; }), Code::badSealedBox},
        {"sealed key not base64url", with([](auto& i) { i.sealedKey = "a b"; }), Code::badSealedBox},
        // The ephemeral key is decoded first: its failure wins even when everything is broken.
        {"everything broken", RequestCrypto::SealedItem{"req-1", "*", "*", "*"}, Code::badSealedBox},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cryptoErrorOf([&] { RequestCrypto::open(c.item, f.owner); }), c.expected) << c.what;
    }
    EXPECT_EQ(cryptoErrorOf([&] { RequestCrypto::open(item, stranger.owner); }), Code::decryptFailed);
}

TEST(RequestCrypto, BadPublicKeysFailWithTheImportError) {
    const Fixture f;
    Bytes point = f.owner.publicKey().x963Representation();
    point[64] ^= 1;  // off the curve
    auto item = f.seal("n");
    item.ephemeralPublicKey = base64URL(point);
    auto importKind = [](auto&& call) {
        try {
            call();
        } catch (const crypto::CryptoLibraryError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no import error";
        return crypto::CryptoLibraryError::Kind::internal;
    };
    EXPECT_EQ(importKind([&] { RequestCrypto::open(item, f.owner); }), crypto::CryptoLibraryError::Kind::keyImport);
    // These 33 bytes decode without trouble, so the refusal comes from the key import rather than
    // from base64url.
    item.ephemeralPublicKey = base64URL(repeated(4, 33));
    EXPECT_EQ(importKind([&] { RequestCrypto::open(item, f.owner); }), crypto::CryptoLibraryError::Kind::keyImport);
    EXPECT_EQ(importKind([&] { RequestCrypto::seal(f.fileKey, "n", "r", point); }),
              crypto::CryptoLibraryError::Kind::keyImport);
}

}  // namespace
}  // namespace vt
