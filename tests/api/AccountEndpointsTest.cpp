/*
 * Runs the client's sign-in, device, key, share-link and billing calls against a loopback service
 * and checks both the request sent and the answer decoded. Each test gets its own service and
 * signed-in client from the fixture. Request checks read the newest journal entry, so they must
 * directly follow the call they describe: any request in between would be inspected instead.
 * Replies the service would not give on its own are forced with fault rules, which are used up
 * after a set number of matches, and then the real routes answer again.
 */
#include "testing/LoopbackTools.h"
#include "tests/api/APITestSupport.h"

namespace vt::apitest {
namespace {

using testing::Fault;

class AccountEndpoints : public ServiceTest {};

TEST_F(AccountEndpoints, SignInByLinkAndByCode) {
    APIClient anonymous(service.baseURL());

    const APIClient::LinkStart link = anonymous.startLink("Ada's Mac", "macOS");
    EXPECT_EQ(last().path, "/v1/auth/link");
    EXPECT_EQ(last().json(), json::parse(R"({"deviceName":"Ada's Mac","platform":"macOS"})"));
    EXPECT_FALSE(last().hasHeader("Authorization"));

    // Asked before the approval, so the answer has no token or account, and the client must decode
    // that as empty optionals rather than fail.
    APIClient::LinkStatus status = anonymous.linkStatus(link.session);
    EXPECT_EQ(last().path, "/v1/auth/link/" + link.session);
    EXPECT_EQ(status.status, "pending");
    EXPECT_FALSE(status.token);
    EXPECT_FALSE(status.account);

    service.approveLink(link.session);
    status = anonymous.linkStatus(link.session);
    EXPECT_EQ(status.status, "granted");
    // These two stop the test because the lines below dereference both optionals.
    ASSERT_TRUE(status.token);
    ASSERT_TRUE(status.device);
    EXPECT_EQ(status.device->name, "Ada's Mac");

    // The granted token works.
    APIClient linked(service.baseURL(), *status.token);
    const APIClient::Me me = linked.me();
    EXPECT_EQ(me.device.id, status.device->id);
    EXPECT_TRUE(me.device.current);

    const APIClient::AuthStart challenge = anonymous.authStart("ada@example.com");
    EXPECT_EQ(last().json(), json::parse(R"({"email":"ada@example.com"})"));
    try {
        // A wrong code must not use up the challenge: the same challenge id is verified again
        // below with the right code.
        anonymous.authVerify(challenge.challengeId, "000000", "Mac", "macOS");
        // Without this line a call that wrongly succeeds would skip the catch block and the test
        // would pass.
        FAIL() << "a wrong code signed in";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 400);
    }
    const APIClient::AuthResult result = anonymous.authVerify(challenge.challengeId, testing::TestService::signInCode, "Mac", "macOS");
    // Comparing the whole key set also fails on an extra field, which checks on single fields
    // would miss.
    EXPECT_EQ(keysOf(last().json()), (std::set<std::string>{"challengeId", "code", "deviceName", "platform"}));
    EXPECT_FALSE(result.token.empty());
    EXPECT_EQ(result.account.id, service.account().id);
}

TEST_F(AccountEndpoints, MeDevicesAndSignOut) {
    const APIClient::Me me = client.me();
    EXPECT_EQ(last().method, "GET");
    EXPECT_EQ(last().path, "/v1/me");
    EXPECT_EQ(me.account, service.account());
    EXPECT_EQ(me.device.id, service.deviceId());

    const std::string otherToken = service.addDevice("Phone", "iOS");
    const std::vector<Device> devices = client.devices();
    ASSERT_EQ(devices.size(), 2u);
    int current = 0;
    std::string otherId;
    for (const auto& device : devices) {
        // Counting the flags catches both a list with no current device and one that marks
        // several.
        current += device.current ? 1 : 0;
        if (device.id != service.deviceId()) otherId = device.id;
    }
    EXPECT_EQ(current, 1);

    client.revokeDevice(otherId);
    EXPECT_EQ(last().method, "DELETE");
    EXPECT_EQ(last().path, "/v1/devices/" + otherId);
    try {
        // Uses the second device's own token, since the fixture's client stays signed in after
        // revoking another device.
        APIClient(service.baseURL(), otherToken).me();
        FAIL() << "a revoked device is still signed in";
    } catch (const APIError& error) {
        EXPECT_TRUE(error.isAuth());
    }

    client.signOut();
    EXPECT_EQ(last().method, "POST");
    EXPECT_EQ(last().path, "/v1/auth/signout");
    EXPECT_EQ(last().bodySize, 0u);
    EXPECT_FALSE(last().hasHeader("Content-Type"));
    EXPECT_EQ(last().status, 204);
    // The sign-in is gone from here on, so the list calls below get a 200 only because a fault
    // supplies it.
    EXPECT_THROW(client.me(), APIError);

    // A list answer must be the object holding the list.
    for (const std::string answer : {"[]", "{}", R"({"devices":[{"id":"x"}]})"}) {
        // Each of these is valid JSON of the wrong shape: a bare array, an object without the
        // list, and a device lacking its other fields. All must throw, because reading them as an
        // empty list would hide a broken answer.
        service.addFault("GET", "/v1/devices", Fault::withStatus(200, answer));
        EXPECT_THROW(client.devices(), json::DecodeError) << answer;
    }
    service.addFault("GET", "/v1/devices", Fault::withStatus(200, R"({"devices":[]})"));
    EXPECT_TRUE(client.devices().empty());
}

TEST_F(AccountEndpoints, KeyRecord) {
    EXPECT_FALSE(client.keys());  // 404: no record yet

    KeysRecord record;
    record.version = 0;
    record.wrappedMasterKey = "wmk";
    record.publicKey = "pub";
    record.wrappedPrivateKey = "wpk";
    const KeysRecord stored = client.putKeys(record);
    EXPECT_EQ(last().method, "PUT");
    EXPECT_EQ(keysOf(last().json()), (std::set<std::string>{"version", "wrappedMasterKey", "publicKey", "wrappedPrivateKey"}));
    EXPECT_EQ(stored.wrappedMasterKey, "wmk");
    // Stops the test if there is no record, as the next line dereferences the result of a second
    // request.
    ASSERT_TRUE(client.keys());
    EXPECT_EQ(client.keys()->publicKey, "pub");

    // A second record, even the same one, conflicts; a new recovery wrapping of the same keys does not.
    try {
        client.putKeys(record);
        FAIL() << "replaced the record";
    } catch (const APIError& error) {
        EXPECT_TRUE(error.isConflict());
    }
    record.wrappedMasterKey = "wmk2";
    EXPECT_EQ(client.putKeys(record).wrappedMasterKey, "wmk2");

    // Only a 404 means "no record": other failures stay failures.
    service.addFault("GET", "/v1/keys", Fault::withStatus(401, ""));
    EXPECT_THROW(client.keys(), APIError);
    // Twice: the HTTP stack itself resends once when a reused connection closes before answering.
    service.addFault("GET", "/v1/keys", Fault::dropConnection(), 2);
    EXPECT_THROW(client.keys(), NetworkError);
}

TEST_F(AccountEndpoints, ShareLinks) {
    const RemoteNode file = service.addFile("root", "encF", "tagF", std::string(40, 'x'), 24, "wk");

    const ShareRecord plain = client.createShare(file.id, std::nullopt);
    // The exact comparison shows that a missing expiry is left out of the body, not sent as null.
    EXPECT_EQ(last().json(), json::parse(R"({"nodeId":")" + file.id + R"("})"));
    EXPECT_EQ(plain.nodeId, file.id);
    EXPECT_FALSE(plain.expiresAt);

    const std::int64_t expiry = 4102444800000;  // 2100-01-01
    const ShareRecord expiring = client.createShare(file.id, expiry);
    EXPECT_EQ(last().json()["expiresAt"], expiry);
    // The JSON library treats 4102444800000 and 4102444800000.0 as equal, so the comparison above
    // would also pass for a floating-point number. This check makes sure an integer was sent.
    EXPECT_TRUE(last().json()["expiresAt"].is_number_integer());
    EXPECT_EQ(expiring.expiresAt, expiry);

    EXPECT_EQ(client.shares().size(), 2u);

    client.revokeShare(plain.id);
    EXPECT_EQ(last().method, "DELETE");
    EXPECT_EQ(last().path, "/v1/shares/" + plain.id);
    // Already revoked, or never known: the statuses the share-link code counts as gone.
    for (const auto& [id, status] : std::vector<std::pair<std::string, std::int64_t>>{{plain.id, 410}, {"sh-unknown", 404}}) {
        try {
            client.revokeShare(id);
            FAIL() << "revoked twice";
        } catch (const APIError& error) {
            EXPECT_EQ(error.status(), status);
        }
    }

    // Folders are not shared by link.
    try {
        client.createShare("root", std::nullopt);
        FAIL() << "shared a folder";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 400);
    }
}

TEST_F(AccountEndpoints, PlansBillingAndCheckout) {
    const std::vector<Plan> plans = client.plans();
    ASSERT_FALSE(plans.empty());
    EXPECT_EQ(plans[0].id, "1tb");
    EXPECT_EQ(client.billing().plan, "1tb");

    const std::string url = client.checkout("2tb", "year");
    EXPECT_EQ(last().json(), json::parse(R"({"planId":"2tb","interval":"year"})"));
    EXPECT_TRUE(url.starts_with("https://"));

    struct Case {
        std::string answer;
        bool accepted;
    };
    // The refused links are empty, have no scheme, have a scheme other than https, or have no
    // host. The third literal uses the delimiter x because its text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    for (const auto& c : std::vector<Case>{{R"({"url":""})", false},
                                           {R"({"url":"not a link"})", false},
                                           {R"x({"url":"javascript:alert(1)"})x", false},
                                           {R"({"url":"https://"})", false},
                                           {R"({"url":"https://pay.example/c?x=1"})", true}}) {
        SCOPED_TRACE(c.answer);
        // Added once per round and used up by that round's single checkout, so no rule is left
        // over to answer the next case.
        service.addFault("POST", "/v1/billing/checkout", Fault::withStatus(200, c.answer));
        if (c.accepted) {
            EXPECT_NO_THROW(client.checkout("1tb", "month"));
            continue;
        }
        try {
            client.checkout("1tb", "month");
            ADD_FAILURE() << "accepted";
        } catch (const APIError& error) {
            // The service answered 200, so the refusal comes from the client itself and carries
            // status 0 instead of an HTTP status.
            EXPECT_EQ(error.status(), 0);
            EXPECT_EQ(error.code(), "bad_url");
            EXPECT_EQ(std::string(error.what()), "Bad checkout link.");
        }
    }
    // A good link under the wrong key counts as a malformed answer, not as a bad link, so the
    // error type differs from the cases above.
    service.addFault("POST", "/v1/billing/checkout", Fault::withStatus(200, R"({"link":"https://x"})"));
    EXPECT_THROW(client.checkout("1tb", "month"), json::DecodeError);
}

}  // namespace
}  // namespace vt::apitest
