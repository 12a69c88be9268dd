#include <algorithm>
#include <filesystem>
#include <fstream>

#include "framework/crypto/DataEncoding.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "platform/fs/FileSystem.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

namespace stdfs = std::filesystem;
using Policy = StreamingDrive::XattrPolicy;

class StreamingDriveXattrTest : public StreamingTest {};

TEST_F(StreamingDriveXattrTest, PoliciesOnPresentAndMissingNames) {
    struct Case {
        const char* what;
        bool present;
        Policy policy;
        std::optional<std::string> value;
        int expectedErrno;
        std::optional<std::string> after;  // the attribute's value afterwards; none when absent
    };
    const std::vector<Case> cases = {
        {"always sets a new name", false, Policy::always, "new", 0, "new"},
        {"always overwrites", true, Policy::always, "new", 0, "new"},
        {"always without bytes removes", true, Policy::always, std::nullopt, 0, std::nullopt},
        {"always without bytes on a missing name does nothing", false, Policy::always, std::nullopt, 0, std::nullopt},
        {"create on a missing name", false, Policy::create, "new", 0, "new"},
        {"create on an existing name keeps the old bytes", true, Policy::create, "new", EEXIST, "old"},
        {"replace on an existing name", true, Policy::replace, "new", 0, "new"},
        {"replace on a missing name", false, Policy::replace, "new", ENODATA, std::nullopt},
        {"remove ignores the bytes given", true, Policy::remove, "new", 0, std::nullopt},
        {"remove of a missing name", false, Policy::remove, std::nullopt, ENODATA, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = drive->createFile(std::string("f-") + std::to_string(&c - cases.data()), StreamingDrive::rootID).id;
        if (c.present) drive->setXattr("user.tag", toBytes("old"), id, Policy::always);
        const auto value = c.value ? std::optional<Bytes>(toBytes(*c.value)) : std::nullopt;
        EXPECT_EQ(errnoOf([&] { drive->setXattr("user.tag", value, id, c.policy); }), c.expectedErrno);
        if (c.after) {
            EXPECT_EQ(toText(drive->xattr("user.tag", id)), *c.after);
            EXPECT_EQ(drive->xattrNames(id), std::vector<std::string>{"user.tag"});
        } else {
            EXPECT_EQ(errnoOf([&] { drive->xattr("user.tag", id); }), ENODATA);
            EXPECT_TRUE(drive->xattrNames(id).empty());
        }
    }
}

TEST_F(StreamingDriveXattrTest, NamesSortedPerItemUnknownIdsStaleAndReadOnlyAllowed) {
    const auto a = drive->createFile("a", StreamingDrive::rootID).id;
    const auto b = drive->createFile("b", StreamingDrive::rootID).id;
    drive->readOnly = true;
    for (const auto* name : {"user.z", "user.a", "user.m"}) drive->setXattr(name, toBytes("v"), a, Policy::always);
    EXPECT_EQ(drive->xattrNames(a), (std::vector<std::string>{"user.a", "user.m", "user.z"}));
    EXPECT_TRUE(drive->xattrNames(b).empty());
    EXPECT_EQ(errnoOf([&] { drive->xattr("user.a", b); }), ENODATA);

    const std::uint64_t unknown = 0x8000'0000'0000'1234;
    EXPECT_EQ(errnoOf([&] { drive->xattrNames(unknown); }), ESTALE);
    EXPECT_EQ(errnoOf([&] { drive->xattr("user.a", unknown); }), ESTALE);
    EXPECT_EQ(errnoOf([&] { drive->setXattr("user.a", toBytes("v"), unknown, Policy::always); }), ESTALE);
}

// ---- Reclaim ----

class StreamingDriveReclaimTest : public StreamingTest {
protected:
    void SetUp() override {
        StreamingTest::SetUp();
        remoteFile("root", "remote.txt", 5);
        remoteFolder("root", "folder");
        sync();
    }
    void tag(std::uint64_t id) { drive->setXattr("user.tag", toBytes("kept"), id, Policy::always); }
    bool tagged(std::uint64_t id) { return drive->xattrNames(id) == std::vector<std::string>{"user.tag"}; }
    // Whether the drive still holds the item (a ghost is not revived by asking).
    bool registered(std::uint64_t id) { return drive->tree().contains(id); }
    // The item's snapshot waiting in the outbox.
    StreamingDrive::UploadManifest outboxEntryOf(std::uint64_t id) {
        for (const auto& entry : stdfs::directory_iterator(drive->outboxDir())) {
            if (entry.path().extension() != ".json") continue;
            const auto m = StreamingDrive::UploadManifest::decode(fs::readFile(entry.path()));
            if (m && m->itemID == id) return *m;
        }
        ADD_FAILURE() << "no snapshot of item " << id;
        return {};
    }
};

TEST_F(StreamingDriveReclaimTest, IdleRemoteItemGoesAndComesBackAsAGhost) {
    const auto id = idOf("remote.txt");
    drive->reclaim(id);
    EXPECT_FALSE(registered(id));
    EXPECT_EQ(drive->attributes(id).size, 5);  // the id is revived from the mirror
    EXPECT_TRUE(registered(id));

    // Reclaiming an id twice, and the root, changes nothing.
    drive->reclaim(id);
    drive->reclaim(id);
    EXPECT_EQ(drive->attributes(id).size, 5);
    drive->reclaim(StreamingDrive::rootID);
    EXPECT_TRUE(registered(StreamingDrive::rootID));
}

TEST_F(StreamingDriveReclaimTest, BusyItemsStayUntouched) {
    // The host's open modes and the write side's marks, as the file operations leave them.
    struct Case {
        const char* what;
        std::function<void(StreamingDrive::Item&)> makeBusy;
    };
    const std::vector<Case> cases = {
        {"open for reading", [](StreamingDrive::Item& it) { it.openRead = true; }},
        {"open for writing", [](StreamingDrive::Item& it) { it.openWrite = true; }},
        {"dirty", [](StreamingDrive::Item& it) { it.dirty = true; }},
        {"with a queued upload", [](StreamingDrive::Item& it) { it.queuedUploads = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = idOf("remote.txt");
        {
            std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
            c.makeBusy(*drive->tree().item(id));
        }
        drive->reclaim(id);
        EXPECT_TRUE(registered(id));
        // Back to idle for the next case.
        {
            std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
            const auto it = drive->tree().item(id);
            it->openRead = it->openWrite = it->dirty = false;
            it->queuedUploads = 0;
        }
        drive->reclaim(id);
        EXPECT_FALSE(registered(id));
    }
}

TEST_F(StreamingDriveReclaimTest, ItemsTheOverlayListsStay) {
    // A created file is listed in its directory's overlay until the mirror knows it.
    const auto created = drive->createFile("new.txt", StreamingDrive::rootID).id;
    {
        std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
        drive->tree().item(created)->dirty = false;
    }
    drive->reclaim(created);
    EXPECT_TRUE(registered(created));

    // A directory holding local children stays; once they are gone, it may go.
    const auto folder = idOf("folder");
    const auto child = drive->createFile(".DS_Store", folder).id;
    drive->reclaim(folder);
    EXPECT_TRUE(registered(folder));
    drive->remove(child, ".DS_Store", folder);
    drive->reclaim(folder);
    EXPECT_FALSE(registered(folder));
}

// Extended attributes last while the drive runs, also once the host let go of their item and
// it was dropped: the item the host is given next for the same file has them. A removed item's
// go with it.
TEST_F(StreamingDriveReclaimTest, ExtendedAttributesOutliveTheItemButNotItsRemoval) {
    const auto file = idOf("remote.txt");
    const auto folder = idOf("folder");
    const auto made = drive->createFile("made.txt", folder).id;
    save(made, "made here");
    uploadsOn();
    ASSERT_TRUE(drained());
    for (const auto id : {file, folder, made}) {
        tag(id);
        drive->reclaim(id);
        ASSERT_FALSE(registered(id));
    }
    // Found again by name, and renamed by another device meanwhile.
    const auto madeNode = engine->nodeAtPath("folder/made.txt");
    ASSERT_TRUE(madeNode);
    engine->rename(madeNode->id, "moved.txt");
    EXPECT_TRUE(tagged(idOf("remote.txt")));
    EXPECT_TRUE(tagged(idOf("folder")));
    EXPECT_TRUE(tagged(idOf("moved.txt", folder)));
    EXPECT_EQ(idOf("moved.txt", folder), made);

    // A removed file takes its attributes along; a file made under its name has none.
    drive->remove(file, "remote.txt", StreamingDrive::rootID);
    drive->reclaim(file);
    const auto again = drive->createFile("remote.txt", StreamingDrive::rootID).id;
    EXPECT_TRUE(drive->xattrNames(again).empty());
}

TEST_F(StreamingDriveReclaimTest, RemovedLocalItemGoesWithItsFile) {
    const auto id = drive->createFile(".DS_Store", StreamingDrive::rootID).id;
    drive->open(id, false, true);
    drive->write(id, 0, bytesOf("local"));
    drive->close(id, false, false);
    drive->open(id, false, true);  // the host still holds it when it removes the name
    drive->remove(id, ".DS_Store", StreamingDrive::rootID);
    ASSERT_EQ(std::distance(stdfs::directory_iterator(drive->localDir()), stdfs::directory_iterator()), 1);
    drive->close(id, false, false);
    drive->reclaim(id);
    EXPECT_EQ(errnoOf([&] { drive->attributes(id); }), ESTALE);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(drive->localDir()), stdfs::directory_iterator()), 0);
}

// A new file not yet on the service, clean because its snapshot was taken: its staging copy and
// manifest are what a restart uploads it from, so reclaiming the item never deletes them.
TEST_F(StreamingDriveReclaimTest, ACleanNewFileKeepsItsStagingCopyAndManifest) {
    struct Case {
        const char* what;
        std::optional<testing::Fault> uploadFault;  // the answer to the one upload tried before the reclaim
        bool uploadsLater;
    };
    const std::vector<Case> cases = {
        {"its snapshot waits for an upload lane", std::nullopt, true},
        {"its upload failed and waits to be tried again", testing::Fault::error(408, "timeout"), true},
        {"its upload was refused and set aside", testing::Fault::error(403, "refused", "No."), false},
    };
    std::vector<std::string> expectedOnService;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "new" + std::to_string(i) + ".txt";
        const std::string contents = "written before any upload " + std::to_string(i);
        const auto id = drive->createFile(name, StreamingDrive::rootID).id;
        drive->open(id, true, true);
        drive->write(id, 0, bytesOf(contents));
        drive->close(id, false, false);
        if (c.uploadFault) {
            service->addFault("POST", "/?v1/uploads", *c.uploadFault, 0);
            drive->outbox().upload(outboxEntryOf(id), true);
            service->clearFaults();
        }
        const auto it = drive->tree().item(id);
        {
            std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
            ASSERT_FALSE(it->dirty);
            ASSERT_EQ(it->queuedUploads, c.uploadFault ? 0 : 1);
            ASSERT_EQ(it->backing(), StreamingDrive::Backing::pending());
        }
        const auto staging = *it->staging();
        const auto manifest = drive->stagingDir() / (*it->stagingKey() + ".json");

        drive->reclaim(id);
        EXPECT_TRUE(stdfs::exists(staging));
        EXPECT_TRUE(stdfs::exists(manifest));
        EXPECT_EQ(drive->attributes(id).size, static_cast<std::int64_t>(contents.size()));
        drive->open(id, true, false);
        EXPECT_EQ(toText(drive->read(id, 0, 100)), contents);
        drive->close(id, false, false);
        if (c.uploadsLater) expectedOnService.push_back(name);
    }
    uploadsOn();
    ASSERT_TRUE(drive->waitForUploads(60));
    std::vector<std::string> onService;
    for (const auto& n : service->nodes()) {
        if (!n.isFolder() && !n.deletedAt && open(n.nameEnc).starts_with("new")) onService.push_back(open(n.nameEnc));
    }
    std::sort(onService.begin(), onService.end());
    EXPECT_EQ(onService, expectedOnService);
}

// A synced file whose new version is on the service needs its staging copy only while the host
// holds it open. Reclaimed, it lets go of the copy and its manifest: left behind, the next start
// would upload them again as a recovered copy.
TEST_F(StreamingDriveReclaimTest, ACleanSyncedFileLetsGoOfItsStagingCopyAndManifest) {
    const auto id = idOf("remote.txt");
    drive->open(id, true, false);  // a reader that stays
    drive->open(id, true, true);
    drive->setSize(id, 0);
    drive->write(id, 0, bytesOf("new version"));
    drive->close(id, true, false);
    uploadsOn();
    ASSERT_TRUE(drive->waitForUploads(60));
    const auto it = drive->tree().item(id);
    const auto staging = *it->staging();
    const auto manifest = drive->stagingDir() / (*it->stagingKey() + ".json");
    ASSERT_TRUE(stdfs::exists(manifest)) << "kept for the reader";
    {
        // The host lets go of the reader without a release (its session ended).
        std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
        ASSERT_FALSE(it->dirty);
        ASSERT_EQ(it->queuedUploads, 0);
        it->openRead = false;
    }

    drive->reclaim(id);
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_FALSE(stdfs::exists(manifest));
    EXPECT_EQ(drive->attributes(id).size, 11) << "the id comes back from the mirror with the new version";
    drive->outbox().recoverStaging();
    EXPECT_FALSE(drive->hasUploadsInFlight()) << "nothing is uploaded again";
}

// A file made on the volume has a number of its own, not its node's: once its upload binds it to
// its node and the host lets go of it, the next lookup or listing of the node gives that number
// back, however often this happens. Programs compare the numbers they read at different times
// (an archiver checks that the file it made is still the one there before it replaces it).
TEST_F(StreamingDriveReclaimTest, AFileMadeHereKeepsItsIdAfterItsUploadAndReclaim) {
    const auto folder = idOf("folder");
    struct Made {
        std::string name;
        std::uint64_t dir;
        std::uint64_t id;
    };
    std::vector<Made> made;
    for (const auto& [name, dir] : {std::pair<std::string, std::uint64_t>{"made.txt", StreamingDrive::rootID}, {"deep.txt", folder}}) {
        const auto id = drive->createFile(name, dir).id;
        save(id, "made here: " + name);
        made.push_back({name, dir, id});
    }
    uploadsOn();
    ASSERT_TRUE(drained());
    const auto listedId = [&](const Made& m, bool makeItems) -> std::uint64_t {
        for (const auto& e : drive->entries(m.dir, makeItems)) {
            if (e.name == m.name) return e.attributes.id;
        }
        return 0;
    };
    for (const auto& m : made) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(drive->nodeId(m.id).has_value()) << "bound to its node";
        ASSERT_NE(m.id, StreamingDrive::fileID(*drive->nodeId(m.id)));
        for (int round = 0; round < 2; ++round) {
            drive->reclaim(m.id);
            ASSERT_FALSE(drive->tree().contains(m.id)) << "let go of";
            EXPECT_EQ(listedId(m, false), m.id) << "listed before any lookup";
            EXPECT_EQ(drive->lookup(m.name, m.dir).id, m.id);
            EXPECT_EQ(drive->attributes(m.id).size, static_cast<std::int64_t>(("made here: " + m.name).size()));
            drive->reclaim(m.id);
            EXPECT_EQ(listedId(m, true), m.id) << "listed with items made";
            EXPECT_EQ(drive->lookup(m.name, m.dir).id, m.id);
        }
    }
    // A node read from the service keeps its usual id through the same steps.
    const auto remote = idOf("remote.txt");
    drive->reclaim(remote);
    EXPECT_EQ(idOf("remote.txt"), remote);
}

// The kept number of a file made here outlives the ghost table's starting over, and belongs to
// one node only: when its item comes to stand for another node, the first node's next item gets
// its usual id.
TEST_F(StreamingDriveReclaimTest, AKeptIdOutlivesTheGhostsAndBelongsToOneNode) {
    auto& tree = drive->tree();
    const auto node = [](const std::string& id) {
        LocalNode n;
        n.id = id;
        n.parentId = "root";
        n.name = id;
        return n;
    };
    // An item made here and bound to its node, as its upload's end binds it.
    const auto id = tree.randomID();
    const auto made = std::make_shared<StreamingDrive::Item>(id, false, StreamingDrive::Backing::pending(), StreamingDrive::rootID,
                                                             "made", 0, 0);
    tree.addToOverlay(made, StreamingDrive::rootID);
    {
        std::lock_guard<std::recursive_mutex> guard(tree.lock());
        tree.dropFromOverlay(*made, StreamingDrive::rootID);
        made->setBacking(StreamingDrive::Backing::remote("n-made"));
        tree.bindNode("n-made", id);
    }
    ASSERT_TRUE(tree.release(id));
    // More items of nodes read from the service let go of than the ghost table holds.
    for (int i = 0; i < 50'002; ++i) tree.release(tree.itemFor(node("n-read-" + std::to_string(i)), StreamingDrive::rootID)->id);
    EXPECT_EQ(tree.idOfNode("n-made"), id);
    const auto again = tree.itemFor(node("n-made"), StreamingDrive::rootID);
    ASSERT_EQ(again->id, id);

    // Its item becomes a version of another node (as a file renamed over another's does).
    {
        std::lock_guard<std::recursive_mutex> guard(tree.lock());
        tree.unbindNode("n-made", id);
        again->setBacking(StreamingDrive::Backing::remote("n-other"));
        tree.bindNode("n-other", id);
    }
    ASSERT_TRUE(tree.release(id));
    EXPECT_EQ(tree.idOfNode("n-other"), id);
    EXPECT_EQ(tree.itemFor(node("n-made"), StreamingDrive::rootID)->id, StreamingDrive::fileID("n-made"));
    EXPECT_EQ(tree.itemFor(node("n-other"), StreamingDrive::rootID)->id, id);
}

// ---- Counts ----

class StreamingDriveCountsTest : public StreamingTest {};

// The files still to go up: the outbox's entries, and the files whose changes have not reached it.
TEST_F(StreamingDriveCountsTest, PendingUploadsAreTheOutboxEntriesAndTheChangesNotYetInIt) {
    EXPECT_EQ(drive->pendingUploadCount(), 0);
    std::vector<std::uint64_t> made;
    for (const auto* name : {"a", "b", "c"}) made.push_back(drive->createFile(name, StreamingDrive::rootID).id);  // new files are dirty
    std::ofstream(drive->outboxDir() / "one.json") << "{}";
    EXPECT_EQ(drive->pendingUploadCount(), 4);
    for (const auto* name : {"two.json", "three.json", "four.json", "data.bin"}) std::ofstream(drive->outboxDir() / name) << "{}";
    EXPECT_EQ(drive->pendingUploadCount(), 7);
    // A file whose snapshot is in the outbox counts once, by its entry.
    drive->open(made[0], false, true);
    drive->close(made[0], false, false);
    EXPECT_EQ(drive->pendingUploadCount(), 7);
}

// A removed file never goes up, whatever reached it after its removal: a program writing through
// a shared mapping of a file it unlinked (as a database does with its shared-memory file) makes
// the kernel write the pages back into it, and its close comes later still. Once the outbox is
// drained nothing waits, and the host may let go of the files.
TEST_F(StreamingDriveCountsTest, RemovedFilesLeaveNothingWaiting) {
    struct Case {
        const char* what;
        bool uploadedFirst;
        std::function<void(std::uint64_t)> afterRemoval;
    };
    const std::vector<Case> cases = {
        {"new, written back after its removal", false, [&](std::uint64_t id) { drive->write(id, 0, bytesOf("written back")); }},
        {"new, its size changed after its removal", false, [&](std::uint64_t id) { drive->setSize(id, 3); }},
        {"uploaded, written back after its removal", true, [&](std::uint64_t id) { drive->write(id, 4, bytesOf("written back")); }},
        {"uploaded, its size changed after its removal", true, [&](std::uint64_t id) { drive->setSize(id, 0); }},
    };
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "mapped-" + std::to_string(i);
        const auto id = drive->createFile(name, StreamingDrive::rootID).id;
        if (c.uploadedFirst) {
            save(id, "first version");
            uploadsOn();
            ASSERT_TRUE(drained());
            uploadsOff();
        }
        // Mapped: the descriptor is closed (its writer flushed), the mapping keeps the file open.
        drive->open(id, true, true);
        drive->write(id, 0, bytesOf("through the mapping"));
        drive->flushWriter(id);
        drive->remove(id, name, StreamingDrive::rootID);
        c.afterRemoval(id);
        drive->close(id, false, false);
        ids.push_back(id);
    }
    uploadsOn();
    ASSERT_TRUE(drained());
    EXPECT_EQ(drive->pendingUploadCount(), 0);
    for (const auto id : ids) {
        drive->reclaim(id);
        EXPECT_FALSE(drive->tree().contains(id)) << "item " << id << " let go of";
    }
    EXPECT_TRUE(stdfs::is_empty(drive->stagingDir()));
    EXPECT_TRUE(stdfs::is_empty(drive->outboxDir()));
    EXPECT_TRUE(remoteFiles().empty()) << "nothing removed is on the service";
}

TEST_F(StreamingDriveCountsTest, StagingBytesAddTheDirectFilesOfTheThreeFolders) {
    EXPECT_EQ(drive->stagingBytes(), 0);
    const std::string block(64 * 1024, 'x');
    std::ofstream(drive->stagingDir() / "a.data") << block;
    std::ofstream(drive->outboxDir() / "b.data") << block;
    std::ofstream(drive->localDir() / "c.data") << block;
    const auto three = drive->stagingBytes();
    EXPECT_GE(three, 3 * 64 * 1024);
    stdfs::create_directory(drive->stagingDir() / "sub");
    std::ofstream(drive->stagingDir() / "sub" / "deep.data") << block;
    EXPECT_EQ(drive->stagingBytes(), three);
}

}  // namespace
}  // namespace vt::streamingtest
