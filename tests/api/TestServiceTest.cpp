// The test service's own controls that later tests rely on: fault rules, the journal and seeding.

#include "tests/api/APITestSupport.h"

namespace vt::apitest {
namespace {

using testing::Fault;
using testing::TestService;

class TestServiceControls : public ServiceTest {};

TEST_F(TestServiceControls, FaultRulesCountTheirUsesAndMatchMethodAndPath) {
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
    service.addFault("", "/v1/nodes/[^/]+", Fault::error(409, "conflict"), 0);
    for (int i = 0; i < 3; ++i) EXPECT_THROW(client.deleteNode("n" + std::to_string(i)), APIError);
    EXPECT_NO_THROW(client.changes(0, 1));  // the path does not match
    service.clearFaults();
    EXPECT_THROW(client.deleteNode("n0"), APIError);  // a real 404 now
    EXPECT_EQ(last().status, 404);
}

TEST_F(TestServiceControls, JournalKeepsItsCapacityAndShortBodies) {
    TestService::Options options;
    options.journalCapacity = 3;
    options.journalBodyLimit = 5;
    TestService small(options);
    APIClient smallClient(small.baseURL(), small.token());
    for (int i = 0; i < 5; ++i) smallClient.createFolder(std::nullopt, "root", "enc", "tag" + std::to_string(i), i);
    const auto journal = small.journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal.back().body.size(), 5u);
    EXPECT_GT(journal.back().bodySize, 5u);
    EXPECT_EQ(small.arrivals(), 5u);
}

TEST_F(TestServiceControls, SeedLoadsNodesAndContents) {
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
    ASSERT_EQ(page.nodes.size(), 3u);
    EXPECT_EQ(page.nodes[2].id, "x1");
    struct Case {
        std::string id;
        std::string bytes;
    };
    for (const auto& c : std::vector<Case>{{"c1", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 17)},
                                           {"c2", std::string("\x00\x01", 2)},
                                           {"c3", ""}}) {
        ASSERT_TRUE(service.content(c.id)) << c.id;
        EXPECT_EQ(service.content(c.id)->all(), c.bytes) << c.id;
    }
    EXPECT_EQ(client.keys()->publicKey, "p");

    for (const std::string bad : {R"({"contents":{"c":"abc"}})", R"({"nodes":[{"id":"y","parentId":"nowhere","type":"folder"}]})",
                                  R"({"nodes":[{"id":"y","parentId":"missing","type":"folder","nameEnc":"E","nameTag":"T","size":0,
                                  "encSize":0,"pieceSize":1,"version":1,"mtime":1,"ctime":1,"purged":false,"seq":0}]})"}) {
        EXPECT_THROW(service.seed(json::parse(bad)), json::DecodeError) << bad;
    }
}

}  // namespace
}  // namespace vt::apitest
