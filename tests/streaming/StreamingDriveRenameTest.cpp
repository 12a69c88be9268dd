#include <filesystem>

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
        const auto key = drive->item(id)->stagingKey();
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
    EXPECT_TRUE(stdfs::exists(drive->stagingDir() / (*drive->item(draft)->stagingKey() + ".json")));
    EXPECT_EQ(drive->rename(draft, root, "draft.txt", ".DS_Store", root, std::nullopt), ".DS_Store");
    EXPECT_TRUE(drive->attributes(draft).isLocalOnly);
    EXPECT_FALSE(stdfs::exists(drive->stagingDir() / (*drive->item(draft)->stagingKey() + ".json")));

    // A local file moved into the synced drive gets a staging copy, a manifest and a snapshot.
    const auto local = drive->createFile("notes.txt", localFolder).id;
    drive->open(local, true, true);
    drive->write(local, 0, bytesOf("kept here"));
    drive->close(local, false, false);
    EXPECT_EQ(drive->rename(local, localFolder, "notes.txt", "notes.txt", root, std::nullopt), "notes.txt");
    EXPECT_FALSE(drive->attributes(local).isLocalOnly);
    const auto staging = drive->item(local)->staging();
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

}  // namespace
}  // namespace vt::streamingtest
