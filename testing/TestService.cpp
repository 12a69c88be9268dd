#include "testing/TestService.h"

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <deque>

#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Task.h"
#include "testing/LoopbackTools.h"
#include "testing/TestServiceInternal.h"

namespace vt::testing {

// Connections are served on the platform's elastic pool: a test with two connections uses two
// workers, a benchmark with sixteen parallel transfers sixteen, up to the limit (each open
// connection holds one); beyond it, connections wait for a worker of this server to come free.
class PooledQueue : public httplib::TaskQueue {
public:
    explicit PooledQueue(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
    ~PooledQueue() override = default;

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(std::move(job));
            if (workers_ >= limit_) return;
            ++workers_;
        }
        Task<void>::detached(TaskPriority::medium, [this] { work(); });
    }

    // Waits until every job handed in has run.
    void shutdown() override {
        std::unique_lock<std::mutex> lock(mutex_);
        drained_.wait(lock, [this] { return workers_ == 0; });
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!waiting_.empty()) {
            std::function<void()> job = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            {
                // A connection can stay open for a long time; it must not take a pool place
                // that the clients it serves need.
                const tasks::detail::BlockingWait connection;
                job();
            }
            job = nullptr;
            lock.lock();
        }
        if (--workers_ == 0) drained_.notify_all();
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable drained_;
    std::deque<std::function<void()>> waiting_;
    std::size_t workers_ = 0;
};

// ---- life cycle ----

TestService::TestService() : TestService(Options{}) {}

TestService::TestService(Options options) : options_(std::move(options)), random_(std::random_device{}()) {
    if (!options_.pathPrefix.empty() && options_.pathPrefix.front() != '/') options_.pathPrefix.insert(0, "/");
    while (!options_.pathPrefix.empty() && options_.pathPrefix.back() == '/') options_.pathPrefix.pop_back();
    secret_ = newId("secret-") + newId("");
    token_ = options_.token.empty() ? newId("tok-") + newId("") : options_.token;

    const std::int64_t now = nowMs();
    account_ = Account{};
    account_.id = "acct-1";
    account_.email = "user@example.com";
    account_.plan = "1tb";
    account_.quotaBytes = 1099511627776LL;
    account_.createdAt = now;
    deviceId_ = "dev-1";
    devices_[deviceId_] = Device{deviceId_, "Test Mac", "macOS", now, now, false};
    tokens_[token_] = deviceId_;
    plans_ = {Plan{"1tb", 1099511627776LL, 999, 9990}, Plan{"2tb", 2199023255552LL, 1499, 14990},
              Plan{"5tb", 5497558138880LL, 2999, 29990}};
    billing_ = BillingInfo{"1tb", "active", std::string("month"), now + 30LL * 24 * 3600 * 1000, account_.quotaBytes};
    checkoutURL_ = "https://billing.vantrel.example/checkout";

    RemoteNode root;
    root.id = "root";
    root.type = "folder";
    root.pieceSize = pieceSize;
    root.version = 1;
    root.mtime = now;
    root.ctime = now;
    insertNodeLocked(std::move(root));

    installTreeRoutes();
    installUploadRoutes();
    installStorageRoutes();
    installAccountRoutes();
    installShareRoutes();
    installRequestRoutes();
    start();
}

TestService::~TestService() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    server_->stop();
    // Connections kept alive by clients would hold their threads until the keep-alive time-out.
    shutdownAcceptedConnections(port_);
    if (thread_.joinable()) thread_.join();
}

void TestService::start() {
    // A client that goes away mid-answer must not end the test process with SIGPIPE.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] {
        std::signal(SIGPIPE, SIG_IGN);
        warmUpHttpLibrary();
    });
    server_ = std::make_unique<httplib::Server>();
    const int threads = options_.threads;
    server_->new_task_queue = [threads] { return new PooledQueue(static_cast<std::size_t>(threads)); };
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(1000000);
    server_->set_payload_max_length(std::size_t{1} << 30);
    server_->set_read_timeout(30, 0);
    server_->set_write_timeout(30, 0);
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, nullptr); };
    auto streamed = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        dispatch(req, res, &reader);
    };
    // One catch-all per method: routing happens on the raw path, segment by segment, so that an
    // encoded "/" inside an id can never select another route.
    server_->Get(".*", plain);
    server_->Delete(".*", plain);
    server_->Post(".*", streamed);
    server_->Put(".*", streamed);
    server_->Patch(".*", streamed);
    if (options_.port > 0) {
        if (!server_->bind_to_port("127.0.0.1", options_.port)) throw std::runtime_error("the test service could not bind its port");
        port_ = options_.port;
    } else {
        port_ = server_->bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) throw std::runtime_error("the test service could not bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string TestService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TestService::baseURL() const { return origin() + options_.pathPrefix + "/"; }

void TestService::waitOrStop(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    stopChanged_.wait_for(lock, delay, [&] { return stopping_; });
}

// ---- dispatch ----

void TestService::dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    Incoming incoming = receive(req, reader);

    // Faults come first: they stand for what the network or the service does before any logic.
    const std::optional<Fault> fault = takeFault(req.method, incoming.routedPath);
    if (fault && fault->delay.count() > 0) waitOrStop(fault->delay);
    if (fault && (fault->kind == Fault::Kind::drop || fault->kind == Fault::Kind::notHTTP)) {
        // Journaled before the client can see the end: it may go on at once, to a test that
        // clears the journal and counts what arrives next.
        record(std::move(incoming.entry), 0);
        if (fault->kind == Fault::Kind::drop) {
            dropConnection(req);
        } else {
            answerWithGarbage(req);
        }
        res.status = 500;
        return;
    }

    Reply reply;
    if (fault && fault->kind == Fault::Kind::status) {
        reply.status = fault->status;
        reply.body = fault->body;
        reply.contentType = fault->contentType;
    } else {
        reply = answer(req, incoming);
    }

    writeReply(req, res, reply, fault);
    record(std::move(incoming.entry), reply.status);
}

}  // namespace vt::testing
