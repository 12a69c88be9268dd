/*
 * Holds two decoders of a changes page to the same behaviour. byTree parses the text into a JSON
 * tree and reads the page from it, while byEvents hands the raw text to decodeChangesPage. Each
 * returns either the page or its error text, and expectSame compares the two in printable form.
 * The inputs run from listed cases, through each node member with wrong values, to pages damaged
 * at random. Apart from a few direct checks on one good page, the tree decoder is the reference,
 * so most cases state no expected result.
 */
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "framework/api/records/ChangesPage.h"
#include "framework/api/records/PayloadRecords.h"

namespace vt {
namespace {

using json::Json;

// What a decoder made of a text: the page, or the text of its error.
using Outcome = std::variant<api::Changes, std::string>;

// Only DecodeError becomes an outcome. An exception of another type escapes and fails the test,
// here as in byEvents.
Outcome byTree(const std::string& text) {
    try {
        return api::Changes::fromJson(json::parse(text));
    } catch (const json::DecodeError& e) {
        return std::string(e.what());
    }
}

Outcome byEvents(const std::string& text) {
    try {
        return api::decodeChangesPage(text);
    } catch (const json::DecodeError& e) {
        return std::string(e.what());
    }
}

// Pages are compared through their encoded form, so a difference shows up only in what toJson
// writes. The prefixes keep an error from ever equalling a page.
std::string describe(const Outcome& o) {
    if (const auto* error = std::get_if<std::string>(&o)) return "error: " + *error;
    return "page: " + std::get<api::Changes>(o).toJson().dump();
}

// Error texts must match word for word, not just the fact of failing, so rewording a message in
// one decoder means rewording it in the other.
void expectSame(const std::string& text) {
    const Outcome tree = byTree(text);
    const Outcome events = byEvents(text);
    EXPECT_EQ(describe(events), describe(tree)) << "for: " << text;
}

// A live file without deletedAt. Together with the folder below it covers members that are
// present, absent and unknown.
const std::string kFile =
    R"({"id":"n-1","parentId":"root","type":"file","nameEnc":"c2VhbGVk","nameTag":"dGFn","size":5,"encSize":33,)"
    R"("pieceSize":1048576,"contentId":"c-1","wrappedKey":"a2V5","version":2,"mtime":1700000000000,)"
    R"("ctime":1700000000000,"purged":false,"seq":7})";
// Has no parentId, contentId or wrappedKey, and ends in an unknown nested member that a decoder
// has to skip as a whole before it finds the end of the node.
const std::string kFolder =
    R"({"id":"n-2","type":"folder","nameEnc":"Zm9sZGVy","nameTag":"dGFnMg","size":0,"encSize":0,"pieceSize":0,)"
    R"("version":1,"mtime":1,"ctime":1,"deletedAt":1700000000001,"purged":true,"seq":8,"extra":{"a":[1,{"b":2}]}})";

// Both arguments are pasted in as raw text, so they may be malformed. An empty nodes argument
// gives {"nodes":[],"cursor":8,"more":false}.
std::string page(const std::string& nodes, const std::string& rest = R"("cursor":8,"more":false)") {
    return R"({"nodes":[)" + nodes + "]," + rest + "}";
}

TEST(ChangesPage, DecodesAsTheTreeDecoderDoes) {
    // expectSame would pass if both decoders shared a mistake, so this page is also checked
    // against literal values.
    const auto good = byEvents(page(kFile + "," + kFolder));
    // The ASSERT has to come before std::get, which throws when the variant holds the error text.
    ASSERT_TRUE(std::holds_alternative<api::Changes>(good)) << describe(good);
    const auto& changes = std::get<api::Changes>(good);
    ASSERT_EQ(changes.nodes.size(), 2u);
    EXPECT_EQ(changes.nodes[0].wrappedKey, "a2V5");
    EXPECT_EQ(changes.nodes[1].deletedAt, 1700000000001);
    EXPECT_FALSE(changes.nodes[1].parentId);
    EXPECT_EQ(changes.cursor, 8);

    const std::vector<std::string> cases = {
        // Well-formed pages, members in any order, unknown members and duplicates (the last wins).
        page(""),
        page(kFile),
        R"({"more":true,"cursor":9,"nodes":[]})",
        R"({"nodes":[1],"nodes":[],"cursor":1,"more":false})",
        R"({"nodes":[],"cursor":"x","cursor":3,"more":false,"more":true})",
        R"({"nodes":[{"id":1,"id":"n"}],"cursor":1,"more":false})",
        R"({"x":{"nodes":5},"nodes":[],"cursor":1,"more":false})",
        // Integers written as exact doubles pass; anything else numeric fails as before.
        R"({"nodes":[],"cursor":8.0,"more":false})",
        R"({"nodes":[],"cursor":1e3,"more":false})",
        R"({"nodes":[],"cursor":8.5,"more":false})",
        R"({"nodes":[],"cursor":1e300,"more":false})",
        R"({"nodes":[],"cursor":9223372036854775808,"more":false})",
        R"({"nodes":[],"cursor":-9223372036854775808,"more":false})",
        R"({"nodes":[],"cursor":18446744073709551616,"more":false})",
        // The page's own faults, in the order they are checked.
        "[]",
        "5",
        R"("text")",
        "null",
        R"({})",
        R"({"nodes":null,"cursor":1,"more":false})",
        R"({"nodes":{},"cursor":1,"more":false})",
        R"({"nodes":"x","cursor":1,"more":false})",
        R"({"nodes":[]})",
        R"({"nodes":[],"cursor":null,"more":false})",
        R"({"nodes":[],"cursor":[],"more":false})",
        R"({"nodes":[],"cursor":true,"more":false})",
        R"({"nodes":[],"cursor":1})",
        R"({"nodes":[],"cursor":1,"more":0})",
        R"({"nodes":[],"cursor":1,"more":{}})",
        R"({"nodes":[5],"cursor":"bad"})",
        // Bad nodes: the first in order decides, before the cursor is looked at.
        page("5"),
        page("[]"),
        page("null"),
        page(kFile + ",[1]," + R"({"id":1})"),
        page(R"({"id":1})" + std::string(",") + "7"),
        R"({"nodes":[{"id":1}],"cursor":"x"})",
        // Malformed or hostile text.
        "",
        "{",
        page(kFile).substr(0, 60),
        page(kFile) + "x",
        R"({"nodes":[],"cursor":1,"more":false,})",
        std::string(70, '[') + std::string(70, ']'),
        R"({"nodes":[)" + std::string(60, '[') + std::string(60, ']') + R"(],"cursor":1,"more":false})",
    };
    // Only agreement is checked here. A new case needs no expected result, but the notes in the
    // list about what passes or fails are not themselves asserted.
    for (const auto& text : cases) expectSame(text);

    // Every member of a node missing, null, or of each wrong kind.
    const std::vector<std::string> keys = {"id",      "parentId", "type",    "nameEnc", "nameTag",   "size",
                                           "encSize", "pieceSize", "contentId", "wrappedKey", "version",
                                           "mtime",   "ctime",    "deletedAt", "purged",  "seq"};
    // The last two values are whole numbers too large for a signed 64-bit integer, one read as a
    // double and one that fits an unsigned integer.
    const std::vector<std::string> values = {"null", "\"s\"", "1", "-1", "1.5", "true", "{}", "[1]", "1e20",
                                             "18446744073709551615"};
    // kFile has no deletedAt, so it is added to give the base all 16 keys. Each key is then tried
    // once missing and with 10 values, which makes 176 pages.
    Json base = Json::parse(kFile);
    base["deletedAt"] = 5;
    for (const auto& key : keys) {
        Json without = base;
        without.erase(key);
        expectSame(page(without.dump()));
        for (const auto& value : values) {
            // Starting from the base again keeps each page to a single changed member, so a
            // mismatch points at that member.
            Json changed = base;
            changed[key] = Json::parse(value);
            expectSame(page(changed.dump()));
        }
    }
}

// Random damage to a real page: both decoders must agree on every variant.
TEST(ChangesPage, AgreesWithTheTreeDecoderOnDamagedPages) {
    const std::string good = page(kFile + "," + kFolder + "," + kFile, R"("cursor":99,"more":true)");
    const std::string alphabet = "{}[],:\"0123456789.-eEtrufalsn xyz\\";
    // A fixed seed, with plain remainders in place of library distributions, gives the same
    // sequence on each run, so a failing page can be reproduced.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 3000; ++round) {
        std::string text = good;
        // One to three edits leave much of the page intact. Some results still parse, for instance
        // when one digit replaces another, so successful pages are compared as well as errors.
        const int edits = 1 + static_cast<int>(rng() % 3);
        // The check for empty text protects the remainder below from a division by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                // Removes one to eight characters; erase stops at the end of the text when fewer
                // are left.
                case 0: text.erase(at, 1 + rng() % 8); break;
                case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                default: text[at] = alphabet[rng() % alphabet.size()]; break;
            }
        }
        expectSame(text);
    }
}

}  // namespace
}  // namespace vt
