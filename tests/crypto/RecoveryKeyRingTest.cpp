/*
 * Exercises the written form of recovery keys and the KeyRing built from a session's master key. A
 * recovery key is 20 bytes, shown as 32 symbols of 5 bits in dashed groups of four; formatting
 * gives one canonical text, while parsing takes many retyped variants of it back to the same bytes
 * and refuses malformed ones with badRecoveryKey. The KeyRing tests check when a session yields a
 * ring at all, and that rings of one master key can read each other's names and agree on name
 * tags.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <cctype>
#include <thread>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "tests/crypto/CryptoErrorMatchers.h"
#include "tests/crypto/Hex.h"

namespace vt {
namespace {

using Code = VTCrypto::CryptoError::Code;
using testing::cryptoErrorOf;
using testing::hex;
using testing::repeated;

TEST(RecoveryKey, Alphabet) {
    const auto& symbols = VTCrypto::crockford();
    ASSERT_EQ(symbols.size(), 32u);
    std::string joined;
    for (const auto& s : symbols) {
        EXPECT_EQ(s.size(), 1u);
        joined += s;
    }
    EXPECT_EQ(joined, "0123456789ABCDEFGHJKMNPQRSTVWXYZ");

    // First use from several threads at once sees one complete alphabet.
    std::vector<const std::vector<std::string>*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot, with i captured by value. Comparing addresses rather than
    // contents shows that the threads share one object.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &VTCrypto::crockford(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, &symbols);
}

// Bits are taken from the high end, five at a time, with a dash between groups of four and none at
// the end: 20 bytes are 160 bits, hence 32 symbols and 7 dashes.
TEST(RecoveryKey, FormatKnownAnswers) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    const Case cases[] = {
        {Bytes(20, 0), "0000-0000-0000-0000-0000-0000-0000-0000"},
        {Bytes(20, 0xff), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ"},
        // 0x00 0x44 0x32 0x14 0xC7 = 00000 00001 00010 00011 00100 00101 00110 00111
        {hex("00443214c7"), "0123-4567"},
        {{}, ""},
        {hex("ff"), "ZW"},       // 8 bits: 11111, then 111 padded with zeros to 11100
        {hex("0001"), "000G"},    // 16 bits: 3 symbols, then 1 padded to 10000
    };
    for (const auto& c : cases) EXPECT_EQ(VTCrypto::formatRecoveryKey(c.bytes), c.text);
}

TEST(RecoveryKey, RandomKeysRoundTrip) {
    std::set<Bytes> distinct;
    for (int i = 0; i < 50; ++i) {
        const Bytes key = VTCrypto::newRecoveryKey();
        ASSERT_EQ(key.size(), 20u);
        distinct.insert(key);
        const std::string text = VTCrypto::formatRecoveryKey(key);
        ASSERT_EQ(text.size(), 39u);
        for (std::size_t at : {4u, 9u, 14u, 19u, 24u, 29u, 34u}) EXPECT_EQ(text[at], '-');
        EXPECT_EQ(VTCrypto::parseRecoveryKey(text), key);
        // The first symbol is the top 5 bits of the first byte, the last the low 5 of the last.
        EXPECT_EQ(std::string(1, text.front()), VTCrypto::crockford()[key.front() >> 3]);
        EXPECT_EQ(std::string(1, text.back()), VTCrypto::crockford()[key.back() & 31]);
    }
    EXPECT_EQ(distinct.size(), 50u);
}

// Replaces each match and resumes behind the inserted text, so a replacement that contains the
// pattern does not loop: in "a-b", turning "-" into "--" matches at 1 and resumes at 3. from must
// not be empty, or the search would match at each new position without end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(RecoveryKey, ParsingForgivesWhatPeopleRetype) {
    // The first bytes, 01 23 45, start with the groups 00000 00100 10001 10100, that is 0, 4, 17
    // and 20, written 04HM. This text contains no 1, so the retypings of 1 leave it unchanged;
    // ones below supplies that case.
    const Bytes known = hex("0123456789abcdef0123456789abcdef01234567");
    ASSERT_EQ(VTCrypto::formatRecoveryKey(known), "04HM-ASW9-NF6Y-Y093-8NKR-KAYD-XW0J-6HB7");
    const Bytes ones = hex("0842108421084210842108421084210842108421");  // every symbol is 1
    ASSERT_EQ(VTCrypto::formatRecoveryKey(ones), "1111-1111-1111-1111-1111-1111-1111-1111");

    struct Retype {
        const char* what;
        std::string (*change)(const std::string&);
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in
    // Retype. The byte escapes are UTF-8: E2 80 83 is the em space, C2 A0 the no-break space and
    // C4 B1 the dotless i.
    const Retype retypes[] = {
        {"lower case", [](const std::string& t) {
             std::string out = t;
             // The cast matters: std::tolower is undefined for a negative char value other than
             // EOF.
             for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return out;
         }},
        {"no dashes", [](const std::string& t) { return replaced(t, "-", ""); }},
        {"spaces", [](const std::string& t) { return replaced(t, "-", " "); }},
        {"line breaks and tabs", [](const std::string& t) { return "\n" + replaced(t, "-", "\r\n\t") + "\n"; }},
        {"wide spaces", [](const std::string& t) { return "\xE2\x80\x83" + replaced(t, "-", "\xC2\xA0"); }},
        {"doubled dashes", [](const std::string& t) { return "--" + replaced(t, "-", "--") + "-"; }},
        {"O for 0", [](const std::string& t) { return replaced(t, "0", "O"); }},
        {"o for 0", [](const std::string& t) { return replaced(t, "0", "o"); }},
        {"I for 1", [](const std::string& t) { return replaced(t, "1", "I"); }},
        {"i for 1", [](const std::string& t) { return replaced(t, "1", "i"); }},
        {"L for 1", [](const std::string& t) { return replaced(t, "1", "L"); }},
        {"l for 1", [](const std::string& t) { return replaced(t, "1", "l"); }},
        {"dotless i for 1", [](const std::string& t) { return replaced(t, "1", "\xC4\xB1"); }},
    };
    std::vector<Bytes> keys = {known, ones};
    for (int i = 0; i < 5; ++i) keys.push_back(VTCrypto::newRecoveryKey());
    for (const auto& key : keys) {
        const std::string canonical = VTCrypto::formatRecoveryKey(key);
        for (const auto& r : retypes) {
            const std::string typed = r.change(canonical);
            EXPECT_EQ(VTCrypto::parseRecoveryKey(typed), key) << r.what << ": " << typed;
        }
    }
}

TEST(RecoveryKey, ParsingRejects) {
    const char* texts[] = {
        "",
        "04HM-ASW9-NF6Y-Y093-8NKR-KAYD-XW0J-6HB",     // 31 symbols
        "04HM-ASW9-NF6Y-Y093-8NKR-KAYD-XW0J-6HB77",   // 33 symbols
        "04HM-ASW9-NF6Y-Y093-8NKR-KAYD-XW0J-6HBU",    // U is not in the alphabet
        "04HM.ASW9.NF6Y.Y093.8NKR.KAYD.XW0J.6HB7",    // full stops are not forgiven
        "04HM_ASW9_NF6Y_Y093_8NKR_KAYD_XW0J_6HB7",
        "04HM-ASW9-NF6Y-Y093-8NKR-KAYD-XW0J-6HB\xC3\x89",  // É
        "04HM-ASW9-NF6Y-Y093-8NKR-KAYD-XW0J-6HB\xEF\xBC\x97",  // full-width 7
        "04HM-ASW9-NF6Y-Y093-8NKR-KAYD-XW0J-6HB\xFF",  // not UTF-8
        "04HM-ASW9-NF6Y-Y093-8NKR-KAYD-XW0J-6H\xC3",   // cut inside a character
    };
    for (const char* text : texts) {
        EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::parseRecoveryKey(text); }), Code::badRecoveryKey) << text;
    }
    EXPECT_EQ(cryptoErrorOf([] { VTCrypto::parseRecoveryKey(std::string(100000, '0')); }), Code::badRecoveryKey);
    // The explicit length keeps the NUL inside the view; a plain C string would end before it.
    EXPECT_EQ(cryptoErrorOf([] { VTCrypto::parseRecoveryKey(std::string_view("0000\0", 5)); }), Code::badRecoveryKey);
}

// fromSession accepts this local type, so it relies on the member name masterKey rather than on
// one fixed session class.
struct Session {
    std::optional<std::string> masterKey;
};

TEST(KeyRing, FromSession) {
    const Bytes master = repeated(0x5c, 32);
    struct Case {
        const char* what;
        std::optional<std::string> masterKey;
        bool yieldsRing;
    };
    // A missing key, undecodable text and a wrong length yield no ring instead of an error. The
    // empty text decodes to zero bytes and so falls under the length rule.
    const Case cases[] = {
        {"no master key", std::nullopt, false},
        {"not base64url", "not base64url!", false},
        {"empty", "", false},
        {"31 bytes", base64URL(repeated(1, 31)), false},
        {"33 bytes", base64URL(repeated(1, 33)), false},
        {"32 bytes", base64URL(master), true},
    };
    for (const auto& c : cases) {
        const auto ring = KeyRing::fromSession(Session{c.masterKey});
        EXPECT_EQ(ring.has_value(), c.yieldsRing) << c.what;
    }
    const auto ring = KeyRing::fromSession(Session{base64URL(master)});
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->masterKey(), VTCrypto::SymmetricKey(master));
    EXPECT_EQ(ring->subkeys(), VTCrypto::subkeys(VTCrypto::SymmetricKey(master)));
}

TEST(KeyRing, RingsOfOneMasterKeyAgree) {
    const auto master = VTCrypto::randomKey();
    const KeyRing a(master);
    const KeyRing b(master);
    const KeyRing other(VTCrypto::randomKey());
    EXPECT_EQ(b.decryptName(a.encryptName("Quarterly Report.pdf")), "Quarterly Report.pdf");
    // Sealed as e plus the combining accent U+0301, the name comes back as the single character
    // U+00E9: names are brought to composed form.
    EXPECT_EQ(a.decryptName(b.encryptName("e\xCC\x81")), "\xC3\xA9");
    // Tags ignore letter case but depend on the master key, as the check against other shows.
    EXPECT_EQ(a.tag("root", "Notes"), b.tag("root", "NOTES"));
    EXPECT_EQ(a.tag("root", "Notes"), VTCrypto::nameTag("root", "Notes", a.subkeys()));
    EXPECT_NE(a.tag("root", "Notes"), other.tag("root", "Notes"));
    EXPECT_EQ(cryptoErrorOf([&] { other.decryptName(a.encryptName("x")); }), Code::decryptFailed);
    // A copy is an independent value with the same keys.
    const KeyRing copy = a;
    EXPECT_EQ(copy.subkeys(), a.subkeys());
}

}  // namespace
}  // namespace vt
