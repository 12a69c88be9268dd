// The drive's record files failing one call at a time: a record that can't be read, written,
// listed or removed is kept and tried again, never taken for gone. After the failure passes and
// the drive restarts, every file's last bytes reach the service and nothing removed comes back.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>

#include "framework/streaming/DriveSession.h"
#include "framework/streaming/OutboxFiles.h"
#include "platform/tasks/Clock.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

namespace stdfs = std::filesystem;
using outbox_files::FaultSeam;

class StreamingRecordFaults : public StreamingTest {
protected:
    void TearDown() override {
        FaultSeam::lift();
        StreamingTest::TearDown();
    }

    // The drive ends, and the tasks that held it with it.
    void end() {
        drive->shutdown(0);
        const std::weak_ptr<StreamingDrive> ended = drive;
        drive.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(ended.expired());
    }

    // The drive ends and a new one starts on what its folder holds (`kept`: as the kill left it),
    // and has done what its start hands to the background.
    void restart(const stdfs::path* kept = nullptr) {
        end();
        if (kept) {
            stdfs::remove_all(home.path() / "fs");
            stdfs::rename(*kept, home.path() / "fs");
        }
        drive = makeDrive(home.path());
        drive->activate();
        quiet();
    }

    // No upload and no pass of the outbox worker runs: nothing writes the drive's records until
    // the test's next step. Steps taken only then fail the same call in every run.
    void quiet() { drive->outbox().waitForUploadTasks(Clock::nowMs() + 60'000); }

    // Uploads until nothing is left to do; what a pass kept after a failure is taken up again at
    // once rather than after the worker's back-off. The test's own looks are not counted.
    bool drainedNow() {
        for (int pass = 0; pass < 20; ++pass) {
            quiet();
            bool left = false;
            {
                const FaultSeam::Pause paused;
                left = drive->outbox().hasUploadsInFlight();
            }
            if (!left) return true;
            drive->outbox().kickOutbox();
        }
        return false;
    }

    // Every write of the mirror's node rows fails, as on a full disk, while `on`.
    void failNodeWrites(bool on) {
        for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
            mirror->db.exec(on ? std::string("CREATE TRIGGER full_") + change + " BEFORE " + change +
                                     " ON nodes BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                               : std::string("DROP TRIGGER full_") + change);
        }
    }

    // The contents the volume shows for the files of a folder: name -> bytes.
    std::map<std::string, std::string> shownIn(std::uint64_t dir) {
        std::map<std::string, std::string> out;
        for (const auto* name : {"renamed.txt", "new.txt", "gone.txt"}) {
            try {
                const auto id = idOf(name, dir);
                const auto bytes = drive->read(id, 0, 1 << 20);
                out[name] = std::string(bytes.begin(), bytes.end());
            } catch (const std::exception&) {
                // not shown
            }
        }
        return out;
    }

    // In a folder of its own, with the nth record-file call from the start failing with `error`:
    // a new file saved, renamed while its snapshot waits (outbox and staging manifests rewritten)
    // and uploaded; then a new version of it, and a save of a file on the service that is removed
    // while the mirror can't record it (a removal record), both waiting at the kill; and the start
    // on what the kill left (staging recovery, revival, removal records read), with its uploads.
    // The failure then passes, the drive restarts and drains. Returns whether the nth call was
    // reached.
    bool scenario(const std::string& folderName, std::int64_t nth, int error) {
        end();
        stdfs::remove_all(home.path() / "fs");
        const auto folder = remoteFolder("root", folderName);
        putRemote(folder.id, "gone.txt", "g0");
        drive = makeDrive(home.path());
        drive->activate();
        quiet();
        const auto dir = idOf(folderName);

        FaultSeam::arm(nth, error);
        const auto made = drive->createFile("new.txt", dir).id;
        save(made, "n1");
        drive->rename(made, dir, "new.txt", "renamed.txt", dir, std::nullopt);
        uploadsOn();
        EXPECT_TRUE(drainedNow());
        uploadsOff();
        save(made, "n2");
        const auto gone = idOf("gone.txt", dir);
        save(gone, "g1");
        failNodeWrites(true);
        EXPECT_EQ(errnoOf([&] { drive->remove(gone, "gone.txt", dir); }), 0);
        // The worker the removal started meets the same failure.
        quiet();
        failNodeWrites(false);
        // The kill: nothing runs, so what the drive keeps on disk now is what the next run starts on.
        const auto atKill = home.path() / "fs-at-kill";
        stdfs::remove_all(atKill);
        stdfs::copy(home.path() / "fs", atKill, stdfs::copy_options::recursive);
        restart(&atKill);
        uploadsOn();
        EXPECT_TRUE(drainedNow());
        const bool fired = FaultSeam::fired();
        FaultSeam::lift();

        restart();
        uploadsOn();
        EXPECT_TRUE(drainedNow());
        // The file's last bytes under its name. A record that couldn't be removed after its
        // upload may send its bytes again, kept beside as a copy: that loses nothing.
        const std::map<std::string, std::string> expected{{"renamed.txt", "n2"}};
        auto held = remoteTexts(folder.id);
        EXPECT_FALSE(held.contains("gone.txt")) << "a removed file came back";
        for (const auto& [name, bytes] : held) EXPECT_NE(bytes, "g1") << name << ": a removed file's save came back";
        std::erase_if(held, [&](const auto& file) { return !expected.contains(file.first); });
        EXPECT_EQ(held, expected) << "on the service";
        EXPECT_EQ(shownIn(idOf(folderName)), expected) << "on the volume";
        EXPECT_FALSE(stdfs::exists(home.path() / "fs" / "not uploaded")) << "nothing set aside";
        return fired;
    }
};

TEST_F(StreamingRecordFaults, ASessionThatCantBeReadKeepsTheAccountItLastHeld) {
    // A record written while the session can't be read still names its account, so that the
    // other-account check holds for it later.
    const auto account = drive->session().accountId();
    ASSERT_TRUE(account);
    for (const int error : {EIO, EMFILE}) {
        FaultSeam::arm(1, error);
        EXPECT_EQ(drive->session().accountId(), account);
        EXPECT_TRUE(FaultSeam::fired());
    }
}

TEST_F(StreamingRecordFaults, PinsThatCantBeReadAreNeverTakenForNone) {
    // The piece cache evicts everything but the pinned contents: a pin set that can't be read
    // fails, and the eviction round it was asked for evicts nothing.
    const auto pinned = putRemote("root", "pinned.txt", "keep me");
    mirror->setPinned(pinned.id, true);
    ASSERT_EQ(StreamingDrive::pinnedContentIds(*mirror), std::unordered_set<std::string>{*pinned.contentId});
    mirror->db.exec("ALTER TABLE pins RENAME TO pins_whole");
    EXPECT_ANY_THROW(StreamingDrive::pinnedContentIds(*mirror));
    mirror->db.exec("ALTER TABLE pins_whole RENAME TO pins");
}

class StreamingRecordFault : public StreamingRecordFaults, public ::testing::WithParamInterface<int> {};

TEST_P(StreamingRecordFault, FailingAnyRecordFileCallLosesNothingAndBringsNothingRemovedBack) {
    const int error = GetParam();
    bool fired = true;
    std::int64_t nth = 1;
    for (; fired && !HasFailure(); ++nth) {
        SCOPED_TRACE(std::string(std::strerror(error)) + " at call " + std::to_string(nth));
        fired = scenario(std::to_string(error) + "-" + std::to_string(nth), nth, error);
    }
    EXPECT_GT(nth, 10) << "the scenario goes through the record files";
}

INSTANTIATE_TEST_SUITE_P(Errors, StreamingRecordFault, ::testing::Values(EIO, EMFILE, ENOSPC),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == EIO ? std::string("EIO") : info.param == EMFILE ? std::string("EMFILE") : std::string("ENOSPC");
                         });

}  // namespace
}  // namespace vt::streamingtest
