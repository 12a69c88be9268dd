#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "framework/store/SettingsStore.h"
#include "tests/fpwrite/WriteFixture.h"

namespace vt::fpwrite {
namespace {

using Create = WriteTest;

std::size_t filesIn(const std::filesystem::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

TEST_F(Create, FolderFileAndEmptyFileReachTheService) {
    const auto folder = createFolder(ItemIdentifier::rootContainer(), "Projects");
    ASSERT_FALSE(folder.error.has_value()) << folder.error->what();
    EXPECT_EQ(folder.pending, fp::ItemFields::none);
    EXPECT_FALSE(folder.shouldFetchContent);
    EXPECT_EQ(folder.item->filename(), "Projects");
    const auto folderId = idOf(folder);
    ASSERT_TRUE(service->node(folderId).has_value());
    EXPECT_EQ(service->node(folderId)->type, "folder");

    const std::string bytes(3 * 1048576 + 7, 'q');
    auto pending = harness->startCreateItem(itemTemplate(ItemIdentifier(folderId), "plan.txt", fp::UTType::plainText()),
                                            fp::ItemFields::contents, localFile("plan", bytes));
    const auto file = pending.wait();
    ASSERT_FALSE(file.error.has_value()) << file.error->what();
    EXPECT_EQ(file.pending, fp::ItemFields::none);
    EXPECT_FALSE(file.shouldFetchContent);
    EXPECT_EQ(file.item->parentItemIdentifier().rawValue(), folderId);
    EXPECT_EQ(file.item->documentSize(), static_cast<std::int64_t>(bytes.size()));
    // Sized to the file and advanced to its end by the bytes sent.
    EXPECT_EQ(pending.progress->totalUnitCount(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(pending.progress->completedUnitCount(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(service->node(idOf(file))->size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_TRUE(std::filesystem::exists(files.path() / "plan"));  // the system's file is left alone

    // Without contents: an empty file on the service, progress of 1, no stand-in file left over.
    auto emptyPending = harness->startCreateItem(itemTemplate(ItemIdentifier(folderId), "blank", std::nullopt),
                                                 fp::ItemFields::filename, std::nullopt);
    const auto empty = emptyPending.wait();
    ASSERT_FALSE(empty.error.has_value()) << empty.error->what();
    EXPECT_EQ(service->node(idOf(empty))->type, "file");
    EXPECT_EQ(service->node(idOf(empty))->size, 0);
    EXPECT_EQ(emptyPending.progress->totalUnitCount(), 1);
    EXPECT_EQ(filesIn(systemTemp.path()), 0u);
    // A small upload leaves no notice.
    EXPECT_FALSE(meta("lastUploadDone").has_value());
}

TEST_F(Create, ExcludedNamesAndLinksAreRefusedBeforeTheServiceHearsOfThem) {
    const auto elsewhere = remoteFolder("root", "Unseen");  // not in the mirror: would need a sync
    auto link = localFile("target", "abc");
    const auto linkPath = files.path() / "link";
    std::filesystem::create_symlink(link, linkPath);
    service->clearJournal();

    struct Case {
        const char* what;
        std::string name;
        std::optional<fp::UTType> type;
        std::optional<std::filesystem::path> contents;
        bool mayAlreadyExist;
    };
    const Case cases[] = {
        {"finder's own file", ".DS_Store", fp::UTType::data(), link, false},
        {"resource fork, may already exist", "._notes.txt", fp::UTType::data(), link, true},
        {"link by type", "shortcut", fp::UTType::symbolicLink(), std::nullopt, false},
        {"link on disk", "shortcut", fp::UTType::data(), linkPath, false},
        {"link without a type", "shortcut", std::nullopt, linkPath, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result =
            harness
                ->startCreateItem(itemTemplate(ItemIdentifier(elsewhere.id), c.name, c.type), fp::ItemFields::contents,
                                  c.contents,
                                  c.mayAlreadyExist ? fp::CreateItemOptions::mayAlreadyExist : fp::CreateItemOptions::none)
                .wait();
        ASSERT_TRUE(result.error.has_value());
        EXPECT_TRUE(result.error->is(fp::ErrorCode::excludedFromSync));
        EXPECT_TRUE(result.error->userInfo().empty());
    }
    EXPECT_TRUE(service->journal().empty());

    // The trash can't hold new items.
    const auto inTrash = createFolder(ItemIdentifier::trashContainer(), "Nope");
    ASSERT_TRUE(inTrash.error.has_value());
    EXPECT_TRUE(inTrash.error->is(fp::ErrorCode::cannotSynchronize));
}

TEST_F(Create, MayAlreadyExistReusesOnlyALiveFileOfTheSameNameAndSize) {
    const auto first = createFile(ItemIdentifier::rootContainer(), "Photo.JPG", std::string("12345"));
    const auto firstId = idOf(first);
    const auto uploadsBefore = uploadSessions();

    // Same name in another letter case, same size: the existing file, nothing sent.
    const auto replay = createFile(ItemIdentifier::rootContainer(), "photo.jpg", std::string("abcde"), true);
    EXPECT_EQ(idOf(replay), firstId);
    EXPECT_EQ(uploadSessions(), uploadsBefore);

    // Another size: uploaded, under a numbered name since the name is taken.
    const auto bigger = createFile(ItemIdentifier::rootContainer(), "Photo.JPG", std::string("123456"), true);
    ASSERT_FALSE(bigger.error.has_value());
    EXPECT_NE(idOf(bigger), firstId);
    EXPECT_EQ(bigger.item->filename(), "Photo 2.JPG");

    // A folder of that name does not stand for a file, nor a file for a folder.
    const auto folder = createFolder(ItemIdentifier::rootContainer(), "Notes");
    const auto fileNamedLikeFolder = createFile(ItemIdentifier::rootContainer(), "Notes", std::string(""), true);
    EXPECT_NE(idOf(fileNamedLikeFolder), idOf(folder));
    EXPECT_EQ(fileNamedLikeFolder.item->filename(), "Notes 2");
    const auto folderNamedLikeFile = createFolder(ItemIdentifier::rootContainer(), "Photo.JPG", true);
    EXPECT_EQ(folderNamedLikeFile.item->filename(), "Photo 3.JPG");
    // The same folder again is answered as it is.
    const auto folderAgain = createFolder(ItemIdentifier::rootContainer(), "notes", true);
    EXPECT_EQ(idOf(folderAgain), idOf(folder));
}

TEST_F(Create, ATakenNameGetsTheNextNumberBeforeTheExtension) {
    const auto first = createFile(ItemIdentifier::rootContainer(), "report.pdf", std::string("one"));
    const auto second = createFile(ItemIdentifier::rootContainer(), "report.pdf", std::string("two"));
    ASSERT_FALSE(second.error.has_value());
    EXPECT_EQ(second.item->filename(), "report 2.pdf");
    EXPECT_TRUE(remoteNamed("root", "report 2.pdf").has_value());
    const auto folder = createFolder(ItemIdentifier::rootContainer(), "report.pdf");
    EXPECT_EQ(folder.item->filename(), "report 3.pdf");
}

// The engine numbers a taken name itself when it completes an upload, and the creation numbers
// it again around each whole upload: with every name up to "a 50.txt" taken, the first upload
// tries fifty names and is thrown away, the second succeeds at its second name.
TEST_F(Create, NestedNumberingCostsAWholeUploadPerOuterAttempt) {
    remoteFile("root", "a.txt");
    for (int n = 2; n <= 50; ++n) remoteFile("root", "a " + std::to_string(n) + ".txt");
    service->clearJournal();

    const auto made = createFile(ItemIdentifier::rootContainer(), "a.txt", std::string(100, 'z'));
    ASSERT_FALSE(made.error.has_value()) << made.error->what();
    EXPECT_EQ(made.item->filename(), "a 2 2.txt");
    const auto sessions = uploadSessions();
    const auto completions = requestsTo("POST", {"v1", "uploads", "*", "complete"});
    std::cout << "[ cost ] sessions=" << sessions << " completions=" << completions << "\n";
    EXPECT_EQ(sessions, 2u);
    EXPECT_EQ(completions, 52u);
}

TEST_F(Create, AParentTheMirrorLacksIsSyncedInFirst) {
    const auto fresh = remoteFolder("root", "From the phone");
    ASSERT_FALSE(mirror().node(fresh.id).has_value());
    service->clearJournal();
    const auto made = createFolder(ItemIdentifier(fresh.id), "Inside");
    ASSERT_FALSE(made.error.has_value()) << made.error->what();
    EXPECT_EQ(requestCount("GET", "/v1/changes"), 1u);
    EXPECT_EQ(made.item->parentItemIdentifier().rawValue(), fresh.id);
    EXPECT_TRUE(mirror().node(fresh.id).has_value());

    // Known now: no further sync.
    service->clearJournal();
    createFile(ItemIdentifier(fresh.id), "x.bin", std::string("x"));
    EXPECT_EQ(requestCount("GET", "/v1/changes"), 0u);

    // Without a network the sync's failure ends the request.
    const auto other = remoteFolder("root", "Later");
    service->addFault("GET", "/?v1/changes", testing::Fault::withStatus(503), 0);
    const auto offline = createFolder(ItemIdentifier(other.id), "Inside");
    ASSERT_TRUE(offline.error.has_value());
    EXPECT_TRUE(offline.error->is(fp::ErrorCode::serverUnreachable));
}

TEST_F(Create, TheLargeUploadNoticeStartsAboveTwoHundredMillionBytes) {
    LocalNode node;
    node.id = "n1";
    node.name = "movie.mov";
    node.size = 200000000;
    provider().notifyUploaded(node);
    EXPECT_FALSE(meta("lastUploadDone").has_value());
    EXPECT_FALSE(toastPosted());

    // The companion app hears of the notice through the signal.
    node.size = 200000001;
    provider().notifyUploaded(node);
    EXPECT_EQ(meta("lastUploadDone"), "movie.mov");
    EXPECT_TRUE(toastPosted());

    SettingsStore::update([](DriveSettings& s) { s.notifyOnUploadDone = false; });
    node.name = "other.mov";
    node.size = 900000000;
    provider().notifyUploaded(node);
    EXPECT_EQ(meta("lastUploadDone"), "movie.mov");
    EXPECT_FALSE(toastPosted());
}

// The user cancels a new file's upload through the request's progress: the request completes
// once, as cancelled by the user, and the service is left without the file; what is left of the
// upload session does not stand in the way of the next creation under that name.
TEST_F(Create, CancellingTheUploadCompletesOnceAsCancelledAndLeavesNoFile) {
    struct Case {
        const char* why;
        bool direct;
        const char* partRoute;
    };
    const Case cases[] = {
        {"parts sent straight to storage", true, "/storage/parts/.+"},
        {"parts sent through the service", false, "/v1/uploads/[^/]+/parts/[0-9]+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string name = std::string("Cancelled ") + (c.direct ? "direct" : "through") + ".bin";
        service->clearJournal();
        service->setDirectUploads(c.direct);
        // Every part is held at the service until the request gives up.
        service->addFault("PUT", c.partRoute, testing::Fault::delayed(std::chrono::seconds(30)), 0);
        auto pending = harness->startCreateItem(itemTemplate(ItemIdentifier::rootContainer(), name, fp::UTType::data()),
                                                fp::ItemFields::filename | fp::ItemFields::contents,
                                                localFile(name, std::string(3 << 20, 'c')));
        ASSERT_TRUE(service->waitForArrivals("PUT", c.partRoute, 1));
        pending.cancel();
        const auto result = pending.wait();
        ASSERT_TRUE(result.error.has_value());
        EXPECT_TRUE(result.error->is(fp::CocoaCode::userCancelled))
            << result.error->domain() << " " << result.error->code();
        EXPECT_EQ(pending.slot->calls(), 1);
        EXPECT_FALSE(remoteNamed("root", name).has_value());
        EXPECT_EQ(requestsTo("POST", {"v1", "uploads", "*", "complete"}), 0u);

        // Made again: under its own name, with the new contents, and the session the cancelled
        // upload left open is thrown away then.
        service->clearFaults();
        const auto again = createFile(ItemIdentifier::rootContainer(), name, std::string("again"));
        ASSERT_FALSE(again.error.has_value()) << again.error->what();
        EXPECT_EQ(again.item->filename(), name);
        ASSERT_TRUE(remoteNamed("root", name).has_value());
        EXPECT_EQ(remoteNamed("root", name)->size, 5);
        EXPECT_EQ(service->nodes().size(), 1u + (c.direct ? 1u : 2u));
        EXPECT_TRUE(service->uploadIds().empty());
    }
}

// The system may drop the extension while a request is still running: the request keeps the
// provider it uses and completes as usual.
TEST_F(Create, ACreationRunningWhenTheExtensionGoesStillCompletes) {
    // The creation is held at the service until the extension is gone.
    service->addFault("POST", "/?v1/nodes", testing::Fault::delayed(std::chrono::milliseconds(500)));
    auto pending = harness->startCreateItem(itemTemplate(ItemIdentifier::rootContainer(), "Outlived", fp::UTType::folder()),
                                            fp::ItemFields::filename, std::nullopt, fp::CreateItemOptions::none);
    ASSERT_TRUE(service->waitForArrivals("POST", "/?v1/nodes", 1));
    extension.reset();
    const auto result = pending.wait();
    ASSERT_FALSE(result.error.has_value()) << result.error->what();
    EXPECT_EQ(result.item->filename(), "Outlived");
    EXPECT_TRUE(service->node(result.item->itemIdentifier().rawValue()).has_value());
}

}  // namespace
}  // namespace vt::fpwrite
