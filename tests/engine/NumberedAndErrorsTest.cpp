/*
 * Pins down fixed results that need no service or device: the names the engine makes when a name
 * is taken, its default tuning values, and the kind and wording of its errors. Names and errors
 * are checked from tables, row by row, with checks that let the remaining rows run after a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/engine/Engine.h"
#include "framework/engine/EngineError.h"

namespace vt {
namespace {

struct NumberedCase {
    std::string name;
    std::int64_t attempt;
    std::string expected;
};

TEST(EngineNumbered, FollowsTheOneUniqueNameRule) {
    // The number goes before the last dot if there is text on both sides of it, otherwise at the
    // end. "a..b" splits into "a." and "b" and gives "a. 2.b", while ".profile" has nothing before
    // its dot and "memo." nothing after it. Attempts of 1 and below, negative ones included,
    // return the name unchanged, so numbering starts at 2.
    const NumberedCase cases[] = {
        {"Report.pdf", 1, "Report.pdf"},
        {"Report.pdf", 2, "Report 2.pdf"},
        {"archive.tar.gz", 3, "archive.tar 3.gz"},
        {"Notes", 12, "Notes 12"},
        {".profile", 2, ".profile 2"},
        {"memo.", 2, "memo. 2"},
        {"a..b", 2, "a. 2.b"},
        {"Report.pdf", 0, "Report.pdf"},
        {"Report.pdf", -7, "Report.pdf"},
        {"Report.pdf", 50, "Report 50.pdf"},
        {"", 2, " 2"},
        {".", 3, ". 3"},
        {"Ünïcødé.txt", 2, "Ünïcødé 2.txt"},
        {"Fotos.年", 4, "Fotos 4.年"},
        {"x.y", 1234567, "x 1234567.y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Engine::numbered(c.name, c.attempt), c.expected) << c.name << " #" << c.attempt;
    }
}

TEST(EngineNumbered, TuningValuesHaveTheirDefaults) {
    const Engine::Options defaults;
    EXPECT_EQ(defaults.uploadLanes, 8);
    // 96 MiB, that is 100,663,296 bytes.
    EXPECT_EQ(defaults.uploadMemoryBudget, 96LL * 1024 * 1024);
    EXPECT_EQ(defaults.downloadLanes, 6);
}

// Kind and text are held separately, as callers can branch on the kind while the text is for the
// user.
struct ErrorCase {
    EngineError error;
    EngineError::Kind kind;
    std::string text;
};

TEST(EngineErrorTexts, EveryCaseHasItsUserFacingText) {
    // The text for a missing item shows at most the first eight characters of its id:
    // "123456789abc" is cut to "12345678", while "abc" and an empty id appear as they are.
    const ErrorCase cases[] = {
        {EngineError::notFound("abc"), EngineError::Kind::notFound, "That item no longer exists (abc)."},
        {EngineError::notFound("12345678"), EngineError::Kind::notFound,
         "That item no longer exists (12345678)."},
        {EngineError::notFound("123456789abc"), EngineError::Kind::notFound,
         "That item no longer exists (12345678)."},
        // Characters, not bytes: a multi-byte id is never cut inside a character.
        {EngineError::notFound("ääääääääää"), EngineError::Kind::notFound,
         "That item no longer exists (ääääääää)."},
        {EngineError::notFound(""), EngineError::Kind::notFound, "That item no longer exists ()."},
        {EngineError::unsupported("Folders can't do that."), EngineError::Kind::unsupported,
         "Folders can't do that."},
        {EngineError::integrity("This file has no key."), EngineError::Kind::integrity,
         "This file has no key."},
        {EngineError::signedOut(), EngineError::Kind::signedOut, "Sign in to Vantrel to use your files."},
        {EngineError::locked(), EngineError::Kind::locked,
         "This Mac needs your recovery key to open your files."},
        {EngineError::notAFile(), EngineError::Kind::notAFile, "That item is a folder."},
        {EngineError::cancelled(), EngineError::Kind::cancelled, "Cancelled."},
        {EngineError::paused(), EngineError::Kind::paused, "Uploads are paused."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(std::string(c.error.what()), c.text);
    }
    // Shortening affects the text alone; the payload still carries the full id for code that needs
    // to look the item up.
    EXPECT_EQ(EngineError::notFound("123456789abc").payload(), "123456789abc");
}

}  // namespace
}  // namespace vt
