/*
 * Checks the id and name rules a streaming drive applies, then how a drive built over a data
 * folder sets up its folders, cache limit, engine and pinned set. The id and name tests call
 * static functions on tables of cases and need no drive. The fixture tests change the state a
 * drive depends on first, namely the settings file, the stored session or the mirror's rows, and
 * then look at what the drive makes of it. Refusals show up as an errno through errnoOf or as a
 * typed exception.
 */
#include <sys/stat.h>

#include <fstream>

#include "framework/engine/EngineError.h"
#include "framework/streaming/ChunkCache.h"
#include "framework/streaming/StreamingSettings.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

TEST(StreamingDriveIds, HashedIdsFollowTheDigestRule) {
    struct Case {
        std::string nodeId;
        std::uint64_t id;
        const char* why;
    };
    const Case cases[] = {
        {"root", 2, "the root node always has the root id"},
        {"abc", 0x3A7816BF8F01CFEAull, "SHA-256 'ba7816bf8f01cfea...' with the top bit cleared"},
        {"n-1", 0x51AEEA8FFA05D262ull, "a digest without the top bit passes unchanged"},
    };
    for (const auto& c : cases) EXPECT_EQ(StreamingDrive::fileID(c.nodeId), c.id) << c.why;

    struct Prefix {
        std::uint64_t prefix;
        std::uint64_t id;
        const char* why;
    };
    // Hashed ids stay at 16 or above, so none can equal the root's id 2 or its parent's id 1. The
    // third case fixes the order of the steps: with the small-value rule first, 0x8000000000000003
    // would pass as large and then shrink to 3.
    const Prefix prefixes[] = {
        {0, 16, "eight zero bytes give 16"},
        {15, 31, "values below 16 get bit 4"},
        {0x8000'0000'0000'0003ull, 19, "the top bit is cleared before the small-value rule"},
        {16, 16, "16 itself is already a hashed id"},
        {0xFFFF'FFFF'FFFF'FFFFull, 0x7FFF'FFFF'FFFF'FFFFull, "the largest hashed id is 2^63 - 1"},
    };
    for (const auto& p : prefixes) EXPECT_EQ(StreamingDrive::hashedID(p.prefix), p.id) << p.why;
}

TEST(StreamingDriveNames, LocalOnlyNamesAndComponentRule) {
    struct Case {
        std::string name;
        bool localOnly;
    };
    // Matching is exact and case-sensitive, and "Icon" counts only with its trailing carriage
    // return.
    const Case cases[] = {
        {"._anything", true}, {"photo.icloud", true}, {".apdisk", true}, {".DS_Store", true}, {"Icon\r", true},
        {".metadata_never_index", true}, {".ds_store", false}, {"Icon", false}, {"photo.ICLOUD", false}, {"notes.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(StreamingDrive::isLocalOnly(c.name), c.localOnly) << c.name;

    struct Component {
        std::string name;
        bool valid;
    };
    // The explicit length 3 keeps the zero byte in the string; built from the bare literal it
    // would end at "a", which is valid. In "\xC3\x28" the first byte opens a two-byte UTF-8
    // sequence that the second does not continue.
    const Component components[] = {
        {"a", true},        {std::string(255, 'x'), true}, {std::string(256, 'x'), false}, {"", false},
        {".", false},       {"..", false},                 {"a/b", false},                 {std::string("a\0b", 3), false},
        {"\xC3\x28", false}, {"été", true},
    };
    for (const auto& c : components) EXPECT_EQ(StreamingDrive::isValidComponent(c.name), c.valid) << c.name;
}

TEST(StreamingDriveNames, ValidateRefusesWhatTheVolumeCannotHold) {
    struct Case {
        std::string name;
        int expected;
    };
    // The limit counts bytes, not characters: 254 plus the two bytes of "é" is 256, though only
    // 255 characters. An expected 0 means validate accepted the name.
    const Case cases[] = {
        {std::string(255, 'n'), 0},       {std::string(254, 'n') + "é", ENAMETOOLONG},  // 256 bytes
        {"a/b", EINVAL},                   {"", EINVAL},
        {".", EINVAL},                     {"..", EINVAL},
        {std::string("a\0b", 3), EINVAL}, {"\xFF\xFE", EINVAL},
        {".Trashes", EACCES},              {".trashes", 0},
        {".Trash", EACCES},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errnoOf([&] { StreamingDrive::validate(c.name); }), c.expected) << c.name;
    }
}

class StreamingDriveConstruction : public StreamingTest {};

TEST_F(StreamingDriveConstruction, MakesPrivateFoldersAndTheRoot) {
    for (const char* folder : {"fs", "fs/staging", "fs/outbox", "fs/local"}) {
        struct stat st {};
        ASSERT_EQ(::stat((home.path() / folder).c_str(), &st), 0) << folder;
        // The mask drops the file type bits that st_mode also carries, leaving only the
        // permissions to compare.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    const auto root = drive->attributes(StreamingDrive::rootID);
    EXPECT_EQ(root.id, 2u);
    EXPECT_EQ(root.parent, 1u);
    EXPECT_TRUE(root.isDirectory);
    EXPECT_EQ(drive->nodeId(StreamingDrive::rootID), "root");
    // An id the drive has not met gives an empty result, not an error.
    EXPECT_EQ(drive->nodeId(12345), std::nullopt);
}

TEST_F(StreamingDriveConstruction, CacheLimitComesFromTheArgumentOrTheSettingsFile) {
    struct Case {
        std::optional<double> gigabytes;  // none: no settings file
        std::optional<std::int64_t> given;
        std::int64_t limit;
        const char* why;
    };
    // Gigabytes are decimal here, so 2.5 becomes 2,500,000,000 bytes. The 1 GB floor applies to
    // the file's value only: the given 12,345,678 is far below it and still stands.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 10'000'000'000, "no file: 10 GB"},
        {0.5, std::nullopt, 1'000'000'000, "below 1 GB counts as 1 GB"},
        {2.5, std::nullopt, 2'500'000'000, "fractions of a gigabyte are kept"},
        {2.5, 12'345'678, 12'345'678, "a given limit wins over the file"},
    };
    for (const auto& c : cases) {
        // Each case starts without the file, or the settings saved by the case before would leak
        // into it. Removing a file that does not exist is no error.
        std::filesystem::remove(StreamingSettingsStore::file());
        if (c.gigabytes) {
            StreamingSettings settings;
            settings.cacheLimitGB = *c.gigabytes;
            StreamingSettingsStore::save(settings);
        }
        const auto built = StreamingDrive::create(home.path(), mirror, c.given, heldUploads);
        EXPECT_EQ(built->cache().limitBytes(), c.limit) << c.why;
        EXPECT_EQ(built->cache().directory(), home.path() / "fs" / "cache") << c.why;
    }
}

TEST_F(StreamingDriveConstruction, TheCacheKeepsThePinnedContentsOfThisMirror) {
    LocalNode file;
    file.id = "pinned";
    file.parentId = "root";
    file.name = "pinned.bin";
    file.contentId = "c-pinned";
    file.seq = 1;
    mirror->upsert(file);
    mirror->setPinned("pinned", true);
    // The first call returns a function and the second runs it. The row was pinned after the drive
    // was built, so the set has to come from the mirror's present state.
    EXPECT_EQ(drive->cache().pinnedContentIds()(), (std::unordered_set<std::string>{"c-pinned"}));
}

TEST(StreamingDriveConstructionFailure, AMirrorThatCannotBeOpenedFailsConstruction) {
    testing::TempFolder folder;
    const auto notAFolder = folder.path() / "plain-file";
    // The temporary stream closes at the end of this statement, so the plain file is in place
    // before a drive is asked to use it as its folder.
    std::ofstream(notAFolder) << "x";
    EXPECT_THROW(StreamingDrive::create(notAFolder), SQLiteDB::DBError);
}

// The rules of the engine cache are the engine's own tests; here the drive's use of it, on its
// data folder's session.
TEST_F(StreamingDriveConstruction, EngineIsCachedPerTokenAndMasterKey) {
    const auto first = drive->engine();
    EXPECT_EQ(drive->engine(), first) << "an unchanged session keeps the engine";

    auto changed = session;
    changed.token = session.token + "-2";
    SessionStore::save(changed);
    const auto second = drive->engine();
    EXPECT_NE(second, first) << "a new token builds a new engine";

    SessionStore::clear();
    try {
        drive->engine();
        FAIL() << "no session must fail";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::signedOut);
    }
    // This is the same token and master key that second was built from, so only the sign-out in
    // between can account for a different engine.
    SessionStore::save(changed);
    EXPECT_NE(drive->engine(), second) << "signing out drops the cached engine";

    auto locked = changed;
    // The token stays the same, so an engine cached on the token alone would still be handed out.
    // A session without its master key must fail with EACCES, unlike a missing session, which
    // reports signedOut.
    locked.masterKey.reset();
    SessionStore::save(locked);
    EXPECT_EQ(errnoOf([&] { drive->engine(); }), EACCES);
}

TEST_F(StreamingDriveConstruction, PinnedContentIdsCoverPinnedFilesAndFolderContents) {
    auto row = [](std::string id, std::optional<std::string> parent, bool folder, std::optional<std::string> contentId,
                  std::int64_t seq) {
        LocalNode n;
        n.id = std::move(id);
        n.parentId = std::move(parent);
        n.isFolder = folder;
        // Copied from n.id because the parameter id has already been moved from.
        n.name = n.id;
        n.contentId = std::move(contentId);
        n.seq = seq;
        return n;
    };
    mirror->upsert(row("f", "root", true, std::nullopt, 1));
    mirror->upsert(row("f1", "f", false, "c1", 2));
    mirror->upsert(row("f2", "f", false, "c2", 3));
    mirror->upsert(row("f3", "f", false, std::nullopt, 4));
    mirror->upsert(row("lone", "root", false, "c-lone", 5));
    auto gone = row("gone", "root", false, "c-gone", 6);
    gone.deletedAt = 1;
    mirror->upsert(gone);
    mirror->setPinned("f", true);
    mirror->setPinned("lone", true);
    mirror->setPinned("gone", true);
    mirror->setPinned("unknown", true);
    // Pinning "f" brings in c1 and c2 though neither file is pinned itself, while f3 has no
    // content to add. "gone" is pinned but deleted, and "unknown" has no row, so neither
    // contributes.
    EXPECT_EQ(StreamingDrive::pinnedContentIds(*mirror), (std::unordered_set<std::string>{"c1", "c2", "c-lone"}));
}

}  // namespace
}  // namespace vt::streamingtest
