// Storage behind signed URLs: ranged reads of stored content and part uploads answered with an
// entity tag. Only a valid, unexpired signature opens these routes; a bearer token never does.

#include <algorithm>

#include "testing/TestService.h"

namespace vt::testing {

// Registers the handlers that move object bytes in and out of the shared model: reads take them
// from contents_ by content id, and part uploads put them into storage_ by upload id and part
// number. Both look things up under mutex_, and a part is accepted only for a session already in
// uploads_.
void TestService::installStorageRoutes() {
    route("GET", "storage/content/:id", Access::signedURL, [](Call& call) {
        TestService& s = call.service;
        std::optional<StoredContent> content;
        {
            std::lock_guard<std::mutex> lock(s.mutex_);
            auto it = s.contents_.find(call.param("id"));
            if (it == s.contents_.end()) throw ServiceError(404, "not_found", "No such object.");
            // The copy shares the immutable segments, so the reply can be built after the lock is
            // released.
            content = it->second;
        }
        return s.contentReply(call, *content);
    });

    route("PUT", "storage/parts/:upload/:n", Access::signedURL, [](Call& call) {
        const std::string& text = call.param("n");
        // Twelve digits at most keep std::stoll in range; "-1" stops here, while "0" passes and
        // fails the length check below.
        if (text.empty() || text.size() > 12 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw ServiceError(400, "bad_request", "The part number is not valid.");
        }
        const std::int64_t n = std::stoll(text);
        TestService& s = call.service;
        const std::string etag = s.newId("");
        std::lock_guard<std::mutex> lock(s.mutex_);
        auto upload = s.uploads_.find(call.param("upload"));
        if (upload == s.uploads_.end() || upload->second.expired) throw ServiceError(404, "not_found", "No such upload.");
        const std::int64_t expected = upload->second.partLength(n);
        if (expected == 0 || static_cast<std::int64_t>(call.body.size()) != expected) {
            throw ServiceError(400, "bad_part_size", "The part's length is not the signed one.");
        }
        // Sending a part number again replaces its bytes and tag. The move empties call.body, so
        // its size is checked first.
        s.storage_[upload->first][n] = UploadState::Part{std::make_shared<const std::string>(std::move(call.body)), etag};
        Reply reply;
        reply.status = 200;
        reply.contentType = "text/plain";
        reply.headers.emplace_back("ETag", "\"" + etag + "\"");
        return reply;
    });
}

}  // namespace vt::testing
