/*
 * Checks where the program keeps its data on disk and how its small JSON files are read and
 * written. The path tests point VT_HOME at a temporary folder, or leave it empty to reach the real
 * one, and look at names, modes and what gets created on access. The JSON tests pass a sample
 * record through JSONFile, which reports an unreadable file as an empty optional but a failed
 * write as an exception.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "framework/store/JSONFile.h"
#include "framework/store/VTPaths.h"
#include "platform/fs/FileSystem.h"
#include "tests/store/StoreTestSupport.h"

namespace vt {
namespace {

namespace stdfs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(VTPaths, NamesTheDataFolderAndItsFiles) {
    TempDir dir;
    // Three levels that do not exist yet, so shared() has to create the parents too; the outermost
    // is checked for its mode as well.
    const stdfs::path home = dir / "not" / "yet" / "there";
    ScopedEnv env("VT_HOME", home.string());
    EXPECT_EQ(VTPaths::shared(), home);
    EXPECT_EQ(testsupport::permissions(home), 0700u);
    EXPECT_EQ(testsupport::permissions(dir / "not"), 0700u);

    struct Case {
        stdfs::path path;
        const char* name;
        bool folder;
    };
    // The accessors run while this array is built, so by the time of the loop the folders exist,
    // while the file accessors have only returned paths.
    const Case cases[] = {
        {VTPaths::database(), "drive.sqlite", false},
        {VTPaths::sessionFile(), "session.json", false},
        {VTPaths::settingsFile(), "settings.json", false},
        {VTPaths::pendingKeysFile(), "pending-keys.json", false},
        {VTPaths::staging(), "staging", true},
        {VTPaths::logs(), "logs", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.path, home / c.name);
        EXPECT_EQ(stdfs::exists(c.path), c.folder) << "only folders are created on access";
        if (c.folder) {
            EXPECT_EQ(testsupport::permissions(c.path), 0700u);
        }
    }
    EXPECT_EQ(VTPaths::appGroup, "Q7M2W9K4HT.app.vantrel");
    EXPECT_EQ(VTPaths::domainIdentifier, "main");
    EXPECT_EQ(VTPaths::domainDisplayName, "Vantrel");

    // Removed while running: the next access brings it back.
    stdfs::remove_all(home);
    // Asks only for a file's path, yet the home folder is created again on the way; the file
    // itself is not.
    EXPECT_EQ(VTPaths::sessionFile(), home / "session.json");
    EXPECT_TRUE(stdfs::is_directory(home));

    // An existing folder keeps its mode.
    stdfs::permissions(home, stdfs::perms(0755));
    VTPaths::shared();
    EXPECT_EQ(testsupport::permissions(home), 0755u);
}

TEST(VTPaths, EmptyHomeVariableMeansTheRealHome) {
    const stdfs::path expected = fs::realHome() / "Library" / "Application Support" / "Vantrel";
    // Taken before the first call to shared(), which creates the folder in the user's real home.
    const bool existed = stdfs::exists(expected);
    {
        ScopedEnv env("VT_HOME", std::string());
        EXPECT_EQ(VTPaths::shared(), expected);
    }
    {
        ScopedEnv env("VT_HOME", std::nullopt);
        EXPECT_EQ(VTPaths::shared(), expected);
    }
    EXPECT_EQ(VTPaths::realHome(), fs::realHome());
    // Leave the machine as it was.
    if (!existed) {
        std::error_code ec;
        stdfs::remove(expected, ec);
        stdfs::remove(expected.parent_path(), ec);
        stdfs::remove(expected.parent_path().parent_path(), ec);
    }
}

// A small record with one optional field, the shape every JSON file of the folder has.
struct Sample {
    std::string name;
    std::int64_t count = 0;
    std::optional<std::string> note;

    static Sample fromJson(const json::Json& v) {
        // Rejects a non-object up front; a missing or mistyped required member then throws, which
        // JSONFile::read turns into an empty optional.
        json::expectObject(v, "sample");
        return {json::requireString(v, "name"), json::requireInt(v, "count"), json::optionalString(v, "note")};
    }
    json::Json toJson() const {
        json::Json j = json::Json::object();
        j["name"] = name;
        j["count"] = count;
        // Leaves the member out when there is no value instead of writing null, as the exact text
        // in the write test shows.
        json::putOptional(j, "note", note);
        return j;
    }
    bool operator==(const Sample&) const = default;
};

TEST(JSONFile, ReadsWhatDecodesAndNothingElse) {
    TempDir dir;
    const auto file = dir / "sample.json";
    struct Case {
        const char* what;
        std::optional<std::string> text;
        std::optional<Sample> expected;
    };
    const Case cases[] = {
        {"all fields", R"({"name":"a","count":2,"note":"n"})", Sample{"a", 2, "n"}},
        {"optional missing", R"({"name":"a","count":2})", Sample{"a", 2, std::nullopt}},
        {"required missing", R"({"name":"a"})", std::nullopt},
        {"wrong kind", R"({"name":"a","count":"2"})", std::nullopt},
        {"malformed", R"({"name":)", std::nullopt},
        {"missing file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the "missing file" case would read the text left by the case before it.
        // Removing a file that is not there is no error.
        stdfs::remove(file);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the read.
        if (c.text) std::ofstream(file) << *c.text;
        EXPECT_EQ(JSONFile::read<Sample>(file), c.expected);
    }
}

TEST(JSONFile, WritesSortedMembersOnePerLineAndPrivateFilesAs0600) {
    TempDir dir;
    const auto file = dir / "sample.json";
    JSONFile::write(Sample{"x", 1, std::nullopt}, file, false);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // toJson sets name before count, so the order here comes from sorting. There is no newline at
    // the end.
    EXPECT_EQ(text, "{\n  \"count\": 1,\n  \"name\": \"x\"\n}");
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(JSONFile::read<Sample>(file), (Sample{"x", 1, std::nullopt}));

    // Opens the mode up first, so 0600 afterwards must come from the private write and not from
    // the earlier file.
    stdfs::permissions(file, stdfs::perms(0644));
    JSONFile::write(Sample{"y", 2, "secret"}, file, true);
    EXPECT_EQ(testsupport::permissions(file), 0600u);
    EXPECT_EQ(JSONFile::read<Sample>(file), (Sample{"y", 2, "secret"}));

    // A failed write throws and leaves the previous file.
    EXPECT_ANY_THROW(JSONFile::write(Sample{"z", 3, std::nullopt}, dir / "missing" / "f.json", true));
    // The bytes 0xff and 0xfe never occur in UTF-8. The target is the existing file, so the read
    // below shows that the failure came before its content was touched.
    EXPECT_ANY_THROW(JSONFile::write(Sample{std::string("\xff\xfe", 2), 3, std::nullopt}, file, true))
        << "text that is not UTF-8 cannot be encoded";
    EXPECT_EQ(JSONFile::read<Sample>(file), (Sample{"y", 2, "secret"}));
}

}  // namespace
}  // namespace vt
