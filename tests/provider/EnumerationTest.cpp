#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VantrelFileProvider/VTEnumerator.h"
#include "framework/store/VTPaths.h"
#include "platform/tasks/Clock.h"
#include "tests/provider/ProviderTestSupport.h"

namespace vt::providertest {
namespace {

using fp::ItemIdentifier;
using Listing = testing::SystemHarness::Listing;

std::vector<std::string> names(const std::vector<fp::ItemPtr>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->filename());
    return out;
}

std::vector<std::string> ids(const std::vector<fp::ItemPtr>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->itemIdentifier().rawValue());
    return out;
}

fp::SyncAnchor anchorOf(std::int64_t n) { return fp::SyncAnchor{std::to_string(n)}; }

// Listings page through small containers: a page of four stands for the page of 500.
class Enumeration : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        VTEnumerator::pageSize = 4;
    }
    void TearDown() override {
        VTEnumerator::pageSize = VTEnumerator::defaultPageSize;
        Clock::reset();
        ProviderTest::TearDown();
    }

    // Each trash operation at its own millisecond, so that what is trashed together is told
    // apart from what was trashed alone.
    void trashAtItsOwnTime(const std::string& id) {
        Clock::setNowMs(Clock::nowMs() + 1000);
        service->trashNode(id);
    }

    std::optional<fp::Error> errorOf(const ItemIdentifier& container) {
        return harness->list(container).error;
    }
};

TEST_F(Enumeration, PagesHoldThePageSizeAndTheTokenIsTheNextOffset) {
    EXPECT_EQ(VTEnumerator::defaultPageSize, 500);
    const auto folder = remoteFolder("root", "Full");
    for (const auto* name : {"d", "B", "a", "C"}) remoteFile(folder.id, name);

    // Exactly one page's worth: one page, no next one.
    auto listing = harness->list(ItemIdentifier(folder.id));
    ASSERT_FALSE(listing.error);
    ASSERT_EQ(listing.pages.size(), 1u);
    EXPECT_FALSE(listing.pages[0].nextPage);
    EXPECT_EQ(names(listing.items), (std::vector<std::string>{"a", "B", "C", "d"}));  // case ignored

    // One more: a full page with the token "4", then a page of one.
    remoteFile(folder.id, "e");
    listing = harness->list(ItemIdentifier(folder.id));
    ASSERT_FALSE(listing.error);
    ASSERT_EQ(listing.pages.size(), 2u);
    EXPECT_EQ(listing.pages[0].nextPage, fp::Page{"4"});
    EXPECT_EQ(listing.pages[0].items.size(), 4u);
    EXPECT_EQ(names(listing.pages[1].items), std::vector<std::string>{"e"});
    EXPECT_FALSE(listing.pages[1].nextPage);

    // Both of the system's first pages start at the top.
    listing = harness->list(ItemIdentifier(folder.id), fp::Page::initialPageSortedByDate());
    EXPECT_EQ(listing.items.size(), 5u);
}

TEST_F(Enumeration, TokensThatDoNotReadAsAnOffsetStartFromTheTop) {
    const auto folder = remoteFolder("root", "F");
    for (const auto* name : {"1", "2", "3", "4", "5", "6"}) remoteFile(folder.id, name);
    // Later pages never sync: the first page brings the folder into the mirror.
    ASSERT_FALSE(harness->list(ItemIdentifier(folder.id)).error);
    struct Case {
        std::string token;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"4", {"5", "6"}},          {"+4", {"5", "6"}},         {"abc", {"1", "2", "3", "4"}},
        {"-3", {"1", "2", "3", "4"}}, {"", {"1", "2", "3", "4"}}, {"4 ", {"1", "2", "3", "4"}},
        {"99999999999999999999", {"1", "2", "3", "4"}},       {"\xff\xfe", {"1", "2", "3", "4"}},
        {"60", {}},
    };
    for (const auto& c : cases) {
        const auto page = harness->page(ItemIdentifier(folder.id), fp::Page{c.token});
        EXPECT_FALSE(page.error) << c.token;
        EXPECT_EQ(names(page.items), c.expected) << c.token;
    }
    // A page past the end reports nothing and ends the listing.
    const auto past = harness->page(ItemIdentifier(folder.id), fp::Page{"60"});
    EXPECT_EQ(past.didEnumerateCalls, 0);
    EXPECT_FALSE(past.nextPage);
}

TEST_F(Enumeration, AnEmptyFolderFinishesWithoutItems) {
    const auto folder = remoteFolder("root", "Empty");
    const auto page = harness->page(ItemIdentifier(folder.id), fp::Page::initialPageSortedByName());
    EXPECT_FALSE(page.error);
    EXPECT_EQ(page.didEnumerateCalls, 0);
    EXPECT_FALSE(page.nextPage);
}

TEST_F(Enumeration, TheWorkingSetListsLiveNodesThenTrashRootsAcrossPages) {
    const auto folder = remoteFolder("root", "Folder");
    const auto inner = remoteFile(folder.id, "inner");
    const auto loose = remoteFile("root", "loose");
    const auto trashedFolder = remoteFolder("root", "Old");
    remoteFile(trashedFolder.id, "old child");
    const auto trashedFile = remoteFile("root", "gone");
    trashAtItsOwnTime(trashedFolder.id);
    trashAtItsOwnTime(trashedFile.id);

    const auto listing = harness->list(ItemIdentifier::workingSet());
    ASSERT_FALSE(listing.error);
    std::vector<std::string> live{folder.id, inner.id, loose.id};
    std::sort(live.begin(), live.end());
    // Live nodes by id (the root never), then the trash roots, most recent first; the trashed
    // folder's child stays inside it.
    std::vector<std::string> expected = live;
    expected.push_back(trashedFile.id);
    expected.push_back(trashedFolder.id);
    EXPECT_EQ(ids(listing.items), expected);
    // The first page straddles the boundary: the last live nodes, then the first trash root.
    ASSERT_EQ(listing.pages.size(), 2u);
    EXPECT_EQ(ids(listing.pages[0].items), (std::vector<std::string>{live[0], live[1], live[2], trashedFile.id}));
    EXPECT_EQ(listing.pages[0].nextPage, fp::Page{"4"});
    EXPECT_EQ(listing.items[3]->parentItemIdentifier(), ItemIdentifier::trashContainer());

    // A page asked for by its token alone, from an enumerator that read no page before.
    const auto second = harness->page(ItemIdentifier::workingSet(), fp::Page{"4"});
    EXPECT_EQ(ids(second.items), std::vector<std::string>{trashedFolder.id});
    EXPECT_FALSE(second.nextPage);
}

TEST_F(Enumeration, TheWorkingSetEndingOnTheLiveBoundaryStillOffersTheTrash) {
    std::vector<std::string> live;
    for (const auto* name : {"a", "b", "c", "d"}) live.push_back(remoteFile("root", name).id);
    const auto trashed = remoteFile("root", "t");
    trashAtItsOwnTime(trashed.id);
    const auto listing = harness->list(ItemIdentifier::workingSet());
    ASSERT_EQ(listing.pages.size(), 2u);
    EXPECT_EQ(listing.pages[0].nextPage, fp::Page{"4"});
    EXPECT_EQ(ids(listing.pages[1].items), std::vector<std::string>{trashed.id});
}

TEST_F(Enumeration, TheTrashShowsTrashRootsAndATrashedFolderWhatWasTrashedWithIt) {
    const auto folder = remoteFolder("root", "Project");
    const auto earlier = remoteFile(folder.id, "draft");
    const auto kept1 = remoteFile(folder.id, "b plan");
    const auto kept2 = remoteFile(folder.id, "a plan");
    trashAtItsOwnTime(earlier.id);
    trashAtItsOwnTime(folder.id);

    const auto trash = harness->list(ItemIdentifier::trashContainer());
    ASSERT_FALSE(trash.error);
    // Most recent deletion first; the folder once, not its contents.
    EXPECT_EQ(ids(trash.items), (std::vector<std::string>{folder.id, earlier.id}));

    const auto inside = harness->list(ItemIdentifier(folder.id));
    ASSERT_FALSE(inside.error);
    EXPECT_EQ(names(inside.items), (std::vector<std::string>{"a plan", "b plan"}));
    for (const auto& item : inside.items) EXPECT_EQ(item->parentItemIdentifier(), ItemIdentifier(folder.id));
}

// A listing keeps the order its first page read; another device's changes that the sync brings
// before a later page are taken into account row by row on that page.
class LaterPages : public Enumeration {
protected:
    using Change = std::function<void(const RemoteNode& node)>;
    struct Case {
        const char* why;
        Change change;
        // The names the later page shows when the change hits its second row.
        std::vector<std::string> expected;
    };

    // Lists the first page, lets `change` happen elsewhere and syncs, then lists the next page
    // with the same enumerator.
    std::pair<Listing, Listing> acrossAChange(const ItemIdentifier& container, const std::function<void()>& change) {
        const auto enumerator = extension->enumerator(container, fp::Request{});
        Listing before;
        before.pages.push_back(harness->page(*enumerator, fp::Page::initialPageSortedByName()));
        change();
        provider().engine()->sync();
        Listing after;
        std::optional<fp::Page> next = before.pages[0].nextPage;
        while (next) {
            after.pages.push_back(harness->page(*enumerator, *next));
            for (const auto& item : after.pages.back().items) after.items.push_back(item);
            if (after.pages.back().error) after.error = after.pages.back().error;
            next = after.pages.back().nextPage;
        }
        return {before, after};
    }

    // Every case starts from a drive without files.
    void emptyDrive() {
        for (const auto& node : service->nodes()) {
            // Purging a folder purges what it holds: look again before each purge.
            if (node.id == "root" || service->node(node.id)->purged) continue;
            service->purgeNode(node.id);
        }
    }
    void moveToRoot(const RemoteNode& node) {
        const auto name = node.id + " moved";
        service->moveNode(node.id, "root", seal(name), tag("root", name));
    }
    void trash(const RemoteNode& node) { trashAtItsOwnTime(node.id); }
    void purge(const RemoteNode& node) {
        if (!service->node(node.id)->deletedAt) trashAtItsOwnTime(node.id);
        service->purgeNode(node.id);
    }
    void rename(const RemoteNode& node, const std::string& name) {
        service->renameNode(node.id, seal(name), tag(*node.parentId, name));
    }
};

TEST_F(LaterPages, OfAFolderLeaveOutChildrenThatLeftItAndShowTheRestAsTheyAreNow) {
    const std::vector<Case> cases = {
        {"moved to another folder", [&](const RemoteNode& n) { moveToRoot(n); }, {"5", "7"}},
        {"trashed on its own", [&](const RemoteNode& n) { trash(n); }, {"5", "7"}},
        {"purged", [&](const RemoteNode& n) { purge(n); }, {"5", "7"}},
        {"renamed: still a child, under its new name", [&](const RemoteNode& n) { rename(n, "6 renamed"); },
         {"5", "6 renamed", "7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto folder = remoteFolder("root", std::string("Folder ") + c.why);
        std::map<std::string, RemoteNode> children;
        for (const auto* name : {"1", "2", "3", "4", "5", "6", "7"}) children[name] = remoteFile(folder.id, name);
        const auto [first, later] = acrossAChange(ItemIdentifier(folder.id), [&] { c.change(children["6"]); });
        ASSERT_FALSE(later.error);
        EXPECT_EQ(names(first.pages[0].items), (std::vector<std::string>{"1", "2", "3", "4"}));
        EXPECT_EQ(names(later.items), c.expected);
        ASSERT_EQ(later.pages.size(), 1u);
        EXPECT_FALSE(later.pages[0].nextPage);
    }
}

TEST_F(LaterPages, WhoseRowsAllWentStillMoveOnToTheNextPage) {
    const auto folder = remoteFolder("root", "Emptied");
    std::vector<RemoteNode> children;
    for (const auto* name : {"1", "2", "3", "4", "5", "6", "7", "8", "9"}) children.push_back(remoteFile(folder.id, name));
    const auto [first, later] = acrossAChange(ItemIdentifier(folder.id), [&] {
        for (std::size_t i = 4; i < 8; ++i) trashAtItsOwnTime(children[i].id);
    });
    ASSERT_FALSE(later.error);
    ASSERT_EQ(later.pages.size(), 2u);
    EXPECT_EQ(later.pages[0].didEnumerateCalls, 0);
    // The positions of the page that went are passed, not read again.
    EXPECT_EQ(later.pages[0].nextPage, fp::Page{"8"});
    EXPECT_EQ(names(later.items), std::vector<std::string>{"9"});
}

TEST_F(LaterPages, OfTheTrashShowOnlyWhatIsStillATrashRootAsItIsNow) {
    const std::vector<Case> cases = {
        {"put back", [&](const RemoteNode& n) { service->restoreNode(n.id); }, {"t3", "t1"}},
        {"purged", [&](const RemoteNode& n) { purge(n); }, {"t3", "t1"}},
        {"renamed in the trash", [&](const RemoteNode& n) { rename(n, "t2 renamed"); }, {"t3", "t2 renamed", "t1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        emptyDrive();
        std::map<std::string, RemoteNode> trashed;
        for (const auto* name : {"t1", "t2", "t3", "t4", "t5", "t6", "t7"}) {
            trashed[name] = remoteFile("root", name);
            trashAtItsOwnTime(trashed[name].id);
        }
        const auto [first, later] = acrossAChange(ItemIdentifier::trashContainer(), [&] { c.change(trashed["t2"]); });
        ASSERT_FALSE(later.error);
        EXPECT_EQ(names(first.pages[0].items), (std::vector<std::string>{"t7", "t6", "t5", "t4"}));
        EXPECT_EQ(names(later.items), c.expected);
        for (const auto& item : later.items) EXPECT_EQ(item->parentItemIdentifier(), ItemIdentifier::trashContainer());
    }
}

TEST_F(LaterPages, OfTheWorkingSetShowOnlyWhatIsStillATrashRootAsItIsNow) {
    const std::vector<Case> cases = {
        {"put back: live again, behind the live part already listed",
         [&](const RemoteNode& n) { service->restoreNode(n.id); }, {"t3", "t1"}},
        {"purged", [&](const RemoteNode& n) { purge(n); }, {"t3", "t1"}},
        {"renamed in the trash", [&](const RemoteNode& n) { rename(n, "t2 renamed"); }, {"t3", "t2 renamed", "t1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Three live nodes and four trash roots: the first page reads the trash for its last row.
        emptyDrive();
        for (const auto* name : {"a", "b", "c"}) remoteFile("root", name);
        std::map<std::string, RemoteNode> trashed;
        for (const auto* name : {"t1", "t2", "t3", "t4"}) {
            trashed[name] = remoteFile("root", name);
            trashAtItsOwnTime(trashed[name].id);
        }
        const auto [first, later] = acrossAChange(ItemIdentifier::workingSet(), [&] { c.change(trashed["t2"]); });
        ASSERT_FALSE(later.error);
        ASSERT_EQ(first.pages[0].items.size(), 4u);
        EXPECT_EQ(first.pages[0].items[3]->filename(), "t4");
        EXPECT_EQ(names(later.items), c.expected);
    }
}

TEST_F(Enumeration, APurgedOrUnknownContainerIsANonExistentItem) {
    const auto folder = remoteFolder("root", "Doomed");
    remoteFile(folder.id, "leftover");
    ASSERT_FALSE(errorOf(ItemIdentifier(folder.id)));
    service->trashNode(folder.id);
    service->purgeNode(folder.id);
    // The mirror may still hold rows under the purged folder; none is listed.
    for (const auto& container : {ItemIdentifier(folder.id), ItemIdentifier("no-such-node")}) {
        const auto error = errorOf(container);
        ASSERT_TRUE(error) << container.rawValue();
        EXPECT_EQ(error->nonExistentItemIdentifier(), container);
    }
}

TEST_F(Enumeration, ChangeBatchesFollowAnotherDevice) {
    const auto folder = remoteFolder("root", "Docs");
    const auto renamed = remoteFile(folder.id, "old name");
    const auto moved = remoteFile(folder.id, "mover");
    const auto trashed = remoteFile("root", "trash me");
    const auto purged = remoteFile("root", "purge me");
    const auto start = harness->currentAnchor(ItemIdentifier::rootContainer());
    ASSERT_TRUE(start);

    service->renameNode(renamed.id, seal("new name"), tag(folder.id, "new name"));
    service->moveNode(moved.id, "root", seal("mover"), tag("root", "mover"));
    service->trashNode(trashed.id);
    service->trashNode(purged.id);
    service->purgeNode(purged.id);

    // Every enumerator reports the whole drive's changes, whatever its container.
    const auto batch = harness->changes(ItemIdentifier(folder.id), *start);
    ASSERT_FALSE(batch.error);
    EXPECT_FALSE(batch.moreComing);
    EXPECT_EQ(batch.didUpdateCalls, 1);
    EXPECT_EQ(batch.didDeleteCalls, 1);
    std::map<std::string, fp::ItemPtr> updated;
    for (const auto& item : batch.updated) updated[item->itemIdentifier().rawValue()] = item;
    ASSERT_EQ(updated.count(renamed.id), 1u);
    EXPECT_EQ(updated[renamed.id]->filename(), "new name");
    ASSERT_EQ(updated.count(moved.id), 1u);
    EXPECT_EQ(updated[moved.id]->parentItemIdentifier(), ItemIdentifier::rootContainer());
    // Trashing is an update that shows the item in the trash; only a purge deletes.
    ASSERT_EQ(updated.count(trashed.id), 1u);
    EXPECT_EQ(updated[trashed.id]->parentItemIdentifier(), ItemIdentifier::trashContainer());
    EXPECT_EQ(updated.count(purged.id), 0u);
    EXPECT_EQ(batch.deleted, std::vector<ItemIdentifier>{ItemIdentifier(purged.id)});
    ASSERT_TRUE(batch.anchor);
    EXPECT_EQ(batch.anchor->bytes, std::to_string(mirror().maxSeq()));

    // Nothing new: an empty batch that keeps the anchor.
    const auto quiet = harness->changes(ItemIdentifier::workingSet(), *batch.anchor);
    EXPECT_EQ(quiet.didUpdateCalls, 0);
    EXPECT_EQ(quiet.didDeleteCalls, 0);
    EXPECT_EQ(quiet.anchor, batch.anchor);
    EXPECT_EQ(harness->currentAnchor(ItemIdentifier::trashContainer()), batch.anchor);

    // An anchor that does not parse gives the whole mirror; one ahead of it has expired.
    const auto everything = harness->changes(ItemIdentifier::rootContainer(), fp::SyncAnchor{"not a number"});
    EXPECT_FALSE(everything.error);
    EXPECT_GE(everything.updated.size(), 5u);
    const auto ahead = harness->changes(ItemIdentifier::rootContainer(), anchorOf(mirror().maxSeq() + 1));
    ASSERT_TRUE(ahead.error);
    EXPECT_EQ(ahead.error->code(), static_cast<std::int64_t>(fp::ErrorCode::syncAnchorExpired));
}

TEST_F(Enumeration, APurgedRootRowIsNeverReportedAsDeleted) {
    const auto start = harness->currentAnchor(ItemIdentifier::rootContainer());
    ASSERT_TRUE(start);
    const auto seq = mirror().maxSeq();
    auto root = row("root", std::nullopt, true, "Vantrel", seq + 1);
    root.purged = true;
    auto gone = row("gone", std::string("root"), false, "gone", seq + 2);
    gone.purged = true;
    mirror().upsert(root);
    mirror().upsert(gone);
    mirror().setCursor(seq + 2);
    const auto batch = harness->changes(ItemIdentifier::rootContainer(), *start);
    ASSERT_FALSE(batch.error);
    EXPECT_EQ(batch.deleted, std::vector<ItemIdentifier>{ItemIdentifier("gone")});
    EXPECT_TRUE(batch.updated.empty());
}

// A node operation's answer lands in the mirror at once with a sequence number above changes
// that another device made before it and that the sync has not brought yet. An anchor handed
// out in that window must not pass those changes.
TEST_F(Enumeration, AnAnchorNeverPassesChangesTheSyncHasStillToBring) {
    const auto mine = remoteFile("root", "mine");
    const auto start = harness->currentAnchor(ItemIdentifier::rootContainer());
    ASSERT_TRUE(start);

    const auto theirs = remoteFile("root", "theirs");  // not in the mirror yet
    const auto answer = provider().engine()->rename(mine.id, "mine renamed");
    ASSERT_GT(answer.seq, theirs.seq);
    ASSERT_EQ(mirror().maxSeq(), answer.seq);

    // The sync fails: the anchor is answered from the mirror as it is.
    service->addFault("GET", "/v1/changes.*", testing::Fault::error(503, "unavailable"), 1);
    const auto window = harness->currentAnchor(ItemIdentifier::rootContainer());
    ASSERT_TRUE(window);
    EXPECT_LT(VTEnumerator::number(window->bytes), theirs.seq);

    // The next batch from that anchor brings the other device's file, and the rename again.
    const auto batch = harness->changes(ItemIdentifier::rootContainer(), *window);
    ASSERT_FALSE(batch.error);
    std::set<std::string> updated;
    for (const auto& item : batch.updated) updated.insert(item->itemIdentifier().rawValue());
    EXPECT_EQ(updated.count(theirs.id), 1u);
    EXPECT_EQ(updated.count(mine.id), 1u);
}

TEST_F(Enumeration, RowsArrivingDuringABatchAreReportedAgain) {
    const auto start = harness->currentAnchor(ItemIdentifier::rootContainer());
    ASSERT_TRUE(start);
    const auto first = remoteFile("root", "first");
    const auto batch = harness->changes(ItemIdentifier::rootContainer(), *start);
    ASSERT_TRUE(batch.anchor);
    // A row that lands after the anchor was read is above it: the next batch reports it again.
    auto late = *mirror().node(first.id);
    late.seq = VTEnumerator::number(batch.anchor->bytes) + 1;
    late.name = "first, again";
    mirror().upsert(late);
    const auto again = harness->changes(ItemIdentifier::rootContainer(), *batch.anchor);
    ASSERT_EQ(again.updated.size(), 1u);
    EXPECT_EQ(again.updated[0]->filename(), "first, again");
    // The anchor stays where the sync has read the feed through.
    EXPECT_EQ(again.anchor, batch.anchor);
}

TEST_F(Enumeration, ASignedOutExtensionStillAnswersTheAnchorFromTheMirror) {
    const auto start = harness->currentAnchor(ItemIdentifier::rootContainer());
    ASSERT_TRUE(start);
    std::filesystem::remove(VTPaths::sessionFile());
    EXPECT_EQ(harness->currentAnchor(ItemIdentifier::rootContainer()), start);
    const auto page = harness->page(ItemIdentifier::rootContainer(), fp::Page::initialPageSortedByName());
    ASSERT_TRUE(page.error);
    EXPECT_EQ(page.error->code(), static_cast<std::int64_t>(fp::ErrorCode::notAuthenticated));
}

}  // namespace
}  // namespace vt::providertest
