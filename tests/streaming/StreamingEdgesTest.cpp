// Edges of the streaming drive where the volume, the service and other devices meet, end to end
// against the loopback service: which version an open file reads, files deleted for good,
// snapshots of nodes that moved to the trash, changes made on the volume while an upload runs,
// outbox entries whose folder or node is gone, and one entry uploaded from two places at once.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveTree.h"
#include "platform/fs/FileSystem.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

namespace stdfs = std::filesystem;
using Manifest = StreamingDrive::UploadManifest;
using testing::Fault;

// Long enough for a test to act on the volume while the request waits.
constexpr auto kHeld = std::chrono::milliseconds(1000);

class StreamingEdges : public StreamingTest {
protected:
    std::string readAll(std::uint64_t id) { return toText(drive->read(id, 0, 1 << 20)); }

    // An entry as an earlier run left it in the outbox.
    Manifest leaveEntry(const std::string& name, const std::string& contents, const std::string& parentId = "root",
                        std::optional<std::string> nodeId = std::nullopt, std::optional<bool> recovered = std::nullopt) {
        Manifest m;
        m.id = StreamingDrive::newKey();
        m.parentId = parentId;
        m.name = name;
        m.nodeId = std::move(nodeId);
        m.recovered = recovered;
        m.mtime = 1'650'000'000'000;
        m.createdAt = ++entries_;
        std::ofstream(drive->outboxDir() / (m.id + ".data"), std::ios::binary) << contents;
        std::ofstream(drive->outboxDir() / (m.id + ".json")) << m.encode();
        return m;
    }

    // The manifest of an outbox entry as it stands now; none once the entry is gone.
    std::optional<Manifest> storedManifest(const std::string& id) {
        const auto path = drive->outboxDir() / (id + ".json");
        if (!stdfs::exists(path)) return std::nullopt;
        return Manifest::decode(fs::readFile(path));
    }

    // The item's snapshot waiting in the outbox.
    Manifest outboxEntryOf(std::uint64_t id) {
        for (const auto& entry : stdfs::directory_iterator(drive->outboxDir())) {
            if (entry.path().extension() != ".json") continue;
            const auto m = Manifest::decode(fs::readFile(entry.path()));
            if (m && m->itemID == id) return *m;
        }
        ADD_FAILURE() << "no snapshot of item " << id;
        return {};
    }

    bool outboxEmpty() { return stdfs::is_empty(drive->outboxDir()); }

    bool drained() { return drive->waitForUploads(60); }

    // Upload sessions opened since the journal was last cleared, answered or not.
    std::size_t uploadStarts() const { return service->arrivals("POST", kUploadStart); }

    // Every row starts with uploads held, no faults and an empty journal.
    void nextRow() {
        uploadsOff();
        service->clearFaults();
        service->clearJournal();
    }

private:
    std::int64_t entries_ = 0;
};

// ---- Reading ----

TEST_F(StreamingEdges, AnOpenReaderKeepsTheVersionItOpenedAndANewOpenReadsTheNewOne) {
    struct Case {
        const char* why;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"a new version of the same size: only the contents tell them apart", "old words", "new words"},
        {"a longer new version: the reader still ends where its version ends", "short", "a much longer new version"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string name = "read-" + std::to_string(++row) + ".txt";
        const auto node = putRemote("root", name, c.before);
        const auto id = idOf(name);
        drive->open(id, true, false);
        EXPECT_EQ(readAll(id), c.before);

        // Another device uploads a new version, and the drive's tree takes it in.
        putRemote("root", name, c.after, node.id);
        sync();
        EXPECT_EQ(readAll(id), c.before) << "the open reader stays on the version it opened";
        drive->close(id, false, false);

        drive->open(id, true, false);
        EXPECT_EQ(readAll(id), c.after) << "a new open reads the new version";
        drive->close(id, false, false);
    }
}

TEST_F(StreamingEdges, OpeningAFileDeletedForGoodFailsWithENOENT) {
    struct Case {
        const char* how;
        std::function<void(StreamingDrive&, std::uint64_t)> operation;
    };
    const Case cases[] = {
        {"open for reading", [](StreamingDrive& d, std::uint64_t id) { d.open(id, true, false); }},
        {"open for writing", [](StreamingDrive& d, std::uint64_t id) { d.open(id, false, true); }},
        {"open for reading and writing", [](StreamingDrive& d, std::uint64_t id) { d.open(id, true, true); }},
        {"a read without an open", [](StreamingDrive& d, std::uint64_t id) { d.read(id, 0, 10); }},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string name = "purged-" + std::to_string(++row) + ".txt";
        const auto node = putRemote("root", name, "contents");
        const auto id = idOf(name);
        service->trashNode(node.id);
        service->purgeNode(node.id);
        sync();
        EXPECT_EQ(errnoOf([&] { c.operation(*drive, id); }), ENOENT);
        std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
        const auto it = drive->tree().item(id);
        EXPECT_FALSE(it->openRead || it->openWrite) << "a failed open holds nothing open";
        EXPECT_FALSE(it->staging());
    }
}

// A reclaimed item comes back from its node when the host names its id again; a node deleted for
// good leaves nothing to come back from.
TEST_F(StreamingEdges, AReclaimedIdWhoseNodeWasPurgedIsStale) {
    struct Case {
        const char* what;
        bool purge;         // else only moved to the trash
        bool reclaimFirst;  // reclaimed before the change is synced, else after
        int itemErrno;
        int attributesErrno;
    };
    const Case cases[] = {
        {"reclaimed, then purged elsewhere", true, true, ESTALE, ESTALE},
        {"purged elsewhere, then reclaimed", true, false, ESTALE, ESTALE},
        {"reclaimed, then only trashed elsewhere: the id comes back, its node is not shown", false, true, 0, ENOENT},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "reclaimed-" + std::to_string(++row) + ".txt";
        const auto node = remoteFile("root", name, 5);
        sync();
        const auto id = idOf(name);
        if (c.reclaimFirst) drive->reclaim(id);
        service->trashNode(node.id);
        if (c.purge) service->purgeNode(node.id);
        sync();
        if (!c.reclaimFirst) drive->reclaim(id);

        EXPECT_EQ(errnoOf([&] { drive->tree().item(id); }), c.itemErrno);
        EXPECT_EQ(errnoOf([&] { drive->attributes(id); }), c.attributesErrno);
        if (c.itemErrno == ESTALE) {
            EXPECT_EQ(errnoOf([&] { drive->open(id, true, false); }), ESTALE);
            EXPECT_EQ(errnoOf([&] { drive->read(id, 0, 10); }), ESTALE);
            EXPECT_EQ(errnoOf([&] { drive->xattrNames(id); }), ESTALE);
        }
        EXPECT_EQ(errnoOf([&] { drive->lookup(name, StreamingDrive::rootID); }), ENOENT);
    }
}

// ---- Uploads meeting other changes ----

// Another device moves the file to the trash while this device's save waits for its upload:
// the save brings the node back, with the same id, rather than failing or making a new file.
TEST_F(StreamingEdges, ASnapshotOfANodeMovedToTheTrashRestoresItBeforeItsVersion) {
    struct Case {
        const char* what;
        bool trashFolder;  // the file's folder goes to the trash with it
    };
    const Case cases[] = {
        {"the file alone went to the trash: it comes back in its folder", false},
        {"its folder went to the trash with it: it comes back in the root", true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nextRow();
        const std::string folderName = "Box " + std::to_string(++row);
        const auto folder = engine->createFolder("root", folderName, std::nullopt, 1);
        const auto node = putRemote(folder.id, "plan.txt", "theirs");
        const auto dir = idOf(folderName);
        const auto id = idOf("plan.txt", dir);
        save(id, "mine");
        service->trashNode(c.trashFolder ? folder.id : node.id);

        uploadsOn();
        ASSERT_TRUE(drained());
        const auto now = service->node(node.id);
        ASSERT_TRUE(now);
        EXPECT_FALSE(now->deletedAt) << "the node is live again";
        EXPECT_FALSE(now->purged);
        const std::string place = c.trashFolder ? "root" : folder.id;
        EXPECT_EQ(now->parentId, place);
        EXPECT_EQ(remoteFiles(place), (std::map<std::string, std::string>{{"plan.txt", node.id}})) << "the same node, no copy";
        EXPECT_EQ(remoteText(node.id), "mine");
        EXPECT_EQ(readAll(id), "mine");
        EXPECT_TRUE(outboxEmpty());
    }
}

// The user removes, renames or moves a file on the volume while its upload is under way: the
// upload ends on the name and folder it started with, and the change is made on the node after.
TEST_F(StreamingEdges, ARemovalOrMoveOnTheVolumeDuringAnUploadIsReplayedOnTheNode) {
    struct Case {
        const char* what;
        bool synced;  // a file already on the service (a new version), else a new file
        // What the user does on the volume while the upload waits, given the file and the folder.
        std::function<void(StreamingDrive&, std::uint64_t, std::uint64_t folder)> meanwhile;
        bool removed;
        std::string finalName;  // where the file ends up when not removed
        bool inFolder;
    };
    const Case cases[] = {
        {"a new file removed", false,
         [](StreamingDrive& d, std::uint64_t id, std::uint64_t) { d.remove(id, "new-1.txt", StreamingDrive::rootID); }, true, "", false},
        {"a new file renamed", false,
         [](StreamingDrive& d, std::uint64_t id, std::uint64_t) {
             d.rename(id, StreamingDrive::rootID, "new-2.txt", "renamed-2.txt", StreamingDrive::rootID, std::nullopt);
         },
         false, "renamed-2.txt", false},
        {"a new file moved into a folder under another name", false,
         [](StreamingDrive& d, std::uint64_t id, std::uint64_t folder) {
             d.rename(id, StreamingDrive::rootID, "new-3.txt", "moved-3.txt", folder, std::nullopt);
         },
         false, "moved-3.txt", true},
        {"a synced file removed while its version goes up", true,
         [](StreamingDrive& d, std::uint64_t id, std::uint64_t) { d.remove(id, "old-4.txt", StreamingDrive::rootID); }, true, "", false},
        {"a synced file moved into a folder under another name while its version goes up", true,
         [](StreamingDrive& d, std::uint64_t id, std::uint64_t folder) {
             d.rename(id, StreamingDrive::rootID, "old-5.txt", "moved-5.txt", folder, std::nullopt);
         },
         false, "moved-5.txt", true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        nextRow();
        const std::string name = (c.synced ? "old-" : "new-") + std::to_string(row) + ".txt";
        const auto folder = drive->createDirectory("Inbox " + std::to_string(row), StreamingDrive::rootID);
        const auto folderNode = *drive->nodeId(folder.id);
        std::optional<std::string> original;
        if (c.synced) original = putRemote("root", name, "v0").id;
        const auto id = c.synced ? idOf(name) : drive->createFile(name, StreamingDrive::rootID).id;
        save(id, "contents " + std::to_string(row));

        // Only the drive's own upload is counted and held.
        service->clearJournal();
        service->addFault("POST", kUploadStart, Fault::delayed(kHeld));
        uploadsOn();
        ASSERT_TRUE(service->waitForArrivals("POST", kUploadStart, 1));
        c.meanwhile(*drive, id, folder.id);
        ASSERT_TRUE(drained());
        EXPECT_TRUE(outboxEmpty());

        // Every node that ever held the file's name, by the name it has now.
        std::vector<RemoteNode> nodes;
        for (const auto& n : service->nodes()) {
            if (n.isFolder()) continue;
            const auto shown = open(n.nameEnc);
            if (shown == name || shown == c.finalName) nodes.push_back(n);
        }
        ASSERT_EQ(nodes.size(), 1u) << "one node, never a second file";
        const auto& n = nodes.front();
        if (original) {
            EXPECT_EQ(n.id, *original);
        }
        if (c.removed) {
            EXPECT_TRUE(n.deletedAt) << "the removal reached the node";
            continue;
        }
        EXPECT_FALSE(n.deletedAt);
        EXPECT_EQ(open(n.nameEnc), c.finalName);
        EXPECT_EQ(n.parentId, c.inFolder ? folderNode : "root");
        EXPECT_EQ(remoteText(n.id), "contents " + std::to_string(row));
        EXPECT_EQ(drive->nodeId(id), n.id) << "the item stands for the node";
        EXPECT_EQ(drive->lookup(c.finalName, c.inFolder ? folder.id : StreamingDrive::rootID).id, id);
    }
}

TEST_F(StreamingEdges, AMoveOnAnotherDeviceStaysWhereThatDevicePutTheFile) {
    // The service completes a version where its upload session began: another device's move
    // made meanwhile, or before the save but after the volume last placed the file, stays,
    // unless the file is moved on the volume after that.
    enum class When { whileItGoesUp, beforeTheSave };
    struct Case {
        const char* what;
        When when;
        bool ofAnItem;       // a file of the volume, else an entry an earlier run left
        bool intoFolder;     // moved into a folder, else renamed where it is
        bool renamedHere;    // then renamed on the volume while the version completes
    };
    const Case cases[] = {
        {"moved into a folder while its version goes up", When::whileItGoesUp, true, true, false},
        {"renamed while its version goes up", When::whileItGoesUp, true, false, false},
        {"moved into a folder before the save, the volume showing it there", When::beforeTheSave, true, true, false},
        {"an entry an earlier run left, moved into a folder while it goes up", When::whileItGoesUp, false, true, false},
        {"moved into a folder while its version goes up, then renamed on the volume", When::whileItGoesUp, true, true, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nextRow();
        const std::string name = "f-" + std::to_string(++row) + ".bin";
        const std::string contents = "this device's bytes " + std::to_string(row);
        const auto folder = drive->createDirectory("sub " + std::to_string(row), StreamingDrive::rootID);
        const auto folderNode = *drive->nodeId(folder.id);
        // Where the other device puts the file, and where it ends.
        const std::string movedName = c.intoFolder ? name : "renamed-" + name;
        const auto movedDir = c.intoFolder ? folder.id : StreamingDrive::rootID;
        const std::string finalName = c.renamedHere ? "mine-" + name : movedName;
        const auto finalDir = c.renamedHere ? StreamingDrive::rootID : movedDir;
        const auto original = putRemote("root", name, "v0");
        const auto elsewhere = [&] {
            if (c.intoFolder) {
                remoteMove(original.id, folderNode, name);
            } else {
                remoteRename(original.id, movedName);
            }
        };

        std::optional<std::uint64_t> id;
        Manifest m;
        if (c.ofAnItem) {
            id = idOf(name);
            if (c.when == When::beforeTheSave) {
                elsewhere();
                sync();
                ASSERT_EQ(idOf(movedName, movedDir), *id) << "the volume shows the file where it went";
            }
            save(*id, contents);
        } else {
            m = leaveEntry(name, contents, "root", original.id);
        }
        // Only this device's upload is held and waited for.
        service->clearJournal();
        service->addFault("POST", kUploadStart, Fault::delayed(kHeld));
        if (c.renamedHere) service->addFault("POST", kUploadComplete, Fault::delayed(kHeld));
        std::thread uploader;
        if (c.ofAnItem) {
            uploadsOn();
        } else {
            uploader = std::thread([&] { drive->outbox().upload(m, false); });
        }
        ASSERT_TRUE(service->waitForArrivals("POST", kUploadStart, 1));
        if (c.when == When::whileItGoesUp) elsewhere();
        if (c.renamedHere) {
            ASSERT_TRUE(service->waitForArrivals("POST", kUploadComplete, 1));
            drive->rename(*id, movedDir, movedName, finalName, finalDir, std::nullopt);
        }
        if (uploader.joinable()) uploader.join();
        ASSERT_TRUE(drained());
        EXPECT_TRUE(outboxEmpty());

        const auto node = service->node(original.id);
        ASSERT_TRUE(node.has_value());
        EXPECT_FALSE(node->deletedAt);
        EXPECT_EQ(node->parentId, finalDir == folder.id ? folderNode : "root");
        EXPECT_EQ(open(node->nameEnc), finalName);
        EXPECT_EQ(remoteText(original.id), contents) << "the new version landed";
        EXPECT_FALSE(remoteFiles("root").contains(name)) << "nothing is left where the file was";
        if (!id) continue;
        EXPECT_EQ(drive->nodeId(*id), original.id);
        std::uint64_t shown = 0;
        EXPECT_EQ(errnoOf([&] { shown = drive->lookup(finalName, finalDir).id; }), 0) << "the volume shows it where it was put last";
        EXPECT_EQ(shown, *id);
        EXPECT_EQ(errnoOf([&] { drive->lookup(name, StreamingDrive::rootID); }), ENOENT);
        EXPECT_EQ(readAll(*id), contents);
    }
}

TEST_F(StreamingEdges, AFileRenamedWhileItsUploadEndsIsShownUnderItsNewNameOnly) {
    // An upload's completion puts the node where the upload began; until the rename made on the
    // volume meanwhile reaches the node (the request held here), the volume still shows the file
    // under its new name only, and its old name is free.
    enum class When { beforeTheLastLook, whileItCompletes };
    struct Case {
        const char* what;
        bool synced;  // a new version of a file on the service, else a new file's first upload
        When when;
    };
    const Case cases[] = {
        {"a new file renamed while it goes up", false, When::beforeTheLastLook},
        {"a synced file renamed while its version goes up", true, When::beforeTheLastLook},
        {"a synced file renamed while its version's completion is answered", true, When::whileItCompletes},
    };
    constexpr const char* kNodes = "/?v1/nodes/.*";
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        nextRow();
        const std::string name = "was-" + std::to_string(row) + ".txt";
        const std::string renamed = "now-" + std::to_string(row) + ".txt";
        if (c.synced) putRemote("root", name, "v0");
        const auto id = c.synced ? idOf(name) : drive->createFile(name, StreamingDrive::rootID).id;
        save(id, "contents " + std::to_string(row));

        service->clearJournal();
        service->addFault("POST", c.when == When::whileItCompletes ? kUploadComplete : kUploadStart, Fault::delayed(kHeld));
        // The request that brings the node to the new name after the completion: the rename's own
        // move of a synced file goes first.
        const int ownMoves = c.synced ? 1 : 0;
        service->addFault("PATCH", kNodes, Fault::delayed(kHeld * 3), 1, ownMoves);
        uploadsOn();
        ASSERT_TRUE(service->waitForArrivals("POST", c.when == When::whileItCompletes ? kUploadComplete : kUploadStart, 1));
        drive->rename(id, StreamingDrive::rootID, name, renamed, StreamingDrive::rootID, std::nullopt);
        ASSERT_TRUE(service->waitForArrivals("PATCH", kNodes, static_cast<std::size_t>(ownMoves) + 1));

        // The completion has landed, and the node's move to the new name waits.
        EXPECT_EQ(errnoOf([&] { EXPECT_EQ(drive->lookup(renamed, StreamingDrive::rootID).id, id); }), 0);
        EXPECT_EQ(errnoOf([&] { drive->lookup(name, StreamingDrive::rootID); }), ENOENT) << "the old name is free";
        std::set<std::string> listed;
        for (const auto& e : drive->entries(StreamingDrive::rootID)) listed.insert(e.name);
        EXPECT_TRUE(listed.contains(renamed));
        EXPECT_FALSE(listed.contains(name));
        EXPECT_EQ(drive->attributes(id).parent, StreamingDrive::rootID);

        ASSERT_TRUE(drained());
        EXPECT_EQ(drive->lookup(renamed, StreamingDrive::rootID).id, id);
        EXPECT_EQ(errnoOf([&] { drive->lookup(name, StreamingDrive::rootID); }), ENOENT);
        const auto files = remoteFiles();
        EXPECT_TRUE(files.contains(renamed));
        EXPECT_FALSE(files.contains(name));
    }
}

TEST_F(StreamingEdges, ANewFileRenamedOverAnotherWhileItGoesUpIsTheOnlyFileOfThatName) {
    // Its upload's end moves its node onto the other file's name, which sends that file to the
    // trash on the service: from then on the name is the new file's, and removing it removes it.
    putRemote("root", "target.txt", "the file replaced");
    const auto id = drive->createFile("draft.txt", StreamingDrive::rootID).id;
    save(id, "the new file");
    service->clearJournal();
    service->addFault("POST", kUploadStart, Fault::delayed(kHeld));
    uploadsOn();
    ASSERT_TRUE(service->waitForArrivals("POST", kUploadStart, 1));
    drive->rename(id, StreamingDrive::rootID, "draft.txt", "target.txt", StreamingDrive::rootID, std::nullopt);
    ASSERT_TRUE(drained());

    EXPECT_EQ(drive->lookup("target.txt", StreamingDrive::rootID).id, id);
    const auto listed = drive->entries(StreamingDrive::rootID);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().attributes.id, id);
    drive->remove(id, "target.txt", StreamingDrive::rootID);
    EXPECT_EQ(errnoOf([&] { drive->lookup("target.txt", StreamingDrive::rootID); }), ENOENT);
    EXPECT_TRUE(drive->entries(StreamingDrive::rootID).empty());
    EXPECT_TRUE(remoteFiles().empty()) << "nothing comes back";
}

TEST_F(StreamingEdges, ANewFilesNodeNeverShowsUnderTheNameItLeftBeforeTheFileIsBoundToIt) {
    // The completion's answer (or a sync before it) brings a new file's node in under the name
    // the upload was sent with. Renamed since, the file shows under its new name only, also
    // before the drive has bound it to that node (held here by its move lock).
    const std::string name = "sent-as.txt";
    const std::string renamed = "renamed-since.txt";
    const auto id = drive->createFile(name, StreamingDrive::rootID).id;
    save(id, "the new file");
    service->addFault("POST", kUploadComplete, Fault::delayed(kHeld));
    uploadsOn();
    ASSERT_TRUE(service->waitForArrivals("POST", kUploadComplete, 1));
    drive->rename(id, StreamingDrive::rootID, name, renamed, StreamingDrive::rootID, std::nullopt);
    {
        std::unique_lock<std::mutex> binding(drive->tree().find(id)->moveLock);
        std::optional<LocalNode> made;
        for (int tries = 0; tries < 400 && !made; ++tries) {
            made = mirror->child("root", name);
            if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(made.has_value()) << "the completion brought the node in";
        EXPECT_EQ(errnoOf([&] { drive->lookup(name, StreamingDrive::rootID); }), ENOENT);
        EXPECT_EQ(drive->lookup(renamed, StreamingDrive::rootID).id, id);
        std::set<std::string> listed;
        for (const auto& e : drive->entries(StreamingDrive::rootID)) listed.insert(e.name);
        EXPECT_EQ(listed, (std::set<std::string>{renamed}));
    }
    ASSERT_TRUE(drained());
    EXPECT_EQ(remoteFiles().size(), 1u);
    EXPECT_TRUE(remoteFiles().contains(renamed));
    EXPECT_EQ(drive->lookup(renamed, StreamingDrive::rootID).id, id);
}

TEST_F(StreamingEdges, ANewFileUploadedJustBeforeARunEndedIsNeverSentAgainAsASecondFile) {
    // A run that ends right after a new file's completion, before its entry goes, leaves the
    // entry behind. The file may be renamed, here or on another device, before the next run gets
    // to the entry: the entry's bytes are that file's already, never a second file under the
    // name it left.
    struct Case {
        const char* what;
        bool here;  // renamed on the volume, else on another device
    };
    const Case cases[] = {{"renamed on the volume", true}, {"renamed on another device", false}};
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        nextRow();
        const std::string name = "new-" + std::to_string(row) + ".txt";
        const std::string renamed = "moved-" + std::to_string(row) + ".txt";
        const std::string contents = "sent once " + std::to_string(row);
        save(drive->createFile(name, StreamingDrive::rootID).id, contents);

        // The entry as it stands while the completion is under way.
        service->addFault("POST", kUploadComplete, Fault::delayed(kHeld));
        uploadsOn();
        ASSERT_TRUE(service->waitForArrivals("POST", kUploadComplete, 1));
        std::map<stdfs::path, std::string> left;
        for (const auto& e : stdfs::directory_iterator(drive->outboxDir())) left[e.path().filename()] = fs::readFile(e.path());
        ASSERT_EQ(left.size(), 2u);
        ASSERT_TRUE(drained());
        const auto node = remoteFiles().at(name);

        // The run ended right there; the next one can't reach the service at first.
        const auto outbox = drive->outboxDir();
        drive.reset();
        for (const auto& [file, bytes] : left) std::ofstream(outbox / file, std::ios::binary) << bytes;
        service->addFault("POST", kUploadStart, Fault::error(503, "unavailable"), 0);
        drive = makeDrive(home.path());
        drive->outbox().kickOutbox();
        if (c.here) {
            drive->rename(idOf(name), StreamingDrive::rootID, name, renamed, StreamingDrive::rootID, std::nullopt);
        } else {
            remoteRename(node, renamed);
            sync();
        }
        service->clearFaults();
        uploadsOn();
        ASSERT_TRUE(drained());
        EXPECT_TRUE(outboxEmpty());

        const auto files = remoteFiles();
        EXPECT_FALSE(files.contains(name)) << "no second file under the name it left";
        ASSERT_TRUE(files.contains(renamed));
        EXPECT_EQ(files.at(renamed), node);
        EXPECT_EQ(remoteText(node), contents);
        EXPECT_EQ(drive->lookup(renamed, StreamingDrive::rootID).name, renamed);
        EXPECT_EQ(errnoOf([&] { drive->lookup(name, StreamingDrive::rootID); }), ENOENT);
    }
}

// ---- Outbox entries whose place is gone ----

TEST_F(StreamingEdges, ANotFoundAnswerForAFolderSendsTheEntryToTheRoot) {
    struct Case {
        const char* what;
        // The folder is deleted for good on the service, the mirror not told yet; else the
        // service answers 404 for a folder it still lists (an injected fault).
        bool purgeFolder;
    };
    const Case cases[] = {
        {"the folder was deleted for good elsewhere", true},
        {"the service answers 404 for a folder it still lists", false},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nextRow();
        const auto folder = remoteFolder("root", "Projects " + std::to_string(++row));
        sync();  // the mirror has the folder live
        if (c.purgeFolder) {
            service->trashNode(folder.id);
            service->purgeNode(folder.id);
        } else {
            service->addFault("POST", kUploadStart, Fault::error(404, "not_found", "The folder is gone."));
        }
        const std::string name = "report-" + std::to_string(row) + ".txt";
        const auto m = leaveEntry(name, "kept safe", folder.id);

        drive->outbox().upload(m, false);
        const auto stored = storedManifest(m.id);
        ASSERT_TRUE(stored) << "the entry is kept";
        EXPECT_EQ(stored->parentId, "root") << "and sent to the root";
        auto expected = m;
        expected.parentId = "root";
        EXPECT_EQ(*stored, expected) << "nothing else changes";
        EXPECT_TRUE(stdfs::exists(drive->outboxDir() / (m.id + ".data")));

        service->clearFaults();
        ASSERT_TRUE(drained());
        const auto files = remoteFiles("root");
        ASSERT_TRUE(files.contains(name));
        EXPECT_EQ(remoteText(files.at(name)), "kept safe");
        EXPECT_TRUE(remoteFiles(folder.id).empty());
        EXPECT_TRUE(outboxEmpty());
    }
}

// An entry whose folder the mirror does not know, or knows as gone, lands in the root in the same
// upload rather than after a refusal.
TEST_F(StreamingEdges, AnEntryWhoseFolderIsNotKnownGoesToTheRootAtOnce) {
    struct Case {
        const char* what;
        bool trashed;  // a folder in the trash, else one the mirror never had
    };
    const Case cases[] = {
        {"a folder the mirror never had", false},
        {"a folder in the trash", true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nextRow();
        std::string folderId = "6A1F0C2E-0000-4000-8000-00000000000" + std::to_string(++row);
        if (c.trashed) {
            folderId = remoteFolder("root", "Gone " + std::to_string(row)).id;
            service->trashNode(folderId);
            sync();
        }
        const std::string name = "landing-" + std::to_string(row) + ".txt";
        const auto m = leaveEntry(name, "kept safe", folderId);

        drive->outbox().upload(m, false);
        EXPECT_FALSE(storedManifest(m.id)) << "uploaded in that one upload";
        const auto texts = remoteTexts("root");
        ASSERT_TRUE(texts.contains(name)) << ::testing::PrintToString(texts);
        EXPECT_EQ(texts.at(name), "kept safe");
    }
}

// The node an entry was a version of is gone from the mirror: the entry goes up as a new file
// where the manifest says, and a name another device took there gives it the next numbered name,
// whether the service refuses the name as the session opens or as it completes.
TEST_F(StreamingEdges, AnEntryWhoseNodeIsGoneGoesUpAsANewFileUnderTheNextFreeName) {
    for (const bool atOpening : {true, false}) {
        SCOPED_TRACE(atOpening ? "the name is checked as the session opens" : "the name is checked as it completes");
        nextRow();
        service->setNamesCheckedAtUploadStart(atOpening);
        const auto folder = remoteFolder("root", std::string("Memos ") + (atOpening ? "a" : "b"));
        putRemote(folder.id, "Memo.txt", "theirs");
        sync();
        const auto m = leaveEntry("Memo.txt", "mine", folder.id, std::string("5B2E9D41-0000-4000-8000-00000000000") + (atOpening ? "1" : "2"));

        drive->outbox().upload(m, false);
        service->setNamesCheckedAtUploadStart(false);
        EXPECT_FALSE(storedManifest(m.id)) << "uploaded in that one upload";
        auto texts = remoteTexts(folder.id);
        EXPECT_EQ(texts["Memo.txt"], "theirs");
        texts.erase("Memo.txt");
        ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(remoteTexts(folder.id));
        EXPECT_TRUE(texts.begin()->first.starts_with("Memo ")) << texts.begin()->first;
        EXPECT_EQ(texts.begin()->second, "mine");
    }
}

// An earlier run found the entry's node deleted for good and marked the entry recovered: it goes
// up as a copy of its own beside the node, never as a version over what the node holds now.
TEST_F(StreamingEdges, AnEntryMarkedRecoveredUploadsAsARecoveredCopyBesideTheNode) {
    struct Case {
        const char* what;
        bool trashFolder;      // the node's folder is in the trash: the copy goes to the root
        bool copyAlreadyThere;  // a recovered copy of an earlier run already holds the name
    };
    const Case cases[] = {
        {"beside the node in its folder", false, false},
        {"the node's folder is in the trash: in the root", true, false},
        {"a recovered copy already there is kept, the new one takes another name", false, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nextRow();
        const auto folder = engine->createFolder("root", "Plans " + std::to_string(++row), std::nullopt, 1);
        const auto node = putRemote(folder.id, "Plan.key", "theirs");
        if (c.copyAlreadyThere) putRemote(folder.id, "Plan (recovered).key", "an older recovery");
        if (c.trashFolder) {
            service->trashNode(folder.id);
            sync();
        }
        leaveEntry("Plan.key", "my edits", folder.id, node.id, true);

        ASSERT_TRUE(drained());
        EXPECT_TRUE(outboxEmpty());
        EXPECT_EQ(remoteText(node.id), "theirs") << "the node keeps what it holds";
        const std::string where = c.trashFolder ? "root" : folder.id;
        auto texts = remoteTexts(where);
        if (!c.trashFolder) {
            EXPECT_EQ(texts["Plan.key"], "theirs");
            texts.erase("Plan.key");
        }
        if (c.copyAlreadyThere) {
            EXPECT_EQ(texts["Plan (recovered).key"], "an older recovery");
            texts.erase("Plan (recovered).key");
            ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(remoteTexts(where));
            EXPECT_TRUE(texts.begin()->first.starts_with("Plan (recovered)")) << texts.begin()->first;
            EXPECT_EQ(texts.begin()->second, "my edits");
        } else {
            EXPECT_EQ(texts, (std::map<std::string, std::string>{{"Plan (recovered).key", "my edits"}}));
        }
    }
}

// ---- One entry, two uploaders ----

// Whoever takes an outbox entry first uploads it; the other lets it be, whether it is the
// outbox worker, a direct call or the item's own upload strand.
TEST_F(StreamingEdges, TwoUploadsOfOneOutboxEntryAtOnceMakeOneUpload) {
    struct Case {
        const char* what;
        bool ofAnItem;  // the snapshot of a file made here, else an entry left by an earlier run
        bool strandFirst;
    };
    const Case cases[] = {
        {"an entry an earlier run left, uploaded by two calls", false, false},
        {"an item's snapshot: its strand first, then a direct call", true, true},
        {"an item's snapshot: a direct call first, then its strand", true, false},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nextRow();
        const std::string name = "once-" + std::to_string(++row) + ".txt";
        const std::string contents = "sent once " + std::to_string(row);
        std::optional<std::uint64_t> id;
        Manifest m;
        if (c.ofAnItem) {
            id = drive->createFile(name, StreamingDrive::rootID).id;
            save(*id, contents);
            m = outboxEntryOf(*id);
        } else {
            m = leaveEntry(name, contents);
        }
        service->clearJournal();
        service->addFault("POST", kUploadStart, Fault::delayed(kHeld));

        // The first uploader is held at the service; the second comes while it is.
        std::thread first;
        if (c.strandFirst) {
            uploadsOn();
        } else {
            first = std::thread([&] { drive->outbox().upload(m, false); });
        }
        ASSERT_TRUE(service->waitForArrivals("POST", kUploadStart, 1));
        std::thread second;
        if (c.ofAnItem && !c.strandFirst) {
            uploadsOn();
        } else {
            second = std::thread([&] { drive->outbox().upload(m, false); });
        }
        if (first.joinable()) first.join();
        if (second.joinable()) second.join();
        ASSERT_TRUE(drained());

        EXPECT_EQ(uploadStarts(), 1u) << "one upload session";
        EXPECT_EQ(service->arrivals("POST", kUploadComplete), 1u);
        const auto files = remoteFiles("root");
        ASSERT_TRUE(files.contains(name));
        EXPECT_EQ(remoteText(files.at(name)), contents);
        EXPECT_TRUE(outboxEmpty());
        if (id) {
            EXPECT_EQ(drive->nodeId(*id), files.at(name)) << "the item is bound to the one node";
            std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
            EXPECT_EQ(drive->tree().item(*id)->queuedUploads, 0);
        }
    }
}

}  // namespace
}  // namespace vt::streamingtest
