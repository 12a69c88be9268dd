/*
 * Exercises the two forms a file name takes: sealed text that opens back to the name, and a short
 * tag for comparing names without opening them. Sealing is randomised and keeps case, while
 * tagging is repeatable and folds case; both normalise the composition of accents first. Two
 * accounts with fixed keys supply the subkeys, so a failure caused by the wrong account can be
 * told from one caused by damaged text.
 */
#include <gtest/gtest.h>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/SchemeLabels.h"
#include "framework/crypto/VTCrypto.h"
#include "platform/crypto/Digest.h"
#include "tests/crypto/CryptoErrorMatchers.h"
#include "tests/crypto/Hex.h"

namespace vt {
namespace {

using Code = VTCrypto::CryptoError::Code;
using testing::cryptoErrorOf;
using testing::repeated;

// The subkeys are derived once and live until the program ends, so the reference a table row holds
// to them stays valid.
const VTCrypto::Subkeys& account() {
    static const VTCrypto::Subkeys keys = VTCrypto::subkeys(VTCrypto::SymmetricKey(repeated(0x11, 32)));
    return keys;
}
const VTCrypto::Subkeys& otherAccount() {
    static const VTCrypto::Subkeys keys = VTCrypto::subkeys(VTCrypto::SymmetricKey(repeated(0x22, 32)));
    return keys;
}

// A hex escape runs on through every following hex digit, so these literals rely on the dot after
// the last escape to end it.
constexpr const char* composed = "Caf\xC3\xA9.txt";     // precomposed é
constexpr const char* decomposed = "Cafe\xCC\x81.txt";  // e + combining acute

TEST(Names, SealingRoundTripsInNormalForm) {
    struct Case {
        const char* name;
        const char* opened;
    };
    const Case cases[] = {
        {composed, composed},
        {decomposed, composed},
        {"", ""},
        {"Report.PDF", "Report.PDF"},  // case is kept; only the tag folds it
        {"\xF0\x9F\x93\x81 folder", "\xF0\x9F\x93\x81 folder"},
    };
    for (const auto& c : cases) {
        const std::string sealed = VTCrypto::encryptName(c.name, account());
        EXPECT_EQ(VTCrypto::decryptName(sealed, account()), c.opened) << c.name;
        // The overhead of 28 bytes is a 12-byte nonce plus a 16-byte tag. The length is taken from
        // the opened name because normalising comes first: the decomposed spelling has 10 bytes,
        // but 9 are sealed, giving 37.
        EXPECT_EQ(bytesFromBase64URL(sealed)->size(), std::string_view(c.opened).size() + 28) << c.name;
    }
    // An empty name still yields 28 bytes, or 224 bits, which take 38 base64 characters without
    // padding.
    EXPECT_EQ(VTCrypto::encryptName("", account()).size(), 38u);
    const std::string a = VTCrypto::encryptName("same", account());
    const std::string b = VTCrypto::encryptName("same", account());
    // Sealing one name twice gives different text, so sealed names cannot be compared for
    // equality; nameTag serves that purpose.
    EXPECT_NE(a, b);
    EXPECT_EQ(VTCrypto::decryptName(b, account()), "same");
    EXPECT_EQ(VTCrypto::normalize(decomposed), composed);
}

TEST(Names, OpeningRejections) {
    const std::string sealed = VTCrypto::encryptName("name", account());
    std::string flipped = sealed;
    // The replacement always differs from the old character and stays in the alphabet, so the text
    // still decodes and the failure has to come from decryption. Character 20 carries the top six
    // bits of byte 15.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    // 0xC3 announces a two-byte sequence, but 0x28 cannot continue it. The key and label are
    // right, so the box itself opens and only the UTF-8 check can reject it.
    const std::string notUtf8 = base64URL(VTCrypto::seal(Bytes{0xC3, 0x28}, account().name, SchemeLabels::name));
    const std::string otherLabel = base64URL(VTCrypto::seal(bytesOf("name"), account().name, SchemeLabels::fileKey));
    const std::string underWrapKey = base64URL(VTCrypto::seal(bytesOf("name"), account().wrap, SchemeLabels::name));
    struct Case {
        const char* what;
        std::string text;
        const VTCrypto::Subkeys& keys;
        Code expected;
    };
    // Text that cannot be a sealed box reports badSealedBox, such as 27 bytes where 28 is the
    // minimum. A well-formed box that does not open to a valid name reports decryptFailed,
    // whatever the cause.
    const Case cases[] = {
        {"character outside the alphabet", sealed + "*", account(), Code::badSealedBox},
        {"space inside", sealed.substr(0, 10) + " " + sealed.substr(10), account(), Code::badSealedBox},
        {"too short a blob", base64URL(Bytes(27, 0)), account(), Code::badSealedBox},
        {"empty text", "", account(), Code::badSealedBox},
        {"another account", sealed, otherAccount(), Code::decryptFailed},
        {"damaged", flipped, account(), Code::decryptFailed},
        {"plaintext not UTF-8", notUtf8, account(), Code::decryptFailed},
        {"other label", otherLabel, account(), Code::decryptFailed},
        {"other subkey", underWrapKey, account(), Code::decryptFailed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::decryptName(c.text, c.keys); }), c.expected) << c.what;
    }
}

TEST(NameTags, FoldCompositionAndCaseButNotTheParent) {
    const auto tag = [](std::string_view parent, std::string_view name) {
        return VTCrypto::nameTag(parent, name, account());
    };
    EXPECT_EQ(tag("root", composed), tag("root", decomposed));
    EXPECT_EQ(tag("root", "Report.PDF"), tag("root", "report.pdf"));
    EXPECT_EQ(tag("root", "CAF\xC3\x89.TXT"), tag("root", decomposed));
    // Σ always folds to σ, whatever its position.
    EXPECT_EQ(tag("p", "\xCE\x9F\xCE\xA3"), tag("p", "\xCE\xBF\xCF\x83"));
    EXPECT_NE(tag("root", "report.pdf"), tag("folder-1", "report.pdf"));
    // The parent id is compared exactly, so its case matters although the name's case does not.
    EXPECT_NE(tag("Folder-1", "report.pdf"), tag("folder-1", "report.pdf"));
    EXPECT_NE(tag("root", "a"), tag("root", "b"));
    EXPECT_NE(tag("root", "x"), VTCrypto::nameTag("root", "x", otherAccount()));
    // The separator keeps parent and name apart: ("ab", "c") is not ("a", "bc").
    EXPECT_NE(tag("ab", "c"), tag("a", "bc"));
    EXPECT_EQ(tag("root", "x"), tag("root", "x"));
}

TEST(NameTags, FormAndMessage) {
    for (const char* name : {"", "a", "Report.PDF", composed, "\xF0\x9F\x93\x81"}) {
        const std::string t = VTCrypto::nameTag("root", name, account());
        // A 16-byte tag is 128 bits, which take 22 base64 characters once padding is left off.
        EXPECT_EQ(t.size(), 22u);
        EXPECT_EQ(t.find_first_of("=+/"), std::string::npos);
    }
    // The empty name's tag is the HMAC of the parent id and one zero byte, cut to 16 bytes.
    const std::string message("root\0", 5);
    const auto mac = crypto::hmacSha256(account().tag.bytes(), bytesOf(message));
    EXPECT_EQ(VTCrypto::nameTag("root", "", account()), base64URL(ByteView(mac).first(16)));
}

}  // namespace
}  // namespace vt
