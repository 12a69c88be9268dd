// The test service's own controls that later tests rely on: fault rules, the journal and seeding;
// and its indexes, which must answer as a walk over the whole tree would.

#include <functional>
#include <map>
#include <random>

#include "tests/api/APITestSupport.h"

namespace vt::apitest {
namespace {

using testing::Fault;
using testing::TestService;

class TestServiceControls : public ServiceTest {};

TEST_F(TestServiceControls, FaultRulesCountTheirUsesAndMatchMethodAndPath) {
    // The last argument is how many requests the rule answers. With 2, the first two calls get 503
    // and the third reaches the real route, giving 503, 503, 200. A count of 0 sets no limit,
    // which is why the rule for deletes further down answers all three calls and has to be
    // cleared.
    service.addFault("GET", "/v1/changes", Fault::withStatus(503, ""), 2);
    service.addFault("POST", "/v1/changes", Fault::withStatus(500, ""), 0);  // another method: never used here
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        try {
            client.changes(0, 1);
            statuses.push_back(200);
        } catch (const APIError& error) {
            statuses.push_back(static_cast<int>(error.status()));
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200}));

    service.clearFaults();
    // The path is a pattern: n0, n1 and n2 all match the last segment, while the changes route
    // does not.
    service.addFault("", "/v1/nodes/[^/]+", Fault::error(409, "conflict"), 0);
    for (int i = 0; i < 3; ++i) EXPECT_THROW(client.deleteNode("n" + std::to_string(i)), APIError);
    EXPECT_NO_THROW(client.changes(0, 1));  // the path does not match
    service.clearFaults();
    // The call throws with or without the rule, so only the journal's status tells the route's own
    // 404 from the forced 409.
    EXPECT_THROW(client.deleteNode("n0"), APIError);  // a real 404 now
    EXPECT_EQ(last().status, 404);
}

TEST_F(TestServiceControls, JournalKeepsItsCapacityAndShortBodies) {
    TestService::Options options;
    options.journalCapacity = 3;
    options.journalBodyLimit = 5;
    TestService small(options);
    APIClient smallClient(small.baseURL(), small.token());
    // The tags differ so that no folder is refused for a name already taken under the root.
    for (int i = 0; i < 5; ++i) smallClient.createFolder(std::nullopt, "root", "enc", "tag" + std::to_string(i), i);
    const auto journal = small.journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal.back().body.size(), 5u);
    // The stored body is cut to the limit of 5, but the recorded size is still that of the whole
    // body.
    EXPECT_GT(journal.back().bodySize, 5u);
    // The arrival count goes on past the journal's capacity: five requests are counted though
    // three entries are kept.
    EXPECT_EQ(small.arrivals(), 5u);
}

TEST_F(TestServiceControls, WaitingForArrivalsCountsFromTheLastClear) {
    for (int i = 0; i < 3; ++i) client.changes(0, 1);
    // A zero wait is enough, because each call returns only after the service has answered it.
    EXPECT_TRUE(service.waitForArrivals("GET", "/v1/changes", 3, std::chrono::milliseconds(0)));
    service.clearJournal();
    EXPECT_FALSE(service.waitForArrivals("GET", "/v1/changes", 1, std::chrono::milliseconds(5)));
    client.changes(0, 1);
    client.me();
    EXPECT_TRUE(service.waitForArrivals("GET", "/v1/changes", 1, std::chrono::milliseconds(0)));
    // The account request in between does not match this path, so the count stays at one and the
    // wait runs out.
    EXPECT_FALSE(service.waitForArrivals("GET", "/v1/changes", 2, std::chrono::milliseconds(5)));
    // The wider pattern takes in both requests made since the clear.
    EXPECT_EQ(service.arrivals("", "/v1/.*"), 2u);
}

// Random changes of every kind, through the test's helpers and through the routes, over a small
// tree where names collide often (restoring with the helper skips the name check, so a tag can
// be taken twice). After each, every answer the indexes give is compared with one worked out
// from the whole tree: which node holds a name, the account's usage, the trash listing, the
// change feed, and which contents are still stored.
TEST_F(TestServiceControls, IndexesAnswerAsTheWholeTreeDoes) {
    const std::vector<std::string> tags{"t0", "t1", "t2"};
    // A fixed seed makes a failing step repeat on the next run. The draws use the generator
    // directly because its sequence is set by the standard, while the results of the library's
    // distributions may differ between platforms.
    std::mt19937 random(20240611);
    // The argument must not be 0, as the remainder would divide by zero; callers pass only lists
    // that hold something.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto size = [&] { return 1 + static_cast<std::int64_t>(pick(100)); };

    // Each change gets a live folder, a tag and a node other than the root (none while there is none).
    using Apply = std::function<void(const RemoteNode& folder, const std::string& tag, const RemoteNode* node)>;
    // The first eight entries change the tree through the service's helpers, the last four through
    // the client and its routes. Those that need a node do nothing when given null. Purging goes
    // ahead only one time in eight, so that the tree can grow instead of being emptied as fast as
    // it fills. File contents are 17 bytes whatever size is drawn, so usage worked out from stored
    // bytes would not match.
    const std::vector<std::pair<std::string, Apply>> changes{
        {"add a folder", [&](const auto& folder, const auto& tag, auto) { service.addFolder(folder.id, "e", tag); }},
        {"add a file", [&](const auto& folder, const auto& tag, auto) { service.addFile(folder.id, "e", tag, std::string(17, 'x'), size(), "w"); }},
        {"rename", [&](auto, const auto& tag, auto node) { if (node) service.renameNode(node->id, "e", tag); }},
        {"move", [&](const auto& folder, const auto& tag, auto node) { if (node) service.moveNode(node->id, folder.id, "e", tag); }},
        {"trash", [&](auto, auto, auto node) { if (node) service.trashNode(node->id); }},
        {"restore without a name check", [&](auto, auto, auto node) { if (node) service.restoreNode(node->id); }},
        {"purge", [&](auto, auto, auto node) { if (node && pick(8) == 0) service.purgeNode(node->id); }},
        {"new content", [&](auto, auto, auto node) {
             if (node && !node->isFolder()) service.putContent(node->id, std::string(17, 'y'), size(), "w");
         }},
        {"move or rename, replacing or not", [&](const auto& folder, const auto& tag, auto node) {
             if (node) client.updateNode(node->id, folder.id, "e", tag, std::nullopt, pick(2) == 0);
         }},
        {"restore", [&](auto, auto, auto node) { if (node) client.restoreNode(node->id, std::nullopt, std::nullopt, std::nullopt); }},
        {"delete", [&](auto, auto, auto node) { if (node) client.deleteNode(node->id); }},
        {"upload, new or of a file's content, replacing a name or not", [&](const auto& folder, const auto& tag, auto node) {
             // About half the time a chosen file gets new content; otherwise the upload makes a
             // new file in the folder. No part is sent between start and completion.
             const bool ofFile = node && !node->isFolder() && pick(2) == 0;
             const auto session = client.startUpload(ofFile ? std::optional(node->id) : std::nullopt, folder.id, "e", tag, 0, "w", 1, pick(2) == 0);
             client.completeUpload(session.uploadId, std::nullopt, std::nullopt);
         }},
    };

    // Gathers every content id seen in any step and never drops one, so that contents released
    // long ago are still checked to be gone.
    std::set<std::string> contentIds;
    for (int step = 0; step < 400; ++step) {
        std::vector<RemoteNode> folders, others;
        for (const auto& n : service.nodes()) {
            if (n.purged) continue;
            // Targets must be live folders, but the nodes to change may also be in the trash, so
            // that changes to trashed items are tried too.
            if (n.isFolder() && service.isLive(n)) folders.push_back(n);
            if (n.id != "root") others.push_back(n);
        }
        // Never empty: the root is kept out of the other list, so no change trashes or purges it.
        const RemoteNode folder = folders[pick(folders.size())];
        const std::string tag = tags[pick(tags.size())];
        // Points into a local copy that is not altered again in this step, so it stays valid while
        // the change alters the service's own nodes.
        const RemoteNode* node = others.empty() ? nullptr : &others[pick(others.size())];
        const auto& [name, apply] = changes[pick(changes.size())];
        SCOPED_TRACE("step " + std::to_string(step) + ": " + name);
        try {
            apply(folder, tag, node);
        } catch (const APIError&) {
            // Refused (a taken name, a folder into itself, an item in the trash): the tree stays as it was.
        } catch (const std::runtime_error&) {
            // The same, refused to the test's own helpers.
        }

        const auto nodes = service.nodes();
        std::int64_t used = 0;
        std::vector<std::string> trash;
        std::set<std::string> heldContents;
        std::map<std::pair<std::string, std::string>, std::vector<std::string>> holders;  // live ids by folder and tag, least first
        std::int64_t previousSeq = 0;
        for (const auto& n : nodes) {
            EXPECT_GT(n.seq, previousSeq) << n.id;
            previousSeq = n.seq;
            if (n.purged) continue;
            // Items in the trash still count towards usage; only purged ones, skipped above, do
            // not.
            if (!n.isFolder()) used += n.size;
            if (n.deletedAt) trash.push_back(n.id);
            if (n.contentId) {
                heldContents.insert(*n.contentId);
                contentIds.insert(*n.contentId);
            }
            // The root has no parent and so takes up no name.
            if (service.isLive(n) && n.parentId) holders[{*n.parentId, n.nameTag}].push_back(n.id);
        }
        // When several nodes hold one name, the lookup is expected to give the least id, so the
        // ids are put in that order.
        for (auto& [key, ids] : holders) std::sort(ids.begin(), ids.end());

        EXPECT_EQ(service.account().usedBytes, used);
        EXPECT_EQ(client.me().account.usedBytes, used);
        std::vector<std::string> listed;
        for (const auto& n : client.trash()) listed.push_back(n.id);
        // Compares order as well as content: the trash must be listed by rising sequence number,
        // as the nodes were walked.
        EXPECT_EQ(listed, trash);
        const auto feed = client.changes(0, 1000);
        // The limit of 1000 is well above what 400 steps create, so one page has to hold the whole
        // feed, purged nodes included. A different length stops the test before the loop below
        // indexes past the end.
        ASSERT_EQ(feed.nodes.size(), nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(feed.nodes[i], nodes[i]);
        for (const auto& id : contentIds) EXPECT_EQ(service.content(id).has_value(), heldContents.count(id) > 0) << id;
        {
            // The lookup is called with the service's mutex already held. Only local copies are
            // used besides it in this block, since a service call that takes the same mutex would
            // deadlock. The block ends before the next step changes the tree.
            std::lock_guard<std::mutex> lock(service.mutex_);
            for (const auto& f : nodes) {
                // Trashed and purged folders are asked about too, and must report no name as
                // taken.
                if (!f.isFolder()) continue;
                for (const auto& t : tags) {
                    const auto found = holders.find({f.id, t});
                    const std::vector<std::string> ids = found == holders.end() ? std::vector<std::string>{} : found->second;
                    EXPECT_EQ(service.nameTakenLocked(f.id, t, ""), ids.empty() ? std::nullopt : std::optional(ids[0])) << f.id << " " << t;
                    if (!ids.empty()) {
                        // Leaving out the first holder must reveal the next. With live nodes a and
                        // b under one tag, the plain lookup gives a and this one gives b; with
                        // only a, it gives nothing.
                        EXPECT_EQ(service.nameTakenLocked(f.id, t, ids[0]), ids.size() > 1 ? std::optional(ids[1]) : std::nullopt) << f.id << " " << t;
                    }
                }
            }
        }
        // Stops at the first step that fails, since later steps would build on the wrong state and
        // bury the cause in repeated failures.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(TestServiceControls, SeedLoadsNodesAndContents) {
    // The folder comes before the file inside it. Contents are base64: c1 has 24 characters with
    // one pad, so 18 - 1 = 17 bytes, matching the encSize of x1. No node refers to c2 or c3, yet
    // both must be loaded.
    service.seed(json::parse(R"({
        "nodes": [
            {"id":"f1","parentId":"root","type":"folder","nameEnc":"E","nameTag":"T","size":0,"encSize":0,"pieceSize":1048576,
             "version":1,"mtime":1,"ctime":1,"purged":false,"seq":0},
            {"id":"x1","parentId":"f1","type":"file","nameEnc":"E2","nameTag":"T2","size":1,"encSize":17,"pieceSize":1048576,
             "contentId":"c1","wrappedKey":"w","version":1,"mtime":1,"ctime":1,"purged":false,"seq":0}],
        "contents": {"c1": "AAECAwQFBgcICQoLDA0ODxA=", "c2": "AAE=", "c3": ""},
        "keys": {"version":0,"wrappedMasterKey":"m","publicKey":"p","wrappedPrivateKey":"k"}
    })"));
    const auto page = client.changes(0, 1000);
    // The root, which the service already has, plus the two seeded nodes. Both are seeded with seq
    // 0, yet the file must come last in the feed.
    ASSERT_EQ(page.nodes.size(), 3u);
    EXPECT_EQ(page.nodes[2].id, "x1");
    struct Case {
        std::string id;
        std::string bytes;
    };
    // The lengths are given because the bytes start with a zero; built from the pointer alone, the
    // strings would end there and be empty.
    for (const auto& c : std::vector<Case>{{"c1", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 17)},
                                           {"c2", std::string("\x00\x01", 2)},
                                           {"c3", ""}}) {
        ASSERT_TRUE(service.content(c.id)) << c.id;
        EXPECT_EQ(service.content(c.id)->all(), c.bytes) << c.id;
    }
    EXPECT_EQ(client.keys()->publicKey, "p");

    // One fault each: base64 cut short of a multiple of four characters, a node without its
    // required fields, and a complete node whose parent does not exist. The last has every field
    // so that only the parent can be the reason for refusal.
    for (const std::string bad : {R"({"contents":{"c":"abc"}})", R"({"nodes":[{"id":"y","parentId":"nowhere","type":"folder"}]})",
                                  R"({"nodes":[{"id":"y","parentId":"missing","type":"folder","nameEnc":"E","nameTag":"T","size":0,
                                  "encSize":0,"pieceSize":1,"version":1,"mtime":1,"ctime":1,"purged":false,"seq":0}]})"}) {
        EXPECT_THROW(service.seed(json::parse(bad)), json::DecodeError) << bad;
    }
}

}  // namespace
}  // namespace vt::apitest
