/*
 * Drives the file provider extension the way the system would, with lookups, listings,
 * cancellation and callbacks, against a test service and a local mirror. The fixture tests create
 * nodes on the service, ask the harness for items, and then count the feed requests in the
 * service's journal to tell an answer from the mirror from one that needed a sync. Faults added to
 * the service stand for a lost or slow network, and captured logs show what was reported. The
 * start tests build the extension by hand, without a manager or with a database that can't open.
 * The last test covers the progress object's cancellation handler by itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/store/SQLiteDB.h"
#include "framework/store/VTPaths.h"
#include "platform/log/Log.h"
#include "tests/provider/ProviderTestSupport.h"

namespace vt::providertest {
namespace {

using testing::Fault;
using Extension = ProviderTest;
using fp::ItemIdentifier;

// Used for placing faults on the change feed; counting its requests goes through feedRequests,
// which has the path written out.
constexpr const char* kFeed = "/?v1/changes";

// Counts from the last clearJournal, so a test that wants the syncs of a single step clears the
// journal just before it.
std::size_t feedRequests(const testing::TestService& service) { return service.requests("GET", "/v1/changes").size(); }

TEST_F(Extension, ALookupOfANodeTheMirrorLacksSyncsFirstThenAnswers) {
    const auto docs = remoteFolder("root", "Documents");
    const auto file = remoteFile(docs.id, "Report.pdf", 1234);
    // Without this precondition the test would prove nothing, as the lookup could be answered
    // without a sync.
    ASSERT_FALSE(mirror().node(file.id).has_value());

    const auto result = harness->item(ItemIdentifier(file.id));
    ASSERT_FALSE(result.error.has_value()) << result.error->what();
    EXPECT_EQ(result.item->itemIdentifier().rawValue(), file.id);
    EXPECT_EQ(result.item->parentItemIdentifier().rawValue(), docs.id);
    EXPECT_EQ(result.item->filename(), "Report.pdf");
    EXPECT_EQ(result.item->documentSize(), 1234);
    EXPECT_EQ(result.item->contentType()->identifier(), "com.adobe.pdf");
    // One sync brought the file and its folder together, which is why the folder can be looked up
    // next with the count still at 1.
    EXPECT_EQ(feedRequests(*service), 1u);

    // Known now: answered from the mirror without asking the service.
    const auto again = harness->item(ItemIdentifier(docs.id));
    ASSERT_FALSE(again.error.has_value());
    EXPECT_EQ(again.item->childItemCount(), 1);
    EXPECT_EQ(feedRequests(*service), 1u);
}

TEST_F(Extension, MissingPurgedTrashedAndContainerLookups) {
    // The nodes are trashed and purged before the mirror's first sync, so that one sync brings
    // their final states along with the live file.
    const auto kept = remoteFile("root", "kept.txt");
    const auto trashed = remoteFile("root", "trashed.txt");
    const auto purged = remoteFile("root", "purged.txt");
    service->trashNode(trashed.id);
    service->trashNode(purged.id);
    service->purgeNode(purged.id);
    harness->item(ItemIdentifier(kept.id));  // fills the mirror
    // Forgets the sync that filled the mirror; the counts below start from zero.
    service->clearJournal();

    // In the trash: found, and shown in the trash.
    const auto inTrash = harness->item(ItemIdentifier(trashed.id));
    ASSERT_FALSE(inTrash.error.has_value());
    EXPECT_EQ(inTrash.item->parentItemIdentifier(), ItemIdentifier::trashContainer());

    // Purged: the non-existent-item error naming what the system asked for, no sync (the row is there).
    const auto gone = harness->item(ItemIdentifier(purged.id));
    ASSERT_TRUE(gone.error.has_value());
    ASSERT_TRUE(gone.error->nonExistentItemIdentifier().has_value());
    EXPECT_EQ(gone.error->nonExistentItemIdentifier()->rawValue(), purged.id);
    // Covers the trashed and the purged lookup together, since the journal was last cleared before
    // both.
    EXPECT_EQ(feedRequests(*service), 0u);

    // Unknown everywhere: one sync, then the non-existent-item error.
    const auto unknown = harness->item(ItemIdentifier("no-such-node"));
    ASSERT_TRUE(unknown.error.has_value());
    EXPECT_EQ(unknown.error->nonExistentItemIdentifier(), ItemIdentifier("no-such-node"));
    // The count was 0 after the two lookups above, so this one request belongs to the unknown
    // node.
    EXPECT_EQ(feedRequests(*service), 1u);

    // The trash and the working set are containers without an item: plain noSuchItem, no work.
    service->clearJournal();
    for (const auto& container : {ItemIdentifier::trashContainer(), ItemIdentifier::workingSet()}) {
        const auto r = harness->item(container);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_TRUE(r.error->is(fp::ErrorCode::noSuchItem));
        // Differs from the purged node's answer: the error has the plain code but names no item.
        EXPECT_FALSE(r.error->nonExistentItemIdentifier().has_value());
        EXPECT_TRUE(r.error->userInfo().empty());
    }
    // Looks at the whole journal and not just the feed, so a request of another kind would fail
    // the test too.
    EXPECT_TRUE(service->journal().empty());

    // The root is an item of its own.
    const auto root = harness->item(ItemIdentifier::rootContainer());
    ASSERT_FALSE(root.error.has_value());
    EXPECT_EQ(root.item->filename(), "Vantrel");
    // The root is its own parent, so code that walks up the parents has to stop at the root
    // instead of waiting for a missing parent.
    EXPECT_EQ(root.item->parentItemIdentifier(), ItemIdentifier::rootContainer());
}

TEST_F(Extension, WithoutANetworkKnownNodesAnswerAndUnknownOnesFailAsUnreachable) {
    const auto file = remoteFile("root", "a.txt");
    // Puts the node into the mirror while the feed still works; the fault comes after it.
    harness->item(ItemIdentifier(file.id));
    // The large count keeps the feed failing even if a lookup tries its sync more than once.
    service->addFault("GET", kFeed, Fault::dropConnection(), 1000);

    const auto known = harness->item(ItemIdentifier(file.id));
    EXPECT_FALSE(known.error.has_value());
    const auto unknown = harness->item(ItemIdentifier("elsewhere"));
    ASSERT_TRUE(unknown.error.has_value());
    // The lookup must not claim that the item doesn't exist, because without an answer from the
    // service nobody can know that.
    EXPECT_TRUE(unknown.error->is(fp::ErrorCode::serverUnreachable)) << unknown.error->what();
}

TEST_F(Extension, AFailedLookupIsLoggedOnceAndStillCompletesItsProgress) {
    LogCapture logs;
    // With the session file gone the lookup ends in the engine's signedOut error, whose text is
    // expected in the log below.
    std::filesystem::remove(VTPaths::sessionFile());
    auto pending = harness->startItem(ItemIdentifier("x"));
    EXPECT_EQ(pending.progress->totalUnitCount(), 1);
    const auto result = pending.wait();
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.item, nullptr);
    EXPECT_TRUE(pending.progress->waitUntilFinished(std::chrono::seconds(60)));
    // A failed request still counts its one unit as done; otherwise whoever watches the progress
    // would wait forever.
    EXPECT_EQ(pending.progress->completedUnitCount(), 1);

    int failures = 0;
    for (const auto& r : logs.records()) {
        if (r.level == LogLevel::error) {
            ++failures;
            EXPECT_EQ(r.subsystem, "app.vantrel");
            EXPECT_EQ(r.category, "fileprovider");
            EXPECT_EQ(r.message, "operation failed: " + std::string(EngineError::signedOut().what()));
        }
    }
    EXPECT_EQ(failures, 1);
    // The session token must not reach the log, whatever the level of the line.
    EXPECT_EQ(logs.text().find(service->token()), std::string::npos);
}

TEST_F(Extension, ABrokenDatabaseFailsLookupsAndListingsInsteadOfFindingNothing) {
    const auto file = remoteFile("root", "a.txt");
    ASSERT_FALSE(harness->item(ItemIdentifier(file.id)).error.has_value());
    service->clearJournal();
    // Renaming the table makes reads of nodes fail inside SQLite while the rows stay intact, so
    // the end of the test can undo the damage and look the file up again.
    mirror().db.exec("ALTER TABLE nodes RENAME TO nodes_away");
    LogCapture logs;

    // A failure handed over as raised: never the non-existent-item error or "no such item",
    // which would make the system drop what it knows of the item.
    const auto expectFailure = [](const std::optional<fp::Error>& error, const std::string& what) {
        // This ASSERT leaves only the lambda, so a failed check for one request doesn't keep the
        // following ones from running. The label passed in tells which request it was.
        ASSERT_TRUE(error.has_value()) << what;
        EXPECT_FALSE(error->nonExistentItemIdentifier().has_value()) << what;
        EXPECT_FALSE(error->is(fp::ErrorCode::noSuchItem)) << what;
        EXPECT_EQ(error->domain(), "app.vantrel.error") << what;
        // Rethrowing the kept original proves that its type survived too, not just its text.
        EXPECT_THROW(std::rethrow_exception(error->underlying()), SQLiteDB::DBError) << what;
    };
    expectFailure(harness->item(ItemIdentifier(file.id)).error, "a known node");
    expectFailure(harness->item(ItemIdentifier("never-synced")).error, "a node the mirror lacks");
    expectFailure(harness->item(ItemIdentifier::rootContainer()).error, "the root");
    expectFailure(harness->page(ItemIdentifier::rootContainer(), fp::Page::initialPageSortedByName()).error,
                  "a folder's first page");
    expectFailure(harness->page(ItemIdentifier::workingSet(), fp::Page::initialPageSortedByName()).error,
                  "the working set");
    EXPECT_FALSE(harness->currentAnchor(ItemIdentifier::workingSet()).has_value())
        << "no anchor rather than one made up";
    // The three are the root's first page, the working set's first page and the anchor. The three
    // item lookups add none, although a node the mirror really lacks would normally cause a sync.
    EXPECT_EQ(feedRequests(*service), 3u) << "the listings' and the anchor's own syncs only: a failed read is no "
                                             "reason to sync";

    // One line for each failed request.
    int failures = 0;
    for (const auto& r : logs.records()) {
        if (r.level != LogLevel::error) continue;
        ++failures;
        EXPECT_EQ(r.category, "fileprovider");
        EXPECT_NE(r.message.find("no such table: nodes"), std::string::npos) << r.message;
    }
    // Three lookups, two pages and one anchor make 6. The anchor returns no error to its caller,
    // so its log line is the only trace of what went wrong.
    EXPECT_EQ(failures, 6);

    mirror().db.exec("ALTER TABLE nodes_away RENAME TO nodes");
    const auto again = harness->item(ItemIdentifier(file.id));
    ASSERT_FALSE(again.error.has_value()) << again.error->what();
    EXPECT_EQ(again.item->filename(), "a.txt");
}

TEST_F(Extension, CancellingThroughTheProgressStopsAWaitingLookupWithUserCancelled) {
    // The delay is far longer than the test needs, so the lookup is still waiting for its sync
    // when the cancellation comes.
    service->addFault("GET", kFeed, Fault::delayed(std::chrono::seconds(30)), 1);
    auto pending = harness->startItem(ItemIdentifier("not-yet-known"));
    // Makes sure the request has reached the service; cancelling earlier would test a task that
    // isn't waiting on the network yet.
    ASSERT_TRUE(service->waitForArrivals(1));
    pending.cancel();
    const auto result = pending.wait();
    ASSERT_TRUE(result.error.has_value());
    EXPECT_TRUE(result.error->is(fp::CocoaCode::userCancelled)) << result.error->domain() << " " << result.error->code();
    EXPECT_TRUE(pending.progress->isCancelled());
    EXPECT_TRUE(pending.progress->waitUntilFinished(std::chrono::seconds(60)));
}

TEST_F(Extension, CancellingBeforeTheTaskStartsStillCompletesExactlyOnce) {
    // Cancelled as soon as the request returns, most of these tasks have not begun yet; a node
    // the mirror lacks makes each one meet a cancellation point (its sync).
    std::vector<testing::SystemHarness::Pending<testing::SystemHarness::ItemResult>> started;
    // Many rounds, because a single one could happen to let the task run first and miss the case.
    // The ids differ, so no lookup can profit from another's result.
    for (int n = 0; n < 100; ++n) {
        auto pending = harness->startItem(ItemIdentifier("missing-" + std::to_string(n)));
        pending.cancel();
        started.push_back(pending);
    }
    // Waits only after the last one was started and cancelled, so that the tasks really overlap.
    for (const auto& pending : started) {
        const auto result = pending.wait();
        ASSERT_TRUE(result.error.has_value());
        // Either cancelled on the way or finished before the cancellation reached it.
        EXPECT_TRUE(result.error->is(fp::CocoaCode::userCancelled) || result.error->nonExistentItemIdentifier())
            << result.error->domain() << " " << result.error->code();
        EXPECT_TRUE(pending.progress->waitUntilFinished(std::chrono::seconds(60)));
    }
    // The harness checks in TearDown that none completed twice; look now too.
    for (const auto& pending : started) EXPECT_EQ(pending.slot->calls(), 1);
}

TEST_F(Extension, ConcurrentLookupsOfOneItemEachRunTheirOwnTask) {
    const auto file = remoteFile("root", "shared.txt");
    harness->item(ItemIdentifier(file.id));
    // One lookup hangs in its sync; another of a known item must not wait for it.
    service->addFault("GET", kFeed, Fault::delayed(std::chrono::seconds(30)), 1);
    auto stuck = harness->startItem(ItemIdentifier("unknown"));
    // From here on the delayed answer is taken by the stuck lookup, so the quick ones can't run
    // into it.
    ASSERT_TRUE(service->waitForArrivals(1));
    std::vector<testing::SystemHarness::Pending<testing::SystemHarness::ItemResult>> quick;
    for (int n = 0; n < 8; ++n) quick.push_back(harness->startItem(ItemIdentifier(file.id)));
    for (const auto& q : quick) {
        const auto r = q.wait();
        ASSERT_FALSE(r.error.has_value());
        EXPECT_EQ(r.item->filename(), "shared.txt");
    }
    // Still no completion after the eight quick ones have finished, which proves that they didn't
    // simply wait for the slow one to end.
    EXPECT_EQ(stuck.slot->calls(), 0);
    // Ends the hanging lookup now instead of sitting out its 30 seconds.
    stuck.cancel();
    EXPECT_TRUE(stuck.wait().error.has_value());
}

TEST_F(Extension, CallbacksForwardToTheDomainsManager) {
    EXPECT_EQ(extension->domain().identifier, "main");
    ASSERT_NE(extension->manager(), nullptr);
    EXPECT_EQ(provider().temporaryDirectory(), systemTemp.path());
    // A signal names no node; it reaches the manager as one for the working set.
    provider().signal();
    // "root" is the mirror's own id and must be translated before the manager sees it, while "n5"
    // passes through as it is.
    provider().requestDownload("root");
    provider().requestDownload("n5");
    const auto signals = manager->signals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0], ItemIdentifier::workingSet());
    const auto downloads = manager->downloadRequests();
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].identifier, ItemIdentifier::rootContainer());
    EXPECT_EQ(downloads[1].identifier, ItemIdentifier("n5"));
    // No range means that the whole file is asked for.
    EXPECT_FALSE(downloads[1].range.has_value());

    // A manager without a folder: the process's own private one.
    manager->setTemporaryDirectoryFails(true);
    const auto fallback = provider().temporaryDirectory();
    EXPECT_EQ(fallback, home.path() / "Temporary");
    // Compares the full set of permission bits, so the folder must be open to its owner and to
    // nobody else.
    EXPECT_EQ(std::filesystem::status(fallback).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(ExtensionStart, WithoutAManagerEverythingDegradesQuietly) {
    testing::TempHome home;
    // Has to stand before the extension is built, as the extension finds no manager only if none
    // is installed by then.
    testing::ManagerInstallation none(nullptr);
    LogCapture logs;
    FileProviderExtension extension(fp::Domain{"main", "Vantrel"});
    EXPECT_EQ(extension.manager(), nullptr);
    EXPECT_EQ(extension.provider().temporaryDirectory(), home.path() / "Temporary");
    // With no manager to forward to, this and the next call must simply return.
    extension.provider().signal();
    extension.provider().requestDownload("n1");
    extension.invalidate();
    std::vector<std::string> infos;
    for (const auto& r : logs.records()) {
        if (r.level == LogLevel::info) infos.push_back(r.message);
    }
    // The exact list also shows that the two calls without a manager add no info line of their own
    // between start and invalidation.
    EXPECT_EQ(infos, (std::vector<std::string>{"extension started for domain main", "extension invalidated"}));
    // Invalidation tears nothing down: requests are still served.
    testing::SystemHarness harness(extension);
    // The trash needs neither a session nor the network, so its answer shows just that requests
    // still get through.
    const auto r = harness.item(ItemIdentifier::trashContainer());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->is(fp::ErrorCode::noSuchItem));
}

TEST(ExtensionStart, ADatabaseThatCannotOpenStopsTheStartWithItsText) {
    testing::TempHome home;
    testing::ManagerInstallation none(nullptr);
    // Must exist before the constructor runs, since opening the database is part of the start.
    std::filesystem::create_directory(home.path() / "drive.sqlite");  // a folder where the file should be
    try {
        FileProviderExtension extension(fp::Domain{"main", "Vantrel"});
        // Reached only if the constructor returned normally. An exception of another type isn't
        // caught here and fails the test as well.
        ADD_FAILURE() << "the extension started";
    } catch (const ExtensionStartupError& e) {
        const std::string text = e.what();
        // rfind with position 0 can match only at the very start, so this is a test for the
        // prefix.
        EXPECT_EQ(text.rfind("Vantrel can't open its database: ", 0), 0u) << text;
        // Something has to follow the prefix, so that the reason from the database isn't lost.
        EXPECT_GT(text.size(), std::string("Vantrel can't open its database: ").size());
    }
}

// The handler may be set before or after the cancellation, and cancel may be called repeatedly or
// from several threads. In these cases it runs exactly once.
TEST(ProgressObject, CancellationHandlerRunsOnceWhenEverItIsSet) {
    {
        fp::Progress progress(1);
        int runs = 0;
        progress.setCancellationHandler([&] { ++runs; });
        progress.cancel();
        progress.cancel();
        EXPECT_EQ(runs, 1);
        // If this second handler ran, the count would go from 1 to 2.
        progress.setCancellationHandler([&] { ++runs; });  // already ran: never again
        EXPECT_EQ(runs, 1);
    }
    {
        fp::Progress progress(1);
        progress.cancel();
        int runs = 0;
        progress.setCancellationHandler([&] { ++runs; });  // set on a cancelled progress: at once
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(progress.isCancelled());
    }
    {
        // Cancelled from many threads at once: still one run.
        fp::Progress progress(1);
        // Atomic because the handler runs on whichever thread cancels, and a faulty second run
        // could overlap the first.
        std::atomic<int> runs{0};
        progress.setCancellationHandler([&] { ++runs; });
        std::vector<std::thread> threads;
        for (int n = 0; n < 8; ++n) threads.emplace_back([&] { progress.cancel(); });
        // The count is read after the joins, so no cancel call is still on its way.
        for (auto& t : threads) t.join();
        EXPECT_EQ(runs.load(), 1);
    }
}

}  // namespace
}  // namespace vt::providertest
