/*
 * Runs file requests from the public link to the owner's folder: an outsider uploads sealed items,
 * and the engine lists them, opens them with the account's private key and adopts them under the
 * owner's keys, or discards those it cannot open. The tests then compare three things: the nodes
 * and waiting items on the test service, the rows in the local mirror, and the signal that the
 * tree has changed. The service also keeps a journal of requests, which is cleared just before the
 * step under test so that the counts cover that step alone.
 */
#include <functional>

#include "tests/share/ShareFixture.h"

namespace vt::sharetest {
namespace {

// Counts adoption attempts, including those the service refused. A path such as
// /v1/requests/items/ID/adopt has five segments, with the item id at index 3 and the verb at index
// 4. With an empty itemId the attempts for all items are counted.
std::size_t adoptPosts(const testing::TestService& service, const std::string& itemId = "") {
    std::size_t n = 0;
    for (const auto& entry : service.requests("POST", "/v1/requests/items/")) {
        if (entry.segments.size() == 5 && entry.segments[4] == "adopt" && (itemId.empty() || entry.segments[3] == itemId)) ++n;
    }
    return n;
}

// Path for a fault that hits the adoption of one item and leaves the others alone.
std::string adoptPattern(const std::string& itemId) { return "/v1/requests/items/" + itemId + "/adopt"; }

class FileRequestTest : public ShareTest {
protected:
    // The tests start with account keys in place and one open request on Inbox, so a list of
    // requests already has one entry before a test adds its own.
    void SetUp() override {
        ShareTest::SetUp();
        accountKey.emplace(giveAccountKeys());
        inbox = addFolder("root", "Inbox");
        request = engine->createRequestLink(inbox.id, std::nullopt);
    }

    // The file the mirror holds under that name in the folder, checked against the service's node
    // and opened with the owner's keys.
    std::string adoptedContent(const std::string& folderId, const std::string& name) {
        const auto row = mirror->child(folderId, name);
        // Throws because the ASSERT macros work only in functions returning void; gtest reports
        // the exception as a failure of the test.
        if (!row) throw std::runtime_error("no adopted file named " + name);
        const auto remote = service->node(row->id);
        if (!remote || remote->wrappedKey != row->wrappedKey || remote->contentId != row->contentId) {
            throw std::runtime_error("the mirror's row differs from the service's node");
        }
        return openStoredFile(*remote);
    }

    // Empty until SetUp has created the keys. Kept so that a test can wrap the same private key
    // again under different keys.
    std::optional<crypto::P256PrivateKey> accountKey;
    RemoteNode inbox;
    FileRequest request;
};

TEST_F(FileRequestTest, EndpointsSpeakTheWireForms) {
    const APIClient& api = engine->api();
    // Drops the POST made by SetUp's own request link, which would otherwise be counted below.
    service->clearJournal();

    const FileRequest titled = api.createRequest(inbox.id, std::string("Drop here"));
    const FileRequest untitled = api.createRequest(inbox.id, std::nullopt);
    const auto posts = service->requests("POST", "/v1/requests");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].json(), (json::Json{{"folderId", inbox.id}, {"title", "Drop here"}}));
    // Without a title the member is left out of the body altogether, not sent as null.
    EXPECT_EQ(posts[1].json(), (json::Json{{"folderId", inbox.id}}));
    EXPECT_EQ(titled.folderId, inbox.id);
    EXPECT_EQ(titled.title, "Drop here");
    EXPECT_FALSE(untitled.title.has_value());
    EXPECT_EQ(lastSegment(titled.url), titled.id);

    api.revokeRequest(titled.id);
    const auto listed = api.requests();
    // The request from SetUp plus the two made here. Revoking keeps a request in the list and
    // marks it with revokedAt.
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& r : listed) EXPECT_EQ(r.revokedAt.has_value(), r.id == titled.id) << r.id;
    try {
        api.revokeRequest("rq-unknown");
        ADD_FAILURE() << "expected APIError";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 404);
    }

    // An item as the service lists it, and its discard; an item already gone counts as discarded.
    const std::string itemId = outsider->upload(untitled.url, "a.txt", "hello");
    const auto items = api.requestItems();
    ASSERT_EQ(items.size(), 1u);
    const auto state = service->requestItems().at(0);
    EXPECT_EQ(items[0], (RequestItem{state.id, state.requestId, state.folderId, 5, 21, state.contentId, state.sealedName, state.sealedKey,
                                     state.ephemeralPublicKey, state.createdAt}));
    EXPECT_EQ(items[0].id, itemId);
    EXPECT_EQ(items[0].requestId, untitled.id);
    api.discardRequestItem(itemId);
    EXPECT_TRUE(api.requestItems().empty());
    EXPECT_NO_THROW(api.discardRequestItem(itemId));

    // The list answers must carry their list.
    for (const std::string& body : {std::string("{}"), std::string(R"({"items":null})"), std::string(R"({"items":[{"id":"x"}]})")}) {
        SCOPED_TRACE(body);
        service->addFault("GET", "/v1/requests/items", testing::Fault::withStatus(200, body));
        EXPECT_THROW(api.requestItems(), json::DecodeError);
    }
    // An "items" list is no substitute for the list this call expects, so an answer of the wrong
    // kind fails instead of reading as no requests.
    service->addFault("GET", "/v1/requests", testing::Fault::withStatus(200, R"({"items":[]})"));
    EXPECT_THROW(api.requests(), json::DecodeError);
}

TEST_F(FileRequestTest, RequestLinkTitles) {
    // A folder the mirror has not heard of yet.
    const RemoteNode unseen = service->addFolder("root", seal("Unseen"), tag("root", "Unseen"));
    struct Case {
        std::string label;
        std::string folderId;
        std::optional<std::string> title;
        std::optional<std::string> sent;
    };
    // The folder's name is filled in only when no title is given; an empty title is a given one
    // and is sent as it is. When the mirror does not know the folder there is no name to use, and
    // the request goes out without a title.
    const std::vector<Case> cases = {
        {"given title", inbox.id, std::string("Tax papers"), std::string("Tax papers")},
        {"empty title", inbox.id, std::string(""), std::string("")},
        {"folder's name", inbox.id, std::nullopt, std::string("Inbox")},
        {"folder unknown to the mirror", unseen.id, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        service->clearJournal();
        const FileRequest made = engine->createRequestLink(c.folderId, c.title);
        EXPECT_EQ(made.title, c.sent);
        const auto posts = service->requests("POST", "/v1/requests");
        ASSERT_EQ(posts.size(), 1u);
        json::Json expected = json::Json{{"folderId", c.folderId}};
        if (c.sent) expected["title"] = *c.sent;
        EXPECT_EQ(posts[0].json(), expected);
    }
}

TEST_F(FileRequestTest, UploadsAreAdoptedUnderTheOwnersKeysAndUnreadableOnesDiscarded) {
    // 1,052,897 bytes, just over one MiB, so that a large file goes through the same path as the
    // short note.
    const std::string report = patterned(1048576 + 4321, 3);
    const std::string notes = "meeting at noon";
    outsider->upload(request.url, "report.pdf", report);
    // Sealed to a key pair made on the spot, whose private half is thrown away, so the account's
    // key cannot open it.
    const std::string stranger =
        outsider->upload(request.url, "stranger.txt", "sealed to someone else", VTCrypto::newAccountKeyPair().publicKey().x963Representation());
    const std::string swapped = outsider->upload(request.url, "swapped.txt", "damaged at rest");
    // The newest item is last in the list, so this is the one just uploaded. Its sealed key and
    // sealed name are then put back in each other's place: both are intact values, but neither
    // opens where it now stands.
    const auto held = service->requestItems().back();
    service->setRequestItemSealed(swapped, held.sealedKey, held.sealedName, held.ephemeralPublicKey);
    outsider->upload(request.url, "notes.txt", notes);
    clearTreeSignal();
    service->clearJournal();

    // Names come back in upload order. The two unreadable items in the middle are left out and do
    // not stop the later notes.txt from being adopted.
    EXPECT_EQ(engine->adoptRequestItems(), (std::vector<std::string>{"report.pdf", "notes.txt"}));

    EXPECT_EQ(adoptedContent(inbox.id, "report.pdf"), report);
    EXPECT_EQ(adoptedContent(inbox.id, "notes.txt"), notes);
    EXPECT_TRUE(service->requestItems().empty());
    std::vector<std::string> discarded;
    for (const auto& entry : service->requests("DELETE", "/v1/requests/items/")) discarded.push_back(entry.segments.back());
    EXPECT_EQ(discarded, (std::vector<std::string>{stranger, swapped}));
    EXPECT_TRUE(treeSignalled());
    // The names went out sealed and the keys wrapped: the service never saw either in the clear.
    EXPECT_FALSE(serviceEverSaw("report.pdf"));
    EXPECT_FALSE(serviceEverSaw(notes));
}

TEST_F(FileRequestTest, AdoptedNamesAreMadeSafeAndUnique) {
    // Occupies the name a.txt in the inbox. Its content key and its wrapped key are unrelated
    // random keys, which does no harm because the file is never opened.
    const auto existing = service->addFile(inbox.id, seal("a.txt"), tag(inbox.id, "a.txt"), encryptContent("x", VTCrypto::randomKey()), 1,
                                           base64URL(VTCrypto::wrapFileKey(VTCrypto::randomKey(), subkeys())));
    engine->sync();
    struct Case {
        std::string uploaded;
        std::string adopted;
        std::size_t attempts;
    };
    // A taken name is found out by trying: the engine posts the plain name first, then counts up
    // from 2 before the extension. The second a.txt is refused as "a.txt" and "a 2.txt" and
    // succeeds as "a 3.txt", three attempts in all. Names with nothing usable in them become
    // "Untitled" and are numbered the same way. The explicit length 7 keeps the text after the
    // zero byte, where a plain literal would end at "nul".
    const std::vector<Case> cases = {
        {"a.txt", "a 2.txt", 2},
        {"a.txt", "a 3.txt", 3},
        {"x/y", "x:y", 1},
        {"..", "Untitled", 1},
        {".", "Untitled 2", 2},
        {"", "Untitled 3", 3},
        {std::string("nul\0led", 7), "nulled", 1},
        {"A.TXT", "A 4.TXT", 4},  // names compare in any letter case
    };
    std::vector<std::string> ids;
    // The uploaded name doubles as the content, so the check below can tell which item ended up
    // under which adopted name.
    for (const auto& c : cases) ids.push_back(outsider->upload(request.url, c.uploaded, c.uploaded));
    service->clearJournal();

    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.adopted);
    EXPECT_EQ(engine->adoptRequestItems(), expected);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].adopted);
        EXPECT_EQ(adoptPosts(*service, ids[i]), cases[i].attempts);
        EXPECT_EQ(adoptedContent(inbox.id, cases[i].adopted), cases[i].uploaded);
    }
    EXPECT_EQ(mirror->node(existing.id)->name, "a.txt");
}

TEST_F(FileRequestTest, ItemsWhoseFolderIsGoneLandInTheRoot) {
    const RemoteNode trashed = addFolder("root", "Old");
    const FileRequest toTrashed = engine->createRequestLink(trashed.id, std::nullopt);
    outsider->upload(toTrashed.url, "from-trashed.txt", "one");
    service->trashNode(trashed.id);
    // Brings the trashing into the mirror. No sync follows the creation of the next folder, so
    // that one stays unknown to the mirror.
    engine->sync();
    // A folder that is live on the service but has not reached the mirror: the engine goes by its mirror.
    const RemoteNode unseen = service->addFolder("root", seal("Unseen"), tag("root", "Unseen"));
    const FileRequest toUnseen = engine->createRequestLink(unseen.id, std::nullopt);
    outsider->upload(toUnseen.url, "from-unseen.txt", "two");
    outsider->upload(request.url, "to-inbox.txt", "three");

    EXPECT_EQ(engine->adoptRequestItems(), (std::vector<std::string>{"from-trashed.txt", "from-unseen.txt", "to-inbox.txt"}));
    EXPECT_EQ(adoptedContent("root", "from-trashed.txt"), "one");
    EXPECT_EQ(adoptedContent("root", "from-unseen.txt"), "two");
    EXPECT_EQ(adoptedContent(inbox.id, "to-inbox.txt"), "three");
}

TEST_F(FileRequestTest, NothingWaitingMeansNoKeyFetchAndNoSignal) {
    clearTreeSignal();
    service->clearJournal();
    EXPECT_TRUE(engine->adoptRequestItems().empty());
    // The list of items is looked at first; the account keys are fetched only when something is
    // waiting.
    EXPECT_TRUE(service->requests("GET", "/v1/keys").empty());
    EXPECT_FALSE(treeSignalled());
}

TEST_F(FileRequestTest, AnUnreadableLoneItemIsDroppedQuietly) {
    const Bytes otherKey = VTCrypto::newAccountKeyPair().publicKey().x963Representation();
    for (const bool discardFails : {false, true}) {
        SCOPED_TRACE(discardFails ? "discard fails" : "discard works");
        const std::string id = outsider->upload(request.url, "lost.txt", "nobody can read this", otherKey);
        if (discardFails) service->addFault("DELETE", "/v1/requests/items/.*", testing::Fault::error(503, "unavailable"));
        clearTreeSignal();

        EXPECT_TRUE(engine->adoptRequestItems().empty());
        EXPECT_FALSE(treeSignalled());
        // When the discard fails, the error is swallowed and the item stays on the service, where
        // a later run can meet it again.
        EXPECT_EQ(service->requestItems().size(), discardFails ? 1u : 0u);
        EXPECT_EQ(adoptPosts(*service, id), 0u);
        // The fault was used up by the engine's own attempt, so this call gets through and clears
        // the item away.
        if (discardFails) engine->api().discardRequestItem(id);
    }
}

TEST_F(FileRequestTest, AccountKeyProblemsStopBeforeAnyItemIsTouched) {
    outsider->upload(request.url, "waiting.txt", "still here");
    KeysRecord good = *service->keys();
    KeysRecord garbled = good;
    garbled.wrappedPrivateKey = "***";
    KeysRecord foreign = good;
    // The account's real private key, correctly encoded but wrapped under keys derived from a
    // random one. It passes the decoding and fails at the unwrapping, which is why its case
    // expects a CryptoError and not the engine's own message.
    foreign.wrappedPrivateKey = base64URL(VTCrypto::wrapPrivateKey(*accountKey, VTCrypto::subkeys(VTCrypto::randomKey())));

    struct Case {
        std::string label;
        std::function<void()> arrange;
        std::function<void(const std::exception&)> check;
    };
    // Shared by two cases: a missing record and one whose wrapped key cannot be decoded both count
    // as an account without keys.
    auto noKeys = [](const std::exception& e) {
        const auto* error = dynamic_cast<const EngineError*>(&e);
        ASSERT_NE(error, nullptr) << e.what();
        EXPECT_EQ(error->kind(), EngineError::Kind::integrity);
        EXPECT_EQ(std::string(error->what()), "This account has no keys yet.");
    };
    const std::vector<Case> cases = {
        {"no key record", [&] { service->setKeys(std::nullopt); }, noKeys},
        {"wrapped private key not base64url", [&] { service->setKeys(garbled); }, noKeys},
        {"private key wrapped under other keys", [&] { service->setKeys(foreign); },
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const VTCrypto::CryptoError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->code(), VTCrypto::CryptoError::Code::decryptFailed);
         }},
        {"key record unreadable", [&] { service->addFault("GET", "/v1/keys", testing::Fault::error(500, "server_error")); },
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const APIError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->status(), 500);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Undoes the previous case's record, so that each case has just its own problem.
        service->setKeys(good);
        c.arrange();
        // Comes after arrange, so that the journal holds nothing but what the engine sends.
        service->clearJournal();
        bool threw = false;
        try {
            engine->adoptRequestItems();
        } catch (const std::exception& e) {
            threw = true;
            c.check(e);
        }
        EXPECT_TRUE(threw);
        // The item must survive a key problem. Discarding it as unreadable here would lose an
        // upload that the right keys can still open, as the last adoption shows.
        EXPECT_EQ(service->requestItems().size(), 1u);
        EXPECT_TRUE(service->requests("DELETE").empty());
        EXPECT_EQ(adoptPosts(*service), 0u);
    }
    service->setKeys(good);
    EXPECT_EQ(engine->adoptRequestItems(), std::vector<std::string>{"waiting.txt"});
}

TEST_F(FileRequestTest, AFailingAdoptionEndsTheRunButKeepsWhatWasAdopted) {
    struct Case {
        std::string label;
        testing::Fault fault;
        int times;
        std::int64_t status;
        std::size_t attempts;
    };
    // A conflict makes the engine try the next name, up to 50 names, after which the 409 reaches
    // the caller. The fault lasts for exactly 50 requests, so a 51st attempt would get past it and
    // show up as a missing error. Other failures are not retried: one 500 ends the run after one
    // attempt.
    const std::vector<Case> cases = {
        {"fifty conflicts", testing::Fault::error(409, "conflict", "Taken.", std::string("n-other")), 50, 409, 50},
        {"a service failure", testing::Fault::error(500, "server_error"), 1, 500, 1},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ++round;
        // Both rounds share one inbox, so the number keeps this name free and the file is adopted
        // without a suffix.
        const std::string first = "first " + std::to_string(round) + ".txt";
        outsider->upload(request.url, first, "adopted");
        const std::string stuck = outsider->upload(request.url, "stuck.txt", "stays");
        outsider->upload(request.url, "later.txt", "never reached");
        service->addFault("POST", adoptPattern(stuck), c.fault, c.times);
        clearTreeSignal();
        service->clearJournal();

        try {
            engine->adoptRequestItems();
            ADD_FAILURE() << "expected APIError";
        } catch (const APIError& error) {
            EXPECT_EQ(error.status(), c.status);
        }
        EXPECT_EQ(adoptPosts(*service, stuck), c.attempts);
        // The exception takes the place of the returned names, so what was adopted before it is
        // checked through the mirror and the service.
        EXPECT_EQ(adoptedContent(inbox.id, first), "adopted");
        EXPECT_EQ(service->requestItems().size(), 2u);  // the stuck item and the one after it
        // What was adopted is in the mirror, so the other processes hear of it.
        EXPECT_TRUE(treeSignalled());

        // The next run picks up where this one stopped.
        service->clearFaults();
        // In the second round stuck.txt and later.txt from the first are still in the inbox, so
        // the new ones get the suffix 2.
        EXPECT_EQ(engine->adoptRequestItems(), (std::vector<std::string>{round == 1 ? "stuck.txt" : "stuck 2.txt",
                                                                         round == 1 ? "later.txt" : "later 2.txt"}));
    }
}

}  // namespace
}  // namespace vt::sharetest
