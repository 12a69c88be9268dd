/*
 * Checks the private folders that streaming keeps under a data folder, the conversion of the cache
 * limit from gigabytes to bytes, and the storing of that limit in `streaming.json`. The store
 * tests each set up a temporary home first, because the settings file and the signal file are both
 * looked up through shared paths. Reading falls back to the default of 10 for content it can't
 * use, while updating and saving also leave a signal file behind, even when the write itself
 * fails.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "framework/store/VTPaths.h"
#include "framework/streaming/StreamingPaths.h"
#include "framework/streaming/StreamingSettings.h"
#include "platform/fs/FileSystem.h"
#include "platform/notify/SignalCenter.h"
#include "testing/LocalDevice.h"

namespace vt {
namespace {

namespace stdfs = std::filesystem;

// A failed stat gives 0, so a missing folder shows up as a mode mismatch against 0700 instead of
// ending the test. The mask drops the file type bits: a folder's 040700 becomes 0700.
mode_t modeOf(const stdfs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

void writeText(const stdfs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

stdfs::path signalFile() { return SignalCenter::signalsFolder(VTPaths::shared()) / std::string(StreamingPaths::settingsChanged); }

TEST(StreamingPathsTest, FoldersAreMadePrivateWithTheirParents) {
    testing::TempFolder data;
    const auto staging = StreamingPaths::staging(data.path());
    EXPECT_EQ(staging, data.path() / "fs" / "staging");
    // Only staging has been asked for so far, so this proves that the parent was made with it, and
    // just as private.
    EXPECT_EQ(modeOf(data.path() / "fs"), 0700u);
    EXPECT_EQ(modeOf(staging), 0700u);
    for (const auto& folder : {StreamingPaths::outbox(data.path()), StreamingPaths::local(data.path()),
                               StreamingPaths::cache(data.path())}) {
        EXPECT_EQ(folder.parent_path(), data.path() / "fs");
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    // A folder that cannot be made is still handed back; its user fails later.
    writeText(data.path() / "blocked", "file");
    EXPECT_EQ(StreamingPaths::root(data.path() / "blocked"), data.path() / "blocked" / "fs");
}

TEST(StreamingSettingsTest, CacheLimitInBytes) {
    struct Case {
        double gb;
        std::int64_t bytes;
        const char* why;
    };
    // The last row is 1e21 bytes, far beyond the 64-bit maximum of about 9.22e18; converting such
    // a double to an integer without a clamp is undefined in C++.
    const Case cases[] = {
        {10, 10'000'000'000, "the default"},
        {0.25, 1'000'000'000, "below one gigabyte counts as one"},
        {-3, 1'000'000'000, "negative counts as one"},
        {1.5, 1'500'000'000, "fractions are kept"},
        {200, 200'000'000'000, "the top of the offered range"},
        {1e12, std::numeric_limits<std::int64_t>::max(), "too large for 64 bits is clamped, not undefined"},
    };
    for (const auto& c : cases) {
        StreamingSettings settings;
        settings.cacheLimitGB = c.gb;
        EXPECT_EQ(settings.cacheLimitBytes(), c.bytes) << c.why;
    }
    EXPECT_EQ(StreamingSettings().cacheLimitGB, 10);
    EXPECT_TRUE(StreamingSettings::cacheLimitRange.contains(1));
    EXPECT_TRUE(StreamingSettings::cacheLimitRange.contains(200));
    EXPECT_FALSE(StreamingSettings::cacheLimitRange.contains(200.5));
}

TEST(StreamingSettingsStoreTest, UnreadableFilesGiveTheDefault) {
    testing::TempHome home;
    const auto file = StreamingSettingsStore::file();
    EXPECT_EQ(file, home.path() / "streaming.json");
    struct Case {
        const char* contents;  // nullptr: no file
        double gb;
    };
    // A number in quotes, a different key and a top-level array all count as no setting, while an
    // unknown key beside a good one is ignored.
    const Case cases[] = {
        {nullptr, 10},
        {"", 10},
        {"{\"cacheLimitGB\": \"20\"}", 10},
        {"{\"limit\": 20}", 10},
        {"[20]", 10},
        {"{\"cacheLimitGB\": 20}", 20},
        {"{\"cacheLimitGB\": 2.5, \"other\": true}", 2.5},
    };
    for (const auto& c : cases) {
        // Each case starts without a file, or the no-file case would depend on the row before it.
        // Removing a missing file is not an error.
        stdfs::remove(file);
        if (c.contents) writeText(file, c.contents);
        EXPECT_EQ(StreamingSettingsStore::load().cacheLimitGB, c.gb) << (c.contents ? c.contents : "(no file)");
    }
}

TEST(StreamingSettingsStoreTest, UpdateWritesTheChangedDefaultAndSignals) {
    testing::TempHome home;
    EXPECT_FALSE(stdfs::exists(signalFile()));
    StreamingSettingsStore::update([](StreamingSettings& settings) { settings.cacheLimitGB = 42; });
    EXPECT_EQ(StreamingSettingsStore::load().cacheLimitGB, 42);
    const auto text = fs::readFile(StreamingSettingsStore::file());
    EXPECT_NE(text.find("\"cacheLimitGB\": 42"), std::string::npos) << text;
    EXPECT_TRUE(stdfs::exists(signalFile()));
}

TEST(StreamingSettingsStoreTest, AFailedWriteStillSignalsAndKeepsNothingHalfWritten) {
    testing::TempHome home;
    // A folder where the file should be: the write cannot replace it.
    stdfs::create_directory(StreamingSettingsStore::file());
    StreamingSettings settings;
    settings.cacheLimitGB = 3;
    StreamingSettingsStore::save(settings);
    EXPECT_TRUE(stdfs::is_directory(StreamingSettingsStore::file()));
    EXPECT_TRUE(stdfs::exists(signalFile()));
    // The folder can't be read as settings, so the default comes back and not the 3 that failed to
    // be saved.
    EXPECT_EQ(StreamingSettingsStore::load().cacheLimitGB, 10);
}

}  // namespace
}  // namespace vt
