/*
 * Runs the engine's share links end to end against a loopback service: making a link, opening it
 * without an account, reusing it and revoking it. Files are mostly placed on the service by the
 * fixture and synced into the local mirror; the engine then asks the service for a share and keeps
 * the finished link as a mirror row. The tests compare the engine's result with the mirror's rows
 * and with the service's records and journal. Where requests are counted, the journal is cleared
 * after the setup so that only the calls under test remain in it.
 */
#include <chrono>
#include <functional>

#include "platform/log/Log.h"

#include "tests/share/ShareFixture.h"

namespace vt::sharetest {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// In milliseconds, 86,400,000; the LL suffix makes the whole product 64-bit.
constexpr std::int64_t day = 24LL * 3600 * 1000;

system_clock::time_point atMs(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

// Reads the journal, so the count covers the time since the last clearJournal. Zero after
// createShareLink means that the link came from the mirror.
std::size_t sharePosts(const testing::TestService& service) { return service.requests("POST", "/v1/shares").size(); }

TEST_F(ShareTest, LinkOpensForAnOutsiderWhileTheServiceNeverSeesKeyOrName) {
    const std::string name = "Résumé — Ünïcode 東京.txt";
    const StoredFile file = addFile("root", name, 2 * 1048576 + 1000);  // three pieces, the last one short
    service->clearJournal();
    // Starts before the link is made and is read after the revoke, so both calls fall within the
    // captured text.
    const LogCapture logs;

    const DriveShareLink share = engine->createShareLink(file.node.id, std::nullopt);

    const auto records = service->shares();
    ASSERT_EQ(records.size(), 1u);
    // The service hands out only the part before the '#'. The engine appends the file key and the
    // name itself, and HTTP clients do not send a fragment, so neither reaches the service when
    // the link is opened.
    EXPECT_EQ(share.link, records[0].url + "#k=" + file.keyText + "&n=" + base64URL(bytesOf(name)));
    EXPECT_EQ(share.id, records[0].id);
    EXPECT_EQ(share.nodeId, file.node.id);
    EXPECT_EQ(share.name, name);
    EXPECT_EQ(share.createdAt, records[0].createdAt);
    EXPECT_FALSE(share.expiresAt.has_value());
    EXPECT_EQ(mirror->shares(), std::vector<DriveShareLink>{share});

    // The request names the file and nothing else.
    const auto posts = service->requests("POST", "/v1/shares");
    ASSERT_EQ(posts.size(), 1u);
    json::Json expected = json::Json::object();
    expected["nodeId"] = file.node.id;
    EXPECT_EQ(posts[0].json(), expected);

    // Must run before the journal checks below: it adds the outsider's own requests to the
    // journal, so those checks cover both sides.
    const Outsider::OpenedShare opened = outsider->openShareLink(share.link);
    EXPECT_EQ(opened.name, name);
    EXPECT_EQ(opened.content, file.plain);

    // Neither the owner's engine nor the outsider ever sent what the fragment holds.
    EXPECT_FALSE(serviceEverSaw(file.keyText));
    EXPECT_FALSE(serviceEverSaw(base64URL(bytesOf(name))));
    engine->revokeShare(share.id);
    EXPECT_EQ(logs.text().find(file.keyText), std::string::npos);
    EXPECT_EQ(logs.text().find(share.link), std::string::npos);
}

// Moves the clock by hand so that the three shares get distinct creation times (t0, t0 + 1000, t0
// + 2000) and "newest" has one answer. The order of the steps matters, since each one builds on
// the rows left by those before it.
TEST_F(ShareTest, ReuseFollowsKeyAndExpiry) {
    const StoredFile file = addFile("root", "plan.txt", 100);
    const std::int64_t t0 = 1'800'000'000'000;

    Clock::setNowMs(t0);
    const DriveShareLink plain = engine->createShareLink(file.node.id, std::nullopt);

    // A second ask without expiry gets the same link and costs no request.
    service->clearJournal();
    EXPECT_EQ(engine->createShareLink(file.node.id, std::nullopt), plain);
    EXPECT_EQ(sharePosts(*service), 0u);

    // An expiry always makes a new share and leaves the existing rows alone; the expiry goes out
    // in whole milliseconds, cut toward zero.
    Clock::setNowMs(t0 + 1000);
    // The expiry lies 0.999 ms past t0 + day. Rounding to the nearest millisecond would give t0 +
    // day + 1, so the exact match below shows that the fraction is dropped.
    const auto expiry = atMs(t0 + day) + std::chrono::microseconds(999);
    const DriveShareLink expiring = engine->createShareLink(file.node.id, expiry);
    EXPECT_NE(expiring.id, plain.id);
    EXPECT_EQ(expiring.expiresAt, t0 + day);
    const auto posts = service->requests("POST", "/v1/shares");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].json().at("expiresAt"), t0 + day);
    EXPECT_EQ(mirror->shares().size(), 2u);

    Clock::setNowMs(t0 + 2000);
    // The same expiry as before, and still a new share: a request with an expiry is not matched
    // against stored links, even an identical one.
    const DriveShareLink again = engine->createShareLink(file.node.id, expiry);
    EXPECT_NE(again.id, expiring.id);
    EXPECT_EQ(mirror->shares().size(), 3u);

    // Without expiry, the newest current link is reused even though it expires, since it carries the key.
    service->clearJournal();
    EXPECT_EQ(engine->createShareLink(file.node.id, std::nullopt), again);
    EXPECT_EQ(sharePosts(*service), 0u);

    // Once the expiring links have run out, the older link without expiry is the current one.
    Clock::setNowMs(t0 + day + 1);
    EXPECT_EQ(engine->createShareLink(file.node.id, std::nullopt), plain);
    EXPECT_EQ(sharePosts(*service), 0u);
}

TEST_F(ShareTest, ANewFileKeyRetiresTheStoredLink) {
    const StoredFile file = addFile("root", "draft.txt", 5000);
    const DriveShareLink old = engine->createShareLink(file.node.id, std::nullopt);

    // Another device uploads a new version under a new key.
    const std::string newPlain = patterned(7000, 9);
    const VTCrypto::SymmetricKey newKey = VTCrypto::randomKey();
    service->putContent(file.node.id, encryptContent(newPlain, newKey), 7000, base64URL(VTCrypto::wrapFileKey(newKey, subkeys())));
    // Brings the new wrapped key into the mirror. The engine compares the stored link with the key
    // it knows locally, so without this step the old link would still look current.
    engine->sync();
    service->clearJournal();

    const DriveShareLink fresh = engine->createShareLink(file.node.id, std::nullopt);
    EXPECT_NE(fresh.id, old.id);
    EXPECT_EQ(sharePosts(*service), 1u);
    // Searching with the leading "#k=" and the closing "&" matches the key as the complete k
    // value, not as a piece of some longer text.
    EXPECT_NE(fresh.link.find("#k=" + base64URL(newKey.bytes()) + "&"), std::string::npos);
    // The row of the old link is gone as well: it carries a key that no longer opens the file's
    // content.
    EXPECT_EQ(mirror->shares(), std::vector<DriveShareLink>{fresh});
    EXPECT_EQ(outsider->openShareLink(fresh.link).content, newPlain);
}

TEST_F(ShareTest, AFailedShareRequestKeepsNoLinkAndNoSecretInItsText) {
    const StoredFile file = addFile("root", "budget.xlsx", 300);
    // A link made for an earlier key of the file.
    mirror->saveShare(DriveShareLink{"sh-stale", file.node.id, "budget.xlsx",
                                     "https://vantrel.example/s/sh-stale#k=" + base64URL(crypto::randomBytes(32)) + "&n=YQ", 1, std::nullopt});
    service->addFault("POST", "/v1/shares", testing::Fault::error(500, "server_error", "Try later."));

    try {
        engine->createShareLink(file.node.id, std::nullopt);
        FAIL() << "expected APIError";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 500);
        EXPECT_EQ(std::string(error.what()).find(file.keyText), std::string::npos);
    }
    // The stale row went before the request, and nothing took its place.
    EXPECT_TRUE(mirror->shares().empty());
    EXPECT_TRUE(service->shares().empty());
}

TEST_F(ShareTest, RefusesWhatCannotBeSharedBeforeAskingTheService) {
    const RemoteNode folder = addFolder("root", "Photos");
    LocalNode keyless;
    keyless.id = "f-keyless";
    keyless.parentId = "root";
    keyless.name = "keyless.bin";
    keyless.nameTag = "t1";
    keyless.size = 10;
    keyless.seq = 1000;
    // Copied before any wrapped key is set, so the three rows differ only in id and wrappedKey and
    // each refusal can be put down to the key.
    LocalNode garbled = keyless;
    garbled.id = "f-garbled";
    garbled.wrappedKey = "not*base64url!";
    LocalNode foreign = keyless;
    foreign.id = "f-foreign";
    // Wrapped under another account's keys: it does not open here.
    foreign.wrappedKey = base64URL(VTCrypto::wrapFileKey(VTCrypto::randomKey(), VTCrypto::subkeys(VTCrypto::randomKey())));
    // Written straight into the mirror, where the engine looks up the node; the service does not
    // know these files.
    for (const auto& row : {keyless, garbled, foreign}) mirror->upsert(row);
    // Drops the requests made by the sync in addFolder, so that the empty journal at the end
    // speaks for the refusals alone.
    service->clearJournal();

    struct Case {
        std::string label;
        std::string id;
        // A function rather than an expected value, because the last case ends in another
        // exception type than the rest.
        std::function<void(const std::exception&)> check;
    };
    auto engineError = [](EngineError::Kind kind, std::string payload) {
        // Captures by copy, since kind and payload are gone once engineError returns while the
        // checker runs later, in the loop. A failed ASSERT_NE returns from the checker only,
        // before the null pointer would be used.
        return [=](const std::exception& e) {
            const auto* error = dynamic_cast<const EngineError*>(&e);
            ASSERT_NE(error, nullptr) << e.what();
            EXPECT_EQ(error->kind(), kind);
            EXPECT_EQ(error->payload(), payload);
        };
    };
    const std::vector<Case> cases = {
        {"unknown id", "f-missing", engineError(EngineError::Kind::notFound, "f-missing")},
        {"folder", folder.id,
         engineError(EngineError::Kind::unsupported, "Folders can't be shared with a link yet. Share the files inside it.")},
        {"no wrapped key", keyless.id, engineError(EngineError::Kind::integrity, "This file has no key.")},
        {"wrapped key not base64url", garbled.id, engineError(EngineError::Kind::integrity, "This file has no key.")},
        {"key of another account", foreign.id,
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const VTCrypto::CryptoError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->code(), VTCrypto::CryptoError::Code::decryptFailed);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Needed because a call that throws nothing would skip the checker and let the case pass
        // unnoticed.
        bool threw = false;
        try {
            engine->createShareLink(c.id, std::nullopt);
        } catch (const std::exception& e) {
            threw = true;
            c.check(e);
        }
        EXPECT_TRUE(threw);
    }
    EXPECT_TRUE(service->journal().empty());
    EXPECT_TRUE(mirror->shares().empty());
}

TEST_F(ShareTest, RevokedLinkStopsWorkingAndIsForgotten) {
    const StoredFile file = addFile("root", "photo.jpg", 4096);
    const DriveShareLink share = engine->createShareLink(file.node.id, std::nullopt);
    // Shows that the link worked first, so the 410 below is the effect of the revoke.
    ASSERT_EQ(outsider->shareStatus(share.link), 200);

    engine->revokeShare(share.id);
    EXPECT_EQ(outsider->shareStatus(share.link), 410);
    EXPECT_THROW(outsider->openShareLink(share.link), std::runtime_error);
    EXPECT_TRUE(mirror->shares().empty());
    EXPECT_TRUE(service->shares().empty());
    // The next ask makes a new link, which works.
    const DriveShareLink next = engine->createShareLink(file.node.id, std::nullopt);
    EXPECT_NE(next.id, share.id);
    EXPECT_EQ(outsider->openShareLink(next.link).content, file.plain);
}

// A 404 or 410 means the share no longer exists, which is what the caller wanted, so the row goes.
// After a 500 or 403 the share may still be live: the error reaches the caller and the row stays,
// so the revoke can be tried again.
TEST_F(ShareTest, RevokeCountsAShareAlreadyGoneAsDone) {
    const StoredFile file = addFile("root", "song.mp3", 64);
    struct Case {
        int status;
        bool succeeds;
    };
    for (const Case c : {Case{404, true}, Case{410, true}, Case{500, false}, Case{403, false}}) {
        SCOPED_TRACE(c.status);
        // The expiry forces a new share in each round; without one, a stored link could be reused.
        const DriveShareLink share = engine->createShareLink(file.node.id, atMs(Clock::nowMs() + day));
        service->addFault("DELETE", "/v1/shares/.*", testing::Fault::error(c.status, c.status == 410 ? "gone" : "failed"));
        if (c.succeeds) {
            EXPECT_NO_THROW(engine->revokeShare(share.id));
            EXPECT_FALSE(mirror->shareForNode(file.node.id).has_value());
        } else {
            try {
                engine->revokeShare(share.id);
                ADD_FAILURE() << "expected APIError";
            } catch (const APIError& error) {
                EXPECT_EQ(error.status(), c.status);
            }
            EXPECT_EQ(mirror->shareForNode(file.node.id), share);
            // Clears the row that the failed revoke kept. Left in place, it would be handed out
            // again by the request without expiry after the loop.
            mirror->removeShare(share.id);
        }
    }
    // Revoking twice: the service answers 410 the second time, and that is fine.
    const DriveShareLink share = engine->createShareLink(file.node.id, std::nullopt);
    engine->revokeShare(share.id);
    EXPECT_NO_THROW(engine->revokeShare(share.id));
}

}  // namespace
}  // namespace vt::sharetest
