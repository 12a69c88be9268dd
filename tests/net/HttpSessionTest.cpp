/*
 * Sends real requests through HttpSession to servers running in the same process on the loopback
 * interface, and checks what arrived, how failures are typed, how bodies are bounded and streamed,
 * and how cancellation and connection reuse behave. Each test registers its handlers in a
 * LoopbackServer, whose threads report back through the test's local variables. Those locals are
 * captured by reference, so they are declared before the server, which joins its thread before
 * they go away. Handlers that must overlap or stall wait at a Gate, and an Opener declared after
 * the server opens that gate before the server is torn down. The last tests call two pure helper
 * functions and need no server.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/HttpSession.h"
#include "platform/tasks/Cancellation.h"
#include "testing/Eventually.h"
#include "testing/Gate.h"
#include "testing/LoopbackTools.h"

namespace vt::net {
namespace {

using namespace std::chrono_literals;

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, for the duration of one test.
template <typename ServerType = httplib::Server>
class LoopbackServer {
public:
    // Arguments after the routes go to the server's own constructor: none for plain HTTP, the
    // certificate and key paths for the TLS server. The routes are registered before the port is
    // bound, so no request can meet a server that lacks its handlers, and the constructor returns
    // only once the server runs, so a test may send at once.
    template <typename... Args>
    explicit LoopbackServer(const std::function<void(ServerType&)>& routes, Args&&... args)
        : server_(std::forward<Args>(args)...) {
        // The setting holds for the whole process and isn't put back. With it, writing to a closed
        // socket returns an error instead of ending the test program.
        std::signal(SIGPIPE, SIG_IGN);  // a cancelled client may leave mid-answer
        testing::warmUpHttpLibrary();
        // A worker stays with its connection while a handler waits at a gate, so the pool must be
        // larger than the number of requests a test holds at once, at most eight here. The server
        // takes ownership of the pool.
        server_.new_task_queue = [] { return new httplib::ThreadPool(24); };
        // The server closes a connection after this many requests. A count below ten would break
        // the test that expects ten requests to share one connection.
        server_.set_keep_alive_max_count(1000);
        server_.set_tcp_nodelay(true);
        routes(server_);
        // The system picks a free port, so tests running side by side don't collide. It is stored
        // before the thread starts, which lets url and port read it without a lock.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Listening blocks until stop is called, hence the separate thread. It uses this object
        // through its pointer, so the object must stay in place until the join.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // The join waits for the listener, which in turn waits for handlers still running. A handler
    // left waiting at a closed gate would therefore hang the test here, which is why gates have to
    // be opened first.
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    // The path is appended directly after the port, so it must begin with a slash.
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    ServerType server_;
    int port_ = 0;
    std::thread thread_;
};

// Handlers wait at a gate until the test opens it (always opened at the end of a test).
using testing::Gate;

// Opens the gate when the scope is left, also when a fatal assertion returns early. Locals are
// destroyed in reverse order, so it must be declared after the server whose handlers wait at the
// gate.
struct Opener {
    Gate& gate;
    ~Opener() { gate.open(); }
};

// Sets only the address. The method stays at the request's default, which the tests using routes
// registered with Get rely on.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return request;
}

// Runs the call and returns the kind of the TransportError it throws; an exception of an unrelated
// type passes through to the test. If nothing is thrown, the failure is recorded without stopping
// the test, and the returned value only satisfies the signature.
TransportFailure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const TransportError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "no transport error";
    return TransportFailure::other;
}

// ---- what goes on the wire ----

TEST(HttpSessionWire, MethodsBodiesAndHeadersArriveAsSent) {
    struct Seen {
        std::string method, body, contentType, expect, authorization;
        // Reading a missing header gives an empty string, the same as a header sent empty. These
        // flags tell the two apart.
        bool hasContentType = false, hasExpect = false;
    };
    // The handler writes on a server thread while the test reads on its own, so both take this
    // lock.
    std::mutex mutex;
    Seen seen;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = Seen{req.method, req.body, req.get_header_value("Content-Type"), req.get_header_value("Expect"),
                    req.get_header_value("Authorization"), req.has_header("Content-Type"), req.has_header("Expect")};
        res.set_content("{\"ok\":true}", "application/json");
    };
    LoopbackServer<> server([&](httplib::Server& s) {
        s.Get("/r", record);
        s.Post("/r", record);
        s.Put("/r", record);
        s.Patch("/r", record);
        s.Delete("/r", record);
    });
    HttpSession session;

    struct Case {
        std::string method;
        std::string body;
        std::string contentType;
    };
    const std::vector<Case> cases = {
        {"GET", "", ""},
        {"DELETE", "", ""},
        {"POST", "", ""},  // a POST without a body sends no content type
        {"POST", "{\"a\":1}", "application/json"},
        {"PATCH", "{}", "application/json"},
        {"PUT", std::string(3 * 1024 * 1024, 'p'), "application/octet-stream"},  // no 100-continue round trip
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
        HttpRequest request = get(server.url("/r"));
        request.method = c.method;
        request.borrowedBody = c.body;
        request.setHeader("Authorization", "Bearer secret");
        if (!c.contentType.empty()) request.setHeader("Content-Type", c.contentType);
        const HttpResponse response = session.send(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "{\"ok\":true}");
        // The server set this header as Content-Type; finding it in lower case shows that the
        // lookup ignores case.
        EXPECT_EQ(response.header("content-type"), std::optional<std::string>("application/json"));
        // Taken only after send has returned. Holding it during the request would block the
        // handler, which needs the same lock before it can answer.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.hasContentType, !c.contentType.empty());
        if (!c.contentType.empty()) {
            EXPECT_EQ(seen.contentType, c.contentType);
        }
        EXPECT_FALSE(seen.hasExpect);
        EXPECT_EQ(seen.authorization, "Bearer secret");
    }
}

TEST(HttpSessionWire, StorageSessionNeverSendsAuthorizationAndRedirectsAreNotFollowed) {
    std::atomic<int> targetHits{0};
    // The starting value differs from the empty string expected at the end, so a handler that
    // never ran can't pass for a request without the header.
    std::string authorizationSeen = "unset";
    std::mutex mutex;
    // Declared before the origin server, whose handler asks it for its address and so must be
    // destroyed first.
    LoopbackServer<> target([&](httplib::Server& s) {
        s.Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
            ++targetHits;
            res.set_content("target", "text/plain");
            std::lock_guard<std::mutex> lock(mutex);
            authorizationSeen = req.get_header_value("Authorization");
        });
    });
    LoopbackServer<> origin([&](httplib::Server& s) {
        s.Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target.url("/target"), 302); });
    });

    // The redirect has to come back as the answer itself, with status 302 and its Location, while
    // the target's counter stays at zero.
    HttpSession service(SessionConfiguration::service());
    HttpRequest moved = get(origin.url("/moved"));
    moved.setHeader("Authorization", "Bearer secret");
    const HttpResponse answer = service.send(moved);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("Location"), std::optional<std::string>(target.url("/target")));
    EXPECT_EQ(targetHits.load(), 0);

    // The header is set on the request on purpose: the storage session has to drop it, and the
    // target then reads an empty value.
    HttpSession storage(SessionConfiguration::storage());
    HttpRequest direct = get(target.url("/target"));
    direct.setHeader("Authorization", "Bearer secret");
    EXPECT_EQ(storage.send(direct).status, 200);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(authorizationSeen, "");
}

TEST(HttpSessionWire, HeadersThatWouldSplitTheRequestAreRefused) {
    std::atomic<int> hits{0};
    LoopbackServer<> server([&](httplib::Server& s) {
        s.Get("/h", [&](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.status = 204;
        });
    });
    HttpSession session;
    // The four pairs are a line break in the value, a line break in the name, a colon in the name
    // and an empty name. They are put straight into the header list, so the check under test is
    // the one made by send. The counter at the end shows that no handler ran for them.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-Test", "a\r\nInjected: yes"}, {"X-Test\r\nInjected", "yes"}, {"X:Test", "v"}, {"", "v"}}) {
        HttpRequest request = get(server.url("/h"));
        request.headers.emplace_back(name, value);
        EXPECT_THROW(session.send(request), TransportError);
    }
    EXPECT_EQ(hits.load(), 0);
}

// ---- typed failures ----

TEST(HttpSessionFailures, EachWayOfFailingHasItsKind) {
    Gate release;
    LoopbackServer<> server([&](httplib::Server& s) {
        s.Get("/drop", [](const httplib::Request& req, httplib::Response& res) {
            testing::dropConnection(req);
            res.status = 500;
        });
        s.Get("/garbage", [](const httplib::Request& req, httplib::Response& res) {
            testing::answerWithGarbage(req);
            res.status = 500;
        });
        s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100, "application/octet-stream", [](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write("0123456789", 10);
                return false;  // the connection ends 90 bytes early
            });
        });
        s.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
            release.waitOpen();
            res.status = 204;
        });
    });
    // The silent handler is still waiting after its client has given up at one second. Opening the
    // gate on the way out lets the server's destructor finish.
    Opener opener{release};
    HttpSession session;
    const int closedPort = testing::unusedLoopbackPort();

    struct Case {
        std::string name;
        std::string url;
        TransportFailure expected;
        // Left empty, the request carries no time-out of its own. Only the silent case sets one,
        // so that it ends after a second.
        std::optional<std::chrono::milliseconds> timeout;
    };
    // The first four cases break at the connection or during the answer and count as offline,
    // while an answer that isn't HTTP has its own kind. The badURL cases concern the address
    // alone: the plain http one names a host from a range reserved for documentation, and
    // expecting badURL instead of offline shows it is turned down by rule, not by a failed
    // connection.
    const std::vector<Case> cases = {
        {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", TransportFailure::offline, {}},
        {"dropped without an answer", server.url("/drop"), TransportFailure::offline, {}},
        {"short body", server.url("/short"), TransportFailure::offline, {}},
        {"idle past the request time-out", server.url("/silent"), TransportFailure::offline, 1s},
        {"not HTTP", server.url("/garbage"), TransportFailure::notHTTP, {}},
        {"another scheme", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/", TransportFailure::badURL, {}},
        {"plain http to another host", "http://192.0.2.1/x", TransportFailure::badURL, {}},
        {"credentials in the address", "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/", TransportFailure::badURL, {}},
        {"not an address", "not a url", TransportFailure::badURL, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = get(c.url);
        request.timeout = c.timeout;
        EXPECT_EQ(failureOf([&] { session.send(request); }), c.expected);
    }
}

// The marker sits in the query of three addresses that fail differently: a refused connection, an
// unsupported scheme, and plain http to a host that isn't loopback. The message of each error is
// searched for it.
TEST(HttpSessionFailures, TextsNeverCarryTheAddress) {
    HttpSession session;
    const std::string secret = "sig=TOPSECRET";
    const int closedPort = testing::unusedLoopbackPort();
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closedPort) + "/x?" + secret, "ftp://h/?" + secret,
                                   "http://192.0.2.1/?" + secret}) {
        try {
            session.send(get(url));
            ADD_FAILURE() << "no error";
        } catch (const TransportError& error) {
            EXPECT_EQ(std::string(error.what()).find("TOPSECRET"), std::string::npos) << error.what();
        }
    }
}

TEST(HttpSessionFailures, SelfSignedCertificateIsRefused) {
    testing::SelfSignedCertificate certificate;
    std::atomic<int> hits{0};
    LoopbackServer<httplib::SSLServer> server(
        [&](httplib::SSLServer& s) {
            s.Get("/tls", [&](const httplib::Request&, httplib::Response& res) {
                ++hits;
                res.set_content("secret", "text/plain");
            });
        },
        certificate.certificateFile.c_str(), certificate.privateKeyFile.c_str());
    HttpSession session;
    // The certificate must be refused whether the server is addressed by number or by name. The
    // counter below confirms that no request got as far as the handler.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/tls";
        EXPECT_EQ(failureOf([&] { session.send(get(url)); }), TransportFailure::secureConnection);
    }
    EXPECT_EQ(hits.load(), 0);
}

// ---- bounded bodies, streaming ----

TEST(HttpSessionBodies, AnswersAreBoundedInEveryMode) {
    LoopbackServer<> server([](httplib::Server& s) {
        // The number in the path is the size of the body to send back, so /bytes/1001 answers with
        // 1001 bytes.
        s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
        });
    });
    HttpSession session;
    struct Case {
        std::size_t size;
        std::size_t limit;
        bool fits;
    };
    // The limit is inclusive: 1000 bytes fit a limit of 1000 and 1001 don't. An empty body fits,
    // and 5 MiB against 1 MiB goes over by far more than one byte.
    for (const auto& c : std::vector<Case>{{1000, 1000, true}, {1001, 1000, false}, {0, 1, true}, {5 << 20, 1 << 20, false}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        HttpRequest request = get(server.url("/bytes/" + std::to_string(c.size)));
        request.maxResponseBytes = c.limit;
        if (c.fits) {
            EXPECT_EQ(session.send(request).body.size(), c.size);
        } else {
            EXPECT_EQ(failureOf([&] { session.send(request); }), TransportFailure::responseTooLarge);
        }
        // The buffer is exactly as long as the limit, and the request's own limit is cleared, so
        // in this half the buffer's size is the bound being tested.
        std::vector<char> buffer(c.limit);
        request.maxResponseBytes.reset();
        if (c.fits) {
            EXPECT_EQ(session.sendInto(request, buffer.data(), buffer.size()).second, c.size);
        } else {
            EXPECT_EQ(failureOf([&] { session.sendInto(request, buffer.data(), buffer.size()); }), TransportFailure::responseTooLarge);
        }
    }

    // The session's own limit applies when the request sets none.
    SessionConfiguration small = SessionConfiguration::service();
    // With ten bytes allowed by the session and nothing set on the request, an answer of eleven is
    // refused and one of ten passes.
    small.maxResponseBytes = 10;
    HttpSession bounded(small);
    EXPECT_EQ(failureOf([&] { bounded.send(get(server.url("/bytes/11"))); }), TransportFailure::responseTooLarge);
    EXPECT_EQ(bounded.send(get(server.url("/bytes/10"))).body, std::string(10, 'b'));
}

TEST(HttpSessionBodies, SinkReceivesEveryByteAndItsFailureReachesTheCaller) {
    // Seven bytes past 3 MiB, so the last chunk can't be an even one. The fill runs through all
    // 256 byte values, zero included, starting with 7 and 38, so lost, swapped or text-handled
    // bytes show up in the comparison.
    std::string content(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    LoopbackServer<> server([&](httplib::Server& s) {
        s.Get("/content", [&](const httplib::Request&, httplib::Response& res) { res.set_content(content, "application/octet-stream"); });
    });
    HttpSession session;
    std::string received;
    const HttpResponse response = session.send(get(server.url("/content")), [&](std::string_view chunk) { received.append(chunk); });
    EXPECT_EQ(response.status, 200);
    // Bytes given to a sink aren't also collected in the response.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(received, content);

    // A type known only to this test: catching exactly it proves that the sink's exception comes
    // out of send as thrown, not turned into a transport error.
    struct SinkFull : std::runtime_error {
        SinkFull() : std::runtime_error("sink full") {}
    };
    EXPECT_THROW(session.send(get(server.url("/content")), [](std::string_view) { throw SinkFull(); }), SinkFull);
    // The session is still usable afterwards.
    EXPECT_EQ(session.send(get(server.url("/content"))).body, content);
}

// ---- cancellation ----

// A handler that keeps a transfer open, trickling bytes, until the gate opens.
void addTrickle(httplib::Server& s, Gate& gate, std::atomic<int>& started) {
    // The handler keeps references to the gate and the counter, so both must outlive the server.
    // The counter rises once for each request that reaches the handler, which lets tests tell a
    // request on the wire from one still held in the session.
    s.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        ++started;
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            // The write fails once the client has gone. Returning false then ends the transfer and
            // frees the worker, even though the gate is still closed.
            if (!sink.write("x", 1)) return false;
            if (gate.isOpen()) {
                // Ends the chunked body properly, so a client that stayed sees a complete answer.
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(10ms);
            return true;
        });
    });
}

// Polls every 2 ms for up to 20 seconds. A fatal assertion returns only from the function it
// stands in, so after a time-out the failure is recorded and the calling test goes on.
void waitFor(const std::function<bool()>& condition) { ASSERT_TRUE(testing::eventually(condition, 20s, 2ms)); }

TEST(HttpSessionCancellation, AnotherThreadStopsATransferMidway) {
    Gate gate;
    std::atomic<int> started{0};
    LoopbackServer<> server([&](httplib::Server& s) { addTrickle(s, gate, started); });
    Opener opener{gate};
    HttpSession session;

    enum class Way { requestToken, taskCancellation };
    for (Way way : {Way::requestToken, Way::taskCancellation}) {
        SCOPED_TRACE(way == Way::requestToken ? "request token" : "task cancellation");
        // The counter runs on over both rounds, so each round compares with its own starting
        // value.
        const int before = started.load();
        std::stop_source source;
        // Points at a scope on the worker thread's stack. The worker clears it before that scope
        // ends, and the transfer can't finish by itself while the gate is closed.
        std::atomic<CancellationScope*> scope{nullptr};
        std::atomic<std::size_t> bytes{0};
        auto result = std::async(std::launch::async, [&]() -> std::string {
            // Created on the thread that sends. The request gets no reference to it, so the
            // session has to find the task's cancellation through the thread it runs on.
            CancellationScope own;
            scope = &own;
            HttpRequest request = get(server.url("/trickle"));
            if (way == Way::requestToken) request.stop = source.get_token();
            try {
                session.send(request, [&](std::string_view chunk) { bytes += chunk.size(); });
                scope = nullptr;
                return "finished";
            } catch (const CancellationError&) {
                scope = nullptr;
                return "cancelled";
            } catch (const std::exception& error) {
                scope = nullptr;
                return error.what();
            }
        });
        // Stop only once bytes are flowing, so the transfer is really in the middle.
        waitFor([&] { return started.load() > before && bytes.load() > 0; });
        if (way == Way::requestToken) {
            source.request_stop();
        } else {
            scope.load()->cancel();
        }
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(result.get(), "cancelled");
    }
}

TEST(HttpSessionCancellation, WaitingForAFreeConnectionIsCancellable) {
    Gate gate;
    std::atomic<int> started{0};
    LoopbackServer<> server([&](httplib::Server& s) { addTrickle(s, gate, started); });
    Opener opener{gate};
    SessionConfiguration one = SessionConfiguration::service();
    // With a single connection allowed, the first trickling transfer keeps it busy and the second
    // request has to queue.
    one.maxConnectionsPerHost = 1;
    HttpSession session(one);

    auto first = std::async(std::launch::async, [&] { return session.send(get(server.url("/trickle")), [](std::string_view) {}).status; });
    waitFor([&] { return started.load() == 1; });

    std::stop_source source;
    auto second = std::async(std::launch::async, [&] {
        HttpRequest request = get(server.url("/trickle"));
        request.stop = source.get_token();
        try {
            session.send(request, [](std::string_view) {});
            return std::string("finished");
        } catch (const CancellationError&) {
            return std::string("cancelled");
        }
    });
    // The second request waits inside the session: the cancellation ends that wait, not a
    // request yet to be made.
    waitFor([&] { return session.waitingForConnection() == 1; });
    // Still one: the queued request hasn't reached the server. The same check after the
    // cancellation shows that it wasn't sent late either.
    EXPECT_EQ(started.load(), 1);
    source.request_stop();
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(second.get(), "cancelled");
    EXPECT_EQ(started.load(), 1);

    // The first transfer must survive its neighbour's cancellation and finish normally.
    gate.open();
    EXPECT_EQ(first.get(), 200);
}

TEST(HttpSessionCancellation, AlreadyCancelledTaskSendsNothing) {
    std::atomic<int> hits{0};
    LoopbackServer<> server([&](httplib::Server& s) {
        s.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.status = 204;
        });
    });
    HttpSession session;
    CancellationScope scope;
    // Cancelled before send is called on the same thread, so the session has to look at the scope
    // before it contacts the server.
    scope.cancel();
    EXPECT_THROW(session.send(get(server.url("/x"))), CancellationError);
    EXPECT_EQ(hits.load(), 0);
}

// ---- connections ----

TEST(HttpSessionConnections, SequentialRequestsReuseOneConnection) {
    LoopbackServer<> server([](httplib::Server& s) {
        s.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
        s.Put("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    });
    HttpSession session;
    for (int i = 0; i < 10; ++i) {
        HttpRequest request = get(server.url("/x"));
        // Alternating GET with a PUT of 100000 bytes checks that the connection is reused across
        // changes of method and after a body was sent.
        if (i % 2) {
            request.method = "PUT";
            request.body = std::string(100000, 'u');
        }
        ASSERT_EQ(session.send(request).status, 200);
    }
    EXPECT_EQ(session.connectionsOpened(), 1u);
}

TEST(HttpSessionConnections, ParallelRequestsStayWithinThePerHostLimit) {
    constexpr int kRequests = 8;
    for (int limit : {1, 3}) {
        SCOPED_TRACE(limit);
        // Each request is held in the handler until the gate opens, so requests overlap for certain.
        std::mutex mutex;
        std::condition_variable arrivalsChanged;
        // All three are guarded by the mutex: requests in the handler now, requests that ever
        // reached it, and the highest number there at once. With a limit of 3, they stand at 3, 3
        // and 3 while the gate is closed, with 5 requests waiting in the session; at the end 8
        // have arrived and the peak is still 3.
        int inside = 0, arrived = 0, most = 0;
        Gate gate;
        LoopbackServer<> server([&](httplib::Server& s) {
            s.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++arrived;
                    // Counting and taking the maximum under one lock keeps the peak exact.
                    most = std::max(most, ++inside);
                }
                arrivalsChanged.notify_all();
                // Waits without the lock; otherwise a second request couldn't be counted until the
                // first had left.
                gate.waitOpen();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    --inside;
                }
                res.set_content("ok", "text/plain");
            });
        });
        SessionConfiguration configuration = SessionConfiguration::service();
        configuration.maxConnectionsPerHost = limit;
        HttpSession session(configuration);
        // Declared after the server and the session, because the destructor of a future from
        // std::async waits for its task, and the tasks use both.
        std::vector<std::future<long>> results;
        Opener opener{gate};  // destroyed first: no request stays held past a failed check
        for (int i = 0; i < kRequests; ++i) {
            results.push_back(std::async(std::launch::async, [&] { return session.send(get(server.url("/hold"))).status; }));
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(arrivalsChanged.wait_for(lock, 20s, [&] { return inside >= limit; })) << inside;
        }
        // The rest are held back inside the session, where they can't reach the server until a
        // held request ends: the limit's requests are all that arrived, and all that can.
        waitFor([&] { return session.waitingForConnection() == static_cast<std::size_t>(kRequests - limit); });
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(arrived, limit);
            EXPECT_EQ(most, limit);
        }
        gate.open();
        for (auto& r : results) EXPECT_EQ(r.get(), 200);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(arrived, kRequests);
        EXPECT_EQ(most, limit);
        // This counts connections over the session's life, not those open together, so it may
        // exceed the limit. One per request is the most that eight requests can need.
        EXPECT_GE(session.connectionsOpened(), 1u);
        EXPECT_LE(session.connectionsOpened(), static_cast<std::uint64_t>(kRequests));
    }
}

// ---- small helpers ----

TEST(HttpSessionHelpers, LoopbackHosts) {
    struct Case {
        const char* host;
        bool loopback;
    };
    for (const auto& c : std::vector<Case>{{"localhost", true}, {"LOCALHOST", true}, {"127.0.0.1", true}, {"127.255.3.4", true},
                                           {"[::1]", true}, {"::1", true}, {"128.0.0.1", false}, {"127.0.0.256", false},
                                           {"127.0.0", false}, {"127.0.0.1.example.com", false}, {"localhost.example.com", false},
                                           {"0127.0.0.1", false}, {"", false}, {"[::2]", false}, {"example.com", false}}) {
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
    }
}

TEST(HttpSessionHelpers, PercentEncodingKeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string in, out;
    };
    // Every byte outside letters, digits and the four marks - . _ ~ becomes a percent sign with
    // two upper-case hex digits. This works on bytes, not characters: the two UTF-8 bytes C3 A9
    // give two escapes. An encoded slash keeps the value within one path segment, while two dots
    // come back unchanged because the dot is unreserved.
    for (const auto& c : std::vector<Case>{{"abc-._~XYZ019", "abc-._~XYZ019"},
                                           {"a/b", "a%2Fb"},
                                           {"?#%", "%3F%23%25"},
                                           {"..", ".."},
                                           {"sp ace", "sp%20ace"},
                                           {"\xC3\xA9", "%C3%A9"},
                                           {"", ""}}) {
        EXPECT_EQ(percentEncodeSegment(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace vt::net
