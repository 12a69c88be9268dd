/*
 * Deletes items through the system harness and checks what the test service and the mirror hold
 * afterwards. The same request does two things depending on the item's state: a live item goes to
 * the trash, a trashed one is purged, and both are DELETE calls on the node that differ in the
 * query. remove() supplies the base version, and purges() and trashes() tell the calls apart in
 * the service's journal, so their counts run from the last clearJournal(). The provider syncs
 * before it decides and again after the call, and several tests place their failures at one of
 * these points.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/fpwrite/WriteFixture.h"

namespace vt::fpwrite {
namespace {

using testing::Fault;

class Delete : public WriteTest {
protected:
    // Without a base version: the one the system holds of the item now.
    testing::SystemHarness::PlainResult remove(const std::string& id, std::optional<fp::ItemVersion> base = {},
                                               bool recursive = false) {
        // A version passed in is used as it is, which lets a test send one that has gone stale.
        // When the lookup finds no item, an empty version takes its place, so base holds a value
        // by the time it is dereferenced.
        if (!base) {
            const auto held = harness->item(VTItem::identifier(id));
            base = held.item ? held.item->itemVersion() : fp::ItemVersion{};
        }
        return harness
            ->startDeleteItem(VTItem::identifier(id), std::move(*base),
                              recursive ? fp::DeleteItemOptions::recursive : fp::DeleteItemOptions::none)
            .wait();
    }
    fp::ItemVersion versionOf(const std::string& id) { return harness->item(ItemIdentifier(id)).item->itemVersion(); }
    std::size_t purges() {
        std::size_t n = 0;
        for (const auto& r : service->requests("DELETE", "/v1/nodes/")) {
            if (r.query == "purge=1") ++n;
        }
        return n;
    }
    // Whatever lacks purge=1 counts as a trash call: with one trash and one purge in the journal
    // the total is 2, purges() is 1 and 1 is left.
    std::size_t trashes() { return service->requests("DELETE", "/v1/nodes/").size() - purges(); }
};

TEST_F(Delete, ALiveFileGoesToTheTrashAndATrashedOneIsPurged) {
    const auto id = idOf(createFile(ItemIdentifier::rootContainer(), "a.txt", std::string("abc")));
    // Taken while the file is live and used for all the deletions of it below; moving to the trash
    // leaves the contents alone, so it does not go stale.
    const auto base = versionOf(id);
    service->clearJournal();

    auto pending = harness->startDeleteItem(VTItem::identifier(id), base, fp::DeleteItemOptions::none);
    const auto trashed = pending.wait();
    ASSERT_FALSE(trashed.error.has_value()) << trashed.error->what();
    EXPECT_TRUE(pending.progress->waitUntilFinished(std::chrono::seconds(20)));
    EXPECT_TRUE(service->node(id)->deletedAt.has_value());
    EXPECT_FALSE(service->node(id)->purged);
    EXPECT_TRUE(mirror().node(id)->deletedAt.has_value());
    EXPECT_EQ(trashes(), 1u);
    EXPECT_TRUE(manager->signals().empty());

    // In the trash now: deleting it again deletes it for good.
    service->clearJournal();
    ASSERT_FALSE(remove(id, base).error.has_value());
    EXPECT_EQ(purges(), 1u);
    EXPECT_TRUE(mirror().node(id)->purged);

    // Gone: nothing but the sync.
    service->clearJournal();
    ASSERT_FALSE(remove(id, base).error.has_value());
    ASSERT_FALSE(remove("never-existed", fp::ItemVersion{}).error.has_value());
    EXPECT_EQ(service->requests("DELETE").size(), 0u);
    // One sync for each of the two requests: the purged and the unknown id are recognised after
    // it, and no second sync follows as no call was made.
    EXPECT_EQ(requestCount("GET", "/v1/changes"), 2u);
}

TEST_F(Delete, AStaleContentVersionIsRejectedOthersAreNot) {
    const auto id = idOf(createFile(ItemIdentifier::rootContainer(), "doc.txt", std::string("v1")));
    const auto old = versionOf(id);

    // Another device stores new contents: the system's version is now stale.
    service->putContent(id, std::string(18, 'n'), 2, service->node(id)->wrappedKey.value_or(""));
    const auto rejected = remove(id, old);
    ASSERT_TRUE(rejected.error.has_value());
    EXPECT_TRUE(rejected.error->is(fp::ErrorCode::deletionRejected));
    EXPECT_TRUE(rejected.error->userInfo().empty());
    EXPECT_FALSE(service->node(id)->deletedAt.has_value());

    // "folder", bytes that are not text, and no version at all never reject.
    for (const std::string& base : {std::string("folder"), std::string("\xff\xfe", 2)}) {
        // The length of the base makes the names differ, x6 and x2, so neither file gets a
        // numbered name.
        const auto other = idOf(createFile(ItemIdentifier::rootContainer(), "x" + std::to_string(base.size()),
                                           std::string("q")));
        ASSERT_FALSE(remove(other, fp::ItemVersion{base, "1"}).error.has_value());
        EXPECT_TRUE(service->node(other)->deletedAt.has_value());
    }
    // Goes to the provider directly because the harness request takes a version that can't be left
    // out. The same file was rejected above, so the version alone made the difference.
    provider().deleteItem(ItemIdentifier(id), std::nullopt, false);
    EXPECT_TRUE(service->node(id)->deletedAt.has_value());
}

TEST_F(Delete, AFolderWithLiveChildrenNeedsTheRecursiveOption) {
    const auto folder = idOf(createFolder(ItemIdentifier::rootContainer(), "Box"));
    const auto child = idOf(createFile(ItemIdentifier(folder), "in.txt", std::string("1")));

    const auto refused = remove(folder, versionOf(folder));
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_TRUE(refused.error->is(fp::ErrorCode::directoryNotEmpty));
    EXPECT_FALSE(service->node(folder)->deletedAt.has_value());

    // Its only child in the trash: empty as far as deletion goes.
    ASSERT_FALSE(remove(child, versionOf(child)).error.has_value());
    ASSERT_FALSE(remove(folder, versionOf(folder)).error.has_value());
    EXPECT_TRUE(service->node(folder)->deletedAt.has_value());

    // With the option a full folder goes too; purging a trashed folder is one call.
    const auto full = idOf(createFolder(ItemIdentifier::rootContainer(), "Full"));
    createFile(ItemIdentifier(full), "a", std::string("1"));
    createFile(ItemIdentifier(full), "b", std::string("2"));
    // nullopt does not mean a delete without a version here: remove() fills in the held one.
    ASSERT_FALSE(remove(full, std::nullopt, true).error.has_value());
    EXPECT_TRUE(service->node(full)->deletedAt.has_value());
    service->clearJournal();
    ASSERT_FALSE(remove(full, std::nullopt, true).error.has_value());
    EXPECT_EQ(purges(), 1u);
}

TEST_F(Delete, GoneOnTheServiceCountsAsDone) {
    struct Case {
        const char* what;
        bool trashFirst;     // the item is in the trash: the call is a purge
        bool failTheSync;    // the answer comes to the sync after the call instead of the call
        int status;
    };
    const Case cases[] = {
        {"trash answered 404", false, false, 404}, {"trash answered 410", false, false, 410},
        {"purge answered 404", true, false, 404},  {"purge answered 410", true, false, 410},
        {"sync after the trash answered 410", false, true, 410},
        {"sync after the purge answered 404", true, true, 404},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = idOf(createFile(ItemIdentifier::rootContainer(), "f" + std::to_string(++n), std::string("1")));
        if (c.trashFirst) {
            ASSERT_FALSE(remove(id).error.has_value());
        }
        if (c.failTheSync) {
            // The sync before the call would use up a single fault. A delay of zero lets that
            // first sync through, and the error waits for the one after the call.
            service->addFault("GET", "/?v1/changes", Fault::delayed(std::chrono::milliseconds(0)), 1);
            service->addFault("GET", "/?v1/changes", Fault::error(c.status, "gone"), 1);
        } else {
            // The pattern covers the path without the query, so it catches the trash and the purge
            // call alike.
            service->addFault("DELETE", "/?v1/nodes/" + id, Fault::error(c.status, "not_found"), 1);
        }
        const auto result = remove(id);
        // The message is built only when the check fails, so the empty error is not dereferenced
        // on success.
        EXPECT_FALSE(result.error.has_value()) << result.error->what();
        service->clearFaults();
    }

    // Any other failure is the request's.
    const auto id = idOf(createFile(ItemIdentifier::rootContainer(), "kept", std::string("1")));
    service->addFault("DELETE", "/?v1/nodes/" + id, Fault::error(403, "forbidden"), 1);
    const auto refused = remove(id);
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_FALSE(service->node(id)->deletedAt.has_value());
}

TEST_F(Delete, ContainersAreRefusedAndAFailedFirstSyncEndsTheRequest) {
    for (const auto& container : {ItemIdentifier::rootContainer(), ItemIdentifier::trashContainer(),
                                  ItemIdentifier::workingSet()}) {
        const auto r = harness->startDeleteItem(container, {}, fp::DeleteItemOptions::recursive).wait();
        ASSERT_TRUE(r.error.has_value());
        EXPECT_TRUE(r.error->is(fp::ErrorCode::cannotSynchronize));
    }
    const auto id = idOf(createFile(ItemIdentifier::rootContainer(), "x", std::string("1")));
    // Going on without a sync would judge the version and the children by an outdated mirror, so
    // the file must still be live on the service.
    service->addFault("GET", "/?v1/changes", Fault::withStatus(503), 0);
    const auto offline = remove(id);
    ASSERT_TRUE(offline.error.has_value());
    EXPECT_TRUE(offline.error->is(fp::ErrorCode::serverUnreachable));
    EXPECT_FALSE(service->node(id)->deletedAt.has_value());
}

}  // namespace
}  // namespace vt::fpwrite
