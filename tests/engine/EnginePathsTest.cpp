#include <gtest/gtest.h>

#include "platform/tasks/Task.h"
#include "tests/engine/EngineTestSupport.h"

namespace vt::enginetest {
namespace {

using testing::Fault;

using Paths = EngineTest;

TEST_F(Paths, NodeAtPathWalksTheMirrorByName) {
    EXPECT_FALSE(engine->nodeAtPath("").has_value()) << "no root in an empty mirror";
    EXPECT_FALSE(engine->nodeAtPath("Docs").has_value());

    const auto docs = remoteFolder("root", "Docs");
    const auto cafe = remoteFolder(docs.id, "Caf\u00e9 Menus");   // stored composed
    const auto decomposed = remoteFolder(docs.id, "Re\u0301sume\u0301");  // stored decomposed
    const auto file = remoteFile(cafe.id, "list.txt");
    const auto dots = remoteFolder("root", "...");
    const auto trashed = remoteFolder("root", "Bin");
    service->trashNode(trashed.id);
    engine->sync();

    struct Case {
        std::string path;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"", "root"},
        {"/", "root"},
        {"Docs", docs.id},
        {"/Docs//Café Menus/", cafe.id},
        {"docs/CAFÉ MENUS/LIST.TXT", file.id},
        {"Docs/Cafe\u0301 Menus", cafe.id},
        {"Docs/R\u00e9sum\u00e9", decomposed.id},
        {"...", dots.id},
        {"Docs/list.txt", std::nullopt},
        {"Bin", std::nullopt},  // trashed nodes are not on any path
        {"Docs/Café Menus/list.txt/deeper", std::nullopt},
        {"Nope/Docs", std::nullopt},
    };
    const auto before = service->journal().size();
    for (const auto& c : cases) {
        const auto found = engine->nodeAtPath(c.path);
        EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.id) << c.path;
    }
    EXPECT_EQ(service->journal().size(), before) << "path look-ups read only the mirror";
}

TEST_F(Paths, EnsureFolderCreatesWhatIsMissingAndSyncsAnEmptyMirrorFirst) {
    const auto a = remoteFolder("root", "A");
    const auto result = engine->ensureFolder("/a/B/c/");  // "a" exists (any case); B and c do not
    // The first thing is a sync, since the mirror had no root.
    const auto journal = service->journal();
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal[0].segments.back(), "changes");
    EXPECT_EQ(service->requests("POST", "/v1/nodes").size(), 2u);
    EXPECT_EQ(result.name, "c");
    EXPECT_EQ(engine->nodeAtPath("A/B/c")->id, result.id);
    EXPECT_EQ(mirror->node(result.id)->parentId, engine->nodeAtPath("A/B")->id);
    EXPECT_EQ(engine->nodeAtPath("A/B")->parentId, a.id);

    // All there: nothing sent, the last folder returned; no components: the root.
    service->clearJournal();
    EXPECT_EQ(engine->ensureFolder("A/b/C").id, result.id);
    EXPECT_EQ(engine->ensureFolder("//").id, "root");
    EXPECT_TRUE(service->journal().empty());
}

TEST_F(Paths, EnsureFolderWithoutARootFailsWithTheStillReadingText) {
    service->addFault("GET", "/?v1/changes", Fault::withStatus(200, R"({"nodes":[],"cursor":0,"more":false})"), 1);
    try {
        engine->ensureFolder("A/B");
        FAIL() << "expected NetworkError";
    } catch (const NetworkError& e) {
        EXPECT_TRUE(e.isOffline());
        EXPECT_STREQ(e.what(), "Vantrel is still reading your file list. Try again in a moment.");
    }
    EXPECT_TRUE(service->requests("POST", "/v1/nodes").empty());
    EXPECT_EQ(service->requests("GET", "/v1/changes").size(), 1u);
}

TEST_F(Paths, AConflictIsResolvedBySyncingButNeverByTakingAFile) {
    engine->sync();
    // Another device made the folder after this mirror last looked: the conflict is resolved
    // by a sync and the walk goes on from that folder.
    const auto theirs = remoteFolder("root", "Shared");
    const auto deep = engine->ensureFolder("Shared/Deep");
    EXPECT_EQ(deep.parentId, theirs.id);

    // A file holds the name: the conflict is raised instead of handing back a file.
    const auto file = remoteFile("root", "Report");
    engine->sync();
    service->clearJournal();
    try {
        engine->ensureFolder("Report/Sub");
        FAIL() << "expected the conflict";
    } catch (const APIError& e) {
        EXPECT_TRUE(e.isConflict());
        EXPECT_EQ(e.existingId(), file.id);
    }
    EXPECT_EQ(service->requests("POST", "/v1/nodes").size(), 1u) << "one creation attempt per component";
    EXPECT_TRUE(service->node(file.id).has_value());
}

TEST_F(Paths, NamesTheMirrorStoresDifferentlyAreFoundThroughTheConflict) {
    engine->sync();
    // "..." is kept, but ".." is stored as "Untitled": a second call must find the first
    // call's folder through the service's answer rather than making another or failing.
    const auto first = engine->ensureFolder("Top/../Leaf");
    const auto second = engine->ensureFolder("Top/../Leaf");
    EXPECT_EQ(first.id, second.id);
    const auto dotdot = mirror->node(*first.parentId);
    EXPECT_EQ(dotdot->name, "Untitled");
    EXPECT_EQ(mirror->children(dotdot->id).size(), 1u);
}

TEST_F(Paths, ConcurrentCallsForOnePathEndInTheSameFolders) {
    engine->sync();
    auto other = std::make_shared<Engine>(session, std::make_shared<DriveMirror>(home.path() / "other.sqlite"));
    other->sync();
    auto mine = spawnTask([&] { return engine->ensureFolder("X/Y/Z").id; });
    auto theirs = spawnTask([&] { return other->ensureFolder("X/Y/Z").id; });
    EXPECT_EQ(mine.value(), theirs.value());
    engine->sync();
    expectMirrorMatchesService();
}

}  // namespace
}  // namespace vt::enginetest
