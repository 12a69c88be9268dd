#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "framework/engine/Engine.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveTree.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Clock.h"
#include "testing/SettledSleepers.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

namespace stdfs = std::filesystem;
using testing::Fault;
constexpr const char* kFeed = "/?v1/changes";

class StreamingDriveLifecycleTest : public StreamingTest {
protected:
    std::vector<std::string> localFiles() const {
        std::vector<std::string> out;
        for (const auto& entry : stdfs::directory_iterator(drive->localDir())) out.push_back(entry.path().filename().string());
        return out;
    }
    // Waits, without sleeping, until the code under test has started a sleep on the clock.
    static void waitForSleeper() {
        while (Clock::waitingSleepers() == 0) std::this_thread::yield();
    }
};

TEST_F(StreamingDriveLifecycleTest, ActivationFillsTheMirrorAndAddsTheSyntheticFileEvenReadOnly) {
    remoteFile("root", "report.pdf", 7);
    std::ofstream(drive->localDir() / "left-over.data") << "from an earlier run";
    drive->readOnly = true;
    drive->activate();
    EXPECT_TRUE(drive->readOnly);
    EXPECT_EQ(drive->attributes(idOf("report.pdf")).size, 7);
    const auto synthetic = drive->lookup(".metadata_never_index", StreamingDrive::rootID).id;
    EXPECT_TRUE(drive->attributes(synthetic).isLocalOnly);
    EXPECT_EQ(localFiles().size(), 1u);  // the leftover went; the synthetic file's empty contents are there
    ASSERT_TRUE(drive->session().account().has_value());
    EXPECT_EQ(drive->session().account()->id, service->account().id);
}

TEST_F(StreamingDriveLifecycleTest, ActivatingAgainKeepsLiveLocalItems) {
    drive->activate();
    const auto id = drive->createFile(".DS_Store", StreamingDrive::rootID).id;
    drive->open(id, true, true);
    drive->write(id, 0, bytesOf("window layout"));
    drive->close(id, false, false);

    drive->activate();
    drive->open(id, true, false);
    EXPECT_EQ(toText(drive->read(id, 0, 100)), "window layout");
    drive->close(id, false, false);
    EXPECT_EQ(drive->lookup(".metadata_never_index", StreamingDrive::rootID).name, ".metadata_never_index");
    EXPECT_EQ(localFiles().size(), 2u);
}

TEST_F(StreamingDriveLifecycleTest, ActivationWithoutMirrorFailsWithTheSyncErrorAndTouchesNothing) {
    std::ofstream(drive->localDir() / "left-over.data") << "kept";
    service->addFault("GET", kFeed, Fault::error(500, "unavailable"), 0);
    EXPECT_NE(errnoOf([&] { drive->activate(); }), 0);
    EXPECT_EQ(localFiles(), std::vector<std::string>{"left-over.data"});
    EXPECT_FALSE(drive->session().account().has_value());

    // With a filled mirror the same failure is only logged.
    service->clearFaults();
    sync();
    service->addFault("GET", kFeed, Fault::error(500, "unavailable"), 0);
    drive->activate();
    EXPECT_TRUE(drive->session().account().has_value());
}

TEST_F(StreamingDriveLifecycleTest, BackgroundLoopPicksUpAnotherDevicesChange) {
    drive->activate();
    std::promise<void> changed;
    std::once_flag once;
    drive->setOnChange([&] { std::call_once(once, [&] { changed.set_value(); }); });
    drive->startBackground(0.02);
    remoteFile("root", "from-the-phone.jpg", 11);
    ASSERT_EQ(changed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(drive->attributes(idOf("from-the-phone.jpg")).size, 11);
    drive->shutdown(0);
}

TEST_F(StreamingDriveLifecycleTest, ReleasingTheDriveEndsTheLoop) {
    // Not activated: activation starts the outbox worker, which keeps the drive while it runs.
    sync();
    drive->startBackground(3600);
    const std::weak_ptr<StreamingDrive> weak = drive;
    drive.reset();  // returns although the loop sleeps for an hour
    EXPECT_TRUE(weak.expired());
}

// A shutdown that cuts a pass short is not a failure of what the pass was doing: the poll it
// interrupts, and the account refresh that follows on the same pass, log nothing.
TEST_F(StreamingDriveLifecycleTest, ShutdownDuringAPollLogsNoFailure) {
    sync();  // not activated: the outbox worker would keep the drive after it is released
    std::mutex logged;
    std::vector<std::string> lines;
    drive->setLog([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(logged);
        lines.push_back(line);
    });
    // The third pass, which also refreshes the account, waits on its poll until shut down.
    const auto polls = service->arrivals("GET", kFeed);
    service->addFault("GET", kFeed, Fault::delayed(std::chrono::seconds(60)), 1, 2);
    drive->startBackground(0.02);
    ASSERT_TRUE(service->waitForArrivals("GET", kFeed, polls + 3));
    drive->shutdown(0);
    // Released, the drive goes when the interrupted pass has ended.
    const std::weak_ptr<StreamingDrive> weak = drive;
    drive.reset();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!weak.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(weak.expired()) << "the pass did not end when cancelled";
    std::lock_guard<std::mutex> guard(logged);
    EXPECT_EQ(lines, std::vector<std::string>{});
}

TEST_F(StreamingDriveLifecycleTest, ShutdownSnapshotsDirtyItemsAndKeepsItsDeadline) {
    drive->activate();
    Clock::freeze(Clock::nowMs());
    // An empty outbox: returns at once whatever the time-out (the clock stands still).
    drive->shutdown(3600);

    const auto id = drive->createFile("draft.txt", StreamingDrive::rootID).id;
    drive->open(id, true, true);
    drive->write(id, 0, bytesOf("unsaved"));  // still open: shutdown snapshots it all the same
    drive->shutdown(0);
    bool manifest = false;
    for (const auto& entry : stdfs::directory_iterator(drive->outboxDir())) manifest |= entry.path().extension() == ".json";
    EXPECT_TRUE(manifest);

    // A snapshot waiting for upload: waits until the deadline and no longer.
    auto done = std::async(std::launch::async, [&] { drive->shutdown(2); });
    waitForSleeper();
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    Clock::advance(2000);
    done.get();
    drive->close(id, false, false);
}

TEST_F(StreamingDriveLifecycleTest, StaleSyncReturnsAtItsBoundWhileTheSyncGoesOn) {
    drive->activate();
    const auto feedRequests = [&] { return service->requests("GET", "/v1/changes").size(); };
    const auto before = feedRequests();
    EXPECT_FALSE(drive->syncIfStale(60, 30));  // fresh after activation: no sync
    EXPECT_EQ(feedRequests(), before);

    remoteFile("root", "late.txt", 3);
    service->addFault("GET", kFeed, Fault::delayed(std::chrono::seconds(2)), 1);
    Clock::setNowMs(Clock::nowMs() + 61'000);
    const auto arrivals = service->arrivals();
    EXPECT_TRUE(drive->syncIfStale(60, 0.05));
    EXPECT_GT(service->arrivals(), arrivals);  // the sync started
    EXPECT_EQ(errnoOf([&] { drive->lookup("late.txt", StreamingDrive::rootID); }), ENOENT);  // and is not done
    EXPECT_FALSE(drive->syncIfStale(60, 30));  // started a moment ago: fresh
    // A sync of our own queues behind the running one; the file is then there.
    sync();
    EXPECT_EQ(drive->attributes(idOf("late.txt")).size, 3);
}


// Each pass of the loop snapshots the dirty files nobody writes to: closed ones at once, and one
// still open for writing once it has been left unwritten for more than a minute.
TEST_F(StreamingDriveLifecycleTest, BackgroundPassesSnapshotClosedDirtyFilesAndLongIdleWriters) {
    remoteFile("root", "synced.txt", 5);
    sync();
    // Snapshots of items, as the outbox holds them.
    const auto snapshotted = [&] {
        std::set<std::uint64_t> ids;
        for (const auto& entry : stdfs::directory_iterator(drive->outboxDir())) {
            if (entry.path().extension() != ".json") continue;
            if (const auto m = StreamingDrive::UploadManifest::decode(fs::readFile(entry.path())); m && m->itemID) ids.insert(*m->itemID);
        }
        return ids;
    };
    Clock::freeze(Clock::nowMs());
    drive->startBackground(20);
    ASSERT_TRUE(testing::sleepersSettled(1));
    // A second in, so the writer's last write is never a whole number of passes old.
    Clock::advance(1000);
    ASSERT_TRUE(testing::sleepersSettled(1));

    const auto created = drive->createFile("created.txt", StreamingDrive::rootID).id;  // new files start dirty
    const auto truncated = idOf("synced.txt");
    drive->setSize(truncated, 0);  // truncated without being opened
    const auto writer = drive->createFile("writer.txt", StreamingDrive::rootID).id;
    drive->open(writer, true, true);
    drive->write(writer, 0, bytesOf("half a document"));
    EXPECT_TRUE(snapshotted().empty()) << "nothing before the next pass";

    Clock::advance(19'000);  // 20 s: the first pass
    ASSERT_TRUE(testing::sleepersSettled(1));
    EXPECT_EQ(snapshotted(), (std::set<std::uint64_t>{created, truncated})) << "closed dirty files go on the next pass";

    Clock::advance(20'000);  // 40 s, the writer idle for 39 s
    ASSERT_TRUE(testing::sleepersSettled(1));
    Clock::advance(20'000);  // 60 s, the writer idle for 59 s
    ASSERT_TRUE(testing::sleepersSettled(1));
    EXPECT_FALSE(snapshotted().contains(writer)) << "a writer idle for less than a minute is left alone";

    Clock::advance(20'000);  // 80 s, the writer idle for 79 s
    ASSERT_TRUE(testing::sleepersSettled(1));
    EXPECT_EQ(snapshotted(), (std::set<std::uint64_t>{created, truncated, writer}));
    {
        std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
        const auto it = drive->tree().item(writer);
        EXPECT_TRUE(it->openWrite) << "still open";
        EXPECT_FALSE(it->dirty);
    }
    drive->close(writer, false, false);
    drive->shutdown(0);
}

}  // namespace
}  // namespace vt::streamingtest
