#include "testing/TestService.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <deque>
#include <regex>

#include "platform/base/Ascii.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Task.h"
#include "testing/LoopbackTools.h"

namespace vt::testing {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::vector<std::string> splitRaw(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    if (!path.empty() && path.front() == '/') start = 1;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string hex(const unsigned char* data, std::size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Parses a single "bytes=" range against a content of the given size; multiple ranges are refused.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
std::optional<ByteRange> parseRange(std::string_view header, std::uint64_t size, bool& malformed) {
    malformed = false;
    if (!header.starts_with("bytes=")) {
        malformed = true;
        return std::nullopt;
    }
    header.remove_prefix(6);
    if (header.find(',') != std::string_view::npos) {
        malformed = true;
        return std::nullopt;
    }
    const auto dash = header.find('-');
    if (dash == std::string_view::npos) {
        malformed = true;
        return std::nullopt;
    }
    auto number = [&](std::string_view text, std::uint64_t& out) {
        if (text.empty() || text.size() > 19) return false;
        out = 0;
        for (char c : text) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            out = out * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    std::uint64_t a = 0, b = 0;
    const auto left = header.substr(0, dash), right = header.substr(dash + 1);
    if (left.empty()) {
        if (!number(right, b) || b == 0) {
            malformed = true;
            return std::nullopt;
        }
        if (size == 0) return std::nullopt;
        return ByteRange{b >= size ? 0 : size - b, size - 1};
    }
    if (!number(left, a)) {
        malformed = true;
        return std::nullopt;
    }
    if (right.empty()) {
        b = size == 0 ? 0 : size - 1;
    } else if (!number(right, b) || b < a) {
        malformed = true;
        return std::nullopt;
    }
    if (a >= size) return std::nullopt;
    return ByteRange{a, std::min(b, size - 1)};
}

}  // namespace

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

struct TestService::FaultPattern {
    std::regex regex;
};

// ---- small types ----

std::optional<std::string> JournalEntry::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

json::Json JournalEntry::json() const { return json::parse(body); }

Fault Fault::withStatus(int status, std::string body, std::string contentType) {
    Fault f;
    f.kind = Kind::status;
    f.status = status;
    f.body = std::move(body);
    f.contentType = std::move(contentType);
    return f;
}

Fault Fault::error(int status, std::string code, std::string message, std::optional<std::string> existingId,
                   std::optional<std::string> reason) {
    json::Json body = json::Json::object();
    if (!code.empty()) body["error"] = code;
    if (!message.empty()) body["message"] = message;
    if (existingId) body["existingId"] = *existingId;
    if (reason) body["reason"] = *reason;
    return withStatus(status, body.dump());
}

Fault Fault::dropConnection() {
    Fault f;
    f.kind = Kind::drop;
    return f;
}

Fault Fault::notHTTP() {
    Fault f;
    f.kind = Kind::notHTTP;
    return f;
}

Fault Fault::truncated(std::size_t withheldBytes) {
    Fault f;
    f.kind = Kind::truncate;
    f.withheld = withheldBytes;
    return f;
}

Fault Fault::cutOff() {
    Fault f;
    f.kind = Kind::cutOff;
    return f;
}

Fault Fault::ignoringRange() {
    Fault f;
    f.kind = Kind::ignoreRange;
    return f;
}

Fault Fault::shiftedRange(std::uint64_t shift) {
    Fault f;
    f.kind = Kind::shiftRange;
    f.shift = shift;
    return f;
}

Fault Fault::delayed(std::chrono::milliseconds delay) {
    Fault f;
    f.kind = Kind::none;
    f.delay = delay;
    return f;
}

StoredContent::StoredContent(std::string bytes) {
    size_ = bytes.size();
    if (size_ != 0) {
        starts_.push_back(0);
        segments_.push_back(std::make_shared<const std::string>(std::move(bytes)));
    }
}

StoredContent::StoredContent(std::vector<std::shared_ptr<const std::string>> segments) {
    for (auto& segment : segments) {
        if (!segment || segment->empty()) continue;
        starts_.push_back(size_);
        size_ += segment->size();
        segments_.push_back(std::move(segment));
    }
}

bool StoredContent::forEach(std::uint64_t offset, std::uint64_t length, const std::function<bool(const char*, std::size_t)>& write) const {
    if (offset > size_ || length > size_ - offset) return false;
    if (length == 0) return true;
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    std::size_t index = static_cast<std::size_t>(std::distance(starts_.begin(), it)) - 1;
    std::uint64_t remaining = length;
    std::uint64_t position = offset;
    while (remaining > 0 && index < segments_.size()) {
        const std::string& segment = *segments_[index];
        const std::uint64_t within = position - starts_[index];
        const std::uint64_t take = std::min<std::uint64_t>(remaining, segment.size() - within);
        if (!write(segment.data() + within, static_cast<std::size_t>(take))) return false;
        remaining -= take;
        position += take;
        ++index;
    }
    return remaining == 0;
}

std::string StoredContent::read(std::uint64_t offset, std::uint64_t length) const {
    std::string out;
    if (offset > size_ || length > size_ - offset) return out;
    out.reserve(static_cast<std::size_t>(length));
    forEach(offset, length, [&](const char* p, std::size_t n) {
        out.append(p, n);
        return true;
    });
    return out;
}

std::int64_t UploadState::partLength(std::int64_t n) const {
    if (n < 1 || n > partCount || partSize <= 0) return 0;
    const std::int64_t start = (n - 1) * partSize;
    return std::min(partSize, encSize - start);
}

const std::string& TestService::Call::param(const std::string& name) const {
    static const std::string none;
    auto it = params.find(name);
    return it == params.end() ? none : it->second;
}

std::optional<std::string> TestService::Call::queryValue(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::optional<std::string> TestService::Call::header(std::string_view name) const {
    if (!request.has_header(std::string(name))) return std::nullopt;
    return request.get_header_value(std::string(name));
}

json::Json TestService::Call::jsonObject() const {
    try {
        json::Json value = json::parse(body);
        if (!value.is_object()) throw ServiceError(400, "bad_request", "The body must be a JSON object.");
        return value;
    } catch (const json::DecodeError&) {
        throw ServiceError(400, "bad_request", "The body is not JSON.");
    }
}

TestService::Reply TestService::Reply::json(const json::Json& value, int status) {
    Reply reply;
    reply.status = status;
    reply.body = value.dump();
    return reply;
}

TestService::Reply TestService::Reply::noContent() {
    Reply reply;
    reply.status = 204;
    reply.contentType.clear();
    return reply;
}

TestService::Reply TestService::Reply::error(const ServiceError& error) {
    json::Json body = json::Json::object();
    body["error"] = error.code;
    body["message"] = std::string(error.what());
    if (error.existingId) body["existingId"] = *error.existingId;
    if (error.reason) body["reason"] = *error.reason;
    return json(body, error.status);
}

namespace body {

namespace {
template <typename F>
auto reading(F read) {
    try {
        return read();
    } catch (const json::DecodeError& error) {
        throw ServiceError(400, "bad_request", error.what());
    }
}
}  // namespace

std::string requireString(const json::Json& object, std::string_view key) {
    return reading([&] { return json::requireString(object, key); });
}
std::optional<std::string> optionalString(const json::Json& object, std::string_view key) {
    return reading([&] { return json::optionalString(object, key); });
}
std::int64_t requireInt(const json::Json& object, std::string_view key) {
    return reading([&] { return json::requireInt(object, key); });
}
std::optional<std::int64_t> optionalInt(const json::Json& object, std::string_view key) {
    return reading([&] { return json::optionalInt(object, key); });
}
std::optional<bool> optionalBool(const json::Json& object, std::string_view key) {
    return reading([&] { return json::optionalBool(object, key); });
}

}  // namespace body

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

void TestService::route(std::string method, std::string pathTemplate, Access access, Handler handler) {
    routes_.push_back(Route{std::move(method), splitRaw(pathTemplate), access, std::move(handler)});
}

void TestService::waitOrStop(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    stopChanged_.wait_for(lock, delay, [&] { return stopping_; });
}

// ---- dispatch ----

void TestService::dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    arrivals_.fetch_add(1);
    JournalEntry entry;
    entry.method = req.method;
    const std::string& target = req.target;
    const auto questionMark = target.find('?');
    entry.path = target.substr(0, questionMark);
    entry.query = questionMark == std::string::npos ? "" : target.substr(questionMark + 1);
    for (const auto& [key, value] : req.headers) entry.headers.emplace_back(key, value);

    // The body: read here for streamed methods, straight into one buffer of the announced size.
    std::string body;
    if (reader) {
        if (req.has_header("Content-Length")) {
            const auto announced = req.get_header_value<std::uint64_t>("Content-Length");
            body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, std::uint64_t{1} << 30)));
        }
        (*reader)([&](const char* data, std::size_t length) {
            body.append(data, length);
            return true;
        });
    } else {
        body = req.body;
    }
    entry.bodySize = body.size();
    entry.body = body.size() <= options_.journalBodyLimit ? body : body.substr(0, options_.journalBodyLimit);

    bool badPath = false;
    std::string routedPath = entry.path;
    const bool storage = routedPath.starts_with("/storage/");
    if (!storage && !options_.pathPrefix.empty()) {
        if (routedPath.starts_with(options_.pathPrefix + "/")) {
            routedPath.erase(0, options_.pathPrefix.size());
        } else {
            badPath = true;
        }
    }
    for (const auto& raw : splitRaw(routedPath)) {
        auto decoded = percentDecode(raw);
        if (!decoded) badPath = true;
        entry.segments.push_back(decoded.value_or(raw));
    }
    if (!entry.query.empty()) {
        std::size_t start = 0;
        while (start <= entry.query.size()) {
            const auto amp = entry.query.find('&', start);
            const std::string item = entry.query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            if (!item.empty()) {
                const auto equals = item.find('=');
                auto key = percentDecode(item.substr(0, equals));
                auto value = percentDecode(equals == std::string::npos ? "" : item.substr(equals + 1));
                if (!key || !value) badPath = true;
                entry.queryPairs.emplace_back(key.value_or(""), value.value_or(""));
            }
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
    }

    {
        std::lock_guard<std::mutex> lock(journalMutex_);
        arrivalLog_.emplace_back(req.method, routedPath);
    }

    // Faults come first: they stand for what the network or the service does before any logic.
    std::optional<Fault> fault;
    {
        std::lock_guard<std::mutex> lock(faultMutex_);
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (!it->method.empty() && it->method != req.method) continue;
            if (!std::regex_match(routedPath, it->pattern->regex)) continue;
            if (it->passing > 0) {
                --it->passing;
                continue;
            }
            fault = it->fault;
            if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
            break;
        }
    }

    auto record = [&](int status) {
        entry.status = status;
        std::lock_guard<std::mutex> lock(journalMutex_);
        journal_.push_back(std::move(entry));
        if (options_.journalCapacity > 0 && journal_.size() > options_.journalCapacity) {
            journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(journal_.size() - options_.journalCapacity));
        }
    };

    if (fault && fault->delay.count() > 0) waitOrStop(fault->delay);
    if (fault && (fault->kind == Fault::Kind::drop || fault->kind == Fault::Kind::notHTTP)) {
        if (fault->kind == Fault::Kind::drop) {
            dropConnection(req);
        } else {
            answerWithGarbage(req);
        }
        res.status = 500;
        record(0);
        return;
    }

    Reply reply;
    if (fault && fault->kind == Fault::Kind::status) {
        reply.status = fault->status;
        reply.body = fault->body;
        reply.contentType = fault->contentType;
    } else {
        try {
            if (badPath) throw ServiceError(400, "bad_request", "The path is not valid.");
            const Route* match = nullptr;
            std::map<std::string, std::string> params;
            bool pathKnown = false;
            for (const auto& candidate : routes_) {
                if (candidate.segments.size() != entry.segments.size()) continue;
                if ((candidate.access == Access::signedURL) != storage) continue;
                std::map<std::string, std::string> captured;
                bool matches = true;
                for (std::size_t i = 0; i < candidate.segments.size() && matches; ++i) {
                    const std::string& part = candidate.segments[i];
                    if (!part.empty() && part.front() == ':') {
                        if (entry.segments[i].empty()) matches = false;
                        captured[part.substr(1)] = entry.segments[i];
                    } else {
                        matches = part == entry.segments[i];
                    }
                }
                if (!matches) continue;
                pathKnown = true;
                if (candidate.method != req.method) continue;
                match = &candidate;
                params = std::move(captured);
                break;
            }
            if (!match) {
                if (pathKnown) throw ServiceError(405, "method_not_allowed", "That method is not allowed here.");
                throw ServiceError(404, "not_found", "There is nothing at that path.");
            }
            Call call{*this, req, req.method, entry.segments, std::move(params), entry.queryPairs, std::move(body), {}};
            if (match->access == Access::token) {
                const std::string authorization = req.get_header_value("Authorization");
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = authorization.starts_with("Bearer ") ? tokens_.find(authorization.substr(7)) : tokens_.end();
                if (it == tokens_.end()) throw ServiceError(401, "unauthorized", "Sign in again.");
                call.deviceId = it->second;
            } else if (match->access == Access::signedURL) {
                // Storage takes signed URLs only; a bearer token here means a client leaked it.
                if (req.has_header("Authorization")) {
                    throw ServiceError(400, "credentials_not_accepted", "Storage does not take credentials.");
                }
                if (!checkSignature(entry.path, entry.queryPairs)) throw ServiceError(403, "forbidden", "The link is not valid.");
            }
            reply = match->handler(call);
        } catch (const ServiceError& error) {
            reply = Reply::error(error);
        }
    }

    // Writing the answer. With a Range header in the request, the HTTP library would cut any body
    // to that range itself; only the plain 206 of stored content is left to it, everything else
    // goes out chunked, which it leaves alone.
    const bool ranged = req.has_header("Range");
    const Fault::Kind mangle = fault ? fault->kind : Fault::Kind::none;
    const bool cut = mangle == Fault::Kind::cutOff;
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers) {
        if (ranged && equalsIgnoringCase(key, "Content-Range") && reply.content && reply.status == 206 && mangle != Fault::Kind::truncate &&
            mangle != Fault::Kind::ignoreRange && mangle != Fault::Kind::shiftRange) {
            continue;  // the library writes its own
        }
        if (equalsIgnoringCase(key, "Content-Range") && reply.content && mangle == Fault::Kind::shiftRange) continue;  // written below
        res.set_header(key, value);
    }
    if (reply.content && mangle == Fault::Kind::ignoreRange) {
        reply.status = 200;
        res.status = 200;
        reply.offset = 0;
        reply.length = reply.content->size();
    }
    if (reply.content && mangle == Fault::Kind::shiftRange && reply.status == 206) {
        const std::uint64_t size = reply.content->size();
        if (reply.offset + reply.length + fault->shift <= size) {
            reply.offset += fault->shift;
        } else if (reply.offset >= fault->shift) {
            reply.offset -= fault->shift;
        }
        res.set_header("Content-Range", "bytes " + std::to_string(reply.offset) + "-" + std::to_string(reply.offset + reply.length - 1) +
                                            "/" + std::to_string(size));
    }
    if (reply.content) {
        auto content = std::make_shared<StoredContent>(std::move(*reply.content));
        std::uint64_t offset = reply.offset;
        std::uint64_t length = reply.length;
        if (mangle == Fault::Kind::truncate) length -= std::min<std::uint64_t>(length, fault->withheld);
        const bool libraryRange = ranged && reply.status == 206 && mangle != Fault::Kind::truncate && mangle != Fault::Kind::ignoreRange &&
                                  mangle != Fault::Kind::shiftRange;
        if (libraryRange) {
            res.set_content_provider(static_cast<std::size_t>(content->size()), reply.contentType,
                                     [content, cut](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                                         const std::size_t n = cut ? len / 2 : len;
                                         const bool ok = content->forEach(off, n, [&](const char* p, std::size_t k) { return sink.write(p, k); });
                                         return ok && !cut;
                                     });
        } else if (!ranged) {
            if (length == 0 && !cut) {
                res.set_content("", reply.contentType);
            } else {
                res.set_content_provider(static_cast<std::size_t>(length), reply.contentType,
                                         [content, offset, cut](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                                             const std::size_t n = cut ? len / 2 : len;
                                             const bool ok = content->forEach(offset + off, n, [&](const char* p, std::size_t k) { return sink.write(p, k); });
                                             return ok && !cut;
                                         });
            }
        } else {
            res.set_chunked_content_provider(reply.contentType, [content, offset, length, cut](std::size_t, httplib::DataSink& sink) {
                const std::uint64_t n = cut ? length / 2 : length;
                const bool ok = content->forEach(offset, n, [&](const char* p, std::size_t k) { return sink.write(p, k); });
                if (!ok || cut) return false;
                sink.done();
                return true;
            });
        }
    } else {
        std::string text = std::move(reply.body);
        if (mangle == Fault::Kind::truncate) text.resize(text.size() - std::min(text.size(), fault->withheld));
        if (reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200)) {
            // No body may follow these.
        } else if (!ranged && !cut) {
            res.set_content(std::move(text), reply.contentType.empty() ? "text/plain" : reply.contentType);
        } else {
            auto shared = std::make_shared<std::string>(std::move(text));
            const std::string type = reply.contentType.empty() ? "text/plain" : reply.contentType;
            if (!ranged) {
                res.set_content_provider(shared->size(), type, [shared](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                    sink.write(shared->data() + off, len / 2);
                    return false;
                });
            } else {
                res.set_chunked_content_provider(type, [shared, cut](std::size_t, httplib::DataSink& sink) {
                    const std::size_t n = cut ? shared->size() / 2 : shared->size();
                    if (n > 0 && !sink.write(shared->data(), n)) return false;
                    if (cut) return false;
                    sink.done();
                    return true;
                });
            }
        }
    }
    record(reply.status);
}

TestService::Reply TestService::contentReply(const Call& call, const StoredContent& content) const {
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.content = content;
    const auto range = call.header("Range");
    if (!range) {
        reply.length = content.size();
        return reply;
    }
    bool malformed = false;
    const auto parsed = parseRange(*range, content.size(), malformed);
    if (malformed) throw ServiceError(400, "bad_range", "The Range header is not one byte range.");
    if (!parsed) {
        Reply refused = Reply::error(ServiceError(416, "bad_range", "The range is outside the content."));
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
        return refused;
    }
    reply.status = 206;
    reply.offset = parsed->first;
    reply.length = parsed->last - parsed->first + 1;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(parsed->first) + "-" + std::to_string(parsed->last) + "/" +
                                                    std::to_string(content.size()));
    return reply;
}

// ---- journal and faults ----

std::vector<JournalEntry> TestService::journal() const {
    std::lock_guard<std::mutex> lock(journalMutex_);
    return journal_;
}

std::vector<JournalEntry> TestService::requests(std::string_view method, std::string_view pathStart) const {
    std::vector<JournalEntry> out;
    std::lock_guard<std::mutex> lock(journalMutex_);
    for (const auto& entry : journal_) {
        if (!method.empty() && entry.method != method) continue;
        std::string decoded;
        for (const auto& segment : entry.segments) decoded += "/" + segment;
        if (!decoded.starts_with(pathStart)) continue;
        out.push_back(entry);
    }
    return out;
}

bool TestService::waitForArrivals(std::size_t n, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (arrivals_.load() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void TestService::clearJournal() {
    std::lock_guard<std::mutex> lock(journalMutex_);
    journal_.clear();
    arrivalLog_.clear();
}

void TestService::addFault(std::string method, std::string pathPattern, Fault fault, int times, int after) {
    auto pattern = std::make_shared<const FaultPattern>(FaultPattern{std::regex(pathPattern)});
    std::lock_guard<std::mutex> lock(faultMutex_);
    faults_.push_back(FaultRule{std::move(method), std::move(pattern), std::move(fault), std::max(0, times), std::max(0, after)});
}

std::size_t TestService::arrivals(std::string_view method, const std::string& pathPattern) const {
    const std::regex pattern(pathPattern);
    std::lock_guard<std::mutex> lock(journalMutex_);
    std::size_t count = 0;
    for (const auto& [m, path] : arrivalLog_) {
        if ((method.empty() || m == method) && std::regex_match(path, pattern)) ++count;
    }
    return count;
}

bool TestService::waitForArrivals(std::string_view method, const std::string& pathPattern, std::size_t n,
                                  std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (arrivals(method, pathPattern) < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void TestService::clearFaults() {
    std::lock_guard<std::mutex> lock(faultMutex_);
    faults_.clear();
}

// ---- switches ----

void TestService::setDirectUploads(bool offered) {
    std::lock_guard<std::mutex> lock(mutex_);
    directUploads_ = offered;
}

void TestService::setDirectReads(bool offered) {
    std::lock_guard<std::mutex> lock(mutex_);
    directReads_ = offered;
}

void TestService::setPiecesPerPart(std::int64_t pieces) {
    std::lock_guard<std::mutex> lock(mutex_);
    piecesPerPart_ = std::max<std::int64_t>(1, pieces);
}

void TestService::setSignedURLLifetime(std::chrono::milliseconds lifetime) {
    std::lock_guard<std::mutex> lock(mutex_);
    urlLifetime_ = lifetime;
}

// ---- model helpers ----

std::string TestService::newId(std::string_view prefix) {
    static const char* digits = "0123456789abcdef";
    std::lock_guard<std::mutex> lock(randomMutex_);  // the generator is shared by every request thread
    std::string out(prefix);
    std::uint64_t value = random_();
    for (int i = 0; i < 16; ++i) {
        out.push_back(digits[value & 15]);
        value >>= 4;
    }
    return out;
}

std::int64_t TestService::nowMs() const { return Clock::nowMs(); }

std::int64_t TestService::encryptedSize(std::int64_t size) {
    if (size <= 0) return 0;
    const std::int64_t pieces = (size + pieceSize - 1) / pieceSize;
    return size + 16 * pieces;
}

RemoteNode& TestService::requireNodeLocked(const std::string& id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.purged) throw ServiceError(404, "not_found", "That item doesn't exist.");
    return it->second;
}

RemoteNode& TestService::requireLiveFolderLocked(const std::string& id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || !isLive(it->second)) throw ServiceError(404, "not_found", "That folder doesn't exist.");
    if (!it->second.isFolder()) throw ServiceError(400, "not_a_folder", "That item is not a folder.");
    return it->second;
}

std::optional<std::string> TestService::nameTakenLocked(const std::string& parentId, const std::string& nameTag,
                                                        const std::string& exceptId) const {
    auto it = children_.find(parentId);
    if (it == children_.end()) return std::nullopt;
    for (const auto& childId : it->second) {
        if (childId == exceptId) continue;
        const RemoteNode& child = nodes_.at(childId);
        if (isLive(child) && child.nameTag == nameTag) return childId;
    }
    return std::nullopt;
}

void TestService::checkNameFreeLocked(const std::string& parentId, const std::string& nameTag, const std::string& exceptId) const {
    if (auto existing = nameTakenLocked(parentId, nameTag, exceptId)) {
        throw ServiceError(409, "conflict", "An item with that name already exists.", *existing);
    }
}

bool TestService::isInsideLocked(const std::string& id, const std::string& ancestorId) const {
    std::string current = id;
    for (std::size_t guard = 0; guard <= nodes_.size(); ++guard) {
        if (current == ancestorId) return true;
        auto it = nodes_.find(current);
        if (it == nodes_.end() || !it->second.parentId) return false;
        current = *it->second.parentId;
    }
    return false;
}

RemoteNode& TestService::insertNodeLocked(RemoteNode node) {
    const std::string id = node.id;
    auto [it, inserted] = nodes_.emplace(id, std::move(node));
    if (!inserted) throw ServiceError(409, "conflict", "That id is already in use.");
    if (it->second.parentId) children_[*it->second.parentId].insert(id);
    touchLocked(it->second);
    return it->second;
}

void TestService::touchLocked(RemoteNode& node) {
    if (node.seq != 0) bySeq_.erase(node.seq);
    node.seq = ++seq_;
    bySeq_[node.seq] = node.id;
}

void TestService::reparentLocked(RemoteNode& node, const std::string& parentId) {
    if (node.parentId) children_[*node.parentId].erase(node.id);
    node.parentId = parentId;
    children_[parentId].insert(node.id);
}

std::vector<std::string> TestService::childrenLocked(const std::string& id) const {
    auto it = children_.find(id);
    if (it == children_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

void TestService::trashLocked(const std::string& id, std::int64_t when) {
    RemoteNode& node = nodes_.at(id);
    if (node.purged || node.deletedAt) return;  // already in the trash keeps its own time
    node.deletedAt = when;
    touchLocked(node);
    for (const auto& child : childrenLocked(id)) trashLocked(child, when);
}

void TestService::restoreLocked(const std::string& id) {
    RemoteNode& node = nodes_.at(id);
    if (node.purged || !node.deletedAt) return;
    const std::int64_t when = *node.deletedAt;
    std::vector<std::string> pending{id};
    while (!pending.empty()) {
        const std::string current = pending.back();
        pending.pop_back();
        RemoteNode& n = nodes_.at(current);
        // Only what went to the trash together with this node comes back with it.
        if (n.purged || !n.deletedAt || *n.deletedAt != when) continue;
        n.deletedAt.reset();
        touchLocked(n);
        for (const auto& child : childrenLocked(current)) pending.push_back(child);
    }
}

void TestService::purgeLocked(const std::string& id) {
    RemoteNode& node = nodes_.at(id);
    if (node.purged) return;
    node.purged = true;
    if (!node.deletedAt) node.deletedAt = nowMs();
    touchLocked(node);
    if (node.contentId) dropContentIfUnusedLocked(*node.contentId);
    for (const auto& child : childrenLocked(id)) purgeLocked(child);
}

void TestService::dropContentIfUnusedLocked(const std::string& contentId) {
    for (const auto& [id, node] : nodes_) {
        if (!node.purged && node.contentId == contentId) return;
    }
    contents_.erase(contentId);
}

std::int64_t TestService::usedBytesLocked() const {
    std::int64_t used = 0;
    for (const auto& [id, node] : nodes_) {
        if (!node.purged && !node.isFolder()) used += node.size;
    }
    return used;
}

std::string TestService::signPath(const std::string& path, std::int64_t expiresAt) const {
    const std::string text = secret_ + "|" + path + "|" + std::to_string(expiresAt);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

bool TestService::checkSignature(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) const {
    std::optional<std::string> expires, signature;
    for (const auto& [key, value] : query) {
        if (key == "expires") expires = value;
        if (key == "sig") signature = value;
    }
    if (!expires || !signature || expires->empty() || expires->size() > 18) return false;
    if (!std::all_of(expires->begin(), expires->end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) return false;
    const std::int64_t when = std::stoll(*expires);
    if (when <= nowMs()) return false;
    return signPath(path, when) == *signature;
}

// ---- the tree, driven by tests ----

namespace {
template <typename F>
auto asTest(F f) {
    try {
        return f();
    } catch (const ServiceError& error) {
        throw std::runtime_error(std::string("test service: ") + error.code + ": " + error.what());
    }
}
}  // namespace

std::optional<RemoteNode> TestService::node(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

std::vector<RemoteNode> TestService::nodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RemoteNode> out;
    for (const auto& [seq, id] : bySeq_) out.push_back(nodes_.at(id));
    return out;
}

std::int64_t TestService::latestSeq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_;
}

RemoteNode TestService::freshNodeLocked(const std::string& parentId, const char* type, const std::string& nameEnc,
                                        const std::string& nameTag, const std::optional<std::string>& id) {
    RemoteNode node;
    node.id = id ? *id : newId("n-");
    node.parentId = parentId;
    node.type = type;
    node.nameEnc = nameEnc;
    node.nameTag = nameTag;
    node.pieceSize = pieceSize;
    node.version = 1;
    node.mtime = node.ctime = nowMs();
    return node;
}

RemoteNode TestService::addFolder(const std::string& parentId, const std::string& nameEnc, const std::string& nameTag,
                                  std::optional<std::string> id) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requireLiveFolderLocked(parentId);
        checkNameFreeLocked(parentId, nameTag, "");
        return insertNodeLocked(freshNodeLocked(parentId, "folder", nameEnc, nameTag, id));
    });
}

RemoteNode TestService::addFile(const std::string& parentId, const std::string& nameEnc, const std::string& nameTag, std::string encrypted,
                                std::int64_t size, std::string wrappedKey, std::optional<std::string> id) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requireLiveFolderLocked(parentId);
        checkNameFreeLocked(parentId, nameTag, "");
        RemoteNode node = freshNodeLocked(parentId, "file", nameEnc, nameTag, id);
        node.size = size;
        node.encSize = static_cast<std::int64_t>(encrypted.size());
        node.contentId = newId("c-");
        node.wrappedKey = std::move(wrappedKey);
        contents_[*node.contentId] = StoredContent(std::move(encrypted));
        return insertNodeLocked(std::move(node));
    });
}

RemoteNode TestService::renameNode(const std::string& id, const std::string& nameEnc, const std::string& nameTag) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        RemoteNode& node = requireNodeLocked(id);
        if (node.parentId && isLive(node)) checkNameFreeLocked(*node.parentId, nameTag, id);
        node.nameEnc = nameEnc;
        node.nameTag = nameTag;
        touchLocked(node);
        return node;
    });
}

RemoteNode TestService::moveNode(const std::string& id, const std::string& parentId, const std::string& nameEnc, const std::string& nameTag) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        RemoteNode& node = requireNodeLocked(id);
        requireLiveFolderLocked(parentId);
        if (isInsideLocked(parentId, id)) throw ServiceError(400, "bad_move", "A folder can't go inside itself.");
        checkNameFreeLocked(parentId, nameTag, id);
        reparentLocked(node, parentId);
        node.nameEnc = nameEnc;
        node.nameTag = nameTag;
        touchLocked(node);
        return node;
    });
}

RemoteNode TestService::setModified(const std::string& id, std::int64_t mtime) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        RemoteNode& node = requireNodeLocked(id);
        node.mtime = mtime;
        touchLocked(node);
        return node;
    });
}

RemoteNode TestService::trashNode(const std::string& id) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requireNodeLocked(id);
        if (id == "root") throw ServiceError(400, "bad_request", "The root folder can't be trashed.");
        trashLocked(id, nowMs());
        return nodes_.at(id);
    });
}

RemoteNode TestService::restoreNode(const std::string& id) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requireNodeLocked(id);
        restoreLocked(id);
        return nodes_.at(id);
    });
}

void TestService::purgeNode(const std::string& id) {
    asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requireNodeLocked(id);
        if (id == "root") throw ServiceError(400, "bad_request", "The root folder can't be purged.");
        purgeLocked(id);
        return 0;
    });
}

RemoteNode TestService::putContent(const std::string& id, std::string encrypted, std::int64_t size, std::string wrappedKey) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        RemoteNode& node = requireNodeLocked(id);
        if (node.isFolder()) throw ServiceError(400, "not_a_file", "That item is a folder.");
        const std::optional<std::string> old = node.contentId;
        node.contentId = newId("c-");
        node.size = size;
        node.encSize = static_cast<std::int64_t>(encrypted.size());
        node.wrappedKey = std::move(wrappedKey);
        node.version += 1;
        node.mtime = nowMs();
        contents_[*node.contentId] = StoredContent(std::move(encrypted));
        touchLocked(node);
        RemoteNode result = node;
        if (old) dropContentIfUnusedLocked(*old);
        return result;
    });
}

std::optional<StoredContent> TestService::content(const std::string& contentId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contents_.find(contentId);
    if (it == contents_.end()) return std::nullopt;
    return it->second;
}

// ---- uploads, driven by tests ----

std::optional<UploadState> TestService::upload(const std::string& uploadId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> TestService::uploadIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, state] : uploads_) out.push_back(id);
    return out;
}

void TestService::expireUpload(const std::string& uploadId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(uploadId);
    if (it != uploads_.end()) it->second.expired = true;
}

std::map<std::int64_t, std::string> TestService::storedPartETags(const std::string& uploadId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::int64_t, std::string> out;
    auto it = storage_.find(uploadId);
    if (it == storage_.end()) return out;
    for (const auto& [n, part] : it->second) out[n] = part.etag;
    return out;
}

void TestService::seed(const json::Json& document) {
    json::expectObject(document, "seed");
    std::lock_guard<std::mutex> lock(mutex_);
    if (const json::Json* contents = json::optionalObject(document, "contents")) {
        for (const auto& [contentId, value] : contents->items()) {
            const std::string text = json::asString(value, "contents");
            if (text.size() % 4 != 0) throw json::DecodeError("seed: content " + contentId + " is not base64");
            std::string decoded(text.size() / 4 * 3, '\0');
            const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
            if (length < 0) throw json::DecodeError("seed: content " + contentId + " is not base64");
            // The block decoder counts padding as zero bytes.
            std::size_t size = static_cast<std::size_t>(length);
            if (!text.empty() && text.back() == '=') --size;
            if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
            decoded.resize(size);
            contents_[contentId] = StoredContent(std::move(decoded));
        }
    }
    if (const json::Json* list = json::optionalArray(document, "nodes")) {
        for (const auto& value : *list) {
            RemoteNode node = RemoteNode::fromJson(value);
            if (node.id == "root") {
                RemoteNode& root = nodes_.at("root");
                root.nameEnc = node.nameEnc;
                root.nameTag = node.nameTag;
                touchLocked(root);
                continue;
            }
            if (!node.parentId || !nodes_.count(*node.parentId)) throw json::DecodeError("seed: node " + node.id + " has no known parent");
            node.seq = 0;
            insertNodeLocked(std::move(node));
        }
    }
    if (const json::Json* keys = json::optionalObject(document, "keys")) keys_ = KeysRecord::fromJson(*keys);
    if (const json::Json* account = json::optionalObject(document, "account")) account_ = Account::fromJson(*account);
}

// ---- account, driven by tests ----

Account TestService::account() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Account account = account_;
    account.usedBytes = usedBytesLocked();
    account.hasKeys = keys_.has_value();
    return account;
}

void TestService::setAccount(const Account& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    account_ = account;
}

std::vector<Device> TestService::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Device> out;
    for (const auto& [id, device] : devices_) out.push_back(device);
    return out;
}

std::string TestService::addDevice(const std::string& name, const std::string& platform) {
    const std::string id = newId("dev-");
    const std::string token = newId("tok-") + newId("");
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = nowMs();
    devices_[id] = Device{id, name, platform, now, now, false};
    tokens_[token] = id;
    return token;
}

std::optional<KeysRecord> TestService::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
}

void TestService::setKeys(std::optional<KeysRecord> keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_ = std::move(keys);
}

std::vector<ShareRecord> TestService::shares() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ShareRecord> out;
    for (const auto& [id, share] : shares_) out.push_back(share);
    return out;
}

void TestService::setPlans(std::vector<Plan> plans) {
    std::lock_guard<std::mutex> lock(mutex_);
    plans_ = std::move(plans);
}

void TestService::setBilling(BillingInfo billing) {
    std::lock_guard<std::mutex> lock(mutex_);
    billing_ = std::move(billing);
}

void TestService::setCheckoutURL(std::string url) {
    std::lock_guard<std::mutex> lock(mutex_);
    checkoutURL_ = std::move(url);
}

void TestService::approveLink(const std::string& session) {
    const std::string id = newId("dev-");
    const std::string token = newId("tok-") + newId("");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = links_.find(session);
    if (it == links_.end()) throw std::runtime_error("test service: no such link sign-in");
    const std::int64_t now = nowMs();
    devices_[id] = Device{id, it->second.deviceName, it->second.platform, now, now, false};
    tokens_[token] = id;
    it->second.token = token;
    it->second.deviceId = id;
}

}  // namespace vt::testing
