// Uploads through the service (sessions, parts, signed part URLs, reports, completion) and the
// content endpoints (signed content URLs and ranged reads).

#include <algorithm>

#include "testing/TestService.h"

namespace vt::testing {

namespace {

// Twelve digits at most, so std::stoll can't overflow. Numbers such as 0 or one past the last part
// get through here; the part handler refuses them when partLength gives 0.
std::int64_t partNumber(const std::string& text) {
    if (text.empty() || text.size() > 12 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw ServiceError(400, "bad_request", "The part number is not valid.");
    }
    return std::stoll(text);
}

// The session behind an upload id: 404 when unknown, 410 once expired.
UploadState& requireUpload(TestService& s, const std::string& uploadId) {
    // The caller must hold s.mutex_. The reference points into uploads_ and is good only until
    // that entry is erased.
    auto it = s.uploads_.find(uploadId);
    if (it == s.uploads_.end()) throw ServiceError(404, "not_found", "That upload doesn't exist.");
    if (it->second.expired) throw ServiceError(410, "expired", "That upload has expired.");
    return it->second;
}

// The session a part is sent for, or its part URLs asked for: one set to expire at its first
// part does so now.
UploadState& requireUploadForParts(TestService& s, const std::string& uploadId) {
    UploadState& upload = requireUpload(s, uploadId);
    // Only a session with no part received or reported can be expired this way, and each one uses
    // up one count. With sessionsToExpire_ at 1, the first session to send a part is refused and
    // the next one goes through.
    if (s.sessionsToExpire_ > 0 && upload.parts.empty() && upload.reported.empty()) {
        --s.sessionsToExpire_;
        upload.expired = true;
        // Called for its exception: with expired now set, it throws the same 410 that later
        // requests on this session will get.
        requireUpload(s, uploadId);
    }
    return upload;
}

// Lists just the parts that came through the service, with sizes taken from the bytes held. Parts
// reported from storage are not in the list.
json::Json sessionJson(const UploadState& upload) {
    UploadSession session;
    session.uploadId = upload.uploadId;
    session.contentId = upload.contentId;
    session.partSize = upload.partSize;
    session.partCount = upload.partCount;
    std::vector<UploadPart> parts;
    for (const auto& [n, part] : upload.parts) parts.push_back(UploadPart{n, part.etag, static_cast<std::int64_t>(part.bytes->size())});
    session.parts = std::move(parts);
    return session.toJson();
}

}  // namespace

// An upload starts as an UploadState in uploads_. Its parts arrive either through the service,
// into the state itself, or straight into storage_ under the same upload id, followed by a report.
// Completion turns them into an entry in contents_ and a file node, then removes the session from
// both maps. The reading endpoints use contents_ alone.
void TestService::installUploadRoutes() {
    route("POST", "v1/uploads", Access::token, [](Call& call) {
        const json::Json body = call.jsonObject();
        UploadState upload;
        upload.parentId = body::requireString(body, "parentId");
        upload.nameEnc = body::requireString(body, "nameEnc");
        upload.nameTag = body::requireString(body, "nameTag");
        upload.size = body::requireInt(body, "size");
        upload.pieceSize = body::requireInt(body, "pieceSize");
        upload.wrappedKey = body::requireString(body, "wrappedKey");
        upload.mtime = body::requireInt(body, "mtime");
        upload.nodeId = body::optionalString(body, "nodeId");
        upload.replace = body::optionalBool(body, "replace").value_or(false);
        // Checked before the size is used in any sum. A negative size would slip under the quota
        // below, and the cap of 2^50 bytes (1 PiB) bounds the part arithmetic.
        if (upload.size < 0 || upload.size > (std::int64_t{1} << 50)) throw ServiceError(400, "bad_request", "The size is not valid.");
        if (upload.pieceSize != pieceSize) throw ServiceError(400, "bad_request", "Only 1 MiB pieces are supported.");
        if (upload.nameEnc.empty() || upload.nameTag.empty()) throw ServiceError(400, "bad_request", "A name can't be empty.");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        s.requireLiveFolderLocked(upload.parentId);
        // Only asks that the target exists and is a file. Whether it is still live is asked at
        // completion, as it may be trashed while the parts are being sent.
        if (upload.nodeId) {
            RemoteNode& target = s.requireNodeLocked(*upload.nodeId);
            if (target.isFolder()) throw ServiceError(400, "not_a_file", "Only a file's content can be replaced.");
        }
        // An early answer that saves sending a file whose name is taken, given only when the
        // service is set to do so. It doesn't reserve the name: completion checks again, because
        // another item can take it in between.
        if (s.namesCheckedAtUploadStart_ && !upload.nodeId && !upload.replace) {
            if (const auto existing = s.nameTakenLocked(upload.parentId, upload.nameTag, "")) {
                throw ServiceError(409, "conflict", "An item with that name already exists.", *existing);
            }
        }
        // The plain size is counted, not the encrypted one. A file that fills the quota exactly is
        // accepted.
        if (s.usedBytesLocked() + upload.size > s.account_.quotaBytes) {
            throw ServiceError(507, "quota_exceeded", "Your storage is full.");
        }
        upload.uploadId = s.newId("up-");
        upload.contentId = s.newId("c-");
        upload.encSize = encryptedSize(upload.size);
        upload.partSize = s.piecesPerPart_ * encPieceSize;
        // Rounds up, so a short last part counts. With a part size of 8, 17 encrypted bytes give
        // (17 + 7) / 8 = 3 parts and 16 give 23 / 8 = 2. With no encrypted bytes there are no
        // parts, and the upload can be completed at once.
        upload.partCount = upload.encSize == 0 ? 0 : (upload.encSize + upload.partSize - 1) / upload.partSize;
        // Copied out so that the map key doesn't refer into the object being moved. From the next
        // line on, upload is moved from and only stored may be read.
        const std::string id = upload.uploadId;
        auto& stored = s.uploads_[id] = std::move(upload);
        return Reply::json(sessionJson(stored));
    });

    // Lets a client resume: it sees which parts the service already holds and can send the rest.
    // An expired session answers 410 here too.
    route("GET", "v1/uploads/:id", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        return Reply::json(sessionJson(requireUpload(s, call.param("id"))));
    });

    route("DELETE", "v1/uploads/:id", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        const std::string& id = call.param("id");
        // Looks in the map directly and not through requireUpload, so an expired session can still
        // be cancelled.
        if (!s.uploads_.count(id)) throw ServiceError(404, "not_found", "That upload doesn't exist.");
        s.uploads_.erase(id);
        // Parts sent straight to storage are kept apart from the session, so they have to be
        // removed separately.
        s.storage_.erase(id);
        return Reply::noContent();
    });

    // One part through the service: its exact length, kept as it came (the body is moved, not copied).
    route("PUT", "v1/uploads/:id/parts/:n", Access::token, [](Call& call) {
        const std::int64_t n = partNumber(call.param("n"));
        TestService& s = call.service;
        // newId is called here before the lock is taken and elsewhere while it is held, so it must
        // neither need mutex_ nor take it. A part that is then refused simply leaves its tag
        // unused.
        const std::string etag = s.newId("etag-");
        std::lock_guard<std::mutex> lock(s.mutex_);
        UploadState& upload = requireUploadForParts(s, call.param("id"));
        // partLength gives 0 for a number the upload doesn't have, which doubles as the range
        // check. Otherwise the body must match to the byte, so a cut-off transfer is refused now
        // and not at completion.
        const std::int64_t expected = upload.partLength(n);
        if (expected == 0) throw ServiceError(400, "bad_part", "The upload has no such part.");
        if (static_cast<std::int64_t>(call.body.size()) != expected) {
            throw ServiceError(400, "bad_part_size", "The part is " + std::to_string(call.body.size()) + " bytes; " +
                                                         std::to_string(expected) + " were expected.");
        }
        // Read before the body is moved on the next line, after which its size can't be relied on.
        const auto size = static_cast<std::int64_t>(call.body.size());
        // Sending a part again replaces the earlier bytes and tag. The bytes are held through a
        // shared pointer to const, so the finished content can use the same buffer.
        upload.parts[n] = UploadState::Part{std::make_shared<const std::string>(std::move(call.body)), etag};
        return Reply::json(UploadPart{n, etag, size}.toJson());
    });

    route("POST", "v1/uploads/:id/part-urls", Access::token, [](Call& call) {
        const json::Json body = call.jsonObject();
        std::vector<std::int64_t> numbers;
        try {
            const json::Json& parts = json::requireArray(body, "parts");
            // An element that isn't an integer raises DecodeError, which becomes a 400. The list
            // is read in full before the lock is taken.
            for (const auto& element : parts) numbers.push_back(json::asInt(element, "parts"));
        } catch (const json::DecodeError& error) {
            throw ServiceError(400, "bad_request", error.what());
        }
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        // Comes before the session is looked up, so a refusal here doesn't use up one of the
        // sessions set to expire.
        if (!s.directUploads_) throw ServiceError(501, "not_implemented", "Direct uploads are not offered.");
        UploadState& upload = requireUploadForParts(s, call.param("id"));
        const std::int64_t expiresAt = s.nowMs() + s.urlLifetime_.count();
        api::PartURLs answer;
        // All URLs of one answer run out at the same moment, so one expiry serves for the whole
        // list.
        answer.expiresAt = expiresAt;
        for (std::int64_t n : numbers) {
            const std::int64_t length = upload.partLength(n);
            if (length == 0) throw ServiceError(400, "bad_part", "The upload has no part " + std::to_string(n) + ".");
            const std::string path = "/storage/parts/" + upload.uploadId + "/" + std::to_string(n);
            // The signature is made from the path and the expiry, without the origin. Both must
            // appear in the URL exactly as they were signed.
            answer.urls.push_back(api::PartURL{n, s.origin() + path + "?expires=" + std::to_string(expiresAt) + "&sig=" + s.signPath(path, expiresAt),
                                               length});
        }
        return Reply::json(answer.toJson());
    });

    // Parts stored straight into storage, reported with their entity tags; checked at completion.
    route("POST", "v1/uploads/:id/parts", Access::token, [](Call& call) {
        const json::Json body = call.jsonObject();
        std::vector<UploadPart> parts;
        try {
            parts = records::decodeArray<UploadPart>(json::requireArray(body, "parts"), "parts");
        } catch (const json::DecodeError& error) {
            throw ServiceError(400, "bad_request", error.what());
        }
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        UploadState& upload = requireUpload(s, call.param("id"));
        // Records what the client claims without looking into storage; the tags are compared at
        // completion. Reporting a number again replaces the earlier report. Each part is recorded
        // as soon as its number passes, so those listed ahead of a bad number stay reported.
        for (const auto& part : parts) {
            if (upload.partLength(part.n) == 0) throw ServiceError(400, "bad_part", "The upload has no part " + std::to_string(part.n) + ".");
            upload.reported[part.n] = part;
        }
        return Reply::noContent();
    });

    route("POST", "v1/uploads/:id/complete", Access::token, [](Call& call) {
        const json::Json body = call.jsonObject();
        const auto nameEnc = body::optionalString(body, "nameEnc");
        const auto nameTag = body::optionalString(body, "nameTag");
        if (nameEnc.has_value() != nameTag.has_value()) throw ServiceError(400, "bad_request", "nameEnc and nameTag go together.");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        UploadState& upload = requireUpload(s, call.param("id"));

        // The checks go in order: the session (above), the name, then the parts and their size.
        // The parent must still be there; the name must be free unless the upload replaces.
        auto parent = s.nodes_.find(upload.parentId);
        if (parent == s.nodes_.end() || !s.isLive(parent->second)) throw ServiceError(404, "not_found", "The folder is gone.");
        // A name given now takes the place of the one from the start. The session is erased only
        // at the very end, so after a name conflict the client can complete again under another
        // name without sending the parts again.
        const std::string finalEnc = nameEnc.value_or(upload.nameEnc);
        const std::string finalTag = nameTag.value_or(upload.nameTag);
        const auto existing = s.nameTakenLocked(upload.parentId, finalTag, upload.nodeId.value_or(""));
        if (existing && !upload.replace) throw ServiceError(409, "conflict", "An item with that name already exists.", *existing);

        // Assemble: every part, through the service or reported from storage with its tag.
        std::vector<std::shared_ptr<const std::string>> segments;
        // May be the end iterator, when no part went straight to storage; that is tested before it
        // is used below.
        auto stored = s.storage_.find(upload.uploadId);
        for (std::int64_t n = 1; n <= upload.partCount; ++n) {
            // A part held by the service wins over one reported for the same number.
            if (auto it = upload.parts.find(n); it != upload.parts.end()) {
                segments.push_back(it->second.bytes);
                continue;
            }
            auto reported = upload.reported.find(n);
            // A part that lies in storage but was never reported counts as missing. One that was
            // reported but isn't in storage, or has another tag there, is an assembly failure
            // instead.
            if (reported == upload.reported.end()) {
                throw ServiceError(422, "size_mismatch", "Part " + std::to_string(n) + " is missing.", {}, "size_mismatch");
            }
            const UploadState::Part* direct = nullptr;
            if (stored != s.storage_.end()) {
                if (auto it = stored->second.find(n); it != stored->second.end()) direct = &it->second;
            }
            if (!direct || direct->etag != reported->second.etag) {
                throw ServiceError(422, "assemble_failed", "Storage couldn't assemble part " + std::to_string(n) + ".", {}, "assemble_failed");
            }
            segments.push_back(direct->bytes);
        }
        StoredContent content(std::move(segments));
        // Parts sent through the service were measured on arrival, while those in storage are
        // measured only here, as a total. An upload with no parts skips the loop and passes with 0
        // bytes against 0.
        if (static_cast<std::int64_t>(content.size()) != upload.encSize) {
            throw ServiceError(422, "size_mismatch", "The parts don't add up to the file.", {}, "size_mismatch");
        }

        if (existing) s.trashLocked(*existing, s.nowMs());

        RemoteNode* node = nullptr;
        std::optional<std::string> oldContent;
        if (upload.nodeId) {
            auto it = s.nodes_.find(*upload.nodeId);
            if (it == s.nodes_.end() || !s.isLive(it->second)) throw ServiceError(404, "not_found", "The file being replaced is gone.");
            node = &it->second;
            // Remembered before the node is given its new content id, so that the old content can
            // be let go at the end.
            oldContent = node->contentId;
            node->version += 1;
            // Replacing a file through a session started for another folder also moves the file
            // there.
            if (!node->parentId || *node->parentId != upload.parentId) s.reparentLocked(*node, upload.parentId);
        } else {
            RemoteNode fresh;
            fresh.id = s.newId("n-");
            fresh.parentId = upload.parentId;
            fresh.type = "file";
            fresh.version = 1;
            fresh.ctime = s.nowMs();
            // The node goes into the tree nearly empty and is filled through the returned
            // reference. That lets new and replaced files share the assignments below, and the
            // lock keeps the unfinished node from other requests.
            node = &s.insertNodeLocked(std::move(fresh));
        }
        node->nameEnc = finalEnc;
        node->nameTag = finalTag;
        node->size = upload.size;
        node->encSize = upload.encSize;
        node->pieceSize = upload.pieceSize;
        node->contentId = upload.contentId;
        node->wrappedKey = upload.wrappedKey;
        node->mtime = upload.mtime;
        s.touchLocked(*node);
        s.contents_[upload.contentId] = std::move(content);
        const json::Json answer = node->toJson();
        // upload refers into uploads_ and dies with the first erase, so the id is copied for the
        // second. The answer is built before that as well.
        const std::string uploadId = upload.uploadId;
        s.uploads_.erase(uploadId);
        s.storage_.erase(uploadId);
        // Has to wait until the node carries its new content id; before that, the node itself
        // would still be using the old content.
        if (oldContent && *oldContent != *node->contentId) s.dropContentIfUnusedLocked(*oldContent);
        return Reply::json(answer);
    });

    // Gives an address to read from, not the bytes. The encrypted size goes along, so a client can
    // plan its ranges without asking storage first.
    route("GET", "v1/content/:id/url", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        if (!s.directReads_) throw ServiceError(501, "not_implemented", "Direct reads are not offered.");
        auto it = s.contents_.find(call.param("id"));
        if (it == s.contents_.end()) throw ServiceError(404, "not_found", "That content doesn't exist.");
        const std::int64_t expiresAt = s.nowMs() + s.urlLifetime_.count();
        const std::string path = "/storage/content/" + it->first;
        api::ContentURL answer;
        answer.url = s.origin() + path + "?expires=" + std::to_string(expiresAt) + "&sig=" + s.signPath(path, expiresAt);
        answer.expiresAt = expiresAt;
        answer.encSize = static_cast<std::int64_t>(it->second.size());
        return Reply::json(answer.toJson());
    });

    route("GET", "v1/content/:id", Access::token, [](Call& call) {
        TestService& s = call.service;
        // Filled under the lock and used after it. The copy stays valid even if the entry is
        // dropped from contents_ while the reply is being made, and a long read doesn't hold up
        // other requests.
        std::optional<StoredContent> content;
        {
            std::lock_guard<std::mutex> lock(s.mutex_);
            auto it = s.contents_.find(call.param("id"));
            if (it == s.contents_.end()) throw ServiceError(404, "not_found", "That content doesn't exist.");
            content = it->second;  // shares the segments; the bytes are served outside the lock
        }
        return s.contentReply(call, *content);
    });
}

}  // namespace vt::testing
