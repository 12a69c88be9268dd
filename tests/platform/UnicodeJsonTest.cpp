/*
 * Pins the text and JSON helpers with literal inputs, mostly tables whose failure message names
 * the row. The Unicode tests cover composition, case mapping, the comparison form that joins the
 * two, UTF-8 validity and cutting text at a limit, with non-ASCII text mostly spelled as UTF-8
 * byte escapes. The JSON tests parse a text and then read fields from the result; either step
 * reports trouble as DecodeError. The last test bounds what parsing itself accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

TEST(Unicode, NfcComposesDecomposedAccents) {
    // The letter e and the combining acute U+0301 (CC 81) become the single U+00E9 (C3 A9): three
    // bytes in, two out.
    EXPECT_EQ(unicode::nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(unicode::nfc("plain"), "plain");
    EXPECT_EQ(unicode::nfc(""), "");
}

TEST(Unicode, LowerIsPerCodePointAndFull) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"Report.PDF", "report.pdf"},
        {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},            // ΣΣ -> σσ, never final sigma
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83"},            // ΟΣ -> οσ
        {"\xC4\xB0", "i\xCC\x87"},                           // İ -> i + combining dot (one becomes two)
        {"STRASSE", "strasse"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::lower(c.in), c.out) << c.in;
}

TEST(Unicode, UpperIsTheFullDefaultMapping) {
    EXPECT_EQ(unicode::upper("family"), "FAMILY");
    // The literal is split after 9F because a hex escape takes every hex digit that follows, and
    // the letter e is one.
    EXPECT_EQ(unicode::upper("stra\xC3\x9F" "e"), "STRASSE");  // one character becomes two
    EXPECT_EQ(unicode::upper("2TB"), "2TB");
}

TEST(Unicode, ComparisonFormComposesThenLowers) {
    // One side mixes a decomposed capital with a composed small letter, the other has composed
    // capitals; both must fold to C3 A9 74 C3 A9.
    EXPECT_EQ(unicode::comparisonForm("E\xCC\x81t\xC3\xA9"), unicode::comparisonForm("\xC3\x89T\xC3\x89"));
    // Plain ASCII takes a short road that must fold exactly as the full one: every character,
    // alone and beside a non-ASCII one (which takes the full road).
    for (int c = 1; c < 0x80; ++c) {
        // The capital Y gives every string something to fold: for c = 0x41 the text is xAY and the
        // result xay.
        const std::string ascii = "x" + std::string(1, static_cast<char>(c)) + "Y";
        EXPECT_EQ(unicode::comparisonForm(ascii), unicode::lower(unicode::nfc(ascii))) << c;
        EXPECT_EQ(unicode::comparisonForm(ascii + "\xC3\x89"), unicode::comparisonForm(ascii) + "\xC3\xA9") << c;
    }
}

TEST(Unicode, Utf8ValidityAndWhiteSpace) {
    EXPECT_TRUE(unicode::isValidUtf8("abc\xC3\xA9"));
    // C3 opens a two-byte sequence that the text ends before completing, while FF can't occur
    // anywhere in UTF-8.
    EXPECT_FALSE(unicode::isValidUtf8("\xC3"));
    EXPECT_FALSE(unicode::isValidUtf8("\xFF"));
    EXPECT_FALSE(unicode::isValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_TRUE(unicode::isWhiteSpace(U'\t'));
    EXPECT_TRUE(unicode::isWhiteSpace(U'\u3000'));
    EXPECT_FALSE(unicode::isWhiteSpace(U'-'));
}

TEST(Unicode, PrefixNeverSplitsASequence) {
    struct Case {
        std::string_view text;
        // A row names only the limits it needs, and the one left at its default must not shorten
        // the text.
        unicode::PrefixLimit limit;
        std::string_view kept;
        const char* why;
    };
    // For ab followed by C3 A9 and 3 bytes, the cut would fall between C3 and A9, so it moves back
    // to 2. With both limits set on three two-byte characters, 2 code points would allow 4 bytes,
    // but 3 bytes hold just one whole character.
    const Case cases[] = {
        {"abcdef", {.codePoints = 3}, "abc", "ASCII: code points are bytes"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", {.codePoints = 2}, "\xC3\xA9\xC3\xA9", "two-byte characters counted once"},
        {"a\xF0\x9F\x98\x80z", {.codePoints = 2}, "a\xF0\x9F\x98\x80", "a four-byte character counted once"},
        {"short", {.codePoints = 8}, "short", "shorter than the limit: all of it"},
        {"abc", {.codePoints = 0}, "", "nothing asked, nothing kept"},
        {"ab\xC3\xA9", {.bytes = 3}, "ab", "a byte limit inside a character backs up to its start"},
        {"ab\xC3\xA9", {.bytes = 4}, "ab\xC3\xA9", "a byte limit at the end keeps it all"},
        {"\xE2\x82\xAC\xE2\x82\xAC", {.bytes = 5}, "\xE2\x82\xAC", "three-byte characters"},
        {"\xE2\x82\xAC", {.bytes = 2}, "", "no whole character fits"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", {.codePoints = 2, .bytes = 3}, "\xC3\xA9", "the tighter limit wins"},
        {"a\x80\x80" "b", {.codePoints = 1}, "a\x80\x80", "stray continuation bytes go with the character before"},
        {"a\xC3" "b", {.codePoints = 2}, "a\xC3", "a lead byte without its continuation counts as a character"},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::prefix(c.text, c.limit), c.kept) << c.why;
}

TEST(Json, StrictIntegers) {
    // The value is compared only when ok is true; the refused rows carry 0 as filler.
    struct Case { const char* doc; bool ok; std::int64_t value; };
    // The first four rows sit on the 64-bit limits and one step past each. A fraction is judged by
    // its value, not its spelling: 2.0 reads as 2 and 1.5 is refused.
    const Case cases[] = {
        {R"({"n": 9223372036854775807})", true, INT64_MAX},
        {R"({"n": -9223372036854775808})", true, INT64_MIN},
        {R"({"n": 9223372036854775808})", false, 0},
        {R"({"n": -9223372036854775809})", false, 0},
        {R"({"n": 1.5})", false, 0},
        {R"({"n": 2.0})", true, 2},
        {R"({"n": 1e300})", false, 0},
        {R"({"n": "1"})", false, 0},
        {R"({"n": true})", false, 0},
        {R"({"n": null})", false, 0},
        {R"({})", false, 0},
    };
    for (const auto& c : cases) {
        // Parsing stays outside EXPECT_THROW, so a refused row must still be well-formed JSON and
        // the error has to come from requireInt.
        auto doc = json::parse(c.doc);
        if (c.ok) {
            EXPECT_EQ(json::requireInt(doc, "n"), c.value) << c.doc;
        } else {
            EXPECT_THROW(json::requireInt(doc, "n"), json::DecodeError) << c.doc;
        }
    }
}

TEST(Json, OptionalFieldsAllowMissingAndNullButNotWrongKinds) {
    auto doc = json::parse(R"({"a": null, "b": "x", "c": 3})");
    EXPECT_EQ(json::optionalString(doc, "a"), std::nullopt);
    EXPECT_EQ(json::optionalString(doc, "missing"), std::nullopt);
    EXPECT_EQ(json::optionalString(doc, "b"), "x");
    EXPECT_THROW(json::optionalString(doc, "c"), json::DecodeError);
    // The same null that optionalString reads as absent is an error for a required field.
    EXPECT_THROW(json::requireString(doc, "a"), json::DecodeError);
    EXPECT_THROW(json::parse("{"), json::DecodeError);
    EXPECT_THROW(json::parse("{} trailing"), json::DecodeError);
    // An array is a valid document, so it is the field lookup that refuses a root that isn't an
    // object.
    EXPECT_THROW(json::requireString(json::parse("[1]"), "a"), json::DecodeError);
}

TEST(Json, WritersSortKeysAndLeaveAbsentOptionalsOut) {
    json::Json obj = json::Json::object();
    // b is stored before a, so the expected text shows sorting rather than insertion order.
    obj["b"] = 1;
    obj["a"] = "x";
    json::putOptional(obj, "c", std::optional<int>{});
    EXPECT_EQ(json::compactText(obj), R"({"a":"x","b":1})");
}


// Parsing is bounded: deep nesting and documents whose tree would dwarf their text fail as
// malformed documents, while ordinary documents of any size still parse.
TEST(Json, ParsingIsBoundedByDepthAndByTheTreeItWouldBuild) {
    // A depth of 2 gives [[]], so depth counts the arrays open at the innermost point.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto repeated = [](std::string_view item, std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text += ',';
            text += item;
        }
        return text + "]";
    };
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    // Neither item count nor text length decides alone. A hundred thousand empty arrays make
    // 300,001 bytes and fail, the same number of small integers makes 400,001 and parses, yet the
    // one-letter-key objects fail with over 800,000 bytes.
    const std::vector<Case> cases = {
        {"nesting at the limit", nested(vt::json::maxDepth), true},
        {"nesting one past the limit", nested(vt::json::maxDepth + 1), false},
        {"nesting a million deep", nested(1'000'000), false},
        {"a deep value in an object", R"({"a":)" + nested(100'000) + "}", false},
        // A hundred thousand items put the budget far past its fixed minimum, so what counts is
        // the allowance per byte of text.
        {"a hundred thousand empty arrays", repeated("[]", 100'000), false},
        {"a hundred thousand empty objects", repeated("{}", 100'000), false},
        {"a hundred thousand empty strings", repeated(R"("")", 100'000), false},
        {"a hundred thousand members with one-letter keys", R"({"x":)" + repeated(R"({"a":0})", 100'000) + "}", false},
        {"a thousand small arrays", repeated("[1,2,3]", 1000), true},
        {"twenty thousand records",
         repeated(R"({"id":"0123456789abcdef0123","name":"a file name of some length.txt","size":123456,"seq":42,"folder":false})",
                  20'000),
         true},
        {"a hundred thousand small integers", repeated("100", 100'000), true},
    };
    for (const auto& c : cases) {
        // The trace carries the row's name because the texts themselves run to as much as two
        // million bytes.
        SCOPED_TRACE(c.name);
        if (c.parses) {
            EXPECT_NO_THROW(vt::json::parse(c.text));
        } else {
            // A plain try block is used because the message is checked as well as the type.
            try {
                vt::json::parse(c.text);
                ADD_FAILURE() << "parsed";
            } catch (const vt::json::DecodeError& error) {
                EXPECT_STREQ(error.what(), "The data couldn't be read because it isn't in the correct format.");
            }
        }
    }
}

}  // namespace
}  // namespace vt
