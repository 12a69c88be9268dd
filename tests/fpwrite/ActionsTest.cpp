/*
 * Runs the custom actions through the system harness against a test service and checks where their
 * effects land: pins and shares in the mirror, links on the pasteboard, notices under meta keys,
 * and the signals and download requests the manager recorded. perform() starts an action and
 * returns once it has answered and the main queue is idle. The service's journal, the manager's
 * records, the pasteboard and the notices outlive a single step, so a test clears them, or plants
 * a known value, right before the step it measures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fpwrite/WriteFixture.h"

namespace vt::fpwrite {
namespace {

using testing::Fault;

class Actions : public WriteTest {
protected:
    // The second wait matters: work the action left on the main queue has run by the time the
    // result is returned, so a check can't read the pasteboard or the signals too early. The
    // progress is not handed out; a test that needs it calls startPerformAction itself.
    testing::SystemHarness::PlainResult perform(std::string_view action, std::vector<ItemIdentifier> items) {
        auto result = harness->startPerformAction(std::string(action), std::move(items)).wait();
        fp::mainQueue().waitUntilIdle();
        return result;
    }
    std::optional<std::string> pasteboard() { return fp::Pasteboard::general().string(fp::Pasteboard::stringType); }
    void clearPasteboard() { fp::Pasteboard::general().clearContents(); }
    std::string file(const std::string& name) {
        return idOf(createFile(ItemIdentifier::rootContainer(), name, std::string("contents of " + name)));
    }
};

TEST_F(Actions, KeepPinsAndAsksForDownloadsInOrderUnkeepUnpins) {
    const auto a = file("a.txt"), b = file("b.txt"), c = file("c.txt");
    // Taken before the pin, to tell afterwards which half of the version the action changed.
    const auto before = harness->item(ItemIdentifier(b)).item->itemVersion();

    // The order b, a, c matches neither creation nor the alphabet, so the checks on the downloads
    // would catch sorting. The trash stands in the middle to show that it is skipped without
    // failing the action or stopping the items after it: five identifiers give four downloads.
    auto pending = harness->startPerformAction(std::string(VTActions::keep),
                                               {ItemIdentifier(b), ItemIdentifier::trashContainer(), ItemIdentifier(a),
                                                ItemIdentifier(c), ItemIdentifier::rootContainer()});
    ASSERT_FALSE(pending.wait().error.has_value());
    EXPECT_TRUE(pending.progress->waitUntilFinished(std::chrono::seconds(20)));
    for (const auto& id : {a, b, c, std::string("root")}) EXPECT_TRUE(mirror().isPinned(id)) << id;
    const auto downloads = manager->downloadRequests();
    ASSERT_EQ(downloads.size(), 4u);
    EXPECT_EQ(downloads[0].identifier, ItemIdentifier(b));
    EXPECT_EQ(downloads[1].identifier, ItemIdentifier(a));
    EXPECT_EQ(downloads[2].identifier, ItemIdentifier(c));
    EXPECT_EQ(downloads[3].identifier, ItemIdentifier::rootContainer());
    // One signal for the whole selection, not one for each pinned item.
    ASSERT_EQ(manager->signals().size(), 1u);
    EXPECT_EQ(manager->signals()[0], ItemIdentifier::workingSet());
    const auto after = harness->item(ItemIdentifier(b)).item;
    EXPECT_EQ(after->contentPolicy(), fp::ContentPolicy::downloadEagerlyAndKeepDownloaded);
    // Pinning leaves the bytes alone, so the content version has to stay; the metadata version has
    // to move, since a changed policy is a changed item to the system.
    EXPECT_EQ(after->itemVersion().contentVersion, before.contentVersion);
    EXPECT_NE(after->itemVersion().metadataVersion, before.metadataVersion);

    manager->clear();
    // An identifier that was never pinned is no error, and the pins of items outside the selection
    // stay.
    ASSERT_FALSE(perform(VTActions::unkeep, {ItemIdentifier(b), ItemIdentifier("never-pinned")}).error.has_value());
    EXPECT_FALSE(mirror().isPinned(b));
    EXPECT_TRUE(mirror().isPinned(a));
    EXPECT_EQ(manager->signals().size(), 1u);
    EXPECT_TRUE(manager->downloadRequests().empty());
}

TEST_F(Actions, ShareCopiesTheFirstFilesLinkAndUnshareTurnsLinksOff) {
    const auto a = file("Budget.xlsx"), b = file("other.txt");
    clearPasteboard();
    ASSERT_FALSE(perform(VTActions::share, {ItemIdentifier(a), ItemIdentifier(b)}).error.has_value());
    const auto copied = pasteboard();
    ASSERT_TRUE(copied.has_value());
    EXPECT_NE(copied->find("#k="), std::string::npos);
    EXPECT_EQ(meta("lastShareLink"), copied);
    EXPECT_EQ(meta("toast"), "Link copied. Anyone with it can download \u201c" "Budget.xlsx" "\u201d.");
    EXPECT_EQ(service->shares().size(), 1u);  // the second file got none
    EXPECT_EQ(manager->signals().size(), 1u);

    // Again: the stored link is handed out without asking the service.
    service->clearJournal();
    clearPasteboard();
    ASSERT_FALSE(perform(VTActions::share, {ItemIdentifier(a)}).error.has_value());
    EXPECT_EQ(pasteboard(), copied);
    EXPECT_EQ(requestCount("POST", "/v1/shares"), 0u);

    // A folder can't be shared; nothing is copied or noted.
    const auto folder = idOf(createFolder(ItemIdentifier::rootContainer(), "Dir"));
    // Overwrites the notice of the earlier share, so that any write by the refused action would
    // show.
    mirror().setMeta("toast", "before");
    clearPasteboard();
    const auto refused = perform(VTActions::share, {ItemIdentifier(folder)});
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_NE(std::string(refused.error->what()).find("Folders can't be shared"), std::string::npos);
    EXPECT_FALSE(pasteboard().has_value());
    EXPECT_EQ(meta("toast"), "before");

    // Unshare, including a file without a link.
    manager->clear();
    // b comes first although it has no link, which shows that such a file is passed over and a's
    // link is still turned off.
    ASSERT_FALSE(perform(VTActions::unshare, {ItemIdentifier(b), ItemIdentifier(a)}).error.has_value());
    EXPECT_TRUE(service->shares().empty());
    EXPECT_FALSE(mirror().shareForNode(a).has_value());
    EXPECT_EQ(meta("toast"), "Link turned off.");
    EXPECT_EQ(manager->signals().size(), 1u);

    // Nothing selected has a link: no service call, the notice and the signal all the same.
    service->clearJournal();
    mirror().setMeta("toast", "before");
    ASSERT_FALSE(perform(VTActions::unshare, {ItemIdentifier::workingSet()}).error.has_value());
    EXPECT_EQ(service->requests("DELETE", "/v1/shares").size(), 0u);
    EXPECT_EQ(meta("toast"), "Link turned off.");
}

TEST_F(Actions, RevocationsStopAtTheFirstFailure) {
    const auto a = file("a.txt"), b = file("b.txt"), c = file("c.txt");
    for (const auto& id : {a, b, c}) ASSERT_FALSE(perform(VTActions::share, {ItemIdentifier(id)}).error.has_value());
    // Reads the stored share without checking for one, so it works only while the file is shared.
    // The ids are fetched before the unshare, which drops a's share from the mirror.
    const auto shareOf = [&](const std::string& id) { return mirror().shareForNode(id)->id; };
    const auto shareB = shareOf(b);
    // The service already forgot a's link (counts as done); b's revocation fails; c is not tried.
    service->addFault("DELETE", "/?v1/shares/" + shareOf(a), Fault::error(404, "not_found"), 1);
    service->addFault("DELETE", "/?v1/shares/" + shareB, Fault::error(403, "forbidden"), 1);
    mirror().setMeta("toast", "before");
    manager->clear();

    const auto result = perform(VTActions::unshare, {ItemIdentifier(a), ItemIdentifier(b), ItemIdentifier(c)});
    ASSERT_TRUE(result.error.has_value());
    // No rollback: a's share is gone from the mirror although the action as a whole fails. The
    // notice and the signal come only after the last revocation, so this partial result shows in
    // neither.
    EXPECT_FALSE(mirror().shareForNode(a).has_value());
    EXPECT_TRUE(mirror().shareForNode(b).has_value());
    EXPECT_TRUE(mirror().shareForNode(c).has_value());
    EXPECT_EQ(service->shares().size(), 3u);  // the faults answered in the service's place
    EXPECT_EQ(meta("toast"), "before");
    EXPECT_TRUE(manager->signals().empty());
}

TEST_F(Actions, RequestLinksOnlyForFoldersAndUnknownActions) {
    const auto inbox = idOf(createFolder(ItemIdentifier::rootContainer(), "Inbox"));
    const auto doc = file("doc.txt");
    clearPasteboard();
    manager->clear();
    // The file in the selection is passed over, so one request is made, for the folder.
    ASSERT_FALSE(perform(VTActions::request, {ItemIdentifier(inbox), ItemIdentifier(doc)}).error.has_value());
    const auto requests = service->fileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].folderId, inbox);
    EXPECT_EQ(requests[0].title, "Inbox");
    ASSERT_TRUE(pasteboard().has_value());
    EXPECT_NE(pasteboard()->find(requests[0].id), std::string::npos);
    EXPECT_EQ(meta("lastShareLink"), pasteboard());
    EXPECT_EQ(meta("toast"), "Request link copied. Files people send land in \u201cInbox\u201d.");
    EXPECT_TRUE(manager->signals().empty());

    // A file, an unknown id or nothing: nothing done, success.
    service->clearJournal();
    for (const auto& items : {std::vector<ItemIdentifier>{ItemIdentifier(doc)},
                              std::vector<ItemIdentifier>{ItemIdentifier("unknown")}, std::vector<ItemIdentifier>{}}) {
        ASSERT_FALSE(perform(VTActions::request, items).error.has_value());
    }
    EXPECT_EQ(requestCount("POST", "/v1/requests"), 0u);

    // The service's failure is the action's, with nothing copied.
    clearPasteboard();
    service->addFault("POST", "/?v1/requests", Fault::error(403, "forbidden"), 1);
    EXPECT_TRUE(perform(VTActions::request, {ItemIdentifier(inbox)}).error.has_value());
    EXPECT_FALSE(pasteboard().has_value());

    // Letter case matters.
    const auto unknown = perform("app.vantrel.action.KEEP", {ItemIdentifier(doc)});
    ASSERT_TRUE(unknown.error.has_value());
    EXPECT_TRUE(unknown.error->is(fp::CocoaCode::featureUnsupported));
    EXPECT_TRUE(unknown.error->userInfo().empty());
    // The doc was in the selection, yet an unknown action must not act on it as keep would.
    EXPECT_FALSE(mirror().isPinned(doc));
}

}  // namespace
}  // namespace vt::fpwrite
