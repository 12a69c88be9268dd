/*
 * Checks how the session and settings files are read, written and replaced, and how the user
 * defaults file chooses a server. Each test points the data folder at a temporary one through the
 * environment, writes raw text or odd file system nodes at the expected paths, and then calls the
 * stores. Reading is all or nothing: a file that does not decode counts as no session or as
 * default settings. Saving differs between the two, since a failed session save throws while a
 * failed settings save does not.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <sys/stat.h>
#include <optional>
#include <sstream>
#include <algorithm>
#include <string>

#include "framework/store/Clock.h"
#include "framework/store/JSONFile.h"
#include "framework/store/SessionStore.h"
#include "framework/store/SettingsStore.h"
#include "framework/store/UserDefaults.h"
#include "framework/store/VTPaths.h"
#include "platform/log/Log.h"
#include "testing/BoundedCall.h"
#include "testing/ClockReset.h"
#include "tests/store/StoreTestSupport.h"

namespace vt {
namespace {

namespace stdfs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Replaces the whole content. A stream that cannot open its file fails silently, so the parent
// folder must exist, or a case would end up testing a missing file.
void writeRaw(const stdfs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns an empty string for a file that cannot be opened, so a search that expects to find
// nothing also succeeds when the file is missing.
std::string readRaw(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every test gets a data folder of its own.
class DataFolderTest : public ::testing::Test {
protected:
    TempDir dir;
    stdfs::path home = dir / "data";
    // Declared last because it needs home, which in turn needs dir. The variable is thus set
    // before a test body runs, and this object is destroyed before the folder is.
    ScopedEnv vtHome{"VT_HOME", home.string()};
};

// Serves as the valid text for several tests. The field checks that end the session decoding test
// repeat its values, so the two must change together.
const char* const kFullSession = R"({
  "accountId": "acc-1", "deviceId": "dev-1", "deviceName": "Studio Mac", "email": "a@example.com",
  "masterKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "serverURL": "https://api.example.com",
  "signedInAt": 1700000000123, "token": "tok-secret"
})";

TEST_F(DataFolderTest, SessionFilesDecodeAllOrNothing) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no file at all
        bool decodes;
        // Looked at only when the file decodes. A session without a master key still loads; it is
        // signed in but locked.
        bool unlocked;
    };
    // Each JSON object that must fail has a single defect, so the result can be put down to that
    // one key. The binary case passes its length because its first byte is NUL, which would
    // otherwise end the string at once.
    const Case cases[] = {
        {"every key", std::string(kFullSession), true, true},
        {"no master key: signed in and locked",
         R"({"accountId":"a","deviceId":"d","deviceName":"n","email":"e","serverURL":"s","signedInAt":1,"token":"t"})", true,
         false},
        {"null master key",
         R"({"accountId":"a","deviceId":"d","deviceName":"n","email":"e","masterKey":null,"serverURL":"s","signedInAt":1,"token":"t"})",
         true, false},
        {"unknown keys are ignored",
         R"({"accountId":"a","deviceId":"d","deviceName":"n","email":"e","serverURL":"s","signedInAt":1,"token":"t","extra":[1]})",
         true, false},
        {"no token", R"({"accountId":"a","deviceId":"d","deviceName":"n","email":"e","serverURL":"s","signedInAt":1})", false,
         false},
        {"token null",
         R"({"accountId":"a","deviceId":"d","deviceName":"n","email":"e","serverURL":"s","signedInAt":1,"token":null})", false,
         false},
        {"sign-in time as text",
         R"({"accountId":"a","deviceId":"d","deviceName":"n","email":"e","serverURL":"s","signedInAt":"1","token":"t"})", false,
         false},
        {"sign-in time with a fraction",
         R"({"accountId":"a","deviceId":"d","deviceName":"n","email":"e","serverURL":"s","signedInAt":1.5,"token":"t"})", false,
         false},
        {"master key of the wrong kind",
         R"({"accountId":"a","deviceId":"d","deviceName":"n","email":"e","masterKey":7,"serverURL":"s","signedInAt":1,"token":"t"})",
         false, false},
        {"truncated", std::string(kFullSession).substr(0, 80), false, false},
        {"empty", std::string(), false, false},
        {"an array", "[1,2]", false, false},
        {"binary junk", std::string("\x00\xff\xfe{", 4), false, false},
        {"no file", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left, without which the case with no file would read its
        // predecessor's text.
        stdfs::remove(VTPaths::sessionFile());
        if (c.file) writeRaw(VTPaths::sessionFile(), *c.file);
        const auto session = SessionStore::load();
        EXPECT_EQ(session.has_value(), c.decodes);
        if (session) {
            EXPECT_EQ(session->isUnlocked(), c.unlocked);
        }
    }
    // The last case left no file, so the full session is written again before its fields are
    // checked one by one.
    writeRaw(VTPaths::sessionFile(), kFullSession);
    const auto full = SessionStore::load();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->serverURL, "https://api.example.com");
    EXPECT_EQ(full->token, "tok-secret");
    EXPECT_EQ(full->accountId, "acc-1");
    EXPECT_EQ(full->email, "a@example.com");
    EXPECT_EQ(full->deviceId, "dev-1");
    EXPECT_EQ(full->deviceName, "Studio Mac");
    EXPECT_EQ(full->signedInAt, 1700000000123);
}

TEST_F(DataFolderTest, SessionSaveIsPrivateRoundTripsAndClearSignsOut) {
    StoredSession s;
    s.serverURL = "https://api.example.com";
    s.token = "tok-never-logged";
    s.accountId = "acc";
    s.email = "e@example.com";
    s.deviceId = "dev";
    s.deviceName = "Mac";
    s.signedInAt = 42;

    // An older file with lax permissions is replaced by a private one.
    writeRaw(VTPaths::sessionFile(), "{}");
    // Lets other users read the file. Had the save written into the existing file, these
    // permissions would remain and the check for 0600 would fail.
    stdfs::permissions(VTPaths::sessionFile(), stdfs::perms(0644));
    // Starts before the first save so that it covers the token and, later, the master key. Both
    // end in the same words, so one search of the log finds either.
    LogCapture logs;
    SessionStore::save(s);
    EXPECT_EQ(testsupport::permissions(VTPaths::sessionFile()), 0600u);
    EXPECT_EQ(testsupport::permissions(home), 0700u);
    // Comparing an optional with a plain value is false when the optional is empty, so this also
    // fails if nothing was loaded.
    EXPECT_EQ(SessionStore::load(), s);
    EXPECT_EQ(readRaw(VTPaths::sessionFile()).find("masterKey"), std::string::npos) << "an absent key is left out";

    s.masterKey = "key-never-logged";
    SessionStore::save(s);
    EXPECT_EQ(SessionStore::load(), s);
    EXPECT_TRUE(SessionStore::load()->isUnlocked());
    EXPECT_EQ(logs.text().find("never-logged"), std::string::npos);

    SessionStore::clear();
    EXPECT_FALSE(SessionStore::load());
    EXPECT_NO_THROW(SessionStore::clear()) << "clearing twice is fine";
}

TEST_F(DataFolderTest, SessionSaveFailureThrowsAndKeepsTheOldFile) {
    StoredSession s;
    s.token = "t";
    SessionStore::save(s);
    // A folder in the file's place makes the replacement fail.
    stdfs::remove(VTPaths::sessionFile());
    // A file cannot be renamed over a folder, so the step that puts the new file in place fails
    // whatever the user's privileges are, which removing write permission would not ensure for
    // root.
    stdfs::create_directory(VTPaths::sessionFile());
    EXPECT_ANY_THROW(SessionStore::save(s));
    // The save must not clear away what stands at the name before its replacement has succeeded.
    EXPECT_TRUE(stdfs::is_directory(VTPaths::sessionFile()));
}

// Builds a settings file with all twelve required keys. Text in extra goes in just before the
// closing brace, so it has to start with a comma.
std::string fullSettings(const std::string& speed, const std::string& extra = "") {
    return R"({"uploadSpeed":")" + speed + R"(","gentleMbps":80,"pauseOnLowDataMode":false,"pauseOnBattery":true,)"
           R"("recentFilesLimitGB":10.5,"notifyOnUploadDone":false,"nudgeWhenMacIsFull":false,"nudgeThresholdGB":1,)"
           R"("freeUpMinMonths":6,"freeUpMinSizeMB":100,"openAtLogin":false,"showUploadingCount":true)" +
           extra + "}";
}

TEST_F(DataFolderTest, SettingsFilesDecodeAllOrNothing) {
    const DriveSettings defaults;
    EXPECT_EQ(defaults.uploadSpeed, DriveSettings::UploadSpeed::gentle);
    // A rate in megabits becomes bytes per second by multiplying by 1,000,000 and dividing by 8,
    // so 5,000,000 corresponds to 40 Mbps.
    EXPECT_EQ(defaults.uploadBytesPerSecond(), 5'000'000.0);
    EXPECT_FALSE(defaults.isPaused());

    struct Case {
        const char* what;
        std::optional<std::string> file;
        bool decodes;
        // Absent means no limit, which is what the fast setting gives.
        std::optional<double> bytesPerSecond;
    };
    // At 80 Mbps the limit is 80 × 1,000,000 / 8 = 10,000,000. Several broken files say fast yet
    // expect the default 5,000,000: had the speed been kept from a file that fails later, there
    // would be no limit at all.
    const Case cases[] = {
        {"fast with every key: no limit", fullSettings("fast"), true, std::nullopt},
        {"gentle at 80 Mbps", fullSettings("gentle"), true, 10'000'000.0},
        {"optional keys present", fullSettings("gentle", R"(,"pausedUntil":5,"dismissedNudgeAt":6,"autoPauseReason":"x")"),
         true, 10'000'000.0},
        {"unknown keys ignored", fullSettings("fast", R"(,"somethingNew":{"a":1})"), true, std::nullopt},
        {"only the speed: all defaults", R"({"uploadSpeed":"fast"})", false, 5'000'000.0},
        {"unknown speed: all defaults", fullSettings("turbo"), false, 5'000'000.0},
        {"Boolean as a number", R"({"uploadSpeed":"fast","gentleMbps":80,"pauseOnLowDataMode":1})", false, 5'000'000.0},
        {"truncated", fullSettings("fast").substr(0, 40), false, 5'000'000.0},
        {"not an object", "\"fast\"", false, 5'000'000.0},
        {"no file", std::nullopt, false, 5'000'000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove(VTPaths::settingsFile());
        if (c.file) writeRaw(VTPaths::settingsFile(), *c.file);
        const DriveSettings s = SettingsStore::load();
        // Being different from the defaults stands for having been decoded, so every valid case
        // must contain at least one value that is not a default.
        EXPECT_EQ(s != defaults, c.decodes);
        EXPECT_EQ(s.uploadBytesPerSecond(), c.bytesPerSecond);
        // load hides a failed read behind the defaults, so the file is also read directly, where
        // failure shows as an empty optional.
        EXPECT_EQ(JSONFile::read<DriveSettings>(VTPaths::settingsFile()).has_value(), c.decodes);
    }
}

// Whatever else stands at a JSON file's name reads as no file at all (signed out, default
// settings), promptly and with a log line: nothing is followed, waited on or read without end.
TEST_F(DataFolderTest, DamagedDataFolderFilesReadAsAbsent) {
    // These cases place links, FIFOs and folders straight into the data folder before anything is
    // saved there, so it has to exist first.
    stdfs::create_directories(home);
    const stdfs::path elsewhere = dir / "elsewhere.json";
    struct Case {
        const char* what;
        // Receives text that would decode, so the link and the oversized file are refused for what
        // they are and not for what they contain.
        std::function<void(const stdfs::path&, const std::string& validText)> make;
    };
    // The oversized file is valid JSON followed by spaces, which JSON allows after a value. It
    // exceeds the limit by exactly the length of the text, so its size is the one reason to refuse
    // it.
    const std::vector<Case> cases = {
        {"a link to a valid file elsewhere",
         [&](const stdfs::path& file, const std::string& text) {
             writeRaw(elsewhere, text);
             stdfs::create_symlink(elsewhere, file);
         }},
        {"a link to an endless device", [](const stdfs::path& file, const std::string&) { stdfs::create_symlink("/dev/zero", file); }},
        {"a FIFO", [](const stdfs::path& file, const std::string&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [](const stdfs::path& file, const std::string&) { stdfs::create_directory(file); }},
        {"a valid file past the size limit",
         [](const stdfs::path& file, const std::string& text) { writeRaw(file, text + std::string(JSONFile::maxBytes, ' ')); }},
    };
    const DriveSettings defaults;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool session : {true, false}) {
            SCOPED_TRACE(session ? "session" : "settings");
            const stdfs::path file = session ? VTPaths::sessionFile() : VTPaths::settingsFile();
            // Removes a folder as well as a file; for a link it removes the link and leaves the
            // target alone.
            stdfs::remove_all(file);
            c.make(file, session ? std::string(kFullSession) : fullSettings("fast"));
            // Created after the node is in place and just before the load, so the file name
            // searched for below has to come from reading it.
            LogCapture capture;
            if (session) {
                EXPECT_FALSE(SessionStore::load().has_value());
            } else {
                // The valid text says fast, so following the link or accepting the oversized file
                // would give settings that differ from the defaults.
                EXPECT_TRUE(SettingsStore::load() == defaults);
            }
            EXPECT_NE(capture.text().find(file.filename().string()), std::string::npos) << capture.text();
            stdfs::remove_all(file);
        }
    }
}

TEST_F(DataFolderTest, RequiredKeyOfTheWrongKindFailsTheWholeFile) {
    // A required key of the wrong kind anywhere makes the file unreadable, not half applied.
    std::string file = fullSettings("fast");
    // The 19 is the length of the text being replaced: 15 letters, two quotes, the colon and the
    // digit. Changing the value in fullSettings means changing it here too.
    file.replace(file.find("\"freeUpMinMonths\":6"), 19, "\"freeUpMinMonths\":\"6\"");
    writeRaw(VTPaths::settingsFile(), file);
    // The speed stands earlier in the file and is valid, yet it must not survive: the result
    // equals the defaults, whose speed is gentle.
    EXPECT_EQ(SettingsStore::load(), DriveSettings());
}

TEST_F(DataFolderTest, PauseFollowsTheClockAndTheAutomaticReason) {
    testing::ClockReset resetAfter;
    const std::int64_t now = 1'700'000'000'000;
    // With the clock held still, the case that ends exactly now is exact; a running clock would
    // already have moved past it.
    Clock::freeze(now);
    struct Case {
        const char* what;
        std::optional<std::int64_t> pausedUntil;
        std::optional<std::string> reason;
        bool userPaused;
        bool paused;
    };
    // A user's pause holds while its end lies strictly ahead of the clock. An automatic reason
    // pauses on its own, so a pause that ended a minute ago with a reason set is still paused,
    // though not by the user.
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, false, false},
        {"a minute ahead", now + 60'000, std::nullopt, true, true},
        {"a minute ago", now - 60'000, std::nullopt, false, false},
        {"exactly now has ended", now, std::nullopt, false, false},
        {"a minute ago with a reason", now - 60'000, std::string("Low Data Mode"), false, true},
        {"only a reason", std::nullopt, std::string("On battery"), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriveSettings s;
        s.pausedUntil = c.pausedUntil;
        s.autoPauseReason = c.reason;
        EXPECT_EQ(s.isUserPaused(), c.userPaused);
        EXPECT_EQ(s.isPaused(), c.paused);
    }
    DriveSettings s;
    s.pausedUntil = now + 60'000;
    // Moves the clock exactly onto the end of the pause and not beyond it, so a comparison that
    // included the end itself would fail here.
    Clock::advance(60'000);
    EXPECT_FALSE(s.isPaused()) << "the pause ends when the clock reaches it";
}

TEST_F(DataFolderTest, SettingsSaveAndUpdateWriteSortedFilesWithoutAbsentKeys) {
    DriveSettings s;
    s.uploadSpeed = DriveSettings::UploadSpeed::fast;
    SettingsStore::save(s);
    const std::string text = readRaw(VTPaths::settingsFile());
    // The optional values are unset, and their keys must be missing altogether instead of written
    // as null.
    EXPECT_EQ(text.find("pausedUntil"), std::string::npos);
    EXPECT_EQ(text.find("dismissedNudgeAt"), std::string::npos);
    EXPECT_EQ(text.find("autoPauseReason"), std::string::npos);
    // One member per line, keys in sorted order.
    std::vector<std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto q = line.find('"');
        if (q == std::string::npos) continue;
        // Takes the text between the first two quotes of a line. With two leading spaces before
        // \"gentleMbps\", q is 2 and the closing quote is at 13, giving 13 - 2 - 1 = 10 letters.
        // Lines without a quote, such as the braces, are passed over.
        keys.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
    }
    // Twelve is the number of required keys, the same ones fullSettings writes; the optional ones
    // are absent here.
    EXPECT_EQ(keys.size(), 12u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(SettingsStore::load(), s);

    // Unknown keys are dropped by update; an unreadable file starts from the defaults.
    writeRaw(VTPaths::settingsFile(), fullSettings("fast", R"(,"somethingNew":1)"));
    // update loads the file, applies the change and saves the result. A key that DriveSettings
    // does not hold is lost on the way, while the 80 Mbps from the file is kept.
    SettingsStore::update([](DriveSettings& d) { d.autoPauseReason = "Low Data Mode"; });
    EXPECT_EQ(readRaw(VTPaths::settingsFile()).find("somethingNew"), std::string::npos);
    EXPECT_EQ(SettingsStore::load().gentleMbps, 80.0);
    EXPECT_TRUE(SettingsStore::load().isPaused());

    writeRaw(VTPaths::settingsFile(), "{broken");
    // The broken file counts as the defaults, so the saved result is the defaults with this one
    // change: 8 Mbps, or 1,000,000 bytes per second.
    SettingsStore::update([](DriveSettings& d) { d.gentleMbps = 8; });
    DriveSettings expected;
    expected.gentleMbps = 8;
    EXPECT_EQ(SettingsStore::load(), expected);
    EXPECT_EQ(SettingsStore::load().uploadBytesPerSecond(), 1'000'000.0);

    // A failing save reports nothing.
    stdfs::remove(VTPaths::settingsFile());
    // The same obstacle makes SessionStore::save throw. Settings are saved without reporting
    // failure, so a caller cannot learn from this call that nothing was written.
    stdfs::create_directory(VTPaths::settingsFile());
    EXPECT_NO_THROW(SettingsStore::save(s));
}

TEST_F(DataFolderTest, UploadSpeedWordsAndLabels) {
    using S = DriveSettings::UploadSpeed;
    EXPECT_EQ(DriveSettings::allUploadSpeeds[0], S::gentle);
    EXPECT_EQ(DriveSettings::allUploadSpeeds[1], S::fast);
    EXPECT_EQ(DriveSettings::rawValue(S::gentle), "gentle");
    EXPECT_EQ(DriveSettings::rawValue(S::fast), "fast");
    // Labels are wording for people and differ from the raw values, which are the words stored in
    // the settings file.
    EXPECT_EQ(DriveSettings::label(S::gentle), "Gently");
    EXPECT_EQ(DriveSettings::label(S::fast), "As fast as possible");
    // Raw values match by exact case, so a capital letter makes a speed unknown, and an unknown
    // speed makes a settings file fail to decode.
    EXPECT_EQ(DriveSettings::uploadSpeedFromRawValue("Fast"), std::nullopt);
}

TEST_F(DataFolderTest, DefaultServerPrefersTheEnvironmentThenTheUserDefault) {
    const stdfs::path config = dir / "config";
    // Moves the lookup of the defaults file into the temporary folder, so the outcome does not
    // depend on the defaults of whoever runs the test.
    ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
    struct Case {
        const char* what;
        // Absent and empty are different cases: an empty value still wins over the defaults file
        // and gives an empty server, while an absent one lets the file decide.
        std::optional<std::string> vtServer;
        std::optional<std::string> defaultsFile;
        std::string expected;
    };
    const std::string production(SessionStore::productionServer);
    const Case cases[] = {
        {"environment wins", "http://127.0.0.1:9", R"({"serverURL":"https://other"})", "http://127.0.0.1:9"},
        {"empty environment value is used as is", "", R"({"serverURL":"https://other"})", ""},
        {"user default", std::nullopt, R"({"serverURL":"https://other"})", "https://other"},
        {"user default of the wrong kind", std::nullopt, R"({"serverURL":5})", production},
        {"malformed defaults file", std::nullopt, "{", production},
        {"nothing set", std::nullopt, std::nullopt, production},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv server("VT_SERVER", c.vtServer);
        std::error_code ec;
        // Deletes the folder with the last case's file in it, so a case without a defaults file
        // really has none.
        stdfs::remove_all(config, ec);
        if (c.defaultsFile) {
            stdfs::create_directories(config / "vantrel");
            writeRaw(config / "vantrel" / "defaults.json", *c.defaultsFile);
        }
        EXPECT_EQ(SessionStore::defaultServer(), c.expected);
    }
    // The fallback cases compare with this constant. Were it empty, falling back could not be told
    // from using an empty environment value.
    EXPECT_FALSE(production.empty());
}

// The defaults file is read as the data folder's files are: whatever else stands at its name
// has no values, promptly, and is neither waited on nor read without end.
TEST_F(DataFolderTest, AnythingButARegularDefaultsFileHasNoValues) {
    const stdfs::path config = dir / "config";
    ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
    const stdfs::path file = config / "vantrel" / "defaults.json";
    stdfs::create_directories(file.parent_path());
    const std::string valid = R"({"serverURL":"https://other"})";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to an endless device", [&] { stdfs::create_symlink("/dev/zero", file); }},
        {"a valid file past the size limit", [&] { writeRaw(file, valid + std::string(JSONFile::maxBytes, ' ')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(file);
        c.make();
        // Starts as a value that no case expects, so a read that never ran is not mistaken for one
        // that found nothing.
        std::optional<std::string> read = "not asked";
        // The read runs inside a bounded call, since opening a FIFO with no writer can block for
        // good and the endless device never reaches its end.
        EXPECT_TRUE(testing::endsWithoutWaiting([&] { read = UserDefaults::string("serverURL"); }, {file}))
            << "reading the defaults waited";
        EXPECT_EQ(read, std::nullopt);
    }
    stdfs::remove_all(file);
    // The counterpart to the cases above: the same text at the same path is found when it is a
    // regular file, so their empty results come from what stood there and not from a wrong path or
    // key.
    writeRaw(file, valid);
    EXPECT_EQ(UserDefaults::string("serverURL"), "https://other") << "a regular file is read";
}

}  // namespace
}  // namespace vt
