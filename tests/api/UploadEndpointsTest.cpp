/*
 * Follows encrypted content from the start of an upload to reading it back. A session is started
 * with the plaintext size, its parts are sent through the service or by signed URLs straight to
 * storage, and completing it turns them into a file. Parts that went straight to storage have to
 * be reported before completion, since the client sent them past the service's own calls. A
 * refused completion keeps the session open, so the missing part, a correct report or another name
 * can follow, while a successful one ends it. The expected part sizes and ranges are cut from the
 * same generated bytes that were uploaded.
 */
#include "tests/api/APITestSupport.h"

namespace vt::apitest {
namespace {

using testing::Fault;
using testing::TestService;

// Deterministic bytes standing for encrypted content (the service never looks inside).
std::string bytes(std::size_t length, unsigned seed) {
    std::string out(length, '\0');
    // Starts a xorshift generator. Adding 1 keeps seed 0 from giving the state 0, from which
    // shifts and xors would produce nothing but zero bytes. The arithmetic is unsigned, so it
    // wraps without undefined behavior.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low 8 bits of the 32-bit state, one step of the generator per byte.
        c = static_cast<char>(x);
    }
    return out;
}

// Keeps parts down to one piece, so that a file of about 2 MiB already has several of them.
class UploadEndpoints : public ServiceTest {
protected:
    UploadEndpoints() { service.setPiecesPerPart(1); }  // small parts: one encrypted piece each

    // The encrypted parts of a file of the given plaintext size, cut as the session says.
    static std::vector<std::string> partsOf(const UploadSession& session, const std::string& encrypted) {
        std::vector<std::string> parts;
        // Part numbers start at 1, so part n begins at (n - 1) * partSize. The last part is
        // whatever is left, because substr stops at the end of the text. An empty file has
        // partCount 0 and gives an empty list.
        for (std::int64_t n = 1; n <= session.partCount; ++n) {
            const auto start = static_cast<std::size_t>((n - 1) * session.partSize);
            parts.push_back(encrypted.substr(start, static_cast<std::size_t>(session.partSize)));
        }
        return parts;
    }

    // Starts a new file under the root. Tests that start several sessions pass different tags,
    // since the names would otherwise collide on completion.
    UploadSession start(std::int64_t size, const std::string& tag = "tagU") {
        return client.startUpload(std::nullopt, "root", "encU", tag, size, "wrapped", 1700000000123, false);
    }
};

TEST_F(UploadEndpoints, StartSendsItsKeysAndAnswersTheSession) {
    // 2 * 1048576 + 5 bytes are two full pieces and one of 5 bytes, hence the three parts expected
    // below.
    const UploadSession session = start(2 * 1048576 + 5);
    auto body = last().json();
    EXPECT_EQ(last().method, "POST");
    EXPECT_EQ(last().path, "/v1/uploads");
    EXPECT_EQ(keysOf(body), (std::set<std::string>{"parentId", "nameEnc", "nameTag", "size", "pieceSize", "wrappedKey", "mtime"}));
    // Size and pieceSize count plaintext, whereas the session's partSize counts encrypted bytes;
    // mixing them up would cut the parts in the wrong places.
    EXPECT_EQ(body["pieceSize"], 1048576);
    EXPECT_EQ(body["size"], 2 * 1048576 + 5);
    EXPECT_EQ(body["mtime"], 1700000000123);
    EXPECT_EQ(session.partSize, TestService::encPieceSize);
    EXPECT_EQ(session.partCount, 3);
    // A new session has a list of parts that is empty, not missing.
    ASSERT_TRUE(session.parts);
    EXPECT_TRUE(session.parts->empty());

    const RemoteNode file = service.addFile("root", "encF", "tagF", bytes(100, 1), 84, "wk");
    // Uploading onto an existing file adds two keys, nodeId and replace. The first start, with no
    // id and replace false, sent neither.
    client.startUpload(file.id, "root", "encF", "tagF", 10, "wrapped", 5, true);
    body = last().json();
    EXPECT_EQ(keysOf(body),
              (std::set<std::string>{"parentId", "nameEnc", "nameTag", "size", "pieceSize", "wrappedKey", "mtime", "nodeId", "replace"}));
    EXPECT_EQ(body["nodeId"], file.id);
    EXPECT_EQ(body["replace"], true);

    // An empty file has no parts at all.
    EXPECT_EQ(start(0, "tagEmpty").partCount, 0);
}

TEST_F(UploadEndpoints, PartsThroughTheServiceCompleteIntoAFileReadableByRanges) {
    const std::int64_t size = 2 * 1048576 + 300;
    const std::string encrypted = bytes(static_cast<std::size_t>(TestService::encryptedSize(size)), 7);
    const UploadSession session = start(size);
    const auto parts = partsOf(session, encrypted);
    // The loops below index into this list, so a wrong count has to end the test here.
    ASSERT_EQ(parts.size(), 3u);

    // Sent out of order and without part 2: parts may come in any order, and the gap is needed for
    // the refused completion further down.
    for (std::int64_t n : {3, 1}) {
        const UploadPart stored = client.uploadPart(session.uploadId, n, parts[static_cast<std::size_t>(n - 1)]);
        EXPECT_EQ(stored.n, n);
        EXPECT_FALSE(stored.etag.empty());
        EXPECT_EQ(stored.size, static_cast<std::int64_t>(parts[static_cast<std::size_t>(n - 1)].size()));
        const auto request = last();
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(request.path, "/v1/uploads/" + session.uploadId + "/parts/" + std::to_string(n));
        EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(request.header("Content-Length"), std::to_string(parts[static_cast<std::size_t>(n - 1)].size()));
        EXPECT_EQ(request.bodySize, parts[static_cast<std::size_t>(n - 1)].size());
    }

    // Resuming: the status lists what the service holds.
    const UploadSession status = client.uploadStatus(session.uploadId);
    EXPECT_EQ(last().method, "GET");
    ASSERT_TRUE(status.parts);
    std::vector<std::int64_t> held;
    for (const auto& part : *status.parts) held.push_back(part.n);
    // Listed by number, although part 3 was sent before part 1.
    EXPECT_EQ(held, (std::vector<std::int64_t>{1, 3}));

    // Completing with a part missing fails with the reason the completion reads.
    try {
        client.completeUpload(session.uploadId, std::nullopt, std::nullopt);
        FAIL() << "completed with a part missing";
    } catch (const APIError& error) {
        EXPECT_EQ(error.reason(), "size_mismatch");
    }
    EXPECT_EQ(last().json(), json::Json::object());

    client.uploadPart(session.uploadId, 2, parts[1]);
    // The same session completes once the gap is filled, so the earlier refusal cost nothing that
    // was uploaded.
    const RemoteNode file = client.completeUpload(session.uploadId, std::nullopt, std::nullopt);
    EXPECT_EQ(last().path, "/v1/uploads/" + session.uploadId + "/complete");
    EXPECT_EQ(file.type, "file");
    // The record holds both lengths: size is the plaintext that was announced, and encSize is what
    // storage holds.
    EXPECT_EQ(file.size, size);
    EXPECT_EQ(file.encSize, static_cast<std::int64_t>(encrypted.size()));
    EXPECT_EQ(file.contentId, session.contentId);
    EXPECT_EQ(file.wrappedKey, "wrapped");
    EXPECT_EQ(file.mtime, 1700000000123);

    struct Case {
        std::optional<APIClient::ByteRange> range;
        std::string header;
        std::string expected;
    };
    // Both ends are included, as in an HTTP Range header, hence the + 1: slice(0, 1048591) is
    // 1048592 bytes long.
    const auto slice = [&](std::int64_t first, std::int64_t last) {
        return encrypted.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    };
    // The rows read from the start, over a boundary between parts, the very last byte alone, and
    // the whole without a range. An empty header text stands for no Range header at all.
    const std::vector<Case> cases = {
        {APIClient::ByteRange{0, 1048591}, "bytes=0-1048591", slice(0, 1048591)},
        {APIClient::ByteRange{1048590, 2097200}, "bytes=1048590-2097200", slice(1048590, 2097200)},  // across parts
        {APIClient::ByteRange{static_cast<std::int64_t>(encrypted.size()) - 1, static_cast<std::int64_t>(encrypted.size()) - 1},
         "bytes=" + std::to_string(encrypted.size() - 1) + "-" + std::to_string(encrypted.size() - 1), encrypted.substr(encrypted.size() - 1)},
        {std::nullopt, "", encrypted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string read = client.content(*file.contentId, c.range);
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
        EXPECT_TRUE(read == c.expected);
        EXPECT_EQ(last().path, "/v1/content/" + *file.contentId);
        EXPECT_EQ(last().header("Range"), c.header.empty() ? std::nullopt : std::optional<std::string>(c.header));
        // The buffer is exactly as long as the expected content, and the returned count must equal
        // it. Both ways of reading have to give the same bytes.
        std::string buffer(c.expected.size(), '\0');
        EXPECT_EQ(client.contentInto(*file.contentId, c.range, buffer.data(), buffer.size()), c.expected.size());
        EXPECT_TRUE(buffer == c.expected);
    }

    // A short answer comes back as it is: the caller checks the length.
    service.addFault("GET", "/v1/content/.*", Fault::truncated(1));
    // Bytes 0 to 99 are 100 bytes, and the prepared answer drops one, so 99 arrive without an
    // exception.
    EXPECT_EQ(client.content(*file.contentId, APIClient::ByteRange{0, 99}).size(), 99u);
    // A range outside the content is the service's error, not bytes.
    try {
        // Offsets count from 0, so a range that starts at the size begins one past the last byte.
        client.content(*file.contentId, APIClient::ByteRange{static_cast<std::int64_t>(encrypted.size()), static_cast<std::int64_t>(encrypted.size()) + 10});
        FAIL() << "read past the end";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 416);
    }
    // The session is gone once completed.
    try {
        client.uploadStatus(session.uploadId);
        FAIL() << "completed session still there";
    } catch (const APIError& error) {
        EXPECT_TRUE(error.isNotFound());
    }
}

TEST_F(UploadEndpoints, EmptyPartSendsLengthZero) {
    // No session u1 exists, so prepared answers stand in for the service, and the test can look at
    // the request alone.
    service.addFault("PUT", "/v1/uploads/u1/parts/1", Fault::withStatus(200, R"({"n":1,"etag":"e"})"));
    const UploadPart part = client.uploadPart("u1", 1, "");
    EXPECT_EQ(part.etag, "e");
    // The length must be stated even for an empty body, so the receiver knows that nothing
    // follows.
    EXPECT_EQ(last().header("Content-Length"), "0");
    EXPECT_EQ(last().bodySize, 0u);
    // A stored part answered with something that is not a part is a decoding failure.
    service.addFault("PUT", "/v1/uploads/u1/parts/1", Fault::withStatus(200, R"({"n":1})"));
    // The etag is missing. Without it the part couldn't be named in a report, so the answer must
    // not pass as a stored part.
    EXPECT_THROW(client.uploadPart("u1", 1, "x"), json::DecodeError);
}

TEST_F(UploadEndpoints, CompletionConflictsRenamesExpiryAndAbort) {
    const RemoteNode holder = service.addFolder("root", "encHeld", "tagHeld");
    const std::string encrypted = bytes(static_cast<std::size_t>(TestService::encryptedSize(10)), 3);

    // Starting under a name that is in use is accepted; the conflict appears on completion, when
    // the file would take its place.
    UploadSession session = start(10, "tagHeld");
    client.uploadPart(session.uploadId, 1, encrypted);
    try {
        client.completeUpload(session.uploadId, std::nullopt, std::nullopt);
        FAIL() << "completed over a name in use";
    } catch (const APIError& error) {
        EXPECT_TRUE(error.isConflict());
        EXPECT_EQ(error.existingId(), holder.id);
    }
    // Completing under another name sends both texts.
    const RemoteNode renamed = client.completeUpload(session.uploadId, "encHeld 2", "tagHeld2");
    EXPECT_EQ(keysOf(last().json()), (std::set<std::string>{"nameEnc", "nameTag"}));
    EXPECT_EQ(renamed.nameTag, "tagHeld2");

    session = start(10, "tagOther");
    // Expiry gives 410, which callers can tell from the 404 of a session that was completed.
    service.expireUpload(session.uploadId);
    try {
        client.completeUpload(session.uploadId, std::nullopt, std::nullopt);
        FAIL() << "completed an expired session";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 410);
    }

    session = start(10, "tagAborted");
    client.abortUpload(session.uploadId);
    EXPECT_EQ(last().method, "DELETE");
    EXPECT_EQ(last().path, "/v1/uploads/" + session.uploadId);
    EXPECT_FALSE(last().hasHeader("Content-Type"));
    // The service no longer knows the session, so the abort really removed it and didn't just
    // answer well.
    EXPECT_FALSE(service.upload(session.uploadId));
    // Any answer below 400 counts as done, whatever its body.
    service.addFault("DELETE", "/v1/uploads/.*", Fault::withStatus(200, "<html>ok</html>", "text/html"));
    EXPECT_NO_THROW(client.abortUpload("whatever"));
}

TEST_F(UploadEndpoints, PartsStraightToStorageAreReportedAndAssembled) {
    // One full piece and one of 10 bytes, so there are two parts of different sizes.
    const std::int64_t size = 1048576 + 10;
    const std::string encrypted = bytes(static_cast<std::size_t>(TestService::encryptedSize(size)), 11);
    const UploadSession session = start(size);
    const auto parts = partsOf(session, encrypted);

    // Asked for in the order 2, 1 and answered in that order, so callers may pair the URLs with
    // their requests by position, though each also carries its number.
    const APIClient::PartURLs urls = client.partURLs(session.uploadId, {2, 1});
    EXPECT_EQ(last().json(), json::parse(R"({"parts":[2,1]})"));
    ASSERT_EQ(urls.urls.size(), 2u);
    EXPECT_EQ(urls.urls[0].n, 2);
    // Index 1 is part 2, the short one: a URL is issued for the exact size of its part.
    EXPECT_EQ(urls.urls[0].size, static_cast<std::int64_t>(parts[1].size()));
    EXPECT_GT(urls.expiresAt, 0);

    net::HttpSession storage(net::SessionConfiguration::storage());
    std::vector<UploadPart> report;
    for (const auto& url : urls.urls) {
        net::HttpRequest put;
        put.method = "PUT";
        put.url = url.url;
        put.borrowedBody = parts[static_cast<std::size_t>(url.n - 1)];
        put.setHeader("Content-Type", "application/octet-stream");
        put.setHeader("Authorization", "Bearer " + service.token());  // the storage session never sends it
        const net::HttpResponse answer = storage.send(put);
        ASSERT_EQ(answer.status, 200);
        ASSERT_TRUE(answer.header("ETag"));
        std::string tag = *answer.header("ETag");
        // An ETag header carries its value in quotes, as in "abc", and the report needs abc.
        // Removing the first and last character does that.
        tag = tag.substr(1, tag.size() - 2);
        report.push_back(UploadPart{url.n, tag, static_cast<std::int64_t>(put.borrowedBody->size())});
    }
    EXPECT_FALSE(last().hasHeader("Authorization"));

    // A report that names a tag storage never gave cannot be assembled.
    client.recordParts(session.uploadId, {UploadPart{1, "bogus", std::nullopt}, report[0]});
    EXPECT_EQ(last().json(), json::parse(R"({"parts":[{"n":1,"etag":"bogus"},)" + report[0].toJson().dump() + "]}"));
    try {
        client.completeUpload(session.uploadId, std::nullopt, std::nullopt);
        FAIL() << "assembled a part storage doesn't hold";
    } catch (const APIError& error) {
        EXPECT_EQ(error.reason(), "assemble_failed");
    }
    // A second report replaces the entry with the invented tag, and the session can then be
    // completed.
    client.recordParts(session.uploadId, report);
    const RemoteNode file = client.completeUpload(session.uploadId, std::nullopt, std::nullopt);
    EXPECT_TRUE(service.content(*file.contentId)->all() == encrypted);

    // An empty list is still a list.
    service.addFault("POST", "/v1/uploads/x/part-urls", Fault::withStatus(200, R"({"urls":[],"expiresAt":1})"));
    // The body must hold an empty array under parts, not an empty object.
    EXPECT_TRUE(client.partURLs("x", {}).urls.empty());
    EXPECT_EQ(last().json(), json::parse(R"({"parts":[]})"));

    // Without direct uploads the service answers 501.
    service.setDirectUploads(false);
    // Starting a session still works with direct uploads off. Just the request for URLs fails, so
    // a caller can send the parts through the service instead.
    const UploadSession other = start(10, "tagOther");
    try {
        client.partURLs(other.uploadId, {1});
        FAIL() << "part URLs while direct uploads are off";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 501);
    }
}

TEST_F(UploadEndpoints, SignedContentURLsAreTheOnlyWayIntoStorage) {
    // 5000 encrypted bytes for 4984 of plaintext; encSize below must be the larger number, as
    // ranges refer to the encrypted content.
    const std::string encrypted = bytes(5000, 5);
    const RemoteNode file = service.addFile("root", "encF", "tagF", encrypted, 4984, "wk");

    const APIClient::ContentURL url = client.contentURL(*file.contentId);
    EXPECT_EQ(last().path, "/v1/content/" + *file.contentId + "/url");
    EXPECT_EQ(url.encSize, 5000);

    net::HttpSession storage(net::SessionConfiguration::storage());
    // The storage session drops an Authorization header even when one is set, so it can't show how
    // storage reacts to a token. The row that sends one needs this second session.
    net::HttpSession withCredentials(net::SessionConfiguration::service());
    auto read = [&](net::HttpSession& session, const std::string& target, const std::string& range, bool bearer = false) {
        net::HttpRequest request;
        request.url = target;
        if (!range.empty()) request.setHeader("Range", range);
        if (bearer) request.setHeader("Authorization", "Bearer " + service.token());
        return session.send(request);
    };
    const std::string unsigned_ = service.origin() + "/storage/content/" + *file.contentId;
    std::string tampered = url.url;
    // Changes the last character to '0', or to '1' if it is '0' already, so the result is certain
    // to differ from the signed URL.
    tampered.back() = tampered.back() == '0' ? '1' : '0';

    struct Case {
        std::string name;
        std::string target;
        std::string range;
        bool bearer;
        long status;
        std::string body;
    };
    // A range gives 206 even when it spans the whole content, as "bytes=0-4999" does; 200 means
    // that no range was applied. "bytes=10-19" includes both ends and so yields 10 bytes. An empty
    // body means that the content of a refusal isn't compared.
    const std::vector<Case> cases = {
        {"ranged", url.url, "bytes=10-19", false, 206, encrypted.substr(10, 10)},
        {"from zero", url.url, "bytes=0-4999", false, 206, encrypted},
        {"whole", url.url, "", false, 200, encrypted},
        {"no signature", unsigned_, "bytes=0-9", false, 403, ""},
        {"token instead of a signature", unsigned_, "bytes=0-9", true, 400, ""},
        {"tampered signature", tampered, "bytes=0-9", false, 403, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const net::HttpResponse answer = read(c.bearer ? withCredentials : storage, c.target, c.range, c.bearer);
        EXPECT_EQ(answer.status, c.status);
        if (!c.body.empty()) {
            EXPECT_TRUE(answer.body == c.body);
        }
    }

    // A storage server that ignores Range answers 200 with everything.
    service.addFault("GET", "/storage/content/.*", Fault::ignoringRange());
    const net::HttpResponse whole = read(storage, url.url, "bytes=10-19");
    // The status is the sign that the range was ignored: a reader that took this body for bytes 10
    // to 19 would use data from the wrong offset.
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == encrypted);

    // An expired link is refused.
    service.setSignedURLLifetime(std::chrono::milliseconds(-1000));
    const APIClient::ContentURL stale = client.contentURL(*file.contentId);
    EXPECT_EQ(read(storage, stale.url, "bytes=0-9").status, 403);

    service.setDirectReads(false);
    try {
        client.contentURL(*file.contentId);
        FAIL() << "content URL while direct reads are off";
    } catch (const APIError& error) {
        // The same 501 as for part URLs: the feature is off, which is different from content that
        // is missing or access that is refused.
        EXPECT_EQ(error.status(), 501);
    }
}

}  // namespace
}  // namespace vt::apitest
