/*
 * Runs the client's calls for the change feed, folders, renames, moves and the trash against a
 * test service that holds a real tree. Tests mostly prepare that tree on the service directly, as
 * another device would, then act through the client and check three things: the request as it
 * arrived, the record that came back and the state the service is left in. Request bodies are
 * compared as sets of keys, because a key that is left out means "unchanged" or "not given", which
 * a null would not say. Many steps build on the tree left by the step before, so their order
 * within a test matters. Where the service wouldn't give a certain answer by itself, a prepared
 * one takes its place.
 */
#include <map>

#include "tests/api/APITestSupport.h"

namespace vt::apitest {
namespace {

using testing::Fault;

// The unnamed namespace reopened at the end of the file is the same one, so the test there uses
// this very class; googletest demands one fixture class per suite name.
class TreeEndpoints : public ServiceTest {};

TEST_F(TreeEndpoints, ChangeFeedSendsItsQueryInKeyOrderAndPagesThroughTheTree) {
    const RemoteNode a = service.addFolder("root", "encA", "tagA");
    const RemoteNode b = service.addFolder(a.id, "encB", "tagB");

    struct Case {
        std::int64_t since, limit;
        std::string query;
    };
    // The query is sorted by key, so limit comes before since although the call takes them the
    // other way round. A negative position is passed on as it is, without clamping.
    for (const auto& c : std::vector<Case>{{0, 1000, "limit=1000&since=0"}, {-5, 1, "limit=1&since=-5"}, {42, 7, "limit=7&since=42"}}) {
        client.changes(c.since, c.limit);
        const auto request = last();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/v1/changes");
        EXPECT_EQ(request.query, c.query);
        EXPECT_FALSE(request.hasHeader("Content-Type"));
        EXPECT_EQ(request.header("Authorization"), "Bearer " + service.token());
    }

    // Three nodes are expected because the root is a record of the feed too. They come in order of
    // their seq, and the cursor is the seq of the last one.
    const APIClient::Changes all = client.changes(0, 1000);
    ASSERT_EQ(all.nodes.size(), 3u);
    EXPECT_EQ(all.nodes[0].id, "root");
    EXPECT_EQ(all.nodes[1], a);
    EXPECT_EQ(all.nodes[2], b);
    EXPECT_EQ(all.cursor, b.seq);
    EXPECT_FALSE(all.more);

    // A page of 2 out of 3 nodes holds the root and a, and more says that something is left. Going
    // on from its cursor must give b alone: the feed starts after the cursor, so nothing is
    // repeated or skipped.
    const APIClient::Changes first = client.changes(0, 2);
    EXPECT_EQ(first.nodes.size(), 2u);
    EXPECT_TRUE(first.more);
    const APIClient::Changes rest = client.changes(first.cursor, 2);
    ASSERT_EQ(rest.nodes.size(), 1u);
    EXPECT_EQ(rest.nodes[0].id, b.id);
    EXPECT_FALSE(rest.more);

    // Another device renames a: it comes again, after b.
    service.renameNode(a.id, "encA2", "tagA2");
    // The rename gives a a new seq behind the old cursor, so it is the one node returned. A client
    // that keeps its cursor therefore learns of changes to nodes it already knows.
    const APIClient::Changes later = client.changes(all.cursor, 1000);
    ASSERT_EQ(later.nodes.size(), 1u);
    EXPECT_EQ(later.nodes[0].nameEnc, "encA2");
    EXPECT_GT(later.cursor, all.cursor);
}

// The service writes feed pages itself, without a JSON tree per node: every field, optional ones
// present or absent, and text that needs escaping must arrive as the stored record.
TEST_F(TreeEndpoints, ChangeFeedCarriesEveryFieldOfTheStoredRecords) {
    // The quote, backslash and tab must be escaped in JSON, and the accented letter takes more
    // than one byte in UTF-8.
    const RemoteNode folder = service.addFolder("root", "quote\" back\\ tab\t é", "tag/+=");
    const RemoteNode file = service.addFile(folder.id, "encF", "tagF", std::string(40, 'x'), 12, "wrapped-key");
    // Trashing sets the deletion time, so the feed carries one record with that optional field and
    // others without it.
    service.trashNode(file.id);
    const APIClient::Changes all = client.changes(0, 1000);
    // Indexed by id, so the comparison doesn't depend on the order in which the service lists its
    // nodes.
    std::map<std::string, RemoteNode> stored;
    for (const auto& node : service.nodes()) stored.emplace(node.id, node);
    // The loop below walks the feed and would not notice a node that is missing from it, so the
    // counts must agree first.
    ASSERT_EQ(all.nodes.size(), stored.size());
    for (const auto& node : all.nodes) {
        SCOPED_TRACE(node.id);
        EXPECT_EQ(node, stored.at(node.id));
    }
    // Makes sure that the stored record really has the optional fields; if both sides lacked them,
    // the comparison above would pass without testing them.
    const RemoteNode& trashed = stored.at(file.id);
    EXPECT_TRUE(trashed.deletedAt.has_value());
    EXPECT_TRUE(trashed.contentId.has_value());
    EXPECT_EQ(stored.at(folder.id).nameEnc, "quote\" back\\ tab\t é");
}

TEST_F(TreeEndpoints, CreateFolderSendsTheIdOnlyWhenGiven) {
    const RemoteNode withoutId = client.createFolder(std::nullopt, "root", "encX", "tagX", 1700000000000);
    auto body = last().json();
    EXPECT_EQ(last().method, "POST");
    EXPECT_EQ(last().path, "/v1/nodes");
    EXPECT_EQ(last().header("Content-Type"), "application/json");
    // The id key must be absent altogether when none is given, leaving the service to choose one.
    EXPECT_EQ(keysOf(body), (std::set<std::string>{"parentId", "type", "nameEnc", "nameTag", "mtime"}));
    EXPECT_EQ(body["type"], "folder");
    // This time in milliseconds doesn't fit in 32 bits, so the comparison also catches a narrowing
    // on the way.
    EXPECT_EQ(body["mtime"], 1700000000000);
    EXPECT_EQ(withoutId.parentId, "root");
    EXPECT_TRUE(withoutId.isFolder());
    EXPECT_EQ(withoutId.nameTag, "tagX");

    const RemoteNode withId = client.createFolder("6f1c-id", "root", "encY", "tagY", 5);
    body = last().json();
    EXPECT_EQ(keysOf(body), (std::set<std::string>{"parentId", "type", "nameEnc", "nameTag", "mtime", "id"}));
    EXPECT_EQ(body["id"], "6f1c-id");
    EXPECT_EQ(withId.id, "6f1c-id");
    EXPECT_EQ(service.node("6f1c-id")->nameEnc, "encY");

    // The same tag in the same folder is a conflict that names the holder of the name.
    try {
        // The encrypted name differs from the first folder's and the tag is the same, which shows
        // that the tag decides whether two names collide.
        client.createFolder(std::nullopt, "root", "other", "tagX", 5);
        FAIL() << "no conflict";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 409);
        EXPECT_EQ(error.code(), "conflict");
        EXPECT_EQ(error.existingId(), withoutId.id);
        EXPECT_TRUE(error.isConflict());
    }
}

TEST_F(TreeEndpoints, UpdateNodeSendsOnlyTheGivenKeys) {
    const RemoteNode folder = service.addFolder("root", "encF", "tagF");
    const RemoteNode node = service.addFolder("root", "encN", "tagN");
    const RemoteNode other = service.addFolder(folder.id, "encO", "tagO");

    struct Case {
        std::string name;
        // An empty optional stands for a key that is not sent, and the last column lists the keys
        // that must remain.
        std::optional<std::string> parentId, nameEnc, nameTag;
        std::optional<std::int64_t> mtime;
        bool replace;
        std::set<std::string> keys;
    };
    // The rows change the same node one after another. The last must stay last: it moves the node
    // into the folder and takes the name of the node there, and the checks after the loop rely on
    // that.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}, {}, false, {}},
        {"time only", {}, {}, {}, 77, false, {"mtime"}},
        {"rename", {}, "encN2", "tagN2", {}, false, {"nameEnc", "nameTag"}},
        {"move replacing the holder of the name", folder.id, "encO", "tagO", {}, true, {"parentId", "nameEnc", "nameTag", "replace"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteNode answer = client.updateNode(node.id, c.parentId, c.nameEnc, c.nameTag, c.mtime, c.replace);
        const auto request = last();
        EXPECT_EQ(request.method, "PATCH");
        EXPECT_EQ(request.path, "/v1/nodes/" + node.id);
        const auto body = request.json();
        EXPECT_EQ(keysOf(body), c.keys);
        if (c.replace) {
            EXPECT_EQ(body["replace"], true);
        }
        if (c.mtime) {
            EXPECT_EQ(answer.mtime, *c.mtime);
        }
        EXPECT_EQ(answer.id, node.id);
    }
    EXPECT_EQ(service.node(node.id)->parentId, folder.id);
    EXPECT_TRUE(service.node(other.id)->deletedAt.has_value());  // replaced: moved to the trash

    // Without replace, the holder of the name stays and the move is refused.
    const RemoteNode third = service.addFolder("root", "encT", "tagT");
    try {
        client.updateNode(third.id, folder.id, "encO", "tagO", std::nullopt, false);
        FAIL() << "no conflict";
    } catch (const APIError& error) {
        EXPECT_TRUE(error.isConflict());
        // The holder is now the node moved by the last row, not the one it replaced, so a trashed
        // node no longer holds its name.
        EXPECT_EQ(error.existingId(), node.id);
        // A false replace is left out and not sent as false.
        EXPECT_FALSE(keysOf(last().json()).count("replace"));
    }
}

TEST_F(TreeEndpoints, TrashRestoreAndPurge) {
    const RemoteNode folder = service.addFolder("root", "encF", "tagF");
    const RemoteNode child = service.addFolder(folder.id, "encC", "tagC");

    const RemoteNode trashed = client.deleteNode(folder.id);
    EXPECT_EQ(last().method, "DELETE");
    EXPECT_EQ(last().path, "/v1/nodes/" + folder.id);
    EXPECT_EQ(last().query, "");
    EXPECT_EQ(last().bodySize, 0u);
    EXPECT_FALSE(last().hasHeader("Content-Type"));
    ASSERT_TRUE(trashed.deletedAt);
    // Both carry the same deletion time, not merely one each.
    EXPECT_EQ(service.node(child.id)->deletedAt, trashed.deletedAt);  // the subtree went with it

    const std::vector<RemoteNode> inTrash = client.trash();
    // The child is listed beside its folder, so the trash shows a subtree node by node.
    EXPECT_EQ(inTrash.size(), 2u);

    // The child's folder is in the trash: restoring it to its place needs a name elsewhere.
    try {
        client.restoreNode(child.id, std::nullopt, std::nullopt, std::nullopt);
        FAIL() << "restored into a trashed folder";
    } catch (const APIError& error) {
        EXPECT_EQ(error.reason(), "needs_name");
    }
    EXPECT_EQ(last().path, "/v1/nodes/" + child.id + "/restore");
    // With nothing to say, the body is still an empty object, not an empty body.
    EXPECT_EQ(last().json(), json::Json::object());

    // Restoring the folder brings back the child that was trashed with it, which the next steps
    // need: the child is then trashed alone and restored elsewhere.
    const RemoteNode restored = client.restoreNode(folder.id, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(restored.deletedAt);
    EXPECT_FALSE(service.node(child.id)->deletedAt);

    client.deleteNode(child.id);
    // A new parent and a new name together answer the "needs_name" refusal seen above. The child
    // now lives under the root, outside the folder that is purged next.
    const RemoteNode moved = client.restoreNode(child.id, "root", "encC2", "tagC2");
    EXPECT_EQ(keysOf(last().json()), (std::set<std::string>{"parentId", "nameEnc", "nameTag"}));
    EXPECT_EQ(moved.parentId, "root");
    EXPECT_EQ(moved.nameTag, "tagC2");

    // The folder is live at this point, so a purge doesn't require a stay in the trash. The query
    // purge=1 is what separates it from the delete above.
    client.purgeNode(folder.id);
    EXPECT_EQ(last().method, "DELETE");
    EXPECT_EQ(last().query, "purge=1");
    EXPECT_EQ(last().status, 204);
    EXPECT_TRUE(service.node(folder.id)->purged);
    // The service keeps a purged node's record, yet answers as if the node didn't exist.
    try {
        client.purgeNode(folder.id);
        FAIL() << "purged twice";
    } catch (const APIError& error) {
        EXPECT_TRUE(error.isNotFound());
    }
}

TEST_F(TreeEndpoints, AnswersThatDoNotFitTheirRecordFailToDecode) {
    struct Case {
        std::string name;
        std::string path;
        Fault answer;
        std::function<void()> call;
    };
    // Each answer has a success status, so the failure must come from decoding. An empty 204 is an
    // error here because deleteNode has to return a record, while purgeNode below accepts it.
    const std::vector<Case> cases = {
        {"trash without its key", "/v1/trash", Fault::withStatus(200, "{\"items\":[]}"), [&] { client.trash(); }},
        {"trash as a bare array", "/v1/trash", Fault::withStatus(200, "[]"), [&] { client.trash(); }},
        {"changes without more", "/v1/changes", Fault::withStatus(200, "{\"nodes\":[],\"cursor\":3}"), [&] { client.changes(0, 1); }},
        {"node with a bad seq", "/v1/nodes/x", Fault::withStatus(200, "{\"id\":\"x\"}"), [&] { client.deleteNode("x"); }},
        {"empty answer for a record", "/v1/nodes/x", Fault::withStatus(204, ""), [&] { client.deleteNode("x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.addFault("", c.path, c.answer);
        EXPECT_THROW(c.call(), json::DecodeError);
    }
    // An answer whose body is not read succeeds whatever the body holds.
    for (const std::string body : {"", "not json", "{\"nodes\":1}"}) {
        service.addFault("DELETE", "/v1/nodes/x", Fault::withStatus(200, body, "text/plain"));
        EXPECT_NO_THROW(client.purgeNode("x"));
    }
}

}  // namespace
}  // namespace vt::apitest

namespace vt::apitest {
namespace {

// The answers the engine's tests rely on when the tree refuses a change.
TEST_F(TreeEndpoints, RefusedChangesAnswerTheirStatusAndCode) {
    // The tree for all rows: a folder within a folder, a trashed folder, and a trashed folder
    // whose name a live one has taken since.
    const RemoteNode outer = service.addFolder("root", "encO", "tagO");
    const RemoteNode inner = service.addFolder(outer.id, "encI", "tagI");
    const RemoteNode gone = service.addFolder("root", "encG", "tagG");
    service.trashNode(gone.id);
    const RemoteNode back = service.addFolder("root", "encB", "tagB");
    service.trashNode(back.id);
    const RemoteNode taker = service.addFolder("root", "encB2", "tagB");  // takes the trashed one's name

    struct Case {
        std::string name;
        std::function<void()> call;
        std::int64_t status;
        std::string code;
        std::optional<std::string> existingId;
    };
    // The calls run in the loop, not here. As each is refused, the tree stays as it was and the
    // rows don't depend on each other; the last one merely adds the file it needs.
    const std::vector<Case> cases = {
        {"folder into its own child", [&] { client.updateNode(outer.id, inner.id, "encO", "tagO", std::nullopt, false); }, 400, "bad_move", {}},
        {"folder in a trashed folder", [&] { client.createFolder(std::nullopt, gone.id, "e", "t", 1); }, 404, "not_found", {}},
        {"change of a trashed node", [&] { client.updateNode(gone.id, std::nullopt, std::nullopt, std::nullopt, 5, false); }, 404, "not_found", {}},
        {"restore onto a taken name", [&] { client.restoreNode(back.id, std::nullopt, std::nullopt, std::nullopt); }, 409, "conflict", taker.id},
        {"restore of a live node", [&] { client.restoreNode(outer.id, std::nullopt, std::nullopt, std::nullopt); }, 400, "not_in_trash", {}},
        {"move without the new tag", [&] { client.updateNode(inner.id, "root", std::nullopt, std::nullopt, std::nullopt, false); }, 400, "needs_name", {}},
        {"trash the root", [&] { client.deleteNode("root"); }, 400, "bad_request", {}},
        {"upload beyond the quota", [&] { client.startUpload(std::nullopt, "root", "e", "t", std::int64_t{1} << 45, "w", 1, false); }, 507, "quota_exceeded", {}},
        {"upload into a file", [&] {
             const RemoteNode file = service.addFile("root", "encF", "tagF", std::string(17, 'x'), 1, "wk");
             client.startUpload(std::nullopt, file.id, "e", "t", 1, "w", 1, false);
         }, 400, "not_a_folder", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const APIError& error) {
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.existingId(), c.existingId);
        }
    }
    // Two of the rows tried to move this folder or its parent, so a refusal must leave no
    // half-made move behind.
    EXPECT_EQ(service.node(inner.id)->parentId, outer.id);
}

}  // namespace
}  // namespace vt::apitest
