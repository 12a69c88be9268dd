/*
 * Checks that creating, renaming, moving and dating nodes through the engine sends the right
 * request bodies and leaves the service's answers in the mirror. A test calls the engine, reads
 * the recorded requests back from the service's journal, and compares the sealed name and its tag
 * with values worked out by the shared helpers. Faults queued on the service replace its normal
 * answers, so refusals can be tested without building up the real conflict. The journal keeps
 * growing during a test, so several tests clear it once their folders are prepared.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/engine/EngineTestSupport.h"

namespace vt::enginetest {
namespace {

using testing::Fault;

class NodeOperations : public EngineTest {
protected:
    // The base set-up must run first, because the engine and service are used right after it. The
    // sync gives the mirror its root, and clearing the journal afterwards keeps that sync's own
    // request out of the checks, such as the one that expects an empty journal.
    void SetUp() override {
        EngineTest::SetUp();
        engine->sync();
        service->clearJournal();
    }

    // The JSON bodies of the requests with this method under this path, in order.
    std::vector<json::Json> bodies(const char* method, const char* path) const {
        std::vector<json::Json> out;
        for (const auto& e : service->requests(method, path)) out.push_back(e.json());
        return out;
    }
    // Comparing the whole key set makes a test fail on an extra field as well as on a missing one.
    static std::set<std::string> keysOf(const json::Json& object) {
        std::set<std::string> keys;
        for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
        return keys;
    }
};

TEST_F(NodeOperations, CreateFolderSealsTheNameUnderTheParentAndWritesTheAnswer) {
    const auto parent = engine->createFolder("root", "Projects", std::string("folder-id-1"), 1'650'000'000'123);
    // The first creation may already have raised the signal, so it is cleared to tie the check
    // below to the second creation alone.
    clearTreeSignal();
    const auto child = engine->createFolder(parent.id, "Ünïcødé Ω", std::nullopt, 42);
    EXPECT_TRUE(treeSignalled());

    const auto sent = bodies("POST", "/v1/nodes");
    // This has to be an assertion that stops the test, since the lines below index both bodies.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(keysOf(sent[0]), (std::set<std::string>{"id", "mtime", "nameEnc", "nameTag", "parentId", "type"}));
    EXPECT_EQ(sent[0]["id"], "folder-id-1");
    EXPECT_EQ(sent[0]["mtime"], 1'650'000'000'123);
    EXPECT_EQ(sent[0]["type"], "folder");
    // The sealed name is compared after opening it, but the tag directly, so the same parent and
    // name must always give the same tag.
    EXPECT_EQ(open(sent[0]["nameEnc"]), "Projects");
    EXPECT_EQ(sent[0]["nameTag"], tag("root", "Projects"));
    // Without an id the engine makes a lower-case UUID; the tag is computed under the parent.
    EXPECT_TRUE(std::regex_match(sent[1]["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(sent[1]["nameTag"], tag(parent.id, "Ünïcødé Ω"));
    EXPECT_EQ(sent[1]["parentId"], parent.id);

    EXPECT_EQ(parent.id, "folder-id-1");
    // No sync runs in between, so the row can only come from the creation call itself.
    EXPECT_EQ(mirror->node(child.id), child);
    EXPECT_EQ(child.name, "Ünïcødé Ω");
    EXPECT_TRUE(child.isFolder);
    expectMirrorMatchesService();
}

TEST_F(NodeOperations, FolderUnderAFreeNameAfterConflicts) {
    engine->createFolder("root", "Plans.2024", std::nullopt, 1);
    engine->createFolder("root", "Plans 2.2024", std::nullopt, 1);
    service->clearJournal();
    // Both earlier names are taken, so the attempts go "Plans.2024", "Plans 2.2024", "Plans
    // 3.2024". The number goes before the last dot, as it would with a file extension.
    const auto made = engine->createFolderAvoidingConflicts("root", "Plans.2024");
    EXPECT_EQ(made.name, "Plans 3.2024");
    const auto sent = bodies("POST", "/v1/nodes");
    ASSERT_EQ(sent.size(), 3u);
    std::set<std::string> ids;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Numbers start at 1 while the index starts at 0: the body at index 2 is checked against
        // number 3, the name that was returned.
        EXPECT_EQ(open(sent[i]["nameEnc"]), Engine::numbered("Plans.2024", static_cast<int>(i) + 1));
        ids.insert(sent[i]["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 3u) << "each attempt needs a new id";
}

TEST_F(NodeOperations, OnlyConflictsAreRetriedWithTheNextName) {
    struct Case {
        const char* what;
        Fault fault;
        bool retried;
    };
    const Case cases[] = {
        {"409 with any code", Fault::error(409, "name_taken"), true},
        {"code conflict with another status", Fault::error(400, "conflict"), true},
        {"server error", Fault::error(500, "server_error"), false},
        {"not found", Fault::error(404, "not_found"), false},
        {"other client error", Fault::error(400, "bad_request"), false},
    };
    // A fresh name for each case means the queued fault is the only possible cause of a conflict.
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "Folder " + std::to_string(++n);
        service->clearJournal();
        // The fault is used up by one request, so a second attempt gets the service's normal
        // answer.
        service->addFault("POST", "/?v1/nodes", c.fault, 1);
        if (c.retried) {
            EXPECT_EQ(engine->createFolderAvoidingConflicts("root", name).name, Engine::numbered(name, 2)) << c.what;
            EXPECT_EQ(service->requests("POST", "/v1/nodes").size(), 2u) << c.what;
        } else {
            EXPECT_THROW(engine->createFolderAvoidingConflicts("root", name), APIError) << c.what;
            EXPECT_EQ(service->requests("POST", "/v1/nodes").size(), 1u) << c.what;
        }
    }
}

TEST_F(NodeOperations, FiftyConflictsEndWithTheLastConflict) {
    service->addFault("POST", "/?v1/nodes", Fault::error(409, "conflict", "taken"), 49);
    // Queued after the 49 others, so it answers attempt 50. Its different message shows which of
    // the conflicts reaches the caller.
    service->addFault("POST", "/?v1/nodes", Fault::error(409, "conflict", "the last one"), 1);
    try {
        engine->createFolderAvoidingConflicts("root", "Busy.txt");
        FAIL() << "expected the conflict";
    } catch (const APIError& e) {
        EXPECT_TRUE(e.isConflict());
        EXPECT_EQ(e.message(), "the last one");
    }
    const auto sent = bodies("POST", "/v1/nodes");
    ASSERT_EQ(sent.size(), 50u);
    EXPECT_EQ(open(sent.back()["nameEnc"]), "Busy 50.txt");
}

TEST_F(NodeOperations, RenameAndMoveSealTheNameForTheFolderTheNodeWillLiveIn) {
    const auto a = engine->createFolder("root", "A", std::nullopt, 1);
    const auto b = engine->createFolder("root", "B", std::nullopt, 1);
    const auto f = engine->createFolder(a.id, "Draft", std::nullopt, 1);
    service->clearJournal();

    // The three calls build on each other without a sync: the folder is renamed in A, moved to B,
    // then moved back to A. Each needs the row the previous one left in the mirror, and the
    // expected tags follow the parents A, B, A.
    EXPECT_EQ(engine->rename(f.id, "Final").name, "Final");
    EXPECT_EQ(engine->move(f.id, b.id, std::nullopt, false).parentId, b.id);
    EXPECT_EQ(engine->move(f.id, a.id, std::string("Moved back"), false).name, "Moved back");

    const auto sent = bodies("PATCH", "/v1/nodes/");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(keysOf(sent[0]), (std::set<std::string>{"nameEnc", "nameTag"}));
    EXPECT_EQ(sent[0]["nameTag"], tag(a.id, "Final"));
    // Without a new name, the mirror's current name is sealed again, tagged under the destination.
    EXPECT_EQ(keysOf(sent[1]), (std::set<std::string>{"nameEnc", "nameTag", "parentId"}));
    EXPECT_EQ(open(sent[1]["nameEnc"]), "Final");
    EXPECT_EQ(sent[1]["nameTag"], tag(b.id, "Final"));
    EXPECT_EQ(sent[2]["nameTag"], tag(a.id, "Moved back"));
    expectMirrorMatchesService();
}

TEST_F(NodeOperations, MoveSendsReplaceOnlyWhenAsked) {
    const auto a = engine->createFolder("root", "A", std::nullopt, 1);
    const auto b = engine->createFolder("root", "B", std::nullopt, 1);
    const auto one = engine->createFolder(a.id, "Same", std::nullopt, 1);
    const auto other = engine->createFolder(b.id, "Same", std::nullopt, 1);
    service->clearJournal();

    // The refused move must leave both folders as they were, because the next call repeats it with
    // replacement allowed.
    EXPECT_THROW(engine->move(one.id, b.id, std::nullopt, false), APIError);
    engine->move(one.id, b.id, std::nullopt, true);
    const auto sent = bodies("PATCH", "/v1/nodes/");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].contains("replace"));
    EXPECT_EQ(sent[1]["replace"], true);
    // The replaced folder was not the node being moved, so a sync is run before its row is checked
    // for deletion.
    engine->sync();
    EXPECT_TRUE(mirror->node(other.id)->isDeleted());
    EXPECT_EQ(mirror->node(one.id)->parentId, b.id);
}

TEST_F(NodeOperations, UnknownNodesAndParentlessRows) {
    EXPECT_EQ([&] {
        try {
            engine->rename("missing-node-id", "x");
        } catch (const EngineError& e) {
            return e.kind();
        }
        // Reached only if nothing was thrown. It returns a kind other than the expected one, so a
        // missing exception fails the comparison.
        return EngineError::Kind::paused;
    }(), EngineError::Kind::notFound);
    EXPECT_THROW(engine->move("missing-node-id", "root", std::nullopt, false), EngineError);
    EXPECT_TRUE(service->journal().empty()) << "nothing may be sent for a node the mirror lacks";

    // A row without a parent is tagged under the root.
    LocalNode orphan;
    orphan.id = "orphan";
    orphan.name = "Orphan";
    orphan.nameTag = "t";
    // Written straight to the mirror, so the look-up succeeds and a request goes out. Its body can
    // be checked even though the call fails.
    mirror->upsert(orphan);
    EXPECT_THROW(engine->rename("orphan", "Still orphan"), APIError);  // the service does not know it
    const auto sent = bodies("PATCH", "/v1/nodes/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["nameTag"], tag("root", "Still orphan"));

    // Setting the time consults no mirror: the service answers for an unknown node.
    service->clearJournal();
    try {
        engine->setModified("missing-node-id", 5);
        FAIL();
    } catch (const APIError& e) {
        EXPECT_TRUE(e.isNotFound());
    }
    EXPECT_EQ(service->journal().size(), 1u);
}

TEST_F(NodeOperations, SetModifiedSendsOnlyTheTime) {
    const auto f = engine->createFolder("root", "Dated", std::nullopt, 1);
    service->clearJournal();
    EXPECT_EQ(engine->setModified(f.id, 1'700'000'000'999).mtime, 1'700'000'000'999);
    const auto sent = bodies("PATCH", "/v1/nodes/");
    ASSERT_EQ(sent.size(), 1u);
    // The exact key set shows that changing the time does not send the name or parent again.
    EXPECT_EQ(keysOf(sent[0]), std::set<std::string>{"mtime"});
    expectMirrorMatchesService();
}

}  // namespace
}  // namespace vt::enginetest
