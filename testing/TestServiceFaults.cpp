// The fault injector and the request journal: every request is journalled as it arrives, and a
// matching fault rule decides whether it is delayed, refused, dropped or answered mangled.

#include <httplib.h>

#include <algorithm>
#include <regex>

#include "platform/base/Ascii.h"
#include "testing/TestService.h"
#include "testing/TestServiceInternal.h"

namespace vt::testing {

using detail::percentDecode;
using detail::splitRaw;

// The compiled path expression of one fault rule. addFault builds it and takeFault matches with
// it, so a malformed expression throws when the rule is added, not while a request is being
// answered.
struct TestService::FaultPattern {
    std::regex regex;
};

// ---- small types ----

std::optional<std::string> JournalEntry::header(std::string_view name) const {
    // Header names are compared without regard to case. When a header was sent more than once, the
    // first one received is returned.
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// Parses the journalled copy of the body, which receive cuts at journalBodyLimit. A longer request
// is therefore parsed from an incomplete text.
json::Json JournalEntry::json() const { return json::parse(body); }

Fault Fault::withStatus(int status, std::string body, std::string contentType) {
    Fault f;
    f.kind = Kind::status;
    f.status = status;
    f.body = std::move(body);
    f.contentType = std::move(contentType);
    return f;
}

// Empty code or message leaves its field out, whereas existingId and reason are written whenever
// they hold a value, even an empty one. With nothing set the body is still a JSON object, "{}".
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

// The bytes are taken off the end of the body and off the size given to the HTTP library, so the
// answer looks complete but is short. cutOff instead breaks off partway through.
Fault Fault::truncated(std::size_t withheldBytes) {
    Fault f;
    f.kind = Kind::truncate;
    f.withheld = withheldBytes;
    return f;
}

// writeReply sends half of the body and then makes the content provider fail, so the client sees
// the transfer end early.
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

// Moves the served range by this many bytes while its length stays the same; writeReply picks the
// direction that fits within the content.
Fault Fault::shiftedRange(std::uint64_t shift) {
    Fault f;
    f.kind = Kind::shiftRange;
    f.shift = shift;
    return f;
}

// Kind none leaves the answer itself intact: writeReply treats it just like having no fault.
Fault Fault::delayed(std::chrono::milliseconds delay) {
    Fault f;
    f.kind = Kind::none;
    f.delay = delay;
    return f;
}

// ---- journal and faults ----

std::vector<JournalEntry> TestService::journal() const {
    std::lock_guard<std::mutex> lock(journalMutex_);
    return {journal_.begin(), journal_.end()};
}

// Compares pathStart with the decoded segments joined by slashes, after the API prefix has been
// removed. It is a plain text prefix, so "/item" also finds "/items/5". Only requests already
// handed to record show up, in that order; an empty method matches every method.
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

// Polls the total that receive raises as its first step, so a counted request may still be sending
// its body and be absent from both logs. clearJournal does not reset this total. The count is
// checked before the deadline, so a zero limit still succeeds if enough requests have arrived.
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
    // Tells a running waitForArrivals that its position in the log is void, since the log may have
    // grown again before its next look.
    ++arrivalLogClears_;
}

void TestService::addFault(std::string method, std::string pathPattern, Fault fault, int times, int after) {
    // Compiled before the lock is taken and before anything is stored, so an expression that
    // throws leaves the rules as they were.
    auto pattern = std::make_shared<const FaultPattern>(FaultPattern{std::regex(pathPattern)});
    std::lock_guard<std::mutex> lock(faultMutex_);
    // Negative counts become 0. With times 0 the rule is not used up and stays until clearFaults;
    // after is the number of matching requests let through first.
    faults_.push_back(FaultRule{std::move(method), std::move(pattern), std::move(fault), std::max(0, times), std::max(0, after)});
}

// The expression must match the whole path, so "/items" does not count "/items/5". Paths here are
// as receive logged them: without the query, without the API prefix, and with percent escapes
// still in place.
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
    // Each look matches only what arrived since the last one: a long wait in a busy test must not
    // match the whole log every millisecond, beside the requests it waits for.
    const std::regex pattern(pathPattern);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t count = 0;
    std::size_t scanned = 0;
    std::uint64_t clears = 0;
    for (bool first = true;; first = false) {
        {
            std::lock_guard<std::mutex> lock(journalMutex_);
            // A clear restarts the count. If 40 entries had been scanned and 3 arrived after a
            // clear, keeping scanned at 40 would skip all three. The first look starts at 0, so
            // requests that arrived before the call count too.
            if (first || clears != arrivalLogClears_) {
                clears = arrivalLogClears_;
                count = 0;
                scanned = 0;
            }
            for (; scanned < arrivalLog_.size(); ++scanned) {
                const auto& [m, path] = arrivalLog_[scanned];
                if ((method.empty() || m == method) && std::regex_match(path, pattern)) ++count;
            }
        }
        if (count >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The lock is released by now, so receive can append to the log during the pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Requests that already took a fault keep their own copy and are unaffected.
void TestService::clearFaults() {
    std::lock_guard<std::mutex> lock(faultMutex_);
    faults_.clear();
}

// Turns the raw request into a journal entry plus routing data, and logs its arrival at the end.
// The entry itself reaches the journal only through record, once a status is known. A malformed
// path or query does not stop the work; it sets badPath and the entry is still filled in.
TestService::Incoming TestService::receive(const httplib::Request& req, const httplib::ContentReader* reader) {
    arrivals_.fetch_add(1);
    Incoming incoming;
    JournalEntry& entry = incoming.entry;
    entry.method = req.method;
    const std::string& target = req.target;
    const auto questionMark = target.find('?');
    // Without a question mark the position is npos, and substr then takes the whole target.
    entry.path = target.substr(0, questionMark);
    entry.query = questionMark == std::string::npos ? "" : target.substr(questionMark + 1);
    for (const auto& [key, value] : req.headers) entry.headers.emplace_back(key, value);

    // The body: read here for streamed methods, straight into one buffer of the announced size.
    std::string& body = incoming.body;
    if (reader) {
        if (req.has_header("Content-Length")) {
            const auto announced = req.get_header_value<std::uint64_t>("Content-Length");
            // The announced length is only a hint from the client, so the reservation is capped at
            // 1 GiB. A larger body still fits, because append grows the buffer.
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
    // bodySize keeps the full length, so a shortened journal copy can be recognised by comparing
    // the two.
    entry.body = body.size() <= options_.journalBodyLimit ? body : body.substr(0, options_.journalBodyLimit);

    bool& badPath = incoming.badPath;
    std::string& routedPath = incoming.routedPath;
    routedPath = entry.path;
    // Storage paths carry no API prefix, so they are exempt from the prefix check and routed as
    // they came.
    const bool storage = incoming.storage = routedPath.starts_with("/storage/");
    if (!storage && !options_.pathPrefix.empty()) {
        // The slash is part of the test. With prefix "/api", "/api/items" becomes "/items", while
        // "/apiary" and a bare "/api" are bad paths and keep their full text.
        if (routedPath.starts_with(options_.pathPrefix + "/")) {
            routedPath.erase(0, options_.pathPrefix.size());
        } else {
            badPath = true;
        }
    }
    // Splitting comes before decoding, so an escaped slash (%2F) stays inside its segment. A
    // segment that cannot be decoded is kept raw.
    for (const auto& raw : splitRaw(routedPath)) {
        auto decoded = percentDecode(raw);
        if (!decoded) badPath = true;
        entry.segments.push_back(decoded.value_or(raw));
    }
    if (!entry.query.empty()) {
        std::size_t start = 0;
        // Start may equal the size after a trailing ampersand; substr then yields an empty item,
        // which is skipped. For "a=1&&b" the items are "a=1", an empty one that is dropped, and
        // "b" with an empty value.
        while (start <= entry.query.size()) {
            const auto amp = entry.query.find('&', start);
            const std::string item = entry.query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            if (!item.empty()) {
                const auto equals = item.find('=');
                // Only the first equals sign separates, so "k=a=b" gives the value "a=b". An
                // undecodable key or value is stored as empty, unlike path segments.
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
        // Logged after the body has been read, so a wait by method and path returns only for
        // requests received in full.
        arrivalLog_.emplace_back(req.method, routedPath);
    }
    return incoming;
}

// Returns a copy of the first rule, in the order added, that matches and has no requests left to
// let through. With after 2 and times 1, two matching requests pass, the third gets the fault and
// the rule is gone. A request let through by one rule may still be caught by a later one, but
// rules behind the one that applies do not count it.
std::optional<Fault> TestService::takeFault(const std::string& method, const std::string& routedPath) {
    std::optional<Fault> fault;
    {
        std::lock_guard<std::mutex> lock(faultMutex_);
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (!it->method.empty() && it->method != method) continue;
            if (!std::regex_match(routedPath, it->pattern->regex)) continue;
            if (it->passing > 0) {
                --it->passing;
                continue;
            }
            fault = it->fault;
            // The fault was copied above because erase destroys the rule. Erase also invalidates
            // the iterator, so the loop must end right after it. A remaining count of 0 on entry
            // means no limit.
            if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
            break;
        }
    }
    return fault;
}

// Drops the oldest entries beyond journalCapacity; 0 means no limit. The arrival log is not
// trimmed here, so arrivals may count requests the journal has already lost.
void TestService::record(JournalEntry entry, int status) {
    entry.status = status;
    std::lock_guard<std::mutex> lock(journalMutex_);
    journal_.push_back(std::move(entry));
    while (options_.journalCapacity > 0 && journal_.size() > options_.journalCapacity) journal_.pop_front();
}

// Uses up the reply: its content or body is moved out, and range faults change its status or
// offset. Only truncate, cutOff, ignoreRange and shiftRange alter anything here; other kinds are
// written like a normal answer.
void TestService::writeReply(const httplib::Request& req, httplib::Response& res, Reply& reply, const std::optional<Fault>& fault) const {
    // Writing the answer. With a Range header in the request, the HTTP library would cut any body
    // to that range itself; only the plain 206 of stored content is left to it, everything else
    // goes out chunked, which it leaves alone.
    const bool ranged = req.has_header("Range");
    const Fault::Kind mangle = fault ? fault->kind : Fault::Kind::none;
    const bool cut = mangle == Fault::Kind::cutOff;
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers) {
        // These conditions mirror libraryRange below and must change together with it, or the
        // answer would carry two Content-Range headers or none.
        if (ranged && equalsIgnoringCase(key, "Content-Range") && reply.content && reply.status == 206 && mangle != Fault::Kind::truncate &&
            mangle != Fault::Kind::ignoreRange && mangle != Fault::Kind::shiftRange) {
            continue;  // the library writes its own
        }
        if (equalsIgnoringCase(key, "Content-Range") && reply.content && mangle == Fault::Kind::shiftRange) continue;  // written below
        res.set_header(key, value);
    }
    if (reply.content && mangle == Fault::Kind::ignoreRange) {
        // Both statuses are set because the choice of branch further down reads reply.status; left
        // at 206, it would not match what is sent.
        reply.status = 200;
        res.status = 200;
        reply.offset = 0;
        reply.length = reply.content->size();
    }
    if (reply.content && mangle == Fault::Kind::shiftRange && reply.status == 206) {
        const std::uint64_t size = reply.content->size();
        // Shifts forward if the range still fits, otherwise backward. With size 1000, length 50
        // and shift 10, offset 100 becomes 110 and the header says 110-159/1000; offset 950 would
        // end at 1010, so it becomes 940. If neither direction fits, the offset stays. The header
        // is built from the new offset, so it agrees with the bytes sent.
        if (reply.offset + reply.length + fault->shift <= size) {
            reply.offset += fault->shift;
        } else if (reply.offset >= fault->shift) {
            reply.offset -= fault->shift;
        }
        res.set_header("Content-Range", "bytes " + std::to_string(reply.offset) + "-" + std::to_string(reply.offset + reply.length - 1) +
                                            "/" + std::to_string(size));
    }
    if (reply.content) {
        // The providers run after this function has returned, so they share ownership of the
        // content and capture offset and length by value rather than referring to reply.
        auto content = std::make_shared<StoredContent>(std::move(*reply.content));
        std::uint64_t offset = reply.offset;
        std::uint64_t length = reply.length;
        // The minimum keeps the unsigned length from wrapping: withholding 80 of 50 bytes leaves
        // 0.
        if (mangle == Fault::Kind::truncate) length -= std::min<std::uint64_t>(length, fault->withheld);
        const bool libraryRange = ranged && reply.status == 206 && mangle != Fault::Kind::truncate && mangle != Fault::Kind::ignoreRange &&
                                  mangle != Fault::Kind::shiftRange;
        if (libraryRange) {
            // The library is given the full content size and works out the range itself, so off is
            // already a position in the whole content and reply.offset must not be added.
            res.set_content_provider(static_cast<std::size_t>(content->size()), reply.contentType,
                                     [content, cut](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                                         const std::size_t n = cut ? len / 2 : len;
                                         const bool ok = content->forEach(off, n, [&](const char* p, std::size_t k) { return sink.write(p, k); });
                                         // Returning false makes the library abandon the answer,
                                         // after only half of the requested bytes when cut is set.
                                         return ok && !cut;
                                     });
        } else if (!ranged) {
            if (length == 0 && !cut) {
                res.set_content("", reply.contentType);
            } else {
                res.set_content_provider(static_cast<std::size_t>(length), reply.contentType,
                                         [content, offset, cut](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                                             const std::size_t n = cut ? len / 2 : len;
                                             // Here off counts from the start of the announced
                                             // part, so offset is added to reach the position in
                                             // the stored content.
                                             const bool ok = content->forEach(offset + off, n, [&](const char* p, std::size_t k) { return sink.write(p, k); });
                                             return ok && !cut;
                                         });
            }
        } else {
            // Reached by ranged requests whose answer is not a plain 206. One call sends
            // everything, hence the ignored position. For a cut it returns before sink.done(), so
            // the closing chunk is missing and the client can tell the body is incomplete.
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
        // Withholding more than the text holds leaves it empty instead of wrapping the size.
        if (mangle == Fault::Kind::truncate) text.resize(text.size() - std::min(text.size(), fault->withheld));
        if (reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200)) {
            // No body may follow these.
        } else if (!ranged && !cut) {
            res.set_content(std::move(text), reply.contentType.empty() ? "text/plain" : reply.contentType);
        } else {
            auto shared = std::make_shared<std::string>(std::move(text));
            const std::string type = reply.contentType.empty() ? "text/plain" : reply.contentType;
            if (!ranged) {
                // Only a cut reaches this branch, so it halves and fails unconditionally. For 20
                // bytes the announced length is 20, but 10 are sent.
                res.set_content_provider(shared->size(), type, [shared](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                    sink.write(shared->data() + off, len / 2);
                    return false;
                });
            } else {
                res.set_chunked_content_provider(type, [shared, cut](std::size_t, httplib::DataSink& sink) {
                    const std::size_t n = cut ? shared->size() / 2 : shared->size();
                    // An empty text skips the write; in chunked coding a chunk of length zero
                    // marks the end of the body, which is left to sink.done().
                    if (n > 0 && !sink.write(shared->data(), n)) return false;
                    if (cut) return false;
                    sink.done();
                    return true;
                });
            }
        }
    }
}

}  // namespace vt::testing
