#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "framework/streaming/DriveTree.h"
#include "platform/fs/FileSystem.h"
#include "platform/json/Json.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

namespace stdfs = std::filesystem;
using testing::Fault;
constexpr const char* kNode = "/?v1/nodes/.*";
constexpr std::uint64_t root = StreamingDrive::rootID;

// A synced tree: a file, an empty folder and a folder with a child; plus a local folder.
class StreamingDriveRenameTest : public StreamingTest {
protected:
    void SetUp() override {
        StreamingTest::SetUp();
        remoteFile("root", "report.txt", 5);
        remoteFolder("root", "empty");
        const auto full = remoteFolder("root", "full");
        remoteFile(full.id, "inside.txt", 3);
        sync();
        localFolder = drive->createDirectory(".TemporaryItems", root).id;
    }
    std::uint64_t localFolder = 0;

    bool named(const std::string& name, std::uint64_t dir = root) {
        return errnoOf([&] { drive->lookup(name, dir); }) == 0;
    }
    // The stored manifest of a pending file's staging copy.
    json::Json stagingManifest(std::uint64_t id) {
        const auto key = drive->tree().item(id)->stagingKey();
        return json::parse(fs::readFile(drive->stagingDir() / (*key + ".json")));
    }
};

TEST_F(StreamingDriveRenameTest, RefusedRenamesChangeNothing) {
    const auto file = idOf("report.txt");
    const auto full = idOf("full");
    const auto inside = idOf("inside.txt", full);
    const auto empty = idOf("empty");
    const auto sub = drive->createDirectory("sub", full).id;
    struct Case {
        const char* what;
        std::uint64_t id, from;
        std::string to;
        std::uint64_t in;
        std::optional<std::uint64_t> over;
        int expected;
    };
    const std::vector<Case> cases = {
        {"a folder into itself", full, root, "x", full, std::nullopt, EINVAL},
        {"a folder into its own subtree", full, root, "x", sub, std::nullopt, EINVAL},
        {"the root", root, StreamingDrive::parentOfRootID, "x", empty, std::nullopt, EINVAL},
        {"a file over a folder", file, root, "empty", root, empty, EISDIR},
        {"a folder over a file", empty, root, "report.txt", root, file, ENOTDIR},
        {"a folder over a folder with children", empty, root, "full", root, full, ENOTEMPTY},
        {"a file into a file", file, root, "x", inside, std::nullopt, ENOTDIR},
        {"a synced file to a local-only name", file, root, ".DS_Store", root, std::nullopt, EPERM},
        {"a synced file into a local folder", file, root, "report.txt", localFolder, std::nullopt, EPERM},
        {"a local folder into the synced drive", localFolder, root, "visible", root, std::nullopt, EXDEV},
        {"a bad name", file, root, "a/b", root, std::nullopt, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errnoOf([&] { drive->rename(c.id, c.from, "", c.to, c.in, c.over); }), c.expected);
    }
    EXPECT_TRUE(named("report.txt"));
    EXPECT_TRUE(named("inside.txt", full));
    EXPECT_TRUE(named("empty"));
    drive->readOnly = true;
    EXPECT_EQ(errnoOf([&] { drive->rename(file, root, "", "other.txt", root, std::nullopt); }), EROFS);
}

TEST_F(StreamingDriveRenameTest, SyncedFileMovesOnTheServiceAndCaseChangesAreRenames) {
    const auto file = idOf("report.txt");
    EXPECT_EQ(drive->rename(file, root, "report.txt", "Report.txt", root, file), "Report.txt");
    EXPECT_EQ(drive->lookup("report.txt", root).name, "Report.txt");
    const auto full = idOf("full");
    EXPECT_EQ(drive->rename(file, root, "Report.txt", "moved.txt", full, std::nullopt), "moved.txt");
    EXPECT_EQ(idOf("moved.txt", full), file);
    EXPECT_FALSE(named("Report.txt"));
    EXPECT_EQ(drive->attributes(file).parent, full);
}

TEST_F(StreamingDriveRenameTest, ATakenNameIsReplacedEvenWhenTheHostNamesNoTarget) {
    const auto file = idOf("report.txt");
    const auto other = remoteFile("root", "other.txt", 9);
    sync();
    EXPECT_EQ(drive->rename(file, root, "report.txt", "other.txt", root, std::nullopt), "other.txt");
    EXPECT_EQ(idOf("other.txt"), file);
    EXPECT_EQ(drive->attributes(file).size, 5);
    sync();
    const auto gone = service->node(other.id);
    EXPECT_TRUE(!gone || gone->deletedAt.has_value() || gone->purged);
}

// The host's callers match names by case while the drive folds it: a name that differs only in
// case from a different entry's is not that entry's name, and taking it would replace a file
// nobody named. Such a rename is refused as creating that name is, whether or not the host names
// the entry, and nothing changes. (Canonically equivalent spellings are one name: see the
// namespace tests.)
TEST_F(StreamingDriveRenameTest, ANameThatIsAnotherSpellingOfAnotherEntryIsRefused) {
    const std::string composed = "caf\xC3\xA9.txt";  // é as one code point
    const auto cafeNode = remoteFile("root", composed, 4).id;
    remoteFile("root", "synced.txt", 6);
    sync();
    const auto report = idOf("report.txt");
    const auto reportNode = *drive->nodeId(report);
    const auto cafe = idOf(composed);
    const auto empty = idOf("empty");
    const auto emptyNode = *drive->nodeId(empty);
    const auto full = idOf("full");
    const auto synced = idOf("synced.txt");
    const auto draft = drive->createFile("draft.txt", root).id;
    const auto fresh = drive->createFile("fresh.txt", root).id;
    struct Case {
        const char* what;
        std::uint64_t id;
        std::string to;
        bool hostNamesTheEntry;  // as `over`, the way a host that folds names would
    };
    const std::vector<Case> cases = {
        {"a synced file onto another case of a synced file", synced, "Report.txt", true},
        {"the same, the host naming no entry", synced, "REPORT.TXT", false},
        {"a new file onto another case of a synced file", fresh, "Report.txt", true},
        {"a synced file onto another case of a new file", synced, "Draft.txt", true},
        {"a new file onto another case of a new file", fresh, "DRAFT.txt", false},
        {"a synced file onto another case of a composed name, decomposed", synced, "Cafe\xCC\x81.txt", true},
        {"a folder onto another case of an empty folder", full, "Empty", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::uint64_t> over = c.hostNamesTheEntry ? std::optional(drive->lookup(c.to, root).id) : std::nullopt;
        EXPECT_EQ(errnoOf([&] { drive->rename(c.id, root, "", c.to, root, over); }), EEXIST);
    }
    const std::vector<std::pair<std::string, std::uint64_t>> kept = {
        {"report.txt", report}, {composed, cafe}, {"empty", empty}, {"full", full},
        {"synced.txt", synced}, {"draft.txt", draft}, {"fresh.txt", fresh}};
    for (const auto& [name, id] : kept) {
        EXPECT_EQ(drive->lookup(name, root), (StreamingDrive::NamedID{id, name})) << name;
        EXPECT_FALSE(drive->tree().item(id)->unlinked) << name;
    }
    for (const auto& node : {reportNode, cafeNode, emptyNode}) {
        ASSERT_TRUE(service->node(node).has_value());
        EXPECT_FALSE(service->node(node)->deletedAt.has_value()) << open(service->node(node)->nameEnc) << " went to the trash";
    }
    EXPECT_EQ(drive->entries(root).size(), kept.size() + 1) << "and the local folder";
}

// An entry's own change of case or composition is a rename, and a rename onto an entry's exact
// name replaces it.
TEST_F(StreamingDriveRenameTest, AnEntryRespellsItsOwnNameAndAnExactNameIsReplaced) {
    const std::string composed = "caf\xC3\xA9.txt";
    const std::string decomposed = "cafe\xCC\x81.txt";
    remoteFile("root", composed, 4);
    sync();
    const auto cafe = idOf(composed);
    const auto report = idOf("report.txt");
    const auto draft = drive->createFile("draft.txt", root).id;
    const auto naive = drive->createFile("na\xC3\xAFve.txt", root).id;
    // The service keeps names composed: a synced file's new spelling is the service's.
    EXPECT_EQ(drive->rename(cafe, root, composed, decomposed, root, cafe), composed);
    EXPECT_EQ(drive->rename(draft, root, "draft.txt", "Draft.TXT", root, std::nullopt), "Draft.TXT");
    EXPECT_EQ(drive->rename(naive, root, "", "nai\xCC\x88ve.txt", root, naive), "nai\xCC\x88ve.txt");
    EXPECT_EQ(drive->lookup("draft.txt", root), (StreamingDrive::NamedID{draft, "Draft.TXT"}));
    EXPECT_EQ(drive->lookup("na\xC3\xAFve.txt", root), (StreamingDrive::NamedID{naive, "nai\xCC\x88ve.txt"}));
    EXPECT_EQ(idOf(composed), cafe);

    // The exact stored spelling names the entry: it is replaced, as POSIX rename does.
    EXPECT_EQ(drive->rename(draft, root, "Draft.TXT", "report.txt", root, report), "report.txt");
    EXPECT_EQ(idOf("report.txt"), draft);
    const auto fresh = drive->createFile("fresh.txt", root).id;
    EXPECT_EQ(drive->rename(fresh, root, "fresh.txt", "nai\xCC\x88ve.txt", root, std::nullopt), "nai\xCC\x88ve.txt");
    EXPECT_EQ(idOf("nai\xCC\x88ve.txt"), fresh);
    EXPECT_TRUE(drive->tree().item(naive)->unlinked);
}

TEST_F(StreamingDriveRenameTest, ARefusedMoveLosesNoTarget) {
    const auto file = idOf("report.txt");
    const auto pending = drive->createFile("draft.txt", root).id;
    for (const auto& fault : {Fault::error(409, "conflict", "taken"), Fault::dropConnection()}) {
        service->addFault("PATCH", kNode, fault, 2);
        EXPECT_NE(errnoOf([&] { drive->rename(file, root, "report.txt", "draft.txt", root, pending); }), 0);
        service->clearFaults();
        EXPECT_EQ(idOf("draft.txt"), pending);
        EXPECT_EQ(idOf("report.txt"), file);
    }
    // A conflict reads as EEXIST.
    service->addFault("PATCH", kNode, Fault::error(409, "conflict", "taken"), 1);
    EXPECT_EQ(errnoOf([&] { drive->rename(file, root, "report.txt", "elsewhere.txt", root, std::nullopt); }), EEXIST);
    EXPECT_EQ(idOf("report.txt"), file);
    // Once the move succeeds the pending target goes.
    EXPECT_EQ(drive->rename(file, root, "report.txt", "draft.txt", root, pending), "draft.txt");
    EXPECT_EQ(idOf("draft.txt"), file);
}

TEST_F(StreamingDriveRenameTest, PendingAndLocalFilesChangeSidesWithTheirPlace) {
    // A new file given a local-only name stays here and is no longer uploaded.
    const auto draft = drive->createFile("draft.txt", root).id;
    EXPECT_TRUE(stdfs::exists(drive->stagingDir() / (*drive->tree().item(draft)->stagingKey() + ".json")));
    EXPECT_EQ(drive->rename(draft, root, "draft.txt", ".DS_Store", root, std::nullopt), ".DS_Store");
    EXPECT_TRUE(drive->attributes(draft).isLocalOnly);
    EXPECT_FALSE(stdfs::exists(drive->stagingDir() / (*drive->tree().item(draft)->stagingKey() + ".json")));

    // A local file moved into the synced drive gets a staging copy, a manifest and a snapshot.
    const auto local = drive->createFile("notes.txt", localFolder).id;
    drive->open(local, true, true);
    drive->write(local, 0, bytesOf("kept here"));
    drive->close(local, false, false);
    EXPECT_EQ(drive->rename(local, localFolder, "notes.txt", "notes.txt", root, std::nullopt), "notes.txt");
    EXPECT_FALSE(drive->attributes(local).isLocalOnly);
    const auto staging = drive->tree().item(local)->staging();
    ASSERT_TRUE(staging.has_value());
    EXPECT_EQ(staging->parent_path(), drive->stagingDir());
    EXPECT_EQ(fs::readFile(*staging), "kept here");
    EXPECT_TRUE(drive->hasUploadsInFlight());

    // A new file replacing a synced one keeps the node as the one its upload writes a new version of.
    const auto report = idOf("report.txt");
    const auto reportNode = *drive->nodeId(report);
    const auto fresh = drive->createFile("fresh.txt", root).id;
    EXPECT_EQ(drive->rename(fresh, root, "fresh.txt", "report.txt", root, report), "report.txt");
    EXPECT_EQ(idOf("report.txt"), fresh);
    EXPECT_EQ(stagingManifest(fresh)["nodeId"].get<std::string>(), reportNode);
    ASSERT_TRUE(service->node(reportNode).has_value());
    EXPECT_FALSE(service->node(reportNode)->deletedAt.has_value());
}

// A new file given a local-only name that a synced file holds replaces it: the synced file goes
// to the trash. When the service no longer has that node, the rename goes through all the same.
TEST_F(StreamingDriveRenameTest, AReplacedSyncedFileAlreadyGoneFromTheServiceDoesNotStopTheRename) {
    struct Case {
        const char* what;
        std::function<void(const std::string& nodeId)> before;  // what the service does first
        bool renamed;
    };
    // Each answer is held for two requests: the transfer layer tries a dropped connection once more.
    const auto answering = [this](const Fault& fault) {
        return [this, fault](const std::string&) { service->addFault("DELETE", kNode, fault, 2); };
    };
    const auto purgedElsewhere = [this](const std::string& nodeId) {
        service->trashNode(nodeId);
        service->purgeNode(nodeId);
    };
    const std::vector<Case> cases = {
        {"gone for good", answering(Fault::error(410, "gone")), true},
        {"not found", answering(Fault::error(404, "not_found")), true},
        {"purged by another device", purgedElsewhere, true},
        {"the service fails", answering(Fault::error(500, "unavailable")), false},
        {"the connection drops", answering(Fault::dropConnection()), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string source = "draft" + std::to_string(i) + ".txt";
        const std::string taken = "._synced" + std::to_string(i);
        const auto synced = remoteFile("root", taken, 4);
        sync();
        const auto target = idOf(taken);
        const auto draft = drive->createFile(source, root).id;
        drive->open(draft, true, true);
        drive->write(draft, 0, bytesOf("the only copy"));
        drive->close(draft, false, false);
        const auto key = *drive->tree().item(draft)->stagingKey();

        c.before(synced.id);
        const int error = errnoOf([&] { drive->rename(draft, root, source, taken, root, target); });
        service->clearFaults();
        if (c.renamed) {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(idOf(taken), draft);
            EXPECT_FALSE(named(source));
            EXPECT_TRUE(drive->attributes(draft).isLocalOnly);
            const auto listed = drive->entries(root);
            EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [&](const DriveEntry& e) { return e.name == taken; }), 1);
        } else {
            EXPECT_NE(error, 0);
            EXPECT_EQ(idOf(source), draft);
            EXPECT_EQ(idOf(taken), target);
            EXPECT_FALSE(drive->attributes(draft).isLocalOnly);
            EXPECT_TRUE(stdfs::exists(drive->stagingDir() / (key + ".json"))) << "the new file still uploads";
            ASSERT_TRUE(service->node(synced.id).has_value());
            EXPECT_FALSE(service->node(synced.id)->deletedAt.has_value());
        }
        // Whichever way it went, the new file's contents are where its name is.
        drive->open(draft, true, false);
        EXPECT_EQ(toText(drive->read(draft, 0, 100)), "the only copy");
        drive->close(draft, false, false);
    }
}

TEST_F(StreamingDriveRenameTest, ASyncedDirectoryRenamesAndMovesWithItsChildren) {
    const auto full = idOf("full");
    const auto fullNode = *drive->nodeId(full);
    const auto inside = idOf("inside.txt", full);
    const auto dest = drive->createDirectory("dest", root).id;

    EXPECT_EQ(drive->rename(full, root, "full", "Renamed", root, std::nullopt), "Renamed");
    EXPECT_EQ(idOf("renamed"), full);
    EXPECT_FALSE(named("full"));
    EXPECT_EQ(open(service->node(fullNode)->nameEnc), "Renamed");

    EXPECT_EQ(drive->rename(full, root, "Renamed", "Moved", dest, std::nullopt), "Moved");
    EXPECT_FALSE(named("Renamed"));
    EXPECT_EQ(idOf("Moved", dest), full);
    EXPECT_EQ(drive->attributes(full).parent, dest);
    EXPECT_EQ(service->node(fullNode)->parentId, drive->nodeId(dest));
    // The children go along: the same ids, reachable by name under the moved directory.
    EXPECT_EQ(idOf("inside.txt", full), inside);
    EXPECT_EQ(drive->attributes(inside).parent, full);
    const auto listed = drive->entries(full);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "inside.txt");
    EXPECT_EQ(listed[0].attributes.id, inside);
    // And still once the mirror is brought up to date.
    sync();
    EXPECT_EQ(idOf("inside.txt", idOf("Moved", dest)), inside);
    const auto rootNames = drive->entries(root);
    EXPECT_TRUE(std::none_of(rootNames.begin(), rootNames.end(), [](const DriveEntry& e) { return e.name == "Moved"; }));
}

// Whether a folder would move into itself is read from the destination's parents. A parent this
// device never looked at is still read, and a parent that can't be read fails the move: it is
// never taken for the top of the tree. Either way the service is not asked to move anything.
TEST_F(StreamingDriveRenameTest, AFolderMoveIsDecidedOnEveryParentOfItsDestination) {
    const auto full = idOf("full");
    const auto fullNode = *drive->nodeId(full);
    const auto empty = idOf("empty");
    const auto outer = remoteFolder("root", "outer");
    remoteFolder(outer.id, "inner");
    // Another device puts "empty" into a new folder inside "full", which this device never saw.
    const auto between = remoteFolder(fullNode, "between");
    remoteMove(*drive->nodeId(empty), between.id, "empty");
    sync();
    const auto inner = idOf("inner", idOf("outer"));

    service->clearJournal();
    EXPECT_EQ(errnoOf([&] { drive->rename(full, root, "full", "full", empty, std::nullopt); }), EINVAL)
        << "a folder into a folder below it";
    breakRows({outer.id});
    EXPECT_EQ(errnoOf([&] { drive->rename(full, root, "full", "full", inner, std::nullopt); }), EIO)
        << "a folder into a folder whose parent can't be read";
    mendRows();
    EXPECT_TRUE(service->requests("PATCH").empty());
    EXPECT_EQ(idOf("full"), full);

    // Once the parent reads again, the move goes ahead.
    EXPECT_EQ(drive->rename(full, root, "full", "full", inner, std::nullopt), "full");
    EXPECT_EQ(idOf("full", inner), full);
}

TEST_F(StreamingDriveRenameTest, ADirectoryReplacesAnEmptyDirectory) {
    // A synced directory over a synced empty one: the service trashes the one replaced.
    const auto full = idOf("full");
    const auto inside = idOf("inside.txt", full);
    const auto empty = idOf("empty");
    const auto emptyNode = *drive->nodeId(empty);
    EXPECT_EQ(drive->rename(full, root, "full", "empty", root, empty), "empty");
    // At once, before anything else brings news from the service, the name is the moved one's.
    EXPECT_EQ(idOf("empty"), full);
    const auto listed = drive->entries(root);
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const DriveEntry& e) { return e.name == "empty"; }), 1);
    EXPECT_EQ(idOf("inside.txt", full), inside);
    EXPECT_FALSE(named("full"));
    ASSERT_TRUE(service->node(emptyNode).has_value());
    EXPECT_TRUE(service->node(emptyNode)->deletedAt.has_value());

    // A local directory over an empty local one.
    const auto kept = drive->createDirectory("kept", localFolder).id;
    drive->createFile("child", kept);
    const auto replaced = drive->createDirectory("replaced", localFolder).id;
    EXPECT_EQ(drive->rename(kept, localFolder, "kept", "replaced", localFolder, replaced), "replaced");
    EXPECT_EQ(idOf("replaced", localFolder), kept);
    EXPECT_TRUE(named("child", kept));
    EXPECT_FALSE(named("kept", localFolder));
    EXPECT_EQ(drive->entries(localFolder).size(), 1u);
}

TEST_F(StreamingDriveRenameTest, TheHostsCallbacksNeverRunUnderAnItemsMoveLock) {
    // A host's callback may come back into the drive for the same item: it must find its move
    // lock free. Looked at from another thread, since the calling thread owns the lock if held.
    const auto heldNow = [](StreamingDrive::Item& item) {
        bool held = false;
        std::thread([&] {
            held = !item.moveLock.try_lock();
            if (!held) item.moveLock.unlock();
        }).join();
        return held;
    };
    struct Case {
        const char* what;
        std::string callback;  // one the operation gives
        std::function<void()> run;
    };
    std::shared_ptr<StreamingDrive::Item> watched;
    std::vector<std::string> heldDuring;
    std::vector<std::string> seen;
    const auto watch = [&](const std::string& callback) {
        seen.push_back(callback);
        if (watched && heldNow(*watched)) heldDuring.push_back(callback);
    };
    drive->setOnChange([&] { watch("the change notice"); });
    drive->setLog([&](const std::string& line) { watch("the log line \"" + line + "\""); });
    const std::vector<Case> cases = {
        {"a removal", "the change notice", [&] {
             watched = drive->tree().item(idOf("report.txt"));
             drive->remove(watched->id, "report.txt", root);
         }},
        {"a synced file renamed over another whose sync after it fails", "the log line \"sync after replacing old.txt failed", [&] {
             remoteFile("root", "old.txt", 4);
             remoteFile("root", "new.txt", 3);
             sync();
             watched = drive->tree().item(idOf("new.txt"));
             service->addFault("GET", "/?v1/changes.*", Fault::error(500, "unavailable"), 1);
             drive->rename(watched->id, root, "new.txt", "old.txt", root, std::nullopt);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        heldDuring.clear();
        seen.clear();
        c.run();
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return s.rfind(c.callback, 0) == 0; }))
            << "never given: " << c.callback;
        EXPECT_EQ(heldDuring, std::vector<std::string>{});
        watched.reset();
        service->clearFaults();
    }
    drive->setOnChange({});
    drive->setLog({});
}

}  // namespace
}  // namespace vt::streamingtest
