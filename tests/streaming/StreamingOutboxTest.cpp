// Uploads from the streaming drive's outbox, end to end against the loopback service: new files,
// versions, conflicted and recovered copies, the save patterns of editors and copy tools, the
// failure classes and what is set aside for the user.

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/StreamingPaths.h"
#include "platform/fs/FileSystem.h"
#include "platform/json/Json.h"
#include "platform/tasks/Clock.h"
#include "testing/BoundedCall.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

namespace stdfs = std::filesystem;
using Manifest = StreamingDrive::UploadManifest;
using testing::Fault;


class StreamingOutbox : public StreamingTest {
protected:
    void SetUp() override {
        StreamingTest::SetUp();
        captureLog();
    }

    void captureLog() {
        drive->setLog([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(linesLock_);
            lines_.push_back(line);
        });
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(linesLock_);
        return lines_;
    }

    // How many snapshots wait in a folder of the drive (their manifests).
    static std::size_t manifestsIn(const stdfs::path& folder) {
        std::size_t n = 0;
        for (const auto& entry : stdfs::directory_iterator(folder)) n += entry.path().extension() == ".json" ? 1 : 0;
        return n;
    }

    std::size_t sessionsOpened() const {
        std::size_t n = 0;
        for (const auto& e : service->requests("POST", "/v1/uploads")) n += e.path == "/v1/uploads";
        return n;
    }

    std::size_t uploadStarts() const { return service->requests("POST", "/v1/uploads").size() - completions(); }

    // An entry as an earlier run left it in the outbox.
    Manifest leaveEntry(const std::string& name, const std::string& contents, std::optional<std::int64_t> createdAt = std::nullopt) {
        auto m = snapshotOf(name, createdAt);
        leave(m, contents);
        return m;
    }

    // The files set aside in "not uploaded".
    std::vector<std::string> setAside() {
        std::vector<std::string> out;
        std::error_code missing;
        for (stdfs::directory_iterator e(drive->outbox().notUploadedDir(), missing), end; !missing && e != end; ++e) {
            out.push_back(e->path().filename().string());
        }
        return out;
    }

    std::vector<std::string> outboxNames() {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(drive->outboxDir())) out.push_back(e.path().filename().string());
        return out;
    }

private:
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

TEST_F(StreamingOutbox, NewFilesAndNewVersionsReachTheServiceOnce) {
    uploadsOn();
    std::atomic<int> changes{0};
    drive->setOnChange([&] { ++changes; });
    const auto made = drive->createFile("notes.txt", StreamingDrive::rootID);
    save(made.id, "first words");
    ASSERT_TRUE(drained());
    auto files = remoteFiles();
    ASSERT_EQ(files.size(), 1u);
    const auto nodeId = files.at("notes.txt");
    EXPECT_EQ(remoteText(nodeId), "first words");
    EXPECT_EQ(drive->nodeId(made.id), nodeId) << "the item is bound to its new node";
    EXPECT_EQ(drive->lookup("notes.txt", StreamingDrive::rootID).id, made.id) << "and keeps its id";
    EXPECT_TRUE(outboxNames().empty());
    EXPECT_FALSE(drive->tree().item(made.id)->staging()) << "an uploaded, closed copy is let go";
    EXPECT_GE(changes.load(), 1);

    save(made.id, "second words, longer");
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteFiles(), files) << "a new version of the same node, no second file";
    EXPECT_EQ(remoteText(nodeId), "second words, longer");
    EXPECT_EQ(completions(), 2u);
    EXPECT_EQ(toText(drive->read(made.id, 0, 100)), "second words, longer");
}

TEST_F(StreamingOutbox, AChangeFromAnotherDeviceMakesOneConflictedCopyThatLaterSavesUpdate) {
    const auto original = putRemote("root", "Report.pdf", "theirs 1");
    const auto id = idOf("Report.pdf");
    // The user edits while another device saves first.
    drive->open(id, true, true);
    drive->setSize(id, 0);
    drive->write(id, 0, bytesOf("mine 1"));
    putRemote("root", "Report.pdf", "theirs 2", original.id);
    drive->close(id, true, false);  // still open for reading
    uploadsOn();
    ASSERT_TRUE(drained());

    const std::string copyName = "Report (conflicted copy from Test Mac).pdf";
    auto files = remoteFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("Report.pdf"), original.id);
    EXPECT_EQ(remoteText(original.id), "theirs 2") << "the other device's version stays";
    ASSERT_TRUE(files.contains(copyName));
    EXPECT_EQ(remoteText(files.at(copyName)), "mine 1");

    // The same open file saved again: the copy gets the new version.
    drive->open(id, false, true);
    drive->write(id, 0, bytesOf("mine 2"));
    drive->close(id, true, false);
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteFiles(), files) << "no second copy";
    EXPECT_EQ(remoteText(files.at(copyName)), "mine 2");
    EXPECT_EQ(remoteText(original.id), "theirs 2");
    drive->close(id, false, false);
}

TEST_F(StreamingOutbox, ALaterSaveOfAFileWhoseEditsWentToACopyGoesToThatCopyAfterARestart) {
    const auto original = putRemote("root", "Plan.txt", "theirs 1");
    const auto id = idOf("Plan.txt");
    drive->open(id, true, true);
    drive->setSize(id, 0);
    drive->write(id, 0, bytesOf("mine 1"));
    putRemote("root", "Plan.txt", "theirs 2", original.id);
    drive->close(id, true, false);
    uploadsOn();
    ASSERT_TRUE(drained());
    const auto files = remoteFiles();
    const std::string copyName = "Plan (conflicted copy from Test Mac).txt";
    ASSERT_TRUE(files.contains(copyName));

    // Saved again, and the run ends before that snapshot goes up.
    uploadsOff();
    drive->open(id, false, true);
    drive->write(id, 0, bytesOf("mine 2"));
    drive->close(id, true, false);
    std::vector<Manifest> waiting;
    for (const auto& e : stdfs::directory_iterator(drive->outboxDir())) {
        if (e.path().extension() == ".json") waiting.push_back(*Manifest::decode(fs::readFile(e.path())));
    }
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].nodeId, files.at(copyName)) << "the snapshot's record names the copy its upload goes to";
    drive->close(id, false, false);
    drive.reset();

    drive = makeDrive(home.path());
    drive->activate();
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteFiles(), files) << "no second copy";
    EXPECT_EQ(remoteText(files.at(copyName)), "mine 2");
    EXPECT_EQ(remoteText(original.id), "theirs 2");
}

TEST_F(StreamingOutbox, TwoSnapshotsTakenBeforeTheFirstUploadsAreVersionsNotConflicts) {
    const auto original = putRemote("root", "log.txt", "v0");
    const auto id = idOf("log.txt");
    save(id, "v1", true);
    save(id, "v1 v2", true);
    EXPECT_EQ(drive->tree().item(id)->queuedUploads, 1) << "the newer snapshot holds the older one's bytes, which no upload had taken up";
    EXPECT_EQ(manifestsIn(drive->outboxDir()), 1u);
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteFiles(), (std::map<std::string, std::string>{{"log.txt", original.id}}));
    EXPECT_EQ(remoteText(original.id), "v1 v2");
    drive->close(id, false, false);
}

TEST_F(StreamingOutbox, SavingThroughATemporaryFileRenamedOverTheOriginalMakesANewVersion) {
    const auto original = putRemote("root", "doc.txt", "old contents");
    const auto docId = idOf("doc.txt");
    service->clearJournal();
    drive->outbox().setNewFileSettleMs(1000);
    Clock::freeze(Clock::nowMs());
    uploadsOn();
    const auto temp = drive->createFile(".doc.txt.tmp", StreamingDrive::rootID);
    save(temp.id, "new contents");
    EXPECT_EQ(drive->rename(temp.id, StreamingDrive::rootID, ".doc.txt.tmp", "doc.txt", StreamingDrive::rootID, docId), "doc.txt");
    Clock::advance(1000);
    ASSERT_TRUE(drained());

    EXPECT_EQ(remoteFiles(), (std::map<std::string, std::string>{{"doc.txt", original.id}}))
        << "no upload under the temporary name and no conflicted copy";
    EXPECT_EQ(remoteText(original.id), "new contents");
    const auto found = drive->lookup("doc.txt", StreamingDrive::rootID);
    EXPECT_EQ(found.id, temp.id);
    EXPECT_EQ(toText(drive->read(found.id, 0, 100)), "new contents");
    for (const auto& e : service->requests("POST", "/v1/uploads")) {
        if (e.path == "/v1/uploads") {
            EXPECT_EQ(json::optionalString(e.json(), "nodeId"), original.id) << "every upload is a version";
        }
    }
}

TEST_F(StreamingOutbox, ATimeSetAfterTheLastCloseReachesTheService) {
    const std::int64_t when = 1'500'000'000'000;
    const auto date = std::chrono::system_clock::time_point(std::chrono::milliseconds(when));
    // Set before the snapshot uploads, for a new file and for an existing one.
    putRemote("root", "old.txt", "old");
    const auto existing = idOf("old.txt");
    const auto made = drive->createFile("new.txt", StreamingDrive::rootID);
    for (const auto id : {existing, made.id}) {
        save(id, "copied");
        drive->setModified(id, date);
    }
    uploadsOn();
    ASSERT_TRUE(drained());
    for (const auto id : {existing, made.id}) EXPECT_EQ(service->node(*drive->nodeId(id))->mtime, when);

    // Set after the upload finished.
    save(made.id, "copied again");
    ASSERT_TRUE(drained());
    drive->setModified(made.id, date);
    EXPECT_EQ(service->node(*drive->nodeId(made.id))->mtime, when);
}

TEST_F(StreamingOutbox, EditsOfAFileTrashedElsewhereRestoreItWhereverItStood) {
    struct Place {
        const char* where;
        std::vector<std::string> folders;  // from the root down to the file's folder
    };
    const std::vector<Place> places = {{"in the root", {}}, {"in a folder", {"Trip"}}, {"in a nested folder", {"Work", "2024", "Q3"}}};
    int n = 0;
    for (const bool duringUpload : {false, true}) {
        for (const auto& c : places) {
            SCOPED_TRACE(std::string(c.where) + (duringUpload ? ", trashed while the edit went up" : ", trashed before"));
            const std::string tag = " " + std::to_string(++n);
            std::string parent = "root";
            std::uint64_t dir = StreamingDrive::rootID;
            for (const auto& folder : c.folders) {
                parent = engine->createFolder(parent, folder + tag, std::nullopt, 1).id;
                dir = idOf(folder + tag, dir);
            }
            const std::string name = "Notes" + tag + ".txt";
            const auto trashed = putRemote(parent, name, "before");
            const auto id = idOf(name, dir);
            drive->open(id, true, true);
            drive->setSize(id, 0);
            drive->write(id, 0, bytesOf("my edits"));
            std::future<void> trashing;
            if (duringUpload) {
                // Between the last look at the node and the completion, which the service then
                // refuses, the node being in the trash.
                auto gone = Fault::error(410, "node_gone", "The file is in the trash.");
                gone.delay = std::chrono::milliseconds(400);
                service->addFault("POST", kUploadComplete, gone);
                trashing = std::async(std::launch::async, [&] {
                    if (service->waitForArrivals("POST", kUploadComplete, 1)) service->trashNode(trashed.id);
                });
                service->clearJournal();
            } else {
                service->trashNode(trashed.id);
                // The drive hears of it before the edit is closed.
                sync();
            }
            drive->close(id, false, false);
            uploadsOn();
            if (trashing.valid()) trashing.get();
            ASSERT_TRUE(drained());
            uploadsOff();

            const auto node = service->node(trashed.id);
            ASSERT_TRUE(node);
            EXPECT_FALSE(node->deletedAt) << "the file is back from the trash";
            EXPECT_EQ(node->parentId, parent) << "in its own folder";
            std::map<std::string, std::string> named;
            for (const auto& [file, nodeId] : remoteFiles(parent)) {
                if (file.starts_with("Notes" + tag)) named[file] = nodeId;
            }
            EXPECT_EQ(named, (std::map<std::string, std::string>{{name, trashed.id}})) << "no copy beside it";
            EXPECT_EQ(remoteText(trashed.id), "my edits");
            EXPECT_TRUE(setAside().empty()) << "nothing set aside";
            EXPECT_FALSE(mirror->meta("toast")) << "and no notice";
            EXPECT_TRUE(outboxNames().empty());
        }
    }
}

TEST_F(StreamingOutbox, EditsOfAFileDeletedForGoodElsewhereBecomeARecoveredCopy) {
    struct Case {
        const char* why;
        bool trashFolder;
        bool inFolder;  // where the copy lands: the file's folder, else the root
    };
    for (const auto& c : {Case{"the folder is still there", false, true}, Case{"the folder went to the trash too", true, false}}) {
        SCOPED_TRACE(c.why);
        const auto folder = engine->createFolder("root", std::string("Plans ") + (c.trashFolder ? "b" : "a"), std::nullopt, 1);
        const auto lost = putRemote(folder.id, "Plan.key", "before");
        const auto dir = idOf(folder.name);
        const auto id = idOf("Plan.key", dir);
        drive->open(id, true, true);
        drive->setSize(id, 0);
        drive->write(id, 0, bytesOf("my edits"));
        service->trashNode(lost.id);
        service->purgeNode(lost.id);
        if (c.trashFolder) service->trashNode(folder.id);
        drive->close(id, false, false);
        uploadsOn();
        ASSERT_TRUE(drained());
        const auto files = remoteFiles(c.inFolder ? folder.id : "root");
        ASSERT_TRUE(files.contains("Plan (recovered).key")) << ::testing::PrintToString(files);
        EXPECT_EQ(remoteText(files.at("Plan (recovered).key")), "my edits");
        uploadsOff();
    }
}

TEST_F(StreamingOutbox, RefusalsAreSetAsideWithANoticeAndPassingFailuresKeepTheEntry) {
    struct Case {
        int status;
        bool kept;
    };
    const std::vector<Case> cases = {{403, false}, {413, false}, {409, true}, {429, true}, {401, true},
                                     {402, true},  {408, true},  {404, true}, {503, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto m = leaveEntry("Report " + std::to_string(c.status) + ".pdf", "contents");
        service->addFault("POST", kUploadStart, Fault::error(c.status, "refused", "Not allowed here."), 0);
        drive->outbox().upload(m, false);
        service->clearFaults();
        const auto data = drive->outboxDir() / (m.id + ".data");
        const auto json = drive->outboxDir() / (m.id + ".json");
        const auto aside = drive->outbox().notUploadedDir() / (m.id + " " + m.name);
        EXPECT_EQ(stdfs::exists(data), c.kept);
        EXPECT_EQ(stdfs::exists(json), c.kept);
        EXPECT_EQ(stdfs::exists(aside), !c.kept);
        if (!c.kept) {
            EXPECT_EQ(fs::readFile(aside), "contents");
            EXPECT_EQ(mirror->meta("toast"), "\u201c" + m.name + "\u201d couldn't upload: Not allowed here.");
        }
        EXPECT_EQ(lines().back().rfind("upload of " + m.name + " failed: ", 0), 0u) << lines().back();
        if (c.kept) {
            stdfs::remove(data);
            stdfs::remove(json);
        }
    }
    EXPECT_TRUE(remoteFiles().empty());
}

TEST_F(StreamingOutbox, AnUploadWhoseSessionExpiredStartsOverInANewOne) {
    struct Case {
        const char* what;
        bool existing;  // a version of a file on the service, else a new file
        bool direct;    // parts stored straight into storage, else sent through the service
    };
    const std::vector<Case> cases = {{"a new file", false, true},
                                     {"a new version", true, true},
                                     {"a new file, parts through the service", false, false}};
    uploadsOn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service->setDirectUploads(c.direct);
        const std::string name = std::string(c.what) + ".bin";
        const std::string contents(3 * 1024 * 1024 + 17, c.existing ? 'v' : 'n');
        const auto id = c.existing ? (putRemote("root", name, "before"), idOf(name)) : drive->createFile(name, StreamingDrive::rootID).id;
        service->clearJournal();
        service->expireSessionsAtTheirFirstPart(1);
        save(id, contents);
        ASSERT_TRUE(drained());

        const auto files = remoteFiles();
        ASSERT_TRUE(files.contains(name)) << ::testing::PrintToString(files);
        EXPECT_EQ(drive->nodeId(id), files.at(name));
        EXPECT_EQ(remoteText(files.at(name)), contents) << "the whole file, from the new session";
        EXPECT_EQ(sessionsOpened(), 2u) << "the expired session, then a new one";
        EXPECT_TRUE(mirror->pendingUploads("").empty()) << "no record of a session left to resume";
        EXPECT_TRUE(setAside().empty()) << "nothing set aside";
        EXPECT_FALSE(mirror->meta("toast")) << "and no notice";
        EXPECT_TRUE(outboxNames().empty());
    }
}

TEST_F(StreamingOutbox, EntriesThatCannotBeUploadedHereAreSetAsideNeverLost) {
    // A record that cannot be read, an entry of another account, and an old entry that names no
    // account (uploaded as before).
    const std::string unreadable = StreamingDrive::newKey();
    std::ofstream(drive->outboxDir() / (unreadable + ".data")) << "bytes of a damaged entry";
    std::ofstream(drive->outboxDir() / (unreadable + ".json")) << "{ not a manifest";
    auto foreign = leaveEntry("theirs.txt", "of another account", 1);
    foreign.account = "another-account";
    std::ofstream(drive->outboxDir() / (foreign.id + ".json")) << foreign.encode();
    const auto old = leaveEntry("old.txt", "from before accounts were recorded", 2);
    auto mine = leaveEntry("mine.txt", "this account's", 3);
    mine.account = service->account().id;
    std::ofstream(drive->outboxDir() / (mine.id + ".json")) << mine.encode();

    ASSERT_TRUE(drained());
    EXPECT_EQ(fs::readFile(drive->outbox().notUploadedDir() / unreadable), "bytes of a damaged entry");
    EXPECT_EQ(fs::readFile(drive->outbox().notUploadedDir() / (foreign.id + " theirs.txt")), "of another account");
    const auto files = remoteFiles();
    EXPECT_TRUE(files.contains("old.txt"));
    EXPECT_TRUE(files.contains("mine.txt"));
    EXPECT_FALSE(files.contains("theirs.txt"));
    EXPECT_TRUE(outboxNames().empty());

    // A name that is no safe file name, too long besides, is set aside under a safe one.
    Manifest odd = leaveEntry(std::string(300, 'x') + "/..", "odd");
    service->addFault("POST", kUploadStart, Fault::error(403, "refused", "No."), 0);
    drive->outbox().upload(odd, false);
    bool found = false;
    for (const auto& e : stdfs::directory_iterator(drive->outbox().notUploadedDir())) {
        const auto name = e.path().filename().string();
        if (name.rfind(odd.id, 0) != 0) continue;
        found = true;
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(fs::readFile(e.path()), "odd");
    }
    EXPECT_TRUE(found);
}

// The drive only ever leaves regular files in its staging and outbox folders. Whatever else
// stands there under the name of a manifest or of its data (a FIFO, a link to the zero device or
// to a file elsewhere) is neither waited on nor followed: activation and the outbox worker get
// through it, nothing reaches the service, and what the links name is left alone.
TEST_F(StreamingOutbox, WhatIsNoRegularFileInTheDrivesFoldersIsNeverReadNorUploaded) {
    const auto secret = home.path() / "secret.txt";
    std::ofstream(secret) << "not the drive's to upload";
    struct Case {
        const char* what;
        const char* asName;  // ".json" or ".data"
        std::function<void(const stdfs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a FIFO as a manifest", ".json", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to the zero device as a manifest", ".json", [](const stdfs::path& at) { stdfs::create_symlink("/dev/zero", at); }},
        {"a link to a file elsewhere as the data", ".data", [&](const stdfs::path& at) { stdfs::create_symlink(secret, at); }},
        {"a FIFO as the data", ".data", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    std::vector<stdfs::path> fifos;
    for (const auto& folder : {drive->stagingDir(), drive->outboxDir()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            Manifest m;
            m.id = StreamingDrive::newKey();
            m.parentId = "root";
            m.name = std::string(c.what) + ".txt";
            m.mtime = 1'650'000'000'000;
            m.createdAt = 1;
            const auto odd = folder / (m.id + c.asName);
            // Beside odd data stands the manifest that makes it an entry.
            if (std::string(c.asName) == ".data") std::ofstream(folder / (m.id + ".json")) << m.encode();
            c.make(odd);
            if (stdfs::is_fifo(stdfs::symlink_status(odd))) fifos.push_back(odd);
        }
    }

    EXPECT_TRUE(vt::testing::endsWithoutWaiting(
        [&] {
            drive->activate();
            EXPECT_TRUE(drained());
        },
        fifos))
        << "activation or the outbox waited on a FIFO";
    EXPECT_EQ(uploadStarts(), 0u);
    EXPECT_TRUE(remoteFiles().empty());
    EXPECT_TRUE(outboxNames().empty());
    for (const auto& e : stdfs::directory_iterator(drive->stagingDir())) ADD_FAILURE() << "left in staging: " << e.path().filename();
    EXPECT_EQ(fs::readFile(secret), "not the drive's to upload");
}

TEST_F(StreamingOutbox, TheWorkerUploadsLeftoversOldestFirstAndDropsSupersededOnes) {
    const auto node = putRemote("root", "a.txt", "a0");
    // Two snapshots of one node from an earlier run: the newer supersedes the older.
    auto older = leaveEntry("a.txt", "a1", 100);
    older.nodeId = node.id;
    std::ofstream(drive->outboxDir() / (older.id + ".json")) << older.encode();
    auto newer = leaveEntry("a.txt", "a2", 300);
    newer.nodeId = node.id;
    std::ofstream(drive->outboxDir() / (newer.id + ".json")) << newer.encode();
    leaveEntry("b.txt", "b", 200);
    service->clearJournal();
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteText(node.id), "a2");
    EXPECT_EQ(remoteFiles().size(), 2u);
    // Oldest first: a.txt's older snapshot, then b.txt, then a.txt's newer.
    EXPECT_EQ(completions(), 3u);
    const auto ls = lines();
    EXPECT_EQ(std::count(ls.begin(), ls.end(), "dropped an older snapshot of a.txt: a newer one already uploaded"), 0)
        << "each uploaded in turn: none was older than one already uploaded";
    // An older leftover found after a newer upload is dropped, not uploaded over it.
    auto stale = leaveEntry("a.txt", "stale", 50);
    stale.nodeId = node.id;
    std::ofstream(drive->outboxDir() / (stale.id + ".json")) << stale.encode();
    auto fresh = leaveEntry("a.txt", "fresh", 400);
    fresh.nodeId = node.id;
    std::ofstream(drive->outboxDir() / (fresh.id + ".json")) << fresh.encode();
    // As the next run finds them.
    drive.reset();
    drive = makeDrive(home.path());
    captureLog();
    drive->outbox().upload(fresh, false);
    EXPECT_TRUE(outboxNames().empty());
    EXPECT_EQ(remoteText(node.id), "fresh");
    const auto after = lines();
    EXPECT_EQ(std::count(after.begin(), after.end(), "dropped an older snapshot of a.txt: a newer one already uploaded"), 1);
}

// At start-up a waiting snapshot of a new file shows under its name only when the name is found
// free. A look at its folder that fails finds nothing free: a new entry there would hide the file
// that holds the name. The snapshot then waits for its upload, which puts it beside that file.
TEST_F(StreamingOutbox, AWaitingSnapshotNeverTakesANameItsFolderCouldNotBeReadFor) {
    putRemote("root", "report.txt", "the service's copy");
    const auto holder = idOf("report.txt");
    leaveEntry("report.txt", "this device's copy", 1);
    mirror->db.exec("ALTER TABLE nodes RENAME TO nodes_away");
    drive->outbox().reviveOutbox();
    mirror->db.exec("ALTER TABLE nodes_away RENAME TO nodes");
    EXPECT_EQ(drive->lookup("report.txt", StreamingDrive::rootID), (StreamingDrive::NamedID{holder, "report.txt"}));
    EXPECT_EQ(drive->entries(StreamingDrive::rootID).size(), 1u);

    uploadsOn();
    ASSERT_TRUE(drained());
    std::multiset<std::string> texts;
    for (const auto& [name, text] : remoteTexts()) texts.insert(text);
    EXPECT_EQ(texts, (std::multiset<std::string>{"the service's copy", "this device's copy"}));
    EXPECT_EQ(remoteTexts().at("report.txt"), "the service's copy");
}

TEST_F(StreamingOutbox, ARunCutShortDuringAnUploadSendsNothingTwiceAndLosesNothingAfterARestart) {
    // Entries as a run that ended early left them, beside what the service holds by then. A file
    // with the entry's name, size and time is not proof the upload went through: another
    // device's file, or one copied with its time kept, can share all three.
    enum class Held {
        taken,        // the entry's own upload
        unreadable,   // the same, but the service fails to give its contents back
        lookalike,    // another file with the entry's name, size and time
        otherFile,    // another file with the entry's name only
    };
    struct Leftover {
        std::string name;
        bool version;  // a new version of a file already there, else a new file
        std::string mine;
        Held held;
        std::string theirs;  // what the service holds when it is not the entry's own upload
    };
    // Files of more than one piece, differing only in their last byte.
    const std::string large(static_cast<std::size_t>(VTCrypto::pieceSize + 1), 'x');
    const std::string otherLarge = large.substr(0, large.size() - 1) + "y";
    const std::string mineLarge = large.substr(0, large.size() - 1) + "z";
    const Leftover table[] = {
        {"taken.txt", false, "uploaded just before the end", Held::taken, ""},
        {"taken.bin", false, large, Held::taken, ""},
        {"unreadable.txt", false, "can't be compared", Held::unreadable, ""},
        {"lookalike.txt", false, "my own words", Held::lookalike, "not my words"},
        {"lookalike.bin", false, mineLarge, Held::lookalike, otherLarge},
        {"versioned.txt", true, "v1 went up", Held::taken, ""},
        {"reversioned.txt", true, "v1 is mine", Held::lookalike, "v1 not me!"},
        {"other.txt", false, "mine", Held::otherFile, "someone else's"},
    };
    std::int64_t createdAt = 0;
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        auto entry = leaveEntry(c.name, c.mine, ++createdAt);
        ASSERT_TRUE(c.held != Held::lookalike || c.mine.size() == c.theirs.size());
        const auto data = drive->outboxDir() / (entry.id + ".data");
        std::optional<std::string> replacing;
        if (c.version) {
            const auto base = putRemote("root", c.name, "v0");
            entry.nodeId = base.id;
            entry.baseContentId = base.contentId;
            std::ofstream(drive->outboxDir() / (entry.id + ".json")) << entry.encode();
            replacing = base.id;
        }
        switch (c.held) {
            case Held::taken:
            case Held::unreadable: {
                // The service took the upload, then the process died before the entry went.
                const auto taken = engine->upload(data, "root", c.name, {.replacing = replacing, .mtime = entry.mtime});
                if (c.held == Held::unreadable) {
                    service->addFault("GET", ".*" + taken.contentId.value_or("-") + ".*", Fault::error(400, "bad_request"), 0);
                }
                break;
            }
            case Held::lookalike:
                putRemote("root", c.name, c.theirs, replacing, entry.mtime);
                break;
            case Held::otherFile:
                putRemote("root", c.name, c.theirs, replacing);
                break;
        }
    }
    // A snapshot recorded in the outbox while its staging copy was not yet marked as taken.
    const auto made = drive->createFile("draft.txt", StreamingDrive::rootID);
    save(made.id, "draft");
    const auto key = *drive->tree().item(made.id)->stagingKey();
    std::optional<Manifest> staging = Manifest::decode(fs::readFile(drive->stagingDir() / (key + ".json")));
    ASSERT_TRUE(staging);
    staging->snapshotAt.reset();
    const auto dataDir = drive->dataDir();
    drive.reset();
    std::ofstream(dataDir / "fs" / "staging" / (key + ".json")) << staging->encode();
    service->clearJournal();

    drive = makeDrive(dataDir);
    drive->outbox().recoverStaging();
    ASSERT_TRUE(drained());
    EXPECT_TRUE(outboxNames().empty());
    service->clearFaults();
    // Every entry's data and every other file's contents on the service exactly once: an entry
    // taken before the end is not sent again, a lookalike is kept beside the entry's upload.
    // One that can't be compared is sent again rather than risk losing it.
    std::map<std::string, int> held;
    const auto files = remoteFiles();
    for (const auto& [name, id] : files) ++held[remoteText(id)];
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(held[c.mine], c.held == Held::unreadable ? 2 : 1);
        if (!c.theirs.empty()) {
            EXPECT_EQ(held[c.theirs], 1);
        }
    }
    EXPECT_EQ(held["draft"], 1);
    for (const char* name : {"taken.txt", "taken.bin", "unreadable.txt", "unreadable 2.txt", "lookalike.txt", "lookalike 2.txt",
                             "lookalike.bin", "lookalike 2.bin", "other.txt", "other 2.txt", "draft.txt", "versioned.txt",
                             "reversioned.txt"}) {
        EXPECT_TRUE(files.contains(name)) << name;
    }
    EXPECT_EQ(files.size(), 14u) << "and the changed version's conflicted copy: " << ::testing::PrintToString(files);
    // Uploads started for the uncompared entry, the lookalikes, the other file and the draft; none
    // for what was taken before the end.
    const auto posts = service->requests("POST", "/v1/uploads");
    EXPECT_EQ(std::count_if(posts.begin(), posts.end(), [](const auto& e) { return e.path == "/v1/uploads"; }), 6);
}

TEST_F(StreamingOutbox, WaitingWhileTheServiceRefusesDoesNotRetryInATightLoop) {
    EXPECT_FALSE(drive->waitForUploads(0));
    EXPECT_TRUE(drive->waitForUploads(1)) << "nothing to upload";
    Clock::freeze(Clock::nowMs());
    service->addFault("POST", kUploadStart, Fault::error(402, "payment_required", "Choose a plan."), 0);
    leaveEntry("waiting.txt", "w");
    auto waiter = std::async(std::launch::async, [&] { return drive->waitForUploads(30); });
    ASSERT_TRUE(service->waitForArrivals("POST", kUploadStart, 1));
    EXPECT_FALSE(service->waitForArrivals("POST", kUploadStart, 2, std::chrono::milliseconds(400)))
        << "no new attempt before the back-off ends";
    Clock::advance(1000);
    EXPECT_TRUE(service->waitForArrivals("POST", kUploadStart, 2));
    Clock::advance(30'000);
    EXPECT_FALSE(waiter.get());
}

TEST_F(StreamingOutbox, AThousandSmallFilesWrittenAtOnceAreEachUploadedOnce) {
    const auto folder = drive->createDirectory("many", StreamingDrive::rootID);
    const auto folderNode = *drive->nodeId(folder.id);
    uploadsOn();
    for (int i = 0; i < 1000; ++i) {
        const auto made = drive->createFile("f" + std::to_string(i) + ".txt", folder.id);
        save(made.id, "file " + std::to_string(i));
    }
    ASSERT_TRUE(drive->waitForUploads(300));
    const auto files = remoteFiles(folderNode);
    EXPECT_EQ(files.size(), 1000u);
    EXPECT_EQ(completions(), 1000u);
    EXPECT_TRUE(outboxNames().empty());
    EXPECT_EQ(remoteText(files.at("f777.txt")), "file 777");
}

}  // namespace
}  // namespace vt::streamingtest
