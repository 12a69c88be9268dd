// Saves of one device are one file's history: the newest bytes show until the service holds them
// and go up once, through restarts, older uploads finishing late and runs cut short.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "framework/store/DriveMirror.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveTree.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Clock.h"
#include "testing/Eventually.h"
#include "testing/RunningInCI.h"
#include "testing/SmallDisk.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

namespace stdfs = std::filesystem;
using Manifest = StreamingDrive::UploadManifest;
using testing::Fault;


class StreamingSaves : public StreamingTest {
protected:
    // What the volume shows under a name of the root: size and bytes.
    std::pair<std::int64_t, std::string> shown(const std::string& name) {
        const auto id = idOf(name);
        const auto size = drive->attributes(id).size;
        const auto bytes = drive->read(id, 0, 1 << 20);
        return {size, std::string(bytes.begin(), bytes.end())};
    }

    // A file of the root whose "v1" this device's upload put there: over a "v0" of another
    // device's when `existing`, else as a new file. The node's id and contents before that upload
    // (none for a new file), and the upload's node.
    struct FirstUpload {
        std::optional<std::string> nodeId;
        std::optional<std::string> base;
        LocalNode landed;
    };
    FirstUpload firstUploadOf(const std::string& name, bool existing) {
        FirstUpload out;
        if (existing) {
            const auto original = putRemote("root", name, "v0");
            out.nodeId = original.id;
            out.base = original.contentId;
        }
        out.landed = putRemote("root", name, "v1", out.nodeId);
        return out;
    }

    // The drive ends (uploads held back, nothing drained) and a new one starts on its folder.
    void restart() {
        drive->shutdown(0);
        drive.reset();
        drive = makeDrive(home.path());
        drive->activate();
    }

    // What the drive keeps on disk, as a kill at this moment would leave it; restartAsKilled()
    // puts it back once the run has ended.
    void noteKill() {
        const auto kept = home.path() / "fs-at-kill";
        stdfs::remove_all(kept);
        std::error_code ignored;  // the cache may change underneath: it is not what this is about
        stdfs::copy(home.path() / "fs", kept, stdfs::copy_options::recursive, ignored);
    }
    // A full disk as the mirror sees it: every write of a node's row fails until it is lifted.
    void recordsFull(bool full) {
        for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
            mirror->db.exec(full ? std::string("CREATE TRIGGER full_") + change + " BEFORE " + change +
                                       " ON nodes BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                                 : std::string("DROP TRIGGER full_") + change);
        }
    }

    void restartAsKilled() {
        drive->shutdown(0);
        drive.reset();
        stdfs::remove_all(home.path() / "fs");
        stdfs::rename(home.path() / "fs-at-kill", home.path() / "fs");
        drive = makeDrive(home.path());
        drive->activate();
    }
};

TEST_F(StreamingSaves, AFileSavedManyTimesShowsItsNewestBytesThroughARestartAndSendsThemOnce) {
    // One file already on the service and one made here, each saved three times while nothing
    // uploads, then the drive restarts before any upload.
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "a file already on the service" : "a new file");
        const std::string name = existing ? "old.txt" : "new.txt";
        if (existing) putRemote("root", name, "v0");
        const auto id = existing ? idOf(name) : drive->createFile(name, StreamingDrive::rootID).id;
        for (const auto* contents : {"v1", "v1 v2", "v1 v2 v3"}) save(id, contents);
        EXPECT_EQ(drive->tree().item(id)->queuedUploads, 1) << "a newer snapshot replaces the one still waiting";

        restart();
        EXPECT_EQ(shown(name), (std::pair<std::int64_t, std::string>{8, "v1 v2 v3"})) << "before its upload";
        service->clearJournal();
        uploadsOn();
        ASSERT_TRUE(drained());
        EXPECT_EQ(completions(), 1u);
        EXPECT_EQ(shown(name), (std::pair<std::int64_t, std::string>{8, "v1 v2 v3"})) << "after its upload";
        uploadsOff();
    }
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"new.txt", "v1 v2 v3"}, {"old.txt", "v1 v2 v3"}}));
}

TEST_F(StreamingSaves, WhatWasSetAsideIsNeverSetAsideAgainByLaterRuns) {
    struct Case {
        const char* what;
        bool existing;  // a version of a file on the service, else a new file
        bool open;      // still open when the drive restarts
    };
    const std::vector<Case> cases = {{"a new file", false, false}, {"a new version", true, false}, {"a file kept open", false, true}};
    const auto setAside = [&] {
        std::vector<std::string> out;
        std::error_code missing;
        for (stdfs::directory_iterator e(drive->outbox().notUploadedDir(), missing), end; !missing && e != end; ++e) {
            out.push_back(e->path().filename().string());
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = setAside().size();
        const std::string name = std::string(c.what) + ".txt";
        if (c.existing) putRemote("root", name, "before");
        const auto id = c.existing ? idOf(name) : drive->createFile(name, StreamingDrive::rootID).id;
        service->addFault("POST", kUploadStart, Fault::error(403, "refused", "Not allowed here."), 0);
        save(id, "refused contents", c.open);
        uploadsOn();
        ASSERT_TRUE(drained());
        ASSERT_EQ(setAside().size(), before + 1);
        mirror->setMeta("toast", "");

        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            restart();
            uploadsOn();
            ASSERT_TRUE(drained());
            EXPECT_EQ(setAside().size(), before + 1) << "set aside once only";
            EXPECT_EQ(mirror->meta("toast"), "") << "and announced once";
        }
        service->clearFaults();
        uploadsOff();
    }
}

TEST_F(StreamingSaves, AnOlderSnapshotFinishingItsUploadNeverShowsOlderBytes) {
    putRemote("root", "log.txt", "v0");
    const auto id = idOf("log.txt");
    service->clearJournal();
    uploadsOn(1);
    // The first upload's completion waits until the newer snapshot is taken, and the second
    // upload waits at its start, so the first one's end is seen with the newer one waiting.
    service->addFault("POST", "/?v1/uploads/.*/complete", Fault::delayed(std::chrono::milliseconds(800)));
    service->addFault("POST", kUploadStart, Fault::delayed(std::chrono::milliseconds(1500)), 1, 1);
    save(id, "first version, the longer one");
    ASSERT_TRUE(service->waitForArrivals("POST", "/?v1/uploads/.*/complete", 1));
    save(id, "second");
    ASSERT_TRUE(service->waitForArrivals("POST", kUploadStart, 2));
    EXPECT_EQ(completions(), 1u);
    EXPECT_EQ(shown("log.txt"), (std::pair<std::int64_t, std::string>{6, "second"}));
    ASSERT_TRUE(drained());
    EXPECT_EQ(shown("log.txt"), (std::pair<std::int64_t, std::string>{6, "second"}));
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"log.txt", "second"}}));
}

TEST_F(StreamingSaves, ContentsARunCutShortPutOnTheServiceAreItsOwnNotAConflict) {
    // The run's first upload completed on the service, and it ended before the file learnt so:
    // its newer snapshot recorded the contents that upload was completing.
    struct Case {
        std::string name;
        bool existing;         // a version of a file already there, else a new file
        std::string renamed;   // where the new file was renamed to before its node was moved there
    };
    for (const auto& c : {Case{"doc.txt", true, "doc.txt"}, Case{"fresh.txt", false, "fresh.txt"},
                          Case{"went.txt", false, "renamed.txt"}}) {
        SCOPED_TRACE(c.name);
        const auto [nodeId, base, firstUpload] = firstUploadOf(c.name, c.existing);
        auto m = snapshotOf(c.renamed, 5);
        m.chain = StreamingDrive::newKey();
        m.nodeId = nodeId;
        m.baseContentId = base;
        m.ownContents = std::vector<std::string>{*firstUpload.contentId};
        leave(m, "v1 v2");
    }
    restart();
    // Before the upload too: the newer bytes show over the node the earlier upload made, where
    // the file was last put.
    for (const char* name : {"doc.txt", "fresh.txt", "renamed.txt"}) {
        EXPECT_EQ(shown(name), (std::pair<std::int64_t, std::string>{5, "v1 v2"})) << name;
    }
    EXPECT_EQ(errnoOf([&] { drive->lookup("went.txt", StreamingDrive::rootID); }), ENOENT);
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteTexts(),
              (std::map<std::string, std::string>{{"doc.txt", "v1 v2"}, {"fresh.txt", "v1 v2"}, {"renamed.txt", "v1 v2"}}));
}

TEST_F(StreamingSaves, AFileMovedWhileItsVersionCompletesStaysMovedThroughARunCutShort) {
    // The completion puts the node back in the folder where the upload began, after the move
    // took it elsewhere; the run ends before its answer (and the replay of the move) arrives. The
    // file shows where it was moved to, and the node follows it there.
    putRemote("root", "before.txt", "v0");
    const auto id = idOf("before.txt");
    const auto docs = drive->createDirectory("docs", StreamingDrive::rootID).id;
    const auto docsNode = mirror->child("root", "docs")->id;
    const auto failed = std::make_shared<std::atomic<bool>>(false);
    drive->setLog([failed](const std::string& line) {
        if (line.starts_with("upload of")) failed->store(true);
    });
    service->clearJournal();
    auto cut = Fault::cutOff();
    cut.delay = std::chrono::milliseconds(1500);
    service->addFault("POST", kUploadComplete, cut);
    save(id, "v1");
    uploadsOn();
    ASSERT_TRUE(service->waitForArrivals("POST", kUploadComplete, 1));
    // The completion's later tries fail: this run never learns that it went through.
    service->addFault("POST", kUploadComplete, Fault::error(503, "unavailable"), 1'000'000);
    drive->rename(id, StreamingDrive::rootID, "before.txt", "after.txt", docs, std::nullopt);
    ASSERT_TRUE(testing::eventually([&] { return failed->load(); }));
    ASSERT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"before.txt", "v1"}})) << "the completion put it back";

    restart();
    const auto docsNow = idOf("docs");
    EXPECT_EQ(errnoOf([&] { drive->lookup("after.txt", docsNow); }), 0);
    EXPECT_EQ(errnoOf([&] { drive->lookup("before.txt", StreamingDrive::rootID); }), ENOENT);
    service->clearFaults();
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(remoteTexts(docsNode), (std::map<std::string, std::string>{{"after.txt", "v1"}}));
    drive->pollRemote();
    const auto bytes = drive->read(drive->lookup("after.txt", docsNow).id, 0, 100);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "v1");
    EXPECT_EQ(errnoOf([&] { drive->lookup("before.txt", StreamingDrive::rootID); }), ENOENT);
}

TEST_F(StreamingSaves, ANewFileReplacedWhileItsUploadRunsLeavesNothingOfItThroughAKill) {
    // Another file is renamed over a new one while the new one uploads; the host is killed after
    // the completion is sent, before its answer arrives. The service made a node of the replaced
    // file's bytes all the same (under a numbered name, the old one being taken by then): it goes
    // after the restart, and the folder holds just the file renamed there.
    for (const bool beforeCompletion : {false, true}) {
        SCOPED_TRACE(beforeCompletion ? "renamed before the completion is sent" : "renamed while the completion is on its way");
        putRemote("root", "a.txt", "moved over it");
        const auto fresh = drive->createFile("data.csv", StreamingDrive::rootID).id;
        save(fresh, "replaced before its upload ended");
        const auto failed = std::make_shared<std::atomic<bool>>(false);
        drive->setLog([failed](const std::string& line) {
            if (line.starts_with("upload of")) failed->store(true);
        });
        const auto hold = Fault::delayed(std::chrono::milliseconds(1500));
        if (beforeCompletion) service->addFault("POST", kUploadStart, hold);
        service->addFault("POST", kUploadComplete, beforeCompletion ? Fault::delayed(std::chrono::milliseconds(0)) : hold);
        // The numbered try is made on the service and never answered; later tries fail.
        service->addFault("POST", kUploadComplete, Fault::cutOff());
        service->addFault("POST", kUploadComplete, Fault::error(503, "unavailable"), 1'000'000);
        // The run that is killed never gets as far as trashing anything.
        service->addFault("DELETE", "/?v1/nodes/.*", Fault::error(503, "unavailable"), 1'000'000);
        service->clearJournal();
        uploadsOn();
        ASSERT_TRUE(service->waitForArrivals("POST", beforeCompletion ? kUploadStart : kUploadComplete, 1));
        drive->rename(idOf("a.txt"), StreamingDrive::rootID, "a.txt", "data.csv", StreamingDrive::rootID, fresh);
        ASSERT_TRUE(service->waitForArrivals("POST", kUploadComplete, 1));
        noteKill();
        ASSERT_TRUE(testing::eventually([&] { return failed->load(); }));
        ASSERT_EQ(remoteFiles().size(), 2u) << "the service made the replaced file under another name";

        restartAsKilled();
        service->clearFaults();
        uploadsOn();
        ASSERT_TRUE(drained());
        EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"data.csv", "moved over it"}}));
        drive->pollRemote();
        EXPECT_EQ(errnoOf([&] { drive->lookup("data 2.csv", StreamingDrive::rootID); }), ENOENT);
        drive->remove(idOf("data.csv"), "data.csv", StreamingDrive::rootID);
        uploadsOff();
    }
}

TEST_F(StreamingSaves, ASaveRenamedToAnotherSpellingShowsThroughAKill) {
    // An editor's save took a file's place in a folder, then was renamed to another spelling of
    // the name; the host is killed before its upload.
    const auto docs = drive->createDirectory("docs", StreamingDrive::rootID).id;
    const auto docsNode = mirror->child("root", "docs")->id;
    putRemote(docsNode, "data.csv", "older bytes");
    drive->pollRemote();
    const auto temp = drive->createFile(".goutputstream-1", docs);
    save(temp.id, "saved bytes");
    drive->rename(temp.id, docs, ".goutputstream-1", "data.csv", docs, std::nullopt);
    drive->rename(temp.id, docs, "data.csv", "Data.csv", docs, std::nullopt);
    noteKill();
    restartAsKilled();
    const auto docsNow = idOf("docs");
    ASSERT_EQ(errnoOf([&] { drive->lookup("Data.csv", docsNow); }), 0);
    const auto id = drive->lookup("Data.csv", docsNow).id;
    const auto bytes = drive->read(id, 0, 100);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "saved bytes");
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteTexts(docsNode), (std::map<std::string, std::string>{{"Data.csv", "saved bytes"}}));
}

TEST_F(StreamingSaves, ASnapshotOfANewFileWhoseUploadWentThroughYieldsToTheNewerOneOfItsNode) {
    // A run ended after a new file's upload went through and before its entry went; the file was
    // changed again meanwhile (truncated), and that newer snapshot names the node. One file: the
    // newer bytes show and go up, the older entry goes.
    const auto made = putRemote("root", "data.csv", "first bytes");
    auto older = snapshotOf("data.csv", 5);
    older.chain = StreamingDrive::newKey();
    older.ownContents = std::vector<std::string>{*made.contentId};
    leave(older, "first bytes");
    auto newer = snapshotOf("data.csv", 10);
    newer.chain = newer.id;
    newer.nodeId = made.id;
    newer.replacing = true;
    newer.baseContentId = made.contentId;
    leave(newer, "");

    restart();
    EXPECT_EQ(shown("data.csv"), (std::pair<std::int64_t, std::string>{0, ""}));
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"data.csv", ""}}));
    EXPECT_EQ(shown("data.csv"), (std::pair<std::int64_t, std::string>{0, ""}));
}

TEST_F(StreamingSaves, ContentsAnOlderSnapshotPutOnTheNodeAreTheNewestOnesOwnAfterAKill) {
    // A run was killed after a version's completion went through and before its entry went; a
    // newer snapshot of the file, taken as that completion was sent, does not know the contents
    // it put on the node. They are this device's own all the same: the newer bytes become the
    // node's next version, not a conflicted copy.
    const auto node = putRemote("root", "app.db", "v0");
    const auto landed = putRemote("root", "app.db", "v1", node.id);
    auto older = snapshotOf("app.db", 5);
    older.chain = StreamingDrive::newKey();
    older.nodeId = node.id;
    older.baseContentId = node.contentId;
    older.ownContents = std::vector<std::string>{*landed.contentId};
    leave(older, "v1");
    auto newer = snapshotOf("app.db", 10);
    newer.chain = older.chain;
    newer.nodeId = node.id;
    newer.baseContentId = node.contentId;
    leave(newer, "v2");

    restart();
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"app.db", "v2"}}));
    EXPECT_EQ(shown("app.db"), (std::pair<std::int64_t, std::string>{2, "v2"}));
}

TEST_F(StreamingSaves, ContentsTheStagingCopyKnowsAreItsSnapshotsOwnAfterAKill) {
    // A snapshot read where the file's bytes go as an older one's completion went through, and
    // was written after it: it does not know the contents that completion put on the node. That
    // upload's entry is gone; only the staging copy's record knows them (as its base once the
    // upload was adopted, as its own contents before). The file's newest bytes become the node's
    // next version, not a conflicted copy or a second file.
    struct Case {
        std::string name;
        bool existing;  // the file had its node before, else the older upload made it
        bool adopted;   // the older upload was adopted before the run ended
        bool changed;   // the staging copy changed after the snapshot
    };
    const std::vector<Case> cases = {{"app.db", true, true, false},
                                     {"other.db", true, false, false},
                                     {"fresh.db", false, true, false},
                                     {"changed.db", false, true, true}};
    std::map<std::string, std::string> expected;
    for (const auto& c : cases) {
        const auto [nodeId, base, landed] = firstUploadOf(c.name, c.existing);
        const auto key = StreamingDrive::newKey();
        Manifest staging = snapshotOf(c.name);
        staging.id = key;
        staging.chain = key;
        staging.nodeId = c.adopted ? std::optional<std::string>(landed.id) : nodeId;
        staging.baseContentId = c.adopted ? landed.contentId : base;
        if (!c.adopted) staging.ownContents = std::vector<std::string>{*landed.contentId};
        const auto data = drive->stagingDir() / (key + ".data");
        std::ofstream(data, std::ios::binary) << (c.changed ? "v2 v3" : "v2");
        if (c.changed) {
            staging.snapshotAt = Clock::nowMs() - 3'600'000;
        } else {
            staging.snapshotAt = Clock::nowMs();
            stdfs::last_write_time(data, stdfs::last_write_time(data) - std::chrono::hours(1));
        }
        std::ofstream(drive->stagingDir() / (key + ".json")) << staging.encode();
        auto newer = snapshotOf(c.name, 10);
        newer.chain = key;
        newer.nodeId = nodeId;
        newer.baseContentId = base;
        leave(newer, "v2");
        expected[c.name] = c.changed ? "v2 v3" : "v2";
    }

    restart();
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteTexts(), expected);
}

TEST_F(StreamingSaves, TheStagingCopysRecordKnowsTheContentsItsUploadsPutOnTheNode) {
    // A database syncs its file over and over while its earlier saves go up. Whatever a sync
    // records beside the staging copy, the record that stands once an upload has ended knows the
    // contents it put on the node: a kill then finds them this device's own.
    const auto node = putRemote("root", "app.db", "v0");
    const auto id = idOf("app.db");
    uploadsOn();
    drive->open(id, true, true);
    for (int round = 1; round <= 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        drive->write(id, 0, bytesOf("round " + std::to_string(round)));
        drive->flushWriter(id);
        std::atomic<bool> done{false};
        std::vector<std::thread> syncing;
        for (int i = 0; i < 2; ++i) {
            syncing.emplace_back([&] {
                while (!done.load()) drive->sync(id);
            });
        }
        const bool drainedNow = drained();
        done = true;
        for (auto& t : syncing) t.join();
        ASSERT_TRUE(drainedNow);
        const auto content = mirror->node(node.id)->contentId;
        const auto key = drive->tree().item(id)->stagingKey();
        ASSERT_TRUE(key);
        const auto record = Manifest::decode(fs::readFile(drive->stagingDir() / (*key + ".json")));
        ASSERT_TRUE(record);
        const auto own = record->ownContents.value_or(std::vector<std::string>{});
        EXPECT_TRUE(record->baseContentId == content || std::find(own.begin(), own.end(), *content) != own.end());
    }
    drive->close(id, false, false);
}

TEST_F(StreamingSaves, TheOlderSnapshotsARunLeftAreDroppedForTheNewest) {
    const auto original = putRemote("root", "a.txt", "v0");
    for (int i = 1; i <= 3; ++i) {
        auto m = snapshotOf("a.txt", i);
        m.nodeId = original.id;
        m.baseContentId = original.contentId;
        leave(m, "version " + std::to_string(i));
    }
    restart();
    EXPECT_EQ(shown("a.txt").second, "version 3");
    service->clearJournal();
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(completions(), 1u);
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"a.txt", "version 3"}}));
}

TEST_F(StreamingSaves, WhileTheServiceIsAwayTheLocalBytesAreReadAndARemovedFileStaysRemoved) {
    putRemote("root", "kept.txt", "v0");
    const auto kept = idOf("kept.txt");
    const auto gone = drive->createFile("gone.txt", StreamingDrive::rootID).id;
    service->addFault("", ".*", Fault::error(503, "unavailable"), 0);
    uploadsOn();
    save(kept, "written while away");
    save(gone, "soon removed");
    EXPECT_FALSE(drive->waitForUploads(2));
    EXPECT_EQ(shown("kept.txt").second, "written while away") << "read from the local copy, not the service";
    drive->remove(gone, "gone.txt", StreamingDrive::rootID);
    drive->reclaim(gone);
    service->clearFaults();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"kept.txt", "written while away"}}));
}

TEST_F(StreamingSaves, AFileRemovedWhileItsUploadRunsStaysRemovedThroughARestart) {
    putRemote("root", "old.txt", "v0");
    const auto id = idOf("old.txt");
    save(id, "v1");
    const std::string complete = "/?v1/uploads/.*/complete";
    service->addFault("POST", complete, Fault::delayed(std::chrono::milliseconds(1500)));
    uploadsOn();
    ASSERT_TRUE(service->waitForArrivals("POST", complete, 1));
    drive->remove(id, "old.txt", StreamingDrive::rootID);

    // The run ends before the upload does.
    restart();
    EXPECT_EQ(errnoOf([&] { drive->lookup("old.txt", StreamingDrive::rootID); }), ENOENT);
    service->clearFaults();
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(errnoOf([&] { drive->lookup("old.txt", StreamingDrive::rootID); }), ENOENT);
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{}));
}

TEST_F(StreamingSaves, AnotherDevicesChangeWhileAVersionIsSentMakesAConflictedCopy) {
    const auto original = putRemote("root", "plan.txt", "v0");
    const auto id = idOf("plan.txt");
    service->clearJournal();
    // The version's upload waits at its start while the other device saves the file.
    service->addFault("POST", kUploadStart, Fault::delayed(std::chrono::milliseconds(800)));
    uploadsOn();
    save(id, "mine");
    ASSERT_TRUE(service->waitForArrivals("POST", kUploadStart, 1));
    putRemote("root", "plan.txt", "theirs", original.id);
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"plan.txt", "theirs"},
                                                                 {"plan (conflicted copy from Test Mac).txt", "mine"}}));
}

TEST_F(StreamingSaves, AnotherDevicesVersionReplacedByThisOnesCompletionIsToldToTheUser) {
    // The service replaces without a condition: a version that lands between this device's last
    // look and its completion is replaced by it, and the user is told which file lost one.
    std::vector<std::string> log;
    std::mutex logLock;
    drive->setLog([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(logLock);
        log.push_back(line);
    });
    // The other device with a mirror of its own: its upload knows nothing of this device's.
    const auto otherMirror = std::make_shared<DriveMirror>(home.path() / "other-device.sqlite");
    const auto other = std::make_shared<Engine>(session, otherMirror);
    const auto theirVersion = [&](const LocalNode& n) {
        other->sync();
        const auto file = home.path() / "theirs.txt";
        std::ofstream(file, std::ios::binary) << "theirs";
        other->upload(file, "root", n.name, {.replacing = n.id});
    };
    struct Case {
        const char* what;
        std::function<void(const LocalNode&)> meanwhile;  // the other device, during the completion
        bool told;
    };
    const Case cases[] = {
        {"their version lands", theirVersion, true},
        {"they only set its time", [&](const LocalNode& n) { service->setModified(n.id, 1'600'000'000'000); }, false},
        {"nothing else happens", [](const LocalNode&) {}, false},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uploadsOff();
        service->clearFaults();
        mirror->setMeta("toast", std::nullopt);
        const std::string name = "plan " + std::to_string(++row) + ".txt";
        const auto original = putRemote("root", name, "v0");
        const auto id = idOf(name);
        service->clearJournal();
        service->addFault("POST", kUploadComplete, Fault::delayed(std::chrono::milliseconds(800)));
        save(id, "mine");
        uploadsOn();
        ASSERT_TRUE(service->waitForArrivals("POST", kUploadComplete, 1));
        c.meanwhile(original);
        ASSERT_TRUE(drained());
        EXPECT_EQ(remoteText(original.id), "mine") << "the later completion is the version";

        const auto toast = mirror->meta("toast");
        const auto logged = [&] {
            std::lock_guard<std::mutex> guard(logLock);
            return std::count_if(log.begin(), log.end(), [&](const std::string& line) {
                return line.find("\u201c" + name + "\u201d") != std::string::npos && line.find("another device") != std::string::npos;
            });
        }();
        if (c.told) {
            EXPECT_EQ(toast, "\u201c" + name + "\u201d was changed on another device while this device saved it; that version was replaced.");
            EXPECT_EQ(logged, 1);
        } else {
            EXPECT_EQ(toast, std::nullopt);
            EXPECT_EQ(logged, 0);
        }
    }
}

TEST_F(StreamingSaves, EditorSavesKeepTheOriginalNameAndSendEachSaveAtMostOnce) {
    // An editor writes a temporary file and renames it over the original, once or twice in quick
    // succession, while earlier uploads wait, run or are done.
    enum class When { held, firstVersionInFlight, temporaryUploadInFlight };
    struct Case {
        const char* what;
        When when;
        int saves;
        std::size_t completions;
    };
    const std::string complete = "/?v1/uploads/.*/complete";
    for (const auto& c : {Case{"two saves before any upload", When::held, 2, 1},
                          Case{"a second save while the first goes up", When::firstVersionInFlight, 2, 2},
                          Case{"a save whose temporary file is already going up", When::temporaryUploadInFlight, 1, 1}}) {
        SCOPED_TRACE(c.what);
        uploadsOff();
        const auto original = putRemote("root", "doc.txt", "original");
        service->clearJournal();
        if (c.when != When::held) {
            service->addFault("POST", complete, Fault::delayed(std::chrono::milliseconds(800)));
            uploadsOn();
        }
        drive->outbox().setNewFileSettleMs(c.when == When::temporaryUploadInFlight ? 0 : 1000);
        for (int n = 1; n <= c.saves; ++n) {
            const auto temp = drive->createFile(".doc.txt.swp", StreamingDrive::rootID);
            save(temp.id, "save " + std::to_string(n));
            const bool waitForUpload = (c.when == When::firstVersionInFlight && n == 1) || c.when == When::temporaryUploadInFlight;
            if (waitForUpload) {
                ASSERT_TRUE(service->waitForArrivals("POST", complete, 1));
            }
            EXPECT_EQ(drive->rename(temp.id, StreamingDrive::rootID, ".doc.txt.swp", "doc.txt", StreamingDrive::rootID, std::nullopt),
                      "doc.txt");
            EXPECT_EQ(shown("doc.txt").second, "save " + std::to_string(n)) << "the name shows the moved file's bytes at once";
        }
        uploadsOn();
        ASSERT_TRUE(drained());
        EXPECT_EQ(completions(), c.completions);
        EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"doc.txt", "save " + std::to_string(c.saves)}}));
        EXPECT_EQ(shown("doc.txt").second, "save " + std::to_string(c.saves));
        drive->remove(idOf("doc.txt"), "doc.txt", StreamingDrive::rootID);
        drive->outbox().setNewFileSettleMs(0);
        service->clearFaults();
        (void)original;
    }
}

TEST_F(StreamingSaves, TwoSavesOverANewFileWhileItUploadsLeaveOneFileWhereverItGoes) {
    // An editor saves a new file twice through temporary files while the file's first upload
    // completes; the file is then left where it is, moved, or moved over another new file whose
    // upload is under way too. The node that first upload makes is the newest save's: one file,
    // where the user put it, with the newest bytes.
    enum class Then { left, moved, movedOverANewFile };
    const std::pair<Then, const char*> cases[] = {
        {Then::left, "left in its folder"},
        {Then::moved, "moved to another folder"},
        {Then::movedOverANewFile, "moved over a new file that uploads too"},
    };
    int n = 0;
    for (const auto& [then, what] : cases) {
        SCOPED_TRACE(what);
        const auto folder = "docs " + std::to_string(++n);
        const auto docs = drive->createDirectory(folder, StreamingDrive::rootID).id;
        const auto docsNode = mirror->child("root", folder)->id;
        const auto first = drive->createFile("A.txt", docs).id;
        save(first, "first");
        if (then == Then::movedOverANewFile) save(drive->createFile("A.txt", StreamingDrive::rootID).id, "replaced");
        const std::size_t uploads = then == Then::movedOverANewFile ? 2 : 1;
        service->clearJournal();
        service->addFault("POST", kUploadComplete, Fault::delayed(std::chrono::milliseconds(1500)), static_cast<int>(uploads));
        uploadsOn();
        ASSERT_TRUE(service->waitForArrivals("POST", kUploadComplete, uploads));
        // The saves wait a moment: their uploads start after the first one ends.
        drive->outbox().setNewFileSettleMs(4000);
        for (const auto* bytes : {"save 1", "save 2"}) {
            const auto temp = drive->createFile(".A.txt.tmp", docs).id;
            save(temp, bytes);
            drive->rename(temp, docs, ".A.txt.tmp", "A.txt", docs, std::nullopt);
        }
        if (then != Then::left) drive->rename(idOf("A.txt", docs), docs, "A.txt", "A.txt", StreamingDrive::rootID, std::nullopt);
        drive->outbox().setNewFileSettleMs(0);
        ASSERT_TRUE(drained());
        const std::map<std::string, std::string> one{{"A.txt", "save 2"}}, none;
        EXPECT_EQ(remoteTexts(docsNode), then == Then::left ? one : none);
        EXPECT_EQ(remoteTexts(), then == Then::left ? none : one);
        drive->pollRemote();
        std::vector<std::string> listed;
        for (const auto& entry : drive->entries(docs)) listed.push_back(entry.name);
        EXPECT_EQ(listed, then == Then::left ? std::vector<std::string>{"A.txt"} : std::vector<std::string>{});
        const auto where = then == Then::left ? docs : StreamingDrive::rootID;
        drive->remove(idOf("A.txt", where), "A.txt", where);
        ASSERT_TRUE(drained());
        uploadsOff();
        service->clearFaults();
    }
}

TEST_F(StreamingSaves, AFileOpenWhileSavedOverKeepsItsOwnBytesForItsDescriptor) {
    // A program holds the original open for writing while an editor saves over it; once the save
    // is the node's new version, a write through the old descriptor changes the old bytes only.
    uploadsOn();
    drive->outbox().setNewFileSettleMs(0);
    putRemote("root", "doc.txt", "the original text");
    const auto original = idOf("doc.txt");
    drive->open(original, true, true);
    const auto temp = drive->createFile(".doc.txt.swp", StreamingDrive::rootID);
    save(temp.id, "new");
    drive->rename(temp.id, StreamingDrive::rootID, ".doc.txt.swp", "doc.txt", StreamingDrive::rootID, std::nullopt);
    ASSERT_TRUE(drained());
    ASSERT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"doc.txt", "new"}}));

    const std::string patch = "TEXT";
    EXPECT_EQ(drive->write(original, 13, bytesOf(patch)), patch.size());
    EXPECT_EQ(drive->attributes(original).size, 17);
    const auto bytes = drive->read(original, 0, 100);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the original TEXT");
    drive->close(original, false, false);
    ASSERT_TRUE(drained());
    EXPECT_EQ(shown("doc.txt").second, "new");
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"doc.txt", "new"}}));
}

TEST_F(StreamingSaves, OnAFullDiskASaveIsKeptAndUploadedAndAChangeWithoutRoomFailsWithENOSPC) {
    // The drive's folders on a disk with room for the file once, not for a copy of it beside.
    drive.reset();
    testing::SmallDisk disk(home.path() / "fs", 3u << 20);
    if (!disk.mounted()) {
        if (testing::runningInCI()) FAIL() << "could not mount a small file system: " << disk.error();
        GTEST_SKIP() << "mounting a small file system is not allowed here: " << disk.error();
    }
    drive = makeDrive(home.path());
    const auto id = drive->createFile("big.bin", StreamingDrive::rootID).id;
    const std::string contents(2u << 20, 'b');
    drive->open(id, true, true);
    drive->write(id, 0, bytesOf(contents));
    drive->flushWriter(id);
    drive->close(id, false, false);
    EXPECT_EQ(drive->tree().item(id)->queuedUploads, 1) << "the save is taken for upload without room for a copy";

    drive->open(id, true, true);
    EXPECT_EQ(errnoOf([&] { drive->write(id, 0, bytesOf("changed")); }), ENOSPC);
    drive->close(id, false, false);
    EXPECT_EQ(shown("big.bin"), (std::pair<std::int64_t, std::string>{2 << 20, contents.substr(0, 1 << 20)}));

    // A reader keeps the staging copy through the upload.
    drive->open(id, true, false);
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"big.bin", contents}}));
    // With the snapshot gone there is room again, and the change goes through.
    drive->open(id, true, true);
    EXPECT_EQ(drive->write(id, 0, bytesOf("changed")), 7u);
    drive->close(id, false, false);
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteTexts().at("big.bin").substr(0, 8), "changedb");
    drive.reset();
}

TEST_F(StreamingSaves, AFileWrittenUntilTheDiskIsFullLeavesNothingThatOutlivesItsRemovalOrRename) {
    // A program writes a file until the drive's disk is full (its close fails), then the file is
    // removed or renamed, with the service there or away meanwhile. Nothing of it comes back.
    enum class Then { removed, renamed, removedWhileAway, removedAndRestarted };
    struct Case {
        const char* what;
        Then then;
    };
    const Case cases[] = {
        {"removed", Then::removed},
        {"renamed", Then::renamed},
        {"removed while the service is away", Then::removedWhileAway},
        {"removed, then the drive restarts", Then::removedAndRestarted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        drive.reset();
        {
            testing::SmallDisk disk(home.path() / "fs", 3u << 20);
            if (!disk.mounted()) {
                if (testing::runningInCI()) FAIL() << "could not mount a small file system: " << disk.error();
                GTEST_SKIP() << "mounting a small file system is not allowed here: " << disk.error();
            }
            drive = makeDrive(home.path());
            drive->activate();
            const bool away = c.then == Then::removedWhileAway;
            if (away) service->addFault("POST", kUploadStart, Fault::error(503, "unavailable"), 1'000'000);
            uploadsOn();
            const auto id = drive->createFile("filler.bin", StreamingDrive::rootID).id;
            drive->open(id, true, true);
            const std::string block(256u << 10, 'f');
            std::int64_t end = 0;
            while (end < (16 << 20) && errnoOf([&] { drive->write(id, end, bytesOf(block)); }) == 0) {
                end += static_cast<std::int64_t>(block.size());
            }
            ASSERT_LT(end, 16 << 20) << "the disk never filled";
            EXPECT_EQ(errnoOf([&] { drive->flushWriter(id); }), EIO) << "the close fails";
            drive->close(id, false, false);
            if (c.then == Then::renamed) {
                drive->rename(id, StreamingDrive::rootID, "filler.bin", "moved.bin", StreamingDrive::rootID, std::nullopt);
            } else {
                drive->remove(id, "filler.bin", StreamingDrive::rootID);
            }
            if (away) service->clearFaults();
            if (c.then == Then::removedAndRestarted) {
                drive->shutdown(0);
                drive.reset();
                drive = makeDrive(home.path());
                drive->activate();
                uploadsOn();
            }
            ASSERT_TRUE(drained());
            drive->pollRemote();
            const auto files = remoteFiles();
            EXPECT_FALSE(files.contains("filler.bin"));
            std::vector<std::string> listed;
            for (const auto& entry : drive->entries(StreamingDrive::rootID)) listed.push_back(entry.name);
            EXPECT_EQ(std::count(listed.begin(), listed.end(), "filler.bin"), 0) << ::testing::PrintToString(listed);
            if (c.then == Then::renamed) {
                EXPECT_EQ(files.size(), files.contains("moved.bin") ? 1u : 0u) << ::testing::PrintToString(files);
            } else {
                EXPECT_TRUE(files.empty()) << ::testing::PrintToString(files);
            }
            std::vector<std::string> left;
            for (const auto& e : stdfs::directory_iterator(drive->outboxDir())) left.push_back(e.path().filename().string());
            EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
            drive.reset();
        }
        // The next case starts from an empty service and folder.
        for (const auto& [name, nodeId] : remoteFiles()) engine->trash(nodeId);
        stdfs::remove_all(home.path() / "fs");
    }
}

TEST_F(StreamingSaves, ANewFileRemovedAfterTheServiceTookItsUploadUnansweredStaysRemoved) {
    // The service makes the file, but the answer never reaches the drive (the connection ends,
    // or a full disk keeps the drive from recording it). The file is removed before its upload
    // is tried again (and the drive may restart before the service is back), or while the
    // completion is on its way. The node the service made goes.
    enum class Removed { afterTheFailure, thenRestarted, whileItCompletes };
    const std::pair<Removed, const char*> cases[] = {
        {Removed::afterTheFailure, "removed after the failure"},
        {Removed::thenRestarted, "removed after the failure, then the drive restarts while the service is away"},
        {Removed::whileItCompletes, "removed while it completes"},
    };
    for (const auto& [when, what] : cases) {
        SCOPED_TRACE(what);
        const auto failed = std::make_shared<std::atomic<bool>>(false);
        drive->setLog([failed](const std::string& line) {
            if (line.starts_with("upload of lost.bin failed")) failed->store(true);
        });
        const auto filesEver = [&] {
            const auto nodes = service->nodes();
            return std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return !n.isFolder(); });
        };
        const auto filesBefore = filesEver();
        auto cut = Fault::cutOff();
        if (when == Removed::whileItCompletes) cut.delay = std::chrono::milliseconds(1500);
        service->addFault("POST", kUploadComplete, cut);
        const auto id = drive->createFile("lost.bin", StreamingDrive::rootID).id;
        uploadsOn();
        save(id, "made on the service, never answered");
        ASSERT_TRUE(service->waitForArrivals("POST", kUploadComplete, 1));
        if (when != Removed::whileItCompletes) {
            // No later try gets through before the removal (it would find the node and take it).
            service->addFault("", ".*", Fault::error(503, "unavailable"), 1'000'000);
            ASSERT_TRUE(testing::eventually([&] { return failed->load(); }));
            ASSERT_EQ(remoteFiles().size(), 1u) << "the service made the file";
            drive->remove(id, "lost.bin", StreamingDrive::rootID);
            if (when == Removed::thenRestarted) {
                restart();
                uploadsOn();
            }
        } else {
            // Removed before the service makes the node; the completion's later tries fail.
            service->addFault("POST", kUploadComplete, Fault::error(503, "unavailable"), 1'000'000);
            drive->remove(id, "lost.bin", StreamingDrive::rootID);
            ASSERT_TRUE(testing::eventually([&] { return failed->load(); }));
            ASSERT_EQ(filesEver(), filesBefore + 1) << "the service made the file (trashed since, or not)";
        }
        service->clearFaults();
        ASSERT_TRUE(drained());
        if (when != Removed::thenRestarted) drive->reclaim(id);
        EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{}));
        drive->pollRemote();
        EXPECT_EQ(errnoOf([&] { drive->lookup("lost.bin", StreamingDrive::rootID); }), ENOENT);
        service->clearJournal();
    }
}

TEST_F(StreamingSaves, ARemovalTheServiceTookIsDoneWhenTheDrivesRecordsCantBeWritten) {
    // A full disk fails the mirror's write after the service has trashed the file: the removal
    // still frees the file's local copies (which may be what fills the disk), and the mirror
    // learns of it once it can be written again.
    putRemote("root", "full.txt", "v0");
    const auto id = idOf("full.txt");
    save(id, "v1 waiting");
    recordsFull(true);
    EXPECT_EQ(errnoOf([&] { drive->remove(id, "full.txt", StreamingDrive::rootID); }), 0);
    drive->reclaim(id);
    EXPECT_TRUE(remoteFiles().empty()) << "trashed on the service";
    recordsFull(false);
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_TRUE(remoteFiles().empty()) << "the waiting save did not bring it back";
    EXPECT_EQ(errnoOf([&] { drive->lookup("full.txt", StreamingDrive::rootID); }), ENOENT);
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(drive->outboxDir())) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST_F(StreamingSaves, RenamesAndRemovalsTheServiceTookShowAtOnceWhenTheDrivesRecordsCantBeWritten) {
    // Each case has a folder of its own holding f.txt ("v0") and box/in.txt. The service carries
    // the change out, the mirror can't record it: the volume shows it at once, and once the
    // records can be written again (then a sync, or a restart) the volume, the service and
    // another device agree, and later changes of another device show as before.
    enum class Op { rename, caseOnly, intoFolder, folderRename, removal };
    struct Case {
        const char* what;
        Op op;
        std::set<std::string> after;  // the case folder's entries then, folders ending in "/"
        std::string moved;            // the entry the change moved, "" for the removal
    };
    const Case cases[] = {
        {"a rename", Op::rename, {"box/", "box/in.txt", "g.txt"}, "g.txt"},
        {"a change of case", Op::caseOnly, {"F.txt", "box/", "box/in.txt"}, "F.txt"},
        {"a move into another folder", Op::intoFolder, {"box/", "box/f.txt", "box/in.txt"}, "box/f.txt"},
        {"a folder's rename", Op::folderRename, {"crate/", "crate/in.txt", "f.txt"}, "crate"},
        {"a removal", Op::removal, {"box/", "box/in.txt"}, ""},
    };
    // The entries below a folder of the volume, two levels deep.
    const auto shownBelow = [&](const std::string& top) {
        std::set<std::string> out;
        const auto topId = idOf(top);
        for (const auto& e : drive->entries(topId)) {
            out.insert(e.name + (e.attributes.isDirectory ? "/" : ""));
            if (!e.attributes.isDirectory) continue;
            for (const auto& inner : drive->entries(idOf(e.name, topId))) out.insert(e.name + "/" + inner.name);
        }
        return out;
    };
    // The same as a mirror has it: the service's through another device, or this drive's own.
    const auto recordedBelow = [&](DriveMirror& m, const std::string& topId) {
        std::set<std::string> out;
        for (const auto& n : m.children(topId, false)) {
            out.insert(n.name + (n.isFolder ? "/" : ""));
            if (!n.isFolder) continue;
            for (const auto& inner : m.children(n.id, false)) out.insert(n.name + "/" + inner.name);
        }
        return out;
    };
    const auto otherMirror = std::make_shared<DriveMirror>(home.path() / "other-device.sqlite");
    const auto other = std::make_shared<Engine>(session, otherMirror);
    int row = 0;
    for (const auto& c : cases) {
        for (const bool restarted : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (restarted ? ", then a restart" : ", then a sync"));
            const std::string top = "case " + std::to_string(++row);
            const auto topNode = engine->createFolder("root", top, std::nullopt, 1'650'000'000'000);
            const auto box = engine->createFolder(topNode.id, "box", std::nullopt, 1'650'000'000'000);
            const auto file = putRemote(topNode.id, "f.txt", "v0");
            putRemote(box.id, "in.txt", "in");
            const auto topId = idOf(top);
            const auto fileId = idOf("f.txt", topId);
            const auto boxId = idOf("box", topId);

            recordsFull(true);
            const int failed = errnoOf([&] {
                switch (c.op) {
                    case Op::rename: drive->rename(fileId, topId, "f.txt", "g.txt", topId, std::nullopt); break;
                    case Op::caseOnly: drive->rename(fileId, topId, "f.txt", "F.txt", topId, std::nullopt); break;
                    case Op::intoFolder: drive->rename(fileId, topId, "f.txt", "f.txt", boxId, std::nullopt); break;
                    case Op::folderRename: drive->rename(boxId, topId, "box", "crate", topId, std::nullopt); break;
                    case Op::removal: drive->remove(fileId, "f.txt", topId); break;
                }
            });
            EXPECT_EQ(failed, 0);
            EXPECT_EQ(shownBelow(top), c.after) << "at once";
            if (c.op != Op::folderRename) {
                EXPECT_EQ(errnoOf([&] { drive->lookup("f.txt", topId); }), c.op == Op::caseOnly ? 0 : ENOENT);
            }
            if (c.op == Op::caseOnly) {
                EXPECT_EQ(drive->lookup("f.txt", topId).name, "F.txt");
            }
            if (c.op == Op::folderRename) {
                EXPECT_EQ(errnoOf([&] { drive->lookup("box", topId); }), ENOENT);
            }
            if (!c.moved.empty() && c.op != Op::folderRename) {
                std::string read;
                EXPECT_EQ(errnoOf([&] {
                              const auto at = c.op == Op::intoFolder ? drive->lookup("f.txt", boxId) : drive->lookup(c.moved, topId);
                              const auto bytes = drive->read(at.id, 0, 100);
                              read.assign(bytes.begin(), bytes.end());
                          }),
                          0);
                EXPECT_EQ(read, "v0");
            }

            recordsFull(false);
            if (restarted) restart();
            // A removal's record is retried in the background.
            uploadsOn();
            ASSERT_TRUE(drained());
            uploadsOff();
            if (!restarted) drive->pollRemote();
            EXPECT_EQ(shownBelow(top), c.after) << "once the records can be written";
            other->sync();
            EXPECT_EQ(recordedBelow(*otherMirror, topNode.id), c.after) << "another device";
            EXPECT_EQ(recordedBelow(*mirror, topNode.id), c.after) << "this drive's records";

            // Another device's later change of the same node shows here as before.
            std::set<std::string> later = c.after;
            if (c.op == Op::removal) {
                service->restoreNode(file.id);
                later.insert("f.txt");
            } else if (c.op == Op::folderRename) {
                remoteRename(box.id, "bin");
                later = {"bin/", "bin/in.txt", "f.txt"};
            } else {
                remoteRename(file.id, "later.txt");
                later.erase(c.moved);
                later.insert(c.op == Op::intoFolder ? "box/later.txt" : "later.txt");
            }
            drive->pollRemote();
            EXPECT_EQ(shownBelow(top), later) << "after another device's change";
        }
    }
}

TEST_F(StreamingSaves, AFolderThatCouldNotBeRecordedOnAFullDiskIsNotLeftOnTheService) {
    drive.reset();
    testing::SmallDisk disk(home.path() / "fs", 4u << 20);
    if (!disk.mounted()) {
        if (testing::runningInCI()) FAIL() << "could not mount a small file system: " << disk.error();
        GTEST_SKIP() << "mounting a small file system is not allowed here: " << disk.error();
    }
    // The mirror on that disk too.
    drive = StreamingDrive::create(home.path(), std::make_shared<DriveMirror>(home.path() / "fs" / "drive.sqlite"), 1'000'000'000, heldUploads);
    drive->createDirectory("made before", StreamingDrive::rootID);
    // Fill what is left of the disk, so the record of a new folder finds no room.
    {
        std::ofstream filler(home.path() / "fs" / "filler", std::ios::binary);
        const std::string block(64 << 10, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    std::optional<int> failed;
    try {
        for (int i = 0; i < 200; ++i) drive->createDirectory("made " + std::to_string(i), StreamingDrive::rootID);
    } catch (const std::exception& error) {
        failed = StreamingDrive::errnoFor(error);
    }
    ASSERT_TRUE(failed) << "a full disk never stopped a new folder";
    EXPECT_NE(*failed, 0);
    // Exactly the folders the drive answered for stand on the service.
    std::size_t live = 0;
    for (const auto& n : service->nodes()) live += n.isFolder() && !n.deletedAt && !n.purged && n.parentId == "root";
    std::size_t shownHere = 0;
    for (const auto& entry : drive->entries(StreamingDrive::rootID)) shownHere += entry.name.starts_with("made ");
    EXPECT_EQ(live, shownHere);
    drive.reset();
}


TEST_F(StreamingSaves, TwoQuickSavesOverAFileLeaveTheLastOneUnderItsName) {
    // An editor saves twice in quick succession through temporary files renamed onto the name,
    // while the first save's upload waits, sends or completes. The service ends with the last
    // save under the name, and nothing else: no older save, copy or temporary file.
    enum class FirstUpload { notStarted, sending, completing };
    struct Case {
        bool overNamed;  // the host names the file the rename replaces
        bool uploaded;   // the file is on the service before the saves, else new and not uploaded
        FirstUpload first;
    };
    std::vector<Case> cases;
    for (const bool overNamed : {false, true}) {
        for (const bool uploaded : {true, false}) {
            for (const auto first : {FirstUpload::notStarted, FirstUpload::sending, FirstUpload::completing}) {
                cases.push_back({overNamed, uploaded, first});
            }
        }
    }
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.overNamed ? "over named" : "over not named") + (c.uploaded ? ", file uploaded" : ", new file") +
                     (c.first == FirstUpload::notStarted ? ", first upload not started"
                      : c.first == FirstUpload::sending  ? ", first upload sending"
                                                         : ", first upload completing"));
        uploadsOff();
        const auto folder = "saves " + std::to_string(++n);
        const auto dir = drive->createDirectory(folder, StreamingDrive::rootID).id;
        const auto dirNode = mirror->child("root", folder)->id;
        const auto text = [&] {
            const auto bytes = drive->read(idOf("f", dir), 0, 100);
            return std::string(bytes.begin(), bytes.end());
        };
        save(drive->createFile("f", dir).id, "first");
        if (c.uploaded) {
            uploadsOn();
            ASSERT_TRUE(drained());
            uploadsOff();
        }
        service->clearJournal();
        const auto saveAs = [&](const std::string& temp, const std::string& bytes) {
            const auto saved = drive->createFile(temp, dir).id;
            save(saved, bytes);
            const auto over = c.overNamed ? std::optional(idOf("f", dir)) : std::nullopt;
            ASSERT_EQ(errnoOf([&] { drive->rename(saved, dir, temp, "f", dir, over); }), 0);
        };
        saveAs("f.tmp1", "second");
        // The first save's upload waits at the service's door, or its completion does, while the
        // second save is taken and renamed onto the name; the second one's upload runs at once.
        if (c.first != FirstUpload::notStarted) {
            const auto* route = c.first == FirstUpload::sending ? kUploadStart : kUploadComplete;
            service->addFault("POST", route, Fault::delayed(std::chrono::milliseconds(1500)));
            uploadsOn();
            ASSERT_TRUE(service->waitForArrivals("POST", route, 1));
        }
        // The second save's upload starts once it is renamed, as a version of the file.
        drive->outbox().setNewFileSettleMs(60'000);
        saveAs("f.tmp2", "third");
        drive->outbox().setNewFileSettleMs(0);
        EXPECT_EQ(text(), "third");
        uploadsOn();
        drive->outbox().releaseSettling();
        ASSERT_TRUE(drained());
        EXPECT_EQ(remoteTexts(dirNode), (std::map<std::string, std::string>{{"f", "third"}}));
        drive->pollRemote();
        EXPECT_EQ(text(), "third");
        service->clearFaults();
    }
}

}  // namespace
}  // namespace vt::streamingtest
