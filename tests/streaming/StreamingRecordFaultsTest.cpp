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

#include "framework/streaming/OutboxFiles.h"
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

    // The drive ends and a new one starts on what its folder holds (`kept`: as the kill left it).
    void restart(const stdfs::path* kept = nullptr) {
        end();
        if (kept) {
            stdfs::remove_all(home.path() / "fs");
            stdfs::rename(*kept, home.path() / "fs");
        }
        drive = makeDrive(home.path());
        drive->activate();
    }

    // The contents the volume shows for the files of a folder: name -> bytes.
    std::map<std::string, std::string> shownIn(std::uint64_t dir) {
        std::map<std::string, std::string> out;
        for (const auto* name : {"kept.txt", "renamed.txt", "new.txt", "gone.txt"}) {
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

    // Saves, a rename, uploads and a removal in a folder of its own, a kill, and the start on what
    // it left, with the nth record-file call from the start failing with `error`. The failure
    // then passes, the drive restarts and drains. Returns whether the nth call was reached.
    bool scenario(const std::string& folderName, std::int64_t nth, int error) {
        end();
        stdfs::remove_all(home.path() / "fs");
        const auto folder = remoteFolder("root", folderName);
        putRemote(folder.id, "kept.txt", "k0");
        drive = makeDrive(home.path());
        drive->activate();
        const auto dir = idOf(folderName);

        FaultSeam::arm(nth, error);
        const auto made = drive->createFile("new.txt", dir).id;
        save(made, "n1");
        const auto kept = idOf("kept.txt", dir);
        save(kept, "k1");
        const auto gone = drive->createFile("gone.txt", dir).id;
        save(gone, "g1");
        drive->rename(made, dir, "new.txt", "renamed.txt", dir, std::nullopt);
        uploadsOn();
        drive->waitForUploads(5);
        uploadsOff();
        save(kept, "k2");
        save(made, "n2");
        drive->remove(gone, "gone.txt", dir);
        // The kill: what the drive keeps on disk at this moment is what the next run starts on.
        const auto atKill = home.path() / "fs-at-kill";
        stdfs::remove_all(atKill);
        std::error_code ignored;
        stdfs::copy(home.path() / "fs", atKill, stdfs::copy_options::recursive, ignored);
        restart(&atKill);
        uploadsOn();
        drive->waitForUploads(5);
        const bool fired = FaultSeam::fired();
        FaultSeam::lift();

        restart();
        uploadsOn();
        EXPECT_TRUE(drained());
        // Each file's last bytes under its name. A record that couldn't be removed after its
        // upload may send its bytes again, kept beside as a copy: that loses nothing.
        const std::map<std::string, std::string> expected{{"kept.txt", "k2"}, {"renamed.txt", "n2"}};
        auto held = remoteTexts(folder.id);
        for (const auto& [name, bytes] : held) EXPECT_NE(bytes, "g1") << name << ": a removed file came back";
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
