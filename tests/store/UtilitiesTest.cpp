/*
 * Checks how byte counts are worded and how file names are sorted into kinds. Each test walks a
 * table of its own with EXPECT macros, so one wrong row does not hide the rows after it. The two
 * number styles differ in rounding: the short form cuts digits off, while the file size style
 * rounds to the nearest value. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "framework/store/ByteFormat.h"
#include "framework/store/FileKind.h"

namespace vt {
namespace {

// Units step by 1000. One decimal is kept below 100 of a unit and none from there on, and a zero
// decimal is dropped: 99'999 gives 99.9 KB, 100'000 gives 100 KB, and 2'050'000 is cut to 2.0 and
// shown as 2 MB.
TEST(ByteFormat, ShortFormCutsDownToOneDecimal) {
    struct Case {
        std::int64_t n;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {-5, "-5 bytes"},
        {1000, "1 KB"},
        {1500, "1.5 KB"},
        {1999, "1.9 KB"},
        {99'999, "99.9 KB"},
        {100'000, "100 KB"},
        {999'999, "999 KB"},
        {1'000'000, "1 MB"},
        {2'000'000, "2 MB"},
        {2'050'000, "2 MB"},
        {2'150'000, "2.1 MB"},
        {999'999'999, "999 MB"},
        {1'000'000'000, "1 GB"},
        {1'000'000'000'000, "1 TB"},
        {123'456'000'000'000, "123 TB"},
        {INT64_MAX, "9223372 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(ByteFormat::shortString(c.n), c.text) << c.n;
}

// Rounding can carry into the next unit: 999'999 would be 1000 KB and becomes 1 MB. Without
// precise, KB has no decimals, MB up to one, GB and TB up to two. INT64_MIN has no positive
// counterpart in 64 signed bits, so its row catches a plain negation.
TEST(ByteFormat, FileSizeStyle) {
    struct Case {
        std::int64_t n;
        bool precise;
        const char* text;
    };
    const Case cases[] = {
        {0, false, "Zero bytes"},
        {1, false, "1 byte"},
        {999, false, "999 bytes"},
        {1000, false, "1 KB"},
        {1500, false, "2 KB"},
        {1500, true, "1.5 KB"},
        {999'999, false, "1 MB"},
        {1'550'000, false, "1.6 MB"},
        {1'234'567'890, false, "1.23 GB"},
        {1'234'567'890, true, "1.23 GB"},
        {123'456'789, true, "123 MB"},
        {5'000'000'000'000, false, "5 TB"},
        {5'000'000'000'000'000, false, "5000 TB"},
        {-1500, true, "-1.5 KB"},
        {INT64_MIN, false, "-9223372.04 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(ByteFormat::string(c.n, c.precise), c.text) << c.n << " precise " << c.precise;
}

// Only the last path component counts: folder.mov/inner has no extension, and backup.tar.gz is
// judged by gz.
TEST(FileKind, KindsComeFromTheLastExtensionIgnoringCase) {
    struct Case {
        const char* name;
        FileKind kind;
    };
    const Case cases[] = {
        {"Clip.MOV", FileKind::video},      {"a.braw", FileKind::video},        {"IMG_0001.HEIC", FileKind::photo},
        {"scan.tif", FileKind::photo},      {"song.FLAC", FileKind::audio},     {"notes.md", FileKind::document},
        {"deck.Key", FileKind::document},   {"README", FileKind::other},        {"backup.tar.gz", FileKind::other},
        {"archive.gz.pdf", FileKind::document}, {"trailing.", FileKind::other}, {"", FileKind::other},
        {"folder.mov/inner", FileKind::other},  {"dir/photo.png", FileKind::photo},
        // A dot that opens the name makes no extension, as for content types; a later one does.
        {".pdf", FileKind::other},              {".notes.pdf", FileKind::document}, {"dir/.png", FileKind::other},
    };
    for (const auto& c : cases) EXPECT_EQ(FileKind::of(c.name), c.kind) << c.name;
}

TEST(FileKind, RawValuesLabelsAndOrder) {
    struct Case {
        FileKind kind;
        const char* raw;
        const char* label;
    };
    const Case cases[] = {
        {FileKind::video, "video", "Video"},          {FileKind::photo, "photo", "Photos"},
        {FileKind::audio, "audio", "Audio"},          {FileKind::document, "document", "Documents"},
        {FileKind::other, "other", "Other"},
    };
    // The row order is itself the expected order of allCases(), so moving a row changes the test.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(FileKind::allCases()[i], c.kind);
        EXPECT_EQ(c.kind.rawValue(), c.raw);
        EXPECT_EQ(FileKind::rawValue(c.kind), c.raw);
        EXPECT_EQ(c.kind.label(), c.label);
        EXPECT_EQ(FileKind::fromRawValue(c.raw), c.kind);
    }
    // Unlike extensions, raw values match by exact case.
    EXPECT_EQ(FileKind::fromRawValue("Video"), std::nullopt);
    EXPECT_EQ(FileKind::fromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace vt
