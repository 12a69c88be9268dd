// The router: matches a request's raw path to a route, segment by segment, checks the bearer
// token or the storage signature the route asks for, and calls its handler.

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "testing/TestService.h"
#include "testing/TestServiceInternal.h"

namespace vt::testing {

namespace detail {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%2F" to 2 * 16 + 15 = 47, the slash. A plus sign stays a plus sign. A broken escape
// makes the whole text invalid, so the caller gets no value and not a half-decoded one.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" is refused, while "%41" just fits.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step skips the percent sign.
        i += 2;
    }
    return out;
}

// Drops one leading slash and keeps empty parts, so "/a/b/" gives "a", "b" and "", and does not
// match a route for "/a/b". Both "" and "/" give a single empty part. Nothing is decoded, so an
// escaped slash doesn't split a segment.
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

}  // namespace detail

namespace {

using detail::splitRaw;

// Parses a single "bytes=" range against a content of the given size; multiple ranges are refused.
struct ByteRange {
    // Both ends are inclusive, so a range holds last - first + 1 bytes.
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
// There are three outcomes: a range, no value with malformed set for bad syntax, and no value with
// malformed clear for a valid range that misses the content. contentReply answers them with 206,
// 400 and 416.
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
        // Nineteen digits always fit in 64 unsigned bits, so the sum below can't overflow.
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
    // Without a first number the range counts from the end: "-5" of 20 bytes gives 15 to 19. A
    // count of at least the full size gives the whole content, and "-0" is malformed.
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
    // This also catches empty content, so size - 1 in the next line can't wrap around.
    if (a >= size) return std::nullopt;
    // An end beyond the content is cut back: "5-99" of 20 bytes gives 5 to 19.
    return ByteRange{a, std::min(b, size - 1)};
}

}  // namespace

const std::string& TestService::Call::param(const std::string& name) const {
    // The result is a reference, so a missing name needs an empty string that outlives the call.
    static const std::string none;
    auto it = params.find(name);
    return it == params.end() ? none : it->second;
}

std::optional<std::string> TestService::Call::queryValue(std::string_view name) const {
    for (const auto& [key, value] : query) {
        // If a name is repeated, the first value is the one returned.
        if (key == name) return value;
    }
    return std::nullopt;
}

std::optional<std::string> TestService::Call::header(std::string_view name) const {
    // Checked first so that a missing header differs from one that is present but empty.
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
    // There is no body to describe, so the default content type is removed.
    reply.contentType.clear();
    return reply;
}

// Turns a ServiceError into the JSON body that clients get. The fields existingId and reason
// appear only when the error carries them.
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
// The JSON helpers throw DecodeError, which answer doesn't catch. Turning it into a ServiceError
// gives the client a 400 with the helper's message.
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

void TestService::route(std::string method, std::string pathTemplate, Access access, Handler handler) {
    // The template is split by the same function as raw paths, so both follow the same rules for
    // slashes. Routes are tried in the order they were added, and the first match wins.
    routes_.push_back(Route{std::move(method), splitRaw(pathTemplate), access, std::move(handler)});
}

TestService::Reply TestService::answer(const httplib::Request& req, Incoming& incoming) {
    const JournalEntry& entry = incoming.entry;
    const bool storage = incoming.storage;
    try {
        if (incoming.badPath) throw ServiceError(400, "bad_request", "The path is not valid.");
        const Route* match = nullptr;
        std::map<std::string, std::string> params;
        bool pathKnown = false;
        for (const auto& candidate : routes_) {
            if (candidate.segments.size() != entry.segments.size()) continue;
            // Storage requests see only the signed-URL routes, and other requests see only the
            // rest, so the same path can exist on both sides.
            if ((candidate.access == Access::signedURL) != storage) continue;
            std::map<std::string, std::string> captured;
            bool matches = true;
            for (std::size_t i = 0; i < candidate.segments.size() && matches; ++i) {
                const std::string& part = candidate.segments[i];
                // A template part such as ":id" accepts any segment that isn't empty and stores it
                // under "id". Other parts must be equal to the segment.
                if (!part.empty() && part.front() == ':') {
                    if (entry.segments[i].empty()) matches = false;
                    captured[part.substr(1)] = entry.segments[i];
                } else {
                    matches = part == entry.segments[i];
                }
            }
            if (!matches) continue;
            pathKnown = true;
            // The search goes on, since a later route may have the same path with the right
            // method. If none does, pathKnown turns the 404 into a 405.
            if (candidate.method != req.method) continue;
            match = &candidate;
            params = std::move(captured);
            break;
        }
        if (!match) {
            if (pathKnown) throw ServiceError(405, "method_not_allowed", "That method is not allowed here.");
            throw ServiceError(404, "not_found", "There is nothing at that path.");
        }
        // The body is moved into the call, so incoming.body must not be read after this.
        Call call{*this, req, req.method, entry.segments, std::move(params), entry.queryPairs, std::move(incoming.body), {}};
        if (match->access == Access::token) {
            const std::string authorization = req.get_header_value("Authorization");
            // Held only for the token lookup. It is released at the end of this block, before the
            // handler runs, because handlers lock mutex_ themselves and it is not recursive.
            std::lock_guard<std::mutex> lock(mutex_);
            // The token is what follows the 7 characters of "Bearer ". Another scheme or a missing
            // header ends up as an unknown token, with a 401.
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
        return match->handler(call);
    } catch (const ServiceError& error) {
        return Reply::error(error);
    }
}

// Puts the content and the part to send into the reply, without joining the segments into one
// body.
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
    // Both ends are inclusive, so 15 to 19 is 5 bytes.
    reply.length = parsed->last - parsed->first + 1;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(parsed->first) + "-" + std::to_string(parsed->last) + "/" +
                                                    std::to_string(content.size()));
    return reply;
}

bool TestService::checkSignature(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) const {
    std::optional<std::string> expires, signature;
    for (const auto& [key, value] : query) {
        if (key == "expires") expires = value;
        if (key == "sig") signature = value;
    }
    // Eighteen digits stay below the limit of a signed 64-bit number, so stoll can't throw for
    // overflow.
    if (!expires || !signature || expires->empty() || expires->size() > 18) return false;
    // stoll alone would accept a sign, leading spaces or trailing text.
    if (!std::all_of(expires->begin(), expires->end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) return false;
    const std::int64_t when = std::stoll(*expires);
    // A link is already expired in the millisecond named by its expiry time.
    if (when <= nowMs()) return false;
    return signPath(path, when) == *signature;
}

}  // namespace vt::testing
