/*
 * Covers the sealing scheme from its labels up to wrapped keys, along with the base64url and hex
 * helpers. A master key yields three subkeys through HKDF, seal produces nonce, ciphertext and tag
 * bound to a text label, and key wrapping is a seal with a role's label under a subkey or under a
 * key derived from the recovery key and account id. Several tests rebuild an expected value from
 * crypto::hkdfSha256 or craft a blob with VTCrypto::seal, which catches a changed salt or label
 * that a round trip would miss.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/SchemeLabels.h"
#include "framework/crypto/VTCrypto.h"
#include "platform/crypto/CryptoLibraryError.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "tests/crypto/CryptoErrorMatchers.h"
#include "tests/crypto/Hex.h"

namespace vt {
namespace {

using Code = VTCrypto::CryptoError::Code;
using testing::cryptoErrorOf;
using testing::hex;
using testing::repeated;
using testing::toHex;

VTCrypto::SymmetricKey keyOf(std::uint8_t fill) { return VTCrypto::SymmetricKey(repeated(fill, 32)); }

TEST(SchemeLabels, LengthsAndDistinctness) {
    struct Label {
        std::string_view text;
        std::size_t length;
    };
    // The lengths are pinned because a label takes part in key derivation or authentication:
    // altering one would make data sealed earlier impossible to open.
    const Label labels[] = {
        {SchemeLabels::wrapInfo, 8},    {SchemeLabels::nameInfo, 8},    {SchemeLabels::tagInfo, 7},
        {SchemeLabels::recoveryInfo, 12}, {SchemeLabels::fileKey, 6},   {SchemeLabels::privateKey, 6},
        {SchemeLabels::masterKey, 6},   {SchemeLabels::piece, 9},       {SchemeLabels::requestInfo, 11},
        {SchemeLabels::requestKey, 6},  {SchemeLabels::requestName, 6},
    };
    // Duplicates collapse in the set, so a size below the table's means that two labels share a
    // text. SchemeLabels::name is kept out of the table for that reason.
    std::set<std::string_view> distinct;
    for (const auto& label : labels) {
        EXPECT_EQ(label.text.size(), label.length) << label.text;
        // Admits printable ASCII except the space. A byte of 0x80 or more fails whether char is
        // signed or not: as a negative value it misses the lower bound, as a positive one the
        // upper.
        EXPECT_TRUE(std::all_of(label.text.begin(), label.text.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
            << label.text;
        distinct.insert(label.text);
    }
    EXPECT_EQ(distinct.size(), std::size(labels)) << "labels must differ from one another";
    // The one shared text: a sealed name uses the name subkey's info label.
    EXPECT_EQ(SchemeLabels::name, SchemeLabels::nameInfo);
    EXPECT_EQ(SchemeLabels::subkeySalt, "k7q");
    EXPECT_EQ(SchemeLabels::recoverySaltPrefix.size(), 13u);
    EXPECT_EQ(SchemeLabels::requestSaltPrefix.size(), 12u);
}

TEST(CryptoError, DescriptionsAndEquality) {
    EXPECT_STREQ(VTCrypto::CryptoError(Code::badKey).what(), "The encryption key is not valid.");
    EXPECT_STREQ(VTCrypto::CryptoError(Code::badSealedBox).what(), "Encrypted data is malformed.");
    EXPECT_STREQ(VTCrypto::CryptoError(Code::badRecoveryKey).what(),
                 "That recovery key doesn't look right. Check it and try again.");
    EXPECT_STREQ(VTCrypto::CryptoError(Code::decryptFailed).what(), "This data couldn't be decrypted with your key.");
    EXPECT_EQ(VTCrypto::CryptoError(Code::badKey), VTCrypto::CryptoError(Code::badKey));
    EXPECT_FALSE(VTCrypto::CryptoError(Code::badKey) == VTCrypto::CryptoError(Code::decryptFailed));
}

TEST(Subkeys, DeterministicDistinctAndMatchingTheDerivation) {
    const auto master = keyOf(0x42);
    const auto a = VTCrypto::subkeys(master);
    const auto b = VTCrypto::subkeys(master);
    EXPECT_EQ(a, b);
    // wrap, name and tag come from the same master key and salt; the info label alone sets them
    // apart.
    EXPECT_FALSE(a.wrap == a.name);
    EXPECT_FALSE(a.wrap == a.tag);
    EXPECT_FALSE(a.name == a.tag);
    EXPECT_EQ(a.wrap.size(), 32u);
    // Pinned so that a change of label, salt or order is caught: HKDF(master, "k7q", label).
    EXPECT_EQ(a.wrap.bytes().size(), 32u);
    EXPECT_EQ(toHex(a.wrap.bytes()),
              toHex(crypto::hkdfSha256(master.bytes(), bytesOf("k7q"), bytesOf(SchemeLabels::wrapInfo), 32)));
    EXPECT_EQ(toHex(a.tag.bytes()),
              toHex(crypto::hkdfSha256(master.bytes(), bytesOf("k7q"), bytesOf(SchemeLabels::tagInfo), 32)));
    EXPECT_FALSE(VTCrypto::subkeys(keyOf(0x43)).wrap == a.wrap);
    // A master key of another length still derives (its length is checked where it comes in).
    EXPECT_EQ(VTCrypto::subkeys(VTCrypto::SymmetricKey(repeated(1, 5))).name.size(), 32u);
}

TEST(Seal, RoundTripsAndFreshNonces) {
    const auto key = keyOf(9);
    // Sizes on both sides of the 16-byte AES block. The blob grows by 12 bytes of nonce and 16 of
    // tag whatever the length, since GCM adds no padding: 17 bytes become 45.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        const Bytes plain(length, 0x5a);
        const Bytes blob = VTCrypto::seal(plain, key, "label");
        EXPECT_EQ(blob.size(), length + 28);
        EXPECT_EQ(VTCrypto::open(blob, key, "label"), plain);
    }
    EXPECT_NE(VTCrypto::seal(bytesOf("same"), key, "l"), VTCrypto::seal(bytesOf("same"), key, "l"));

    // A given nonce is used as is.
    const Bytes nonce = hex("000102030405060708090a0b");
    // With the nonce fixed the output is fully determined. A caller who passes one takes on GCM's
    // rule that a nonce must not serve two different messages under the same key.
    const Bytes blob = VTCrypto::seal(bytesOf("x"), key, "l", ByteView(nonce));
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12), nonce);
    EXPECT_EQ(blob, VTCrypto::seal(bytesOf("x"), key, "l", ByteView(nonce)));
    const Bytes shortNonce(11, 0);
    // A nonce of the wrong length is reported as a CryptoError, whereas the wrong key size below
    // surfaces as the platform's CryptoLibraryError.
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::seal(bytesOf("x"), key, "l", ByteView(shortNonce)); }), Code::badSealedBox);
    // A key the cipher cannot take is the cipher's own failure.
    EXPECT_THROW(VTCrypto::seal(bytesOf("x"), VTCrypto::SymmetricKey(repeated(1, 16)), "l"),
                 crypto::CryptoLibraryError);
}

TEST(Seal, OpeningBoundaries) {
    const auto key = keyOf(9);
    // 28 bytes is the smallest well-formed blob, that of an empty message. One byte less is
    // badSealedBox on length alone; from 28 up, a blob that does not authenticate is
    // decryptFailed.
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::open(Bytes(27, 0), key, "l"); }), Code::badSealedBox);
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::open(Bytes{}, key, "l"); }), Code::badSealedBox);
    const Bytes empty = VTCrypto::seal({}, key, "l");
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_TRUE(VTCrypto::open(empty, key, "l").empty());
    Bytes wrongTag = empty;
    // In a 28-byte blob the nonce fills bytes 0 to 11 and the tag 12 to 27, so this changes the
    // last tag byte.
    wrongTag[27] ^= 0x80;
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::open(wrongTag, key, "l"); }), Code::decryptFailed);
    // A key of the wrong size does not open anything and says no more than a wrong key would.
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::open(empty, VTCrypto::SymmetricKey(repeated(9, 31)), "l"); }),
              Code::decryptFailed);
}

// Every way a sealed blob can be wrong fails with the same answer.
TEST(Seal, TamperingAllFailsTheSameWay) {
    const auto key = keyOf(3);
    const Bytes blob = VTCrypto::seal(bytesOf("a secret name"), key, "vt-test1");
    struct Case {
        const char* what;
        Bytes blob;
        std::string label;
        VTCrypto::SymmetricKey key;
    };
    // Flips one bit in a copy. The 13-byte text makes a blob of 12 + 13 + 16 = 41 bytes, so 0 and
    // 11 bound the nonce, 12 starts the ciphertext and 40 ends the tag.
    auto flipped = [&](std::size_t at) {
        Bytes b = blob;
        b[at] ^= 0x01;
        return b;
    };
    // Truncation leaves 40 bytes, still at least 28, so it counts as a failed decryption and not
    // as a malformed box. Cutting or appending a byte also shifts where the tag is read.
    const Case cases[] = {
        {"nonce byte", flipped(0), "vt-test1", key},
        {"last nonce byte", flipped(11), "vt-test1", key},
        {"ciphertext byte", flipped(12), "vt-test1", key},
        {"tag byte", flipped(blob.size() - 1), "vt-test1", key},
        {"truncated", Bytes(blob.begin(), blob.end() - 1), "vt-test1", key},
        {"extended", [&] { Bytes b = blob; b.push_back(0); return b; }(), "vt-test1", key},
        {"wrong label", blob, "vt-test2", key},
        {"empty label", blob, "", key},
        {"wrong key", blob, "vt-test1", keyOf(4)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::open(c.blob, c.key, c.label); }), Code::decryptFailed) << c.what;
    }
}

TEST(KeyWrapping, FileKeys) {
    const auto subkeys = VTCrypto::subkeys(keyOf(1));
    const auto fileKey = VTCrypto::randomKey();
    const Bytes a = VTCrypto::wrapFileKey(fileKey, subkeys);
    const Bytes b = VTCrypto::wrapFileKey(fileKey, subkeys);
    EXPECT_EQ(a.size(), 60u);
    EXPECT_NE(a, b);
    const std::string text = base64URL(a);
    EXPECT_EQ(text.size(), 80u);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(VTCrypto::unwrapFileKey(a, subkeys), fileKey);
    EXPECT_EQ(VTCrypto::unwrapFileKey(b, subkeys), fileKey);
    EXPECT_EQ(VTCrypto::keyData(fileKey).size(), 32u);

    // A blob that opens but holds 16 bytes is not a file key.
    const Bytes shortKey = VTCrypto::seal(Bytes(16, 1), subkeys.wrap, SchemeLabels::fileKey);
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::unwrapFileKey(shortKey, subkeys); }), Code::badKey);
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::unwrapFileKey(a, VTCrypto::subkeys(keyOf(2))); }), Code::decryptFailed);
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::unwrapFileKey(Bytes(a.begin(), a.begin() + 27), subkeys); }),
              Code::badSealedBox);
}

TEST(KeyWrapping, LabelsKeepRolesApart) {
    const auto subkeys = VTCrypto::subkeys(keyOf(1));
    const Bytes recovery = repeated(7, 20);
    // File keys and private keys are both sealed under subkeys.wrap and both give 60-byte blobs,
    // so neither key nor size could tell them apart; the label does. unwrapMasterKey works with a
    // key derived from the recovery key and reports the failure as badRecoveryKey.
    const Bytes fileKeyBlob = VTCrypto::wrapFileKey(keyOf(5), subkeys);
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::unwrapPrivateKey(fileKeyBlob, subkeys); }), Code::decryptFailed);
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::unwrapMasterKey(fileKeyBlob, recovery, "acct"); }), Code::badRecoveryKey);
    const Bytes privateBlob = VTCrypto::wrapPrivateKey(VTCrypto::newAccountKeyPair(), subkeys);
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::unwrapFileKey(privateBlob, subkeys); }), Code::decryptFailed);
}

TEST(KeyWrapping, PrivateKeys) {
    const auto subkeys = VTCrypto::subkeys(keyOf(1));
    const auto pair = VTCrypto::newAccountKeyPair();
    const Bytes blob = VTCrypto::wrapPrivateKey(pair, subkeys);
    EXPECT_EQ(blob.size(), 60u);
    const auto back = VTCrypto::unwrapPrivateKey(blob, subkeys);
    EXPECT_EQ(back.rawRepresentation(), pair.rawRepresentation());
    EXPECT_EQ(back.publicKey(), pair.publicKey());
    // Bytes that open but are no scalar: the import's own failure passes through.
    const Bytes zero = VTCrypto::seal(Bytes(32, 0), subkeys.wrap, SchemeLabels::privateKey);
    try {
        VTCrypto::unwrapPrivateKey(zero, subkeys);
        // Reached only if nothing was thrown; without it the test would pass when the import
        // accepted zero.
        ADD_FAILURE() << "a zero scalar was imported";
    } catch (const crypto::CryptoLibraryError& e) {
        EXPECT_EQ(e.kind(), crypto::CryptoLibraryError::Kind::keyImport);
    }
}

TEST(KeyWrapping, MasterKeyWithRecoveryKey) {
    const auto master = VTCrypto::randomKey();
    const Bytes recovery = VTCrypto::newRecoveryKey();
    const Bytes blob = VTCrypto::wrapMasterKey(master, recovery, "acct-1");
    EXPECT_EQ(blob.size(), 60u);
    EXPECT_EQ(VTCrypto::unwrapMasterKey(blob, recovery, "acct-1"), master);

    Bytes otherRecovery = recovery;
    otherRecovery[19] ^= 1;
    Bytes damaged = blob;
    damaged[30] ^= 1;
    // Sealed under the correct recovery key and label, so that the 31-byte length is the sole
    // defect.
    const Bytes shortMaster = VTCrypto::seal(Bytes(31, 1), VTCrypto::recoveryWrapKey(recovery, "acct-1"),
                                             SchemeLabels::masterKey);
    struct Case {
        const char* what;
        Bytes blob;
        Bytes recovery;
        std::string account;
    };
    // Each of these ends as badRecoveryKey, even the 20-byte blob that VTCrypto::open would call
    // badSealedBox, so the error does not tell which input was wrong. The account id is part of
    // the salt byte for byte, which is why a change of case fails.
    const Case cases[] = {
        {"other account id", blob, recovery, "acct-2"},
        {"account id differing in case", blob, recovery, "ACCT-1"},
        {"wrong recovery key", blob, otherRecovery, "acct-1"},
        {"damaged blob", damaged, recovery, "acct-1"},
        {"short blob", Bytes(blob.begin(), blob.begin() + 20), recovery, "acct-1"},
        {"wrong length inside", shortMaster, recovery, "acct-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::unwrapMasterKey(c.blob, c.recovery, c.account); }),
                  Code::badRecoveryKey)
            << c.what;
    }
    // The salt is the prefix immediately followed by the account id.
    EXPECT_EQ(VTCrypto::recoveryWrapKey(recovery, "a"),
              VTCrypto::SymmetricKey(crypto::hkdfSha256(recovery, bytesOf("m4z/harbor-k/a"),
                                                        bytesOf(SchemeLabels::recoveryInfo), 32)));
}

TEST(Base64URL, Encoding) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    // n bytes take 4n/3 symbols, rounded up: 16 give 22. In fb ff the 16 bits split into 111110,
    // 111111 and 1111 padded to 111100, values 62, 63 and 60, written -_8.
    const Case cases[] = {
        {{}, ""},
        {toBytes("f"), "Zg"},
        {toBytes("fo"), "Zm8"},
        {toBytes("foo"), "Zm9v"},
        {toBytes("foob"), "Zm9vYg"},
        {hex("fbff"), "-_8"},
        {hex("fbefbe"), "----"},
        {hex("ffffff"), "____"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64URL(c.bytes), c.text);
        EXPECT_EQ(bytesFromBase64URL(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(base64URL(Bytes(16, 1)).size(), 22u);
    EXPECT_EQ(base64URL(Bytes(65, 1)).size(), 87u);
    for (std::size_t n = 0; n < 70; ++n) {
        const Bytes random = crypto::randomBytes(n);
        EXPECT_EQ(bytesFromBase64URL(base64URL(random)), random);
    }
}

TEST(Base64URL, Decoding) {
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;
    };
    // std::optional keeps valid empty text, which gives zero bytes, apart from invalid text. Five
    // symbols fail because the fifth holds just 6 bits, less than a byte. Whitespace is refused
    // here, though the recovery key parser skips it.
    const Case cases[] = {
        {"", Bytes{}},
        {"A", std::nullopt},           // no encoding is one symbol long
        {"AAAAA", std::nullopt},
        {"Zg==", toBytes("f")},        // padding already present is accepted
        {"Zg=", toBytes("f")},
        {"Zm8=", toBytes("fo")},
        {"+/8", hex("fbff")},          // the standard alphabet too
        {"Zg==Zg==", std::nullopt},    // padding only at the end
        {"Z===", std::nullopt},
        {"=", std::nullopt},
        {"Zm9v=", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm9v\r\nYg", std::nullopt},
        {"Zm9*", std::nullopt},
        {"Zm9\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bytesFromBase64URL(c.text), c.bytes) << c.text;
    EXPECT_EQ(bytesFromBase64URL(std::string_view("Zm9\0", 4)), std::nullopt);
}

TEST(Sha256Hex, Form) {
    EXPECT_EQ(sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(bytesOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vt
