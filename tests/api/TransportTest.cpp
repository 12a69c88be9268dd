// Request building and the mapping of failures, end to end against the test service.

#include <future>
#include <thread>

#include "platform/tasks/Cancellation.h"
#include "testing/LoopbackTools.h"
#include "tests/api/APITestSupport.h"

namespace vt::apitest {
namespace {

using testing::Fault;

// Adds nothing to the base fixture and exists to name the suite. The service, the client and
// last(), which gives the latest request the service saw, all come from ServiceTest.
class Transport : public ServiceTest {};

// Every row queues one prepared answer for the feed's path and makes one call, which uses that
// answer up, so the rows don't influence each other.
TEST_F(Transport, FailureMappingOfAnswers) {
    struct Case {
        std::string name;
        Fault answer;
        std::int64_t status;
        std::string code;
        std::string message;
        std::optional<std::string> existingId;
        std::optional<std::string> reason;
    };
    // The fallbacks are the point of this table. A missing, null or unusable code becomes "http_"
    // plus the status, and a missing or empty message becomes the status's standard phrase. One
    // key of the wrong type discards the whole body: with existingId 7 the valid "conflict" is
    // lost too, and http_409 comes out. Bodies that are too long or too deeply nested are dropped
    // the same way, so the status still reaches the caller. An answer that isn't HTTP has status
    // 0.
    const std::vector<Case> cases = {
        {"conflict with the service's body", Fault::error(409, "conflict", "Name taken.", std::string("n-1")), 409, "conflict", "Name taken.",
         "n-1", {}},
        {"HTML error page", Fault::withStatus(503, "<html>down</html>", "text/html"), 503, "http_503", "Service Unavailable", {}, {}},
        {"message only", Fault::withStatus(400, "{\"message\":\"Nope.\"}"), 400, "http_400", "Nope.", {}, {}},
        {"a key of another kind spoils the body", Fault::withStatus(409, R"({"error":"conflict","message":"m","existingId":7})"), 409, "http_409",
         "Conflict", {}, {}},
        {"nulls count as absent", Fault::withStatus(422, R"({"error":null,"message":null,"reason":"size_mismatch"})"), 422, "http_422",
         "Unprocessable Content", {}, "size_mismatch"},
        {"no body", Fault::withStatus(507, ""), 507, "http_507", "Insufficient Storage", {}, {}},
        {"reason", Fault::error(422, "assemble_failed", "", {}, std::string("assemble_failed")), 422, "assemble_failed",
         "Unprocessable Content", {}, "assemble_failed"},
        {"no HTTP answer", Fault::notHTTP(), 0, "server_error", "No response.", {}, {}},
        {"a body far longer than any error body", Fault::withStatus(409, R"({"error":"conflict","message":")" + std::string(70'000, 'm') + "\"}"),
         409, "http_409", "Conflict", {}, {}},
        {"an error body nested without end", Fault::withStatus(500, std::string(60'000, '[') + std::string(60'000, ']')), 500, "http_500",
         "Internal Server Error", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.addFault("GET", "/v1/changes", c.answer);
        try {
            client.changes(0, 1);
            // Records the failure without leaving the test, so the remaining rows still run; FAIL
            // would return here.
            ADD_FAILURE() << "no error";
        } catch (const APIError& error) {
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(std::string(error.what()), c.message);
            EXPECT_EQ(error.existingId(), c.existingId);
            EXPECT_EQ(error.reason(), c.reason);
        }
    }

    // A success status is a success whatever its body says.
    service.addFault("DELETE", "/v1/nodes/x", Fault::withStatus(200, R"({"error":"conflict"})"));
    // If the error body were parsed on a 200, this call would throw a conflict for a purge that
    // went through.
    EXPECT_NO_THROW(client.purgeNode("x"));
}

// A successful answer that would cost far more to hold than its size fails as a decoding error,
// even where the excess sits in a field the client never reads.
TEST_F(Transport, AnswersThatWouldCostFarMoreThanTheirSizeFailToDecode) {
    // Builds 500,000 empty arrays in one array: 1,000,000 brackets, 499,999 commas and the outer
    // pair make 1,500,001 characters. That is modest as text, but a parser that builds a tree
    // needs a value for every "[]".
    std::string wide = "[";
    for (int i = 0; i < 500'000; ++i) wide += i == 0 ? "[]" : ",[]";
    wide += "]";
    // The two rows attack different costs: the first is depth, which a recursive parser pays for
    // in stack, and the second is the number of values, which is paid for in heap.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nested a hundred thousand deep", std::string(100'000, '[') + std::string(100'000, ']')},
        {"half a million empty arrays", wide},
    };
    for (const auto& [name, extra] : cases) {
        SCOPED_TRACE(name);
        // The three keys the page needs are present and valid, so the extra field alone can make
        // decoding fail.
        service.addFault("GET", "/v1/changes", Fault::withStatus(200, R"({"nodes":[],"cursor":1,"more":false,"extra":)" + extra + "}"));
        try {
            client.changes(0, 1);
            ADD_FAILURE() << "decoded";
        } catch (const json::DecodeError& error) {
            EXPECT_STREQ(error.what(), "The data couldn't be read because it isn't in the correct format.");
        }
    }
    // The same page without the excess decodes.
    service.addFault("GET", "/v1/changes", Fault::withStatus(200, R"({"nodes":[],"cursor":1,"more":false,"extra":[[[]]]})"));
    // Shows that the unknown key itself is accepted: three levels of nesting pass where a hundred
    // thousand fail.
    EXPECT_EQ(client.changes(0, 1).cursor, 1);
}

// For conflict, quota, payment and auth, either the status or the code is enough. Each has one row
// where the status decides and one where the code does.
TEST_F(Transport, PredicatesFollowStatusOrCode) {
    struct Case {
        std::int64_t status;
        std::string code;
        bool conflict, quota, payment, auth, notFound;
    };
    // The last row is the exception to the rule: code "not_found" with status 410 doesn't count as
    // not found, because that predicate goes by the status 404. The false columns matter as much
    // as the true one, since they show that no two predicates overlap on these rows.
    for (const auto& c : std::vector<Case>{{409, "x", true, false, false, false, false},
                                           {400, "conflict", true, false, false, false, false},
                                           {507, "http_507", false, true, false, false, false},
                                           {403, "quota_exceeded", false, true, false, false, false},
                                           {402, "x", false, false, true, false, false},
                                           {400, "payment_required", false, false, true, false, false},
                                           {401, "x", false, false, false, true, false},
                                           {403, "unauthorized", false, false, false, true, false},
                                           {404, "x", false, false, false, false, true},
                                           {410, "not_found", false, false, false, false, false}}) {
        // Built directly, without a request, so pairs of status and code can be tried that the
        // service wouldn't send together.
        const APIError error(c.status, c.code, "m");
        EXPECT_EQ(error.isConflict(), c.conflict) << c.status << " " << c.code;
        EXPECT_EQ(error.isQuota(), c.quota) << c.status << " " << c.code;
        EXPECT_EQ(error.isPaymentRequired(), c.payment) << c.status << " " << c.code;
        EXPECT_EQ(error.isAuth(), c.auth) << c.status << " " << c.code;
        EXPECT_EQ(error.isNotFound(), c.notFound) << c.status << " " << c.code;
    }
}

// The status classes callers act on: gone (a removal has happened), refused (nothing changed),
// and worth retrying, where no HTTP answer at all (0) counts but is not an answer of a busy service.
TEST_F(Transport, StatusClassesAndTheirEdges) {
    struct Case {
        std::int64_t status;
        bool gone, refused, busyOrFailing, transient;
    };
    // The rows sit on the borders of the classes. Gone is 404 and 410, refused runs from 400 to
    // 499, and busy or failing is 429 plus 500 to 599. 429 falls in two classes: nothing was
    // changed, yet a retry is worthwhile. Status 0 is transient but not busy, as no service spoke.
    for (const auto& c : std::vector<Case>{{0, false, false, false, true},
                                           {400, false, true, false, false},
                                           {404, true, true, false, false},
                                           {410, true, true, false, false},
                                           {428, false, true, false, false},
                                           {429, false, true, true, true},
                                           {499, false, true, false, false},
                                           {500, false, false, true, true},
                                           {501, false, false, true, true},
                                           {599, false, false, true, true}}) {
        // The code is "gone" in all rows on purpose: were isGone to look at the code, the rows for
        // 400 and 500 would fail.
        const APIError error(c.status, "gone", "m");
        EXPECT_EQ(error.isGone(), c.gone) << c.status;
        EXPECT_EQ(error.isExpired(), c.status == 410) << c.status;
        EXPECT_EQ(error.isNotImplemented(), c.status == 501) << c.status;
        EXPECT_EQ(error.isRefused(), c.refused) << c.status;
        EXPECT_EQ(error.isBusyOrFailing(), c.busyOrFailing) << c.status;
        EXPECT_EQ(error.isTransient(), c.transient) << c.status;
    }
}

// Three ways of getting no usable answer must look alike to the caller: the same exception type,
// the same offline flag and the same text for the user.
TEST_F(Transport, UnreachableServiceIsANetworkErrorWithItsText) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string baseURL;
    };
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + "/";
    // The faults are queued by functions, not while the table is built, so that each is in place
    // just before its own row's call and can't be used up by another.
    const std::vector<Case> cases = {
        {"nothing listens", [] {}, closed},
        {"connection dropped", [&] { service.addFault("GET", "/v1/changes", Fault::dropConnection()); }, service.baseURL()},
        {"connection cut mid-answer", [&] { service.addFault("GET", "/v1/changes", Fault::cutOff()); }, service.baseURL()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // A client of its own for each row, since the first row needs a base URL where nothing
        // listens.
        APIClient other(c.baseURL, service.token());
        try {
            other.changes(0, 1);
            ADD_FAILURE() << "no error";
        } catch (const NetworkError& error) {
            EXPECT_TRUE(error.isOffline());
            EXPECT_EQ(std::string(error.what()), "Can't reach Vantrel right now. It will try again on its own.");
        }
    }
}

// The service holds its answer for 3 seconds while the request allows 1, so the limit runs out
// first with a wide margin on slow machines.
TEST_F(Transport, IdleTimeOutCountsAsUnreachable) {
    auto session = std::make_shared<net::HttpSession>();
    APIClient impatient(service.baseURL(), service.token(), session);
    service.addFault("GET", "/v1/changes", Fault::delayed(std::chrono::seconds(3)));
    // The request is built and sent in two steps because the limit is a field of the request, to
    // be changed between them. The path has no leading slash, as it is appended to the base URL.
    net::HttpRequest request = impatient.makeRequest("GET", "v1/changes", {{"since", "0"}, {"limit", "1"}});
    request.timeout = std::chrono::seconds(1);
    EXPECT_THROW(impatient.send(request), NetworkError);
}

// Cancelling is the caller's own wish, so it must not show up as a lost connection, which callers
// would answer with a retry.
TEST_F(Transport, CancelledCallFailsAsCancelledNeverAsNetworkError) {
    service.addFault("GET", "/v1/changes", Fault::delayed(std::chrono::seconds(10)));
    // The calling task is cancelled from this thread while its request waits at the service.
    std::stop_source cancel;
    // The call runs on a thread of its own and reports its ending as text, so a wrong ending shows
    // in the failure message. The stop source is declared before the future, whose destructor
    // waits for the thread; it therefore outlives the hook even when an assertion leaves the test
    // early.
    auto outcome = std::async(std::launch::async, [&]() -> std::string {
        // The scope is made on the thread that makes the call and declared before the hook that
        // refers to it, so the hook is destroyed first and can't cancel a scope that no longer
        // exists.
        CancellationScope own;
        CancellationHook forward(cancel.get_token(), [&own] { own.cancel(); });
        try {
            client.changes(0, 1);
            return "finished";
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
    });
    // Cancel once the request is at the service.
    ASSERT_TRUE(service.waitForArrivals(1));
    cancel.request_stop();
    // The bound of 20 seconds is longer than the 10 second delay, so a call that ignores its
    // cancellation ends as "finished" and is reported as such.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "cancelled");
}

TEST_F(Transport, TokenHeaderAndBasePaths) {
    // No token, no header; the service refuses.
    APIClient anonymous(service.baseURL());
    try {
        anonymous.changes(0, 1);
        FAIL() << "accepted without a token";
    } catch (const APIError& error) {
        EXPECT_TRUE(error.isAuth());
    }
    EXPECT_FALSE(last().hasHeader("Authorization"));

    // An empty token still sends the scheme word.
    APIClient empty(service.baseURL(), std::string());
    EXPECT_THROW(empty.changes(0, 1), APIError);
    ASSERT_TRUE(last().header("Authorization"));
    EXPECT_TRUE(last().header("Authorization")->starts_with("Bearer"));

    // A base with a path prefix keeps it, with or without the trailing slash.
    testing::TestService::Options options;
    options.pathPrefix = "/api";
    testing::TestService prefixed(options);
    // Plain URL resolution would drop "api" from a base without the trailing slash, and simple
    // joining could double the slash with one. Both must give exactly /api/v1/changes.
    for (const std::string& base : {prefixed.origin() + "/api", prefixed.origin() + "/api/"}) {
        SCOPED_TRACE(base);
        APIClient withPrefix(base, prefixed.token());
        EXPECT_NO_THROW(withPrefix.changes(0, 1));
        EXPECT_EQ(prefixed.journal().back().path, "/api/v1/changes");
    }
}

TEST_F(Transport, IdsStayOneSegmentAndNeverReachAnotherRoute) {
    const RemoteNode folder = service.addFolder("root", "encF", "tagF");
    // Each id holds something with a meaning in URLs: a separator, a query or fragment mark, an
    // escape or a parent step. The percent sign needs escaping as well, or "a%2Fb" would be
    // decoded to "a/b" at the service.
    for (const std::string& id : std::vector<std::string>{"a/b", "a?b", "a#b", "a%2Fb", "../v1/trash", "x/restore", folder.id + "/restore", "%", " "}) {
        SCOPED_TRACE(id);
        // Leaves this id's request as the sole entry, so index 0 below is certain to be it.
        service.clearJournal();
        try {
            client.deleteNode(id);
            ADD_FAILURE() << "a node was deleted";
        } catch (const APIError& error) {
            EXPECT_TRUE(error.isNotFound());
        }
        const auto journal = service.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].method, "DELETE");
        EXPECT_EQ(journal[0].segments, (std::vector<std::string>{"v1", "nodes", id}));
        EXPECT_EQ(journal[0].query, "");
    }
    // The id made of this folder's id and "/restore" comes closest to touching a real node, so the
    // folder must still be live.
    EXPECT_FALSE(service.node(folder.id)->deletedAt);

    // Ids that would change the path's shape are refused before anything is sent.
    service.clearJournal();
    // Escaping can't help with these three: an empty id leaves the bare collection path, and dot
    // segments are removed when a URL is normalized, so ".." would turn v1/nodes/.. into v1.
    for (const std::string id : {"", ".", ".."}) {
        SCOPED_TRACE("refused: '" + id + "'");
        EXPECT_THROW(client.deleteNode(id), InvalidIdError);
        EXPECT_THROW(client.restoreNode(id, std::nullopt, std::nullopt, std::nullopt), InvalidIdError);
        EXPECT_THROW(client.uploadStatus(id), InvalidIdError);
        EXPECT_THROW(client.content(id, std::nullopt), InvalidIdError);
        EXPECT_THROW(client.revokeShare(id), InvalidIdError);
    }
    EXPECT_TRUE(service.journal().empty());
}

// The prepared answers cover a refusal, an answer that isn't HTTP and a lost connection. The first
// two arrive as APIError and the last as NetworkError, hence the catch of their common base.
TEST_F(Transport, ErrorTextsNeverCarryTheToken) {
    const std::string secret = "tok-SECRET-VALUE";
    APIClient wrong(service.baseURL(), secret);
    const std::vector<Fault> answers = {Fault::withStatus(401, ""), Fault::notHTTP(), Fault::dropConnection()};
    for (const auto& answer : answers) {
        service.addFault("GET", "/v1/changes", answer);
        try {
            wrong.changes(0, 1);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            // Searches for the middle of the token, so a text with a shortened copy of it fails
            // too.
            EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace vt::apitest
