// What a download leaves behind when the process dies, the disk fills up or the service answers
// the wrong bytes: never a partial file at the destination.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/download/DownloadFixture.h"

#include "framework/api/APIClient.h"
#include "framework/engine/EngineError.h"
#include "platform/fs/FileSystem.h"
#include "testing/SmallDisk.h"

namespace vt::downloadtest {
namespace {

using testing::Fault;

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- a download in a process of its own, killed halfway ----

constexpr const char* childFlag = "VT_DOWNLOAD_CHILD";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The child downloads the file it is told about, one batch at a time, through the service.
[[maybe_unused]] const bool childMode = [] {
    if (!std::getenv(childFlag)) return false;
    int status = 1;
    try {
        StoredSession session;
        session.serverURL = env("VT_DOWNLOAD_SERVER");
        session.token = env("VT_DOWNLOAD_TOKEN");
        session.accountId = "account";
        session.deviceId = "device";
        session.deviceName = "child";
        session.email = "child@example.com";
        session.masterKey = env("VT_DOWNLOAD_MASTER_KEY");
        const std::filesystem::path home = env("VT_DOWNLOAD_HOME");
        auto mirror = std::make_shared<DriveMirror>(home / "child.sqlite");
        Engine engine(session, mirror, nullptr, {.downloadLanes = 1});
        engine.setDirect(DirectTransport::make(nullptr, false));
        LocalNode node;
        node.id = env("VT_DOWNLOAD_NODE");
        node.name = "file.bin";
        node.size = std::stoll(env("VT_DOWNLOAD_SIZE"));
        node.contentId = env("VT_DOWNLOAD_CONTENT");
        node.wrappedKey = env("VT_DOWNLOAD_WRAPPED_KEY");
        engine.download(node, env("VT_DOWNLOAD_DESTINATION"));
        std::printf("child-download-finished\n");
        status = 0;
    } catch (const std::exception& error) {
        std::printf("child download failed: %s\n", error.what());
    }
    std::fflush(stdout);
    ::_exit(status);
}();

pid_t startChild(const std::vector<std::string>& environment) {
    std::vector<std::string> entries = environment;
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
        if (const char* value = std::getenv(keep)) entries.push_back(std::string(keep) + "=" + value);
    }
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {self.data(), nullptr};
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// A download killed while it waits for its second batch leaves nothing at the destination (not
// a file of the full length with holes); the next download there completes and takes away
// what the killed one left beside it.
TEST_F(DownloadTest, AKilledDownloadLeavesNothingAtTheDestination) {
    const std::int64_t size = 2 * 8 * P + 5;
    const auto file = storeFile(size);
    const auto target = destination("killed.bin");
    // The first batch is answered, every later one waits.
    service->addFault("GET", servicePath, Fault::delayed(std::chrono::milliseconds(0)), 1);
    service->addFault("GET", servicePath, Fault::delayed(std::chrono::seconds(60)), 0);
    const std::size_t before = service->arrivals();
    const pid_t child = startChild({std::string(childFlag) + "=1", "VT_DOWNLOAD_SERVER=" + service->baseURL(),
                                    "VT_DOWNLOAD_TOKEN=" + service->token(), "VT_DOWNLOAD_MASTER_KEY=" + masterKeyText,
                                    "VT_DOWNLOAD_HOME=" + home.path().string(), "VT_HOME=" + (home.path() / "child").string(), "VT_DOWNLOAD_NODE=" + file.node.id,
                                    "VT_DOWNLOAD_SIZE=" + std::to_string(size), "VT_DOWNLOAD_CONTENT=" + *file.node.contentId,
                                    "VT_DOWNLOAD_WRAPPED_KEY=" + *file.node.wrappedKey, "VT_DOWNLOAD_DESTINATION=" + target.string()});
    ASSERT_GT(child, 0);
    // One batch at a time: the second read starts only after the first batch was written.
    const bool secondBatchAsked = service->waitForArrivals(before + 2);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(secondBatchAsked);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
    service->clearFaults();

    EXPECT_FALSE(std::filesystem::exists(target)) << "a killed download left a file at its destination";
    const auto leftovers = namesIn(downloads);
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_TRUE(leftovers[0].starts_with(".killed.bin.tmp-" + std::to_string(child) + "-")) << leftovers[0];
    struct stat info {};
    ASSERT_EQ(::stat((downloads / leftovers[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "decrypted contents are private from the start";

    engine->download(file.node, target);
    EXPECT_TRUE(readWholeFile(target) == file.plaintext);
    EXPECT_EQ(namesIn(downloads), std::vector<std::string>{"killed.bin"});
}

// ---- a full disk ----

using testing::SmallDisk;

// On a disk that fills up, a download and a partial download fail with the disk's error and
// leave the folder as it was: no destination, no temporary file, an existing file unchanged.
TEST_F(DownloadTest, AFullDiskLeavesTheFolderAsItWas) {
    const auto folder = home.path() / "small";
    SmallDisk disk(folder, 3 * static_cast<std::size_t>(P));
    if (!disk.mounted()) {
        if (std::getenv("CI")) FAIL() << "could not mount a small file system: " << disk.error();
        GTEST_SKIP() << "mounting a small file system is not allowed here: " << disk.error();
    }
    const auto file = storeFile(6 * P);
    const auto expectFull = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "the write did not fail";
        } catch (const fs::FsError& error) {
            // The disk's own code, so that a front end can tell a full disk from other failures.
            EXPECT_EQ(error.code(), ENOSPC) << error.what();
            EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
        } catch (const Error& error) {
            ADD_FAILURE() << "the disk's error code was lost: " << error.what();
        }
    };

    expectFull([&] { engine->download(file.node, folder / "whole.bin"); });
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});

    expectFull([&] { engine->downloadRange(file.node, 0, 6 * P, 0, folder / "range.bin"); });
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});

    // An existing file that a range would have grown past the disk's room is kept as it was.
    const std::string existing = patternBytes(P / 2, 7);
    {
        std::ofstream out(folder / "existing.bin", std::ios::binary);
        out << existing;
    }
    expectFull([&] { engine->downloadRange(file.node, 3 * P, 3 * P, 0, folder / "existing.bin"); });
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"existing.bin"});
    EXPECT_TRUE(readWholeFile(folder / "existing.bin") == existing);

    // A range that fits goes into the existing file, keeping its other bytes.
    EXPECT_EQ(engine->downloadRange(file.node, P, 1, 0, folder / "existing.bin"), std::make_pair(P, P));
    const std::string now = readWholeFile(folder / "existing.bin");
    ASSERT_EQ(now.size(), static_cast<std::size_t>(2 * P));
    EXPECT_TRUE(now.substr(0, existing.size()) == existing);
    EXPECT_TRUE(now.substr(P, P) == file.plaintext.substr(P, P));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"existing.bin"});
}

// ---- wrong answers ----

// A partial answer of the right length from another offset is a wrong piece, not a wrong key:
// it is asked for again, and fails as an incomplete piece when it keeps coming; from storage it
// is read through the service instead.
TEST_F(DownloadTest, AnswersForAnotherRangeAreIncompletePieces) {
    engine->setOptions({.downloadLanes = 1});
    const std::int64_t encPiece = P + VTCrypto::tagSize;
    const auto file = storeFile(9 * P);

    transport->setEnabled(false);
    service->addFault("GET", servicePath, Fault::shiftedRange(static_cast<std::uint64_t>(encPiece)), 0);
    try {
        engine->download(file.node, destination());
        ADD_FAILURE() << "the download succeeded";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::integrity);
        EXPECT_STREQ(error.what(), incompletePieceText);
    }
    EXPECT_FALSE(std::filesystem::exists(destination()));
    EXPECT_EQ(serviceReads().size(), 4u);
    EXPECT_EQ(retryWaits(), (std::vector<std::int64_t>{500'000'000, 1'000'000'000, 2'000'000'000}));

    // Once: asked again, and the download completes.
    service->clearFaults();
    service->clearJournal();
    service->addFault("GET", servicePath, Fault::shiftedRange(static_cast<std::uint64_t>(encPiece)), 1);
    engine->download(file.node, destination());
    EXPECT_TRUE(readWholeFile(destination()) == file.plaintext);
    EXPECT_EQ(serviceReads().size(), 3u);

    // From storage: every batch is read through the service instead.
    service->clearFaults();
    service->clearJournal();
    transport->setEnabled(true);
    service->addFault("GET", storagePath, Fault::shiftedRange(static_cast<std::uint64_t>(encPiece)), 0);
    engine->download(file.node, destination());
    EXPECT_TRUE(readWholeFile(destination()) == file.plaintext);
    EXPECT_EQ(storageReads().size(), 2u);
    EXPECT_EQ(serviceReads().size(), 2u);
}

// A negative size is damage, not an empty file: both downloads fail as integrity errors, ask
// nothing of the service and write nothing.
TEST_F(DownloadTest, ANegativeSizeIsAnIntegrityError) {
    auto file = storeFile(P);
    file.node.size = -1;
    service->clearJournal();
    for (const bool ranged : {false, true}) {
        SCOPED_TRACE(ranged ? "range" : "whole");
        try {
            if (ranged) {
                engine->downloadRange(file.node, 0, 10, 0, destination());
            } else {
                engine->download(file.node, destination());
            }
            ADD_FAILURE() << "the download succeeded";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::integrity);
        }
        EXPECT_FALSE(std::filesystem::exists(destination()));
    }
    EXPECT_TRUE(service->journal().empty());
}

}  // namespace
}  // namespace vt::downloadtest
