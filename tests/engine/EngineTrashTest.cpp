/*
 * Drives the engine's trash, restore and purge calls against a loopback service and checks them
 * from three sides: the requests in the service's journal, the rows in the local mirror, and the
 * service's own tree. The fixture syncs once, then empties the journal, and tests empty it again
 * after their own set-up, because the helpers read whatever has been journalled since. Injected
 * faults stand in for refusals and outages, and show when a call retries, stops or goes on. A call
 * that succeeds ends with a read of the change feed, which is how its effect reaches the mirror.
 */
#include <gtest/gtest.h>

#include <set>

#include "tests/engine/EngineTestSupport.h"

namespace vt::enginetest {
namespace {

using testing::Fault;

// Matches a restore of whichever single node, with or without the leading slash, so a fault can be
// set without knowing the id.
constexpr const char* kRestore = "/?v1/nodes/[^/]+/restore";

class Trash : public EngineTest {
protected:
    // The base set-up has to come first, as it provides the engine and service used here. The sync
    // brings the mirror level with the service, and its requests are then dropped so they don't
    // count in a test.
    void SetUp() override {
        EngineTest::SetUp();
        engine->sync();
        service->clearJournal();
    }

    // Bodies come back in the order sent. The filter takes in other POSTs below /v1/nodes/ too, so
    // the journal must be cleared after the set-up and before the restore under test.
    std::vector<json::Json> restoreBodies() const {
        std::vector<json::Json> out;
        for (const auto& e : service->requests("POST", "/v1/nodes/")) out.push_back(e.json());
        return out;
    }
    // The methods and first path segments of the requests after the last clearJournal().
    std::vector<std::string> trail() const {
        // The node id, segment 2, is left out so that expectations can be written as fixed text:
        // POST /v1/nodes/abc/restore has the segments v1, nodes, abc, restore and becomes "POST
        // nodes/restore".
        std::vector<std::string> out;
        for (const auto& e : service->journal()) {
            std::string step = e.method + " " + (e.segments.size() > 1 ? e.segments[1] : "");
            if (e.segments.size() > 3) step += "/" + e.segments[3];
            // A purge and a plain trashing are both a DELETE on the node; the query alone tells
            // them apart.
            if (e.query.find("purge=1") != std::string::npos) step += "?purge";
            out.push_back(step);
        }
        return out;
    }
    // Opens the sealed name with the account's keys, so tests compare plain names instead of
    // ciphertext.
    std::string bodyName(const json::Json& body) const { return open(body["nameEnc"].get<std::string>()); }
};

TEST_F(Trash, TrashReturnsTheRowAfterTheSync) {
    const auto folder = engine->createFolder("root", "Old", std::nullopt, 1);
    const auto inner = engine->createFolder(folder.id, "Inner", std::nullopt, 1);
    service->clearJournal();
    // Creating the folders may have raised the signal already; clearing it ties the later check to
    // the trash call.
    clearTreeSignal();
    const auto trashed = engine->trash(folder.id);
    EXPECT_TRUE(trashed.deletedAt.has_value());
    EXPECT_EQ(mirror->node(folder.id), trashed);
    EXPECT_TRUE(mirror->node(inner.id)->isDeleted()) << "the sync brings the folder's contents along";
    EXPECT_TRUE(treeSignalled());
    // One DELETE is enough for two nodes: the inner folder's deletion is learned from the change
    // feed, not asked for.
    EXPECT_EQ(trail(), (std::vector<std::string>{"DELETE nodes", "GET changes"}));
    expectMirrorMatchesService();
}

TEST_F(Trash, RestoreChoosesItsBodyFromWhereTheNodeCanGo) {
    const auto parent = engine->createFolder("root", "Parent", std::nullopt, 1);
    const auto target = engine->createFolder("root", "Target", std::nullopt, 1);

    // One way of calling restore and what must follow from it. An unset target or name is passed
    // on as nullopt, meaning the caller expressed no wish.
    struct Case {
        const char* what;
        bool trashParentToo;
        std::optional<std::string> target;
        std::optional<std::string> name;
        // The exact set of body keys, so a surplus key fails the case just as a missing one does.
        std::set<std::string> keys;
        std::string tagParent;    // the folder the tag is computed under
        std::string sealedName;   // the name that travels sealed
        std::string endsUnder;
    };
    // A body without parentId leaves the node under its former parent, which works while that
    // parent is live. Once the place changes, name and tag travel along even if the name stays the
    // same, since the tag depends on the parent: "Child.txt" moved from Parent to Target needs
    // tag(Target, "Child.txt").
    const Case cases[] = {
        {"former place live, no name: empty body", false, std::nullopt, std::nullopt, {}, "", "", parent.id},
        {"former place live, new name", false, std::nullopt, std::string("Renamed.txt"), {"nameEnc", "nameTag"},
         parent.id, "Renamed.txt", parent.id},
        {"former place in the trash: to the root under its name", true, std::nullopt, std::nullopt,
         {"parentId", "nameEnc", "nameTag"}, "root", "Child.txt", "root"},
        {"former place in the trash, new name", true, std::nullopt, std::string("Other.txt"),
         {"parentId", "nameEnc", "nameTag"}, "root", "Other.txt", "root"},
        {"into a folder under a new name", false, target.id, std::string("Moved.txt"),
         {"parentId", "nameEnc", "nameTag"}, target.id, "Moved.txt", target.id},
        // The name's tag must belong to the target, or the service's conflict check breaks.
        {"into a folder, keeping the name", false, target.id, std::nullopt, {"parentId", "nameEnc", "nameTag"},
         target.id, "Child.txt", target.id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Parent and target are shared by the rounds, and the child has the same name each time,
        // so a leftover from the round before could cause a name conflict.
        const auto node = engine->createFolder(parent.id, "Child.txt", std::nullopt, 1);
        engine->trash(node.id);
        // The child is already in the trash by itself when its parent follows, so restoring the
        // child can't rely on the parent's place.
        if (c.trashParentToo) engine->trash(parent.id);
        service->clearJournal();

        const auto restored = engine->restore(node.id, c.target, c.name);
        const auto bodies = restoreBodies();
        ASSERT_EQ(bodies.size(), 1u);
        std::set<std::string> keys;
        // An empty body gives no iterations and so an empty set, which is what the first case
        // expects.
        for (auto it = bodies[0].begin(); it != bodies[0].end(); ++it) keys.insert(it.key());
        EXPECT_EQ(keys, c.keys);
        // Without a sealed name there is nothing to open; tagParent and sealedName are blank in
        // that case and not compared.
        if (keys.count("nameEnc")) {
            EXPECT_EQ(bodyName(bodies[0]), c.sealedName);
            EXPECT_EQ(bodies[0]["nameTag"], tag(c.tagParent, c.sealedName));
        }
        EXPECT_FALSE(restored.isDeleted());
        EXPECT_EQ(restored.parentId, c.endsUnder);
        EXPECT_EQ(mirror->node(node.id), restored);
        expectMirrorMatchesService();

        // Clean up for the next round: the parent back, the restored node out of the way.
        if (c.trashParentToo) engine->restore(parent.id, std::nullopt, std::nullopt);
        engine->trash(node.id);
        // Purging comes after trashing and leaves the next round a parent without a "Child.txt" in
        // it.
        engine->purge(node.id);
    }
}

TEST_F(Trash, NeedsNameRetriesOnceAtTheTopLevel) {
    const auto folder = engine->createFolder("root", "Keep", std::nullopt, 1);
    const auto node = engine->createFolder(folder.id, "Doc", std::nullopt, 1);
    engine->trash(node.id);
    service->clearJournal();

    // The mirror sees the former parent as live, so the engine starts with an empty body. The
    // fault refuses just that first request, as if the service knew better.
    service->addFault("POST", kRestore, Fault::error(400, "needs_name", "Pick a place.", std::nullopt, std::string("needs_name")), 1);
    const auto restored = engine->restore(node.id, std::nullopt, std::nullopt);
    // The engine syncs after the refusal, before it tries again, and once more after the restore
    // that worked.
    EXPECT_EQ(trail(), (std::vector<std::string>{"POST nodes/restore", "GET changes", "POST nodes/restore", "GET changes"}));
    const auto bodies = restoreBodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0].empty());
    EXPECT_EQ(bodies[1]["parentId"], "root");
    EXPECT_EQ(bodyName(bodies[1]), "Doc");
    // The tag has to be computed anew for the root; the one made under "Keep" would not fit the
    // new place.
    EXPECT_EQ(bodies[1]["nameTag"], tag("root", "Doc"));
    EXPECT_EQ(restored.parentId, std::optional<std::string>("root"));

    // A request that already named a folder gets no second chance.
    engine->trash(node.id);
    service->clearJournal();
    service->addFault("POST", kRestore, Fault::error(400, "needs_name", "Pick a place.", std::nullopt, std::string("needs_name")), 1);
    try {
        engine->restore(node.id, std::string("root"), std::string("Doc"));
        FAIL() << "expected needs_name";
    } catch (const APIError& e) {
        EXPECT_EQ(e.reason(), std::optional<std::string>("needs_name"));
    }
    // Neither a retry nor a sync follows: the refusal goes straight to the caller.
    EXPECT_EQ(trail(), std::vector<std::string>{"POST nodes/restore"});
}

TEST_F(Trash, RestoreAvoidingConflictsUsesNumberedNames) {
    const auto a = engine->createFolder("root", "Report.pdf", std::nullopt, 1);
    engine->trash(a.id);
    // The name is free again because the first "Report.pdf" is in the trash. Taking it, and
    // "Report 2.pdf" as well, makes the first two tries collide.
    engine->createFolder("root", "Report.pdf", std::nullopt, 1);
    engine->createFolder("root", "Report 2.pdf", std::nullopt, 1);
    service->clearJournal();

    const auto restored = engine->restoreAvoidingConflicts(a.id, std::nullopt);
    EXPECT_EQ(restored.name, "Report 3.pdf");
    const auto bodies = restoreBodies();
    ASSERT_EQ(bodies.size(), 3u);
    // Try 1 is a plain restore to the former place under the old name; a name is sent from try 2
    // on, numbered to match the try.
    EXPECT_TRUE(bodies[0].empty());
    EXPECT_EQ(bodyName(bodies[1]), "Report 2.pdf");
    EXPECT_EQ(bodyName(bodies[2]), "Report 3.pdf");
    EXPECT_EQ(bodies[2]["nameTag"], tag("root", "Report 3.pdf"));
    expectMirrorMatchesService();
}

TEST_F(Trash, RestoreAvoidingConflictsGivesUpWithTheFirstConflict) {
    const auto a = engine->createFolder("root", "Busy", std::nullopt, 1);
    engine->trash(a.id);
    service->clearJournal();
    // The two messages differ so the test can tell which conflict is reported. The first fault
    // answers one request, and the one with count 0 keeps answering after that.
    service->addFault("POST", kRestore, Fault::error(409, "conflict", "first"), 1);
    service->addFault("POST", kRestore, Fault::error(409, "conflict", "later"), 0);
    try {
        engine->restoreAvoidingConflicts(a.id, std::nullopt);
        FAIL() << "expected a conflict";
    } catch (const APIError& e) {
        EXPECT_EQ(e.message(), "first");
    }
    const auto bodies = restoreBodies();
    // Try 1 sends no name and tries 2 to 50 send "Busy 2" to "Busy 50", so 50 requests end with
    // the number 50.
    ASSERT_EQ(bodies.size(), 50u);
    EXPECT_EQ(bodyName(bodies.back()), "Busy 50");

    // Another failure ends it at once; an unknown node fails before any request.
    service->clearFaults();
    service->clearJournal();
    // The faults are used up in the order added: try 1 gets the conflict and goes on, try 2 gets
    // the server error and stops, hence two bodies.
    service->addFault("POST", kRestore, Fault::error(409, "conflict"), 1);
    service->addFault("POST", kRestore, Fault::error(500, "server_error"), 1);
    EXPECT_THROW(engine->restoreAvoidingConflicts(a.id, std::nullopt), APIError);
    EXPECT_EQ(restoreBodies().size(), 2u);
    service->clearJournal();
    // An EngineError instead of an APIError, in line with the empty journal: the engine itself
    // raises it.
    EXPECT_THROW(engine->restoreAvoidingConflicts("not-in-mirror", std::nullopt), EngineError);
    EXPECT_TRUE(service->journal().empty());
}

TEST_F(Trash, PurgeEndsWithASyncUnlessItFails) {
    const auto a = engine->createFolder("root", "Gone", std::nullopt, 1);
    engine->trash(a.id);
    service->clearJournal();
    engine->purge(a.id);
    EXPECT_EQ(trail(), (std::vector<std::string>{"DELETE nodes?purge", "GET changes"}));
    // The mirror keeps the row and marks it purged instead of dropping it.
    EXPECT_TRUE(mirror->node(a.id)->purged);

    service->clearJournal();
    // Here the unknown id does go to the service, which refuses it; the failed purge is not
    // followed by a sync.
    EXPECT_THROW(engine->purge("unknown-node"), APIError);
    EXPECT_EQ(trail(), std::vector<std::string>{"DELETE nodes?purge"});
}

TEST_F(Trash, EmptyTrashPurgesTheRootsNewestFirst) {
    std::vector<std::string> roots;
    for (const char* name : {"one", "two", "three"}) {
        const auto n = engine->createFolder("root", name, std::nullopt, 1);
        // The contents must not be purged one by one: the ids checked below are those of the roots
        // alone.
        engine->createFolder(n.id, "inside", std::nullopt, 1);
        engine->trash(n.id);
        roots.insert(roots.begin(), n.id);  // newest first
        // Spaces the trashings apart in time, so that newest first is a definite order: three,
        // two, one.
        Clock::advance(10);
    }
    const auto purgedIds = [&] {
        std::vector<std::string> ids;
        for (const auto& e : service->requests("DELETE", "/v1/nodes/")) ids.push_back(e.segments.back());
        return ids;
    };

    // The second purge fails: the first stays purged, the third is never asked for, no sync.
    service->clearJournal();
    // A fault without delay or error lets the first DELETE through while using up its turn, so the
    // error added next hits the second one.
    service->addFault("DELETE", "/?v1/nodes/.*", Fault::delayed(std::chrono::milliseconds(0)), 1);
    service->addFault("DELETE", "/?v1/nodes/.*", Fault::error(500, "server_error"), 1);
    EXPECT_THROW(engine->emptyTrash(), APIError);
    EXPECT_EQ(purgedIds(), (std::vector<std::string>{roots[0], roots[1]}));
    EXPECT_TRUE(service->requests("GET", "/v1/changes").empty());
    EXPECT_TRUE(service->node(roots[0])->purged);
    EXPECT_FALSE(service->node(roots[2])->purged);

    // A root the service no longer has (404, 410) is already gone: go on and sync.
    service->purgeNode(roots[1]);  // another device got there first; this mirror has not seen it
    service->clearJournal();
    // The 410 answers the first DELETE of this run. roots[2], the oldest, comes last, so finding
    // it purged shows that the run went on.
    service->addFault("DELETE", "/?v1/nodes/.*", Fault::error(410, "gone"), 1);
    engine->emptyTrash();
    // One sync for the whole run, not one per purged root.
    EXPECT_EQ(service->requests("GET", "/v1/changes").size(), 1u);
    EXPECT_TRUE(service->node(roots[2])->purged);
    EXPECT_TRUE(mirror->trashRoots().empty());
    expectMirrorMatchesService();

    // An empty trash: no purge, one sync.
    service->clearJournal();
    engine->emptyTrash();
    EXPECT_EQ(trail(), std::vector<std::string>{"GET changes"});
}

// Whichever request of emptying the trash fails, what was purged stays purged, nothing outside
// the trash is touched, and the next attempt empties the rest.
TEST_F(Trash, FailureOfAnyOneRequestOfEmptyingTheTrashConverges) {
    // Can be called once per round with the same names, since the earlier folders have been purged
    // by then. The order of the returned ids doesn't matter here.
    const auto fill = [&] {
        std::vector<std::string> roots;
        for (const char* name : {"one", "two", "three"}) {
            const auto n = engine->createFolder("root", name, std::nullopt, 1);
            engine->createFolder(n.id, "inside", std::nullopt, 1);
            engine->trash(n.id);
            roots.push_back(n.id);
            Clock::advance(10);
        }
        return roots;
    };
    const auto kept = engine->createFolder("root", "kept", std::nullopt, 1);
    fill();
    service->clearJournal();
    engine->emptyTrash();
    // A run without faults measures how many requests there are to fail; three purges and the
    // closing sync make at least four.
    const std::size_t requestsOfEmptying = service->arrivals("", ".*");
    ASSERT_GE(requestsOfEmptying, 4u);

    for (std::size_t n = 1; n <= requestsOfEmptying; ++n) {
        SCOPED_TRACE("failing request " + std::to_string(n));
        const auto roots = fill();
        service->clearJournal();
        // The last argument lets n - 1 requests pass before the fault strikes once. For n = 2 the
        // first purge succeeds and the second gets the 400.
        service->addFault("", ".*", Fault::error(400, "bad_request"), 1, static_cast<int>(n - 1));
        // Whether this run throws is left open; what counts is the state after the next one.
        try {
            engine->emptyTrash();
        } catch (const Error&) {
        }
        service->clearFaults();
        engine->emptyTrash();
        for (const auto& id : roots) EXPECT_TRUE(service->node(id)->purged) << id;
        EXPECT_TRUE(mirror->trashRoots().empty());
        ASSERT_TRUE(service->node(kept.id));
        EXPECT_FALSE(service->node(kept.id)->deletedAt);
        expectMirrorMatchesService();
    }
}

}  // namespace
}  // namespace vt::enginetest
