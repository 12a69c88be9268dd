// Sign-in, the account, devices, the key record, share links, plans and billing.

#include "testing/TestService.h"

namespace vt::testing {

namespace {

// The flag is set on a copy because it depends on who asks: the same stored device is current in
// one caller's answer and not in another's. The record in devices_ stays untouched.
json::Json deviceJson(const Device& device, const std::string& currentId) {
    Device copy = device;
    copy.current = device.id == currentId;
    return copy.toJson();
}

// Used bytes and the presence of keys are worked out afresh on a copy for each answer, so they
// follow uploads and key changes without anyone updating account_. It reads several members of the
// service, so the caller must hold the lock.
json::Json accountJson(TestService& s) {
    Account account = s.account_;
    account.usedBytes = s.usedBytesLocked();
    account.hasKeys = s.keys_.has_value();
    return account.toJson();
}

// A new device with its token; the caller holds the lock.
std::pair<std::string, std::string> signInLocked(TestService& s, const std::string& name, const std::string& platform) {
    const std::string id = s.newId("dev-");
    // The token is two fresh ids joined. Tokens map to device ids and not the other way round, so
    // ending a device's access means searching tokens_ by value, as sign-out and device removal
    // do.
    const std::string token = s.newId("tok-") + s.newId("");
    const std::int64_t now = s.nowMs();
    s.devices_[id] = Device{id, name, platform, now, now, false};
    s.tokens_[token] = id;
    return {id, token};
}

}  // namespace

// The handlers capture nothing and reach the service through the call. Each one that reads a body
// parses it before taking the lock, then holds the lock until its reply is built. The mutex is a
// plain std::mutex, so nothing called under it may lock it again. A ServiceError thrown midway
// releases it through the guard.
void TestService::installAccountRoutes() {
    // ---- sign-in: open routes, the device has no token yet ----

    route("POST", "v1/auth/link", Access::open, [](Call& call) {
        const json::Json body = call.jsonObject();
        LinkSession link;
        link.deviceName = body::requireString(body, "deviceName");
        link.platform = body::requireString(body, "platform");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        // Ten minutes in milliseconds, 600000 after now. The entry is stored without a token, so
        // polling the session answers "pending" until a token is put into it.
        link.expiresAt = s.nowMs() + 10 * 60 * 1000;
        const std::string session = s.newId("link-");
        s.links_[session] = link;
        api::LinkStart answer{session, "https://vantrel.example/link/" + session, link.expiresAt};
        return Reply::json(answer.toJson());
    });

    route("GET", "v1/auth/link/:session", Access::open, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        auto it = s.links_.find(call.param("session"));
        if (it == s.links_.end()) throw ServiceError(404, "not_found", "That sign-in doesn't exist.");
        api::LinkStatus answer;
        // The token is looked at before the expiry, so a granted link stays granted after its time
        // has passed. The entry is not removed, and polling again gives the same token.
        if (it->second.token) {
            answer.status = "granted";
            answer.token = it->second.token;
            answer.account = Account::fromJson(accountJson(s));
            answer.device = Device::fromJson(deviceJson(s.devices_.at(*it->second.deviceId), *it->second.deviceId));
        } else {
            // The comparison is strict: a poll at exactly expiresAt still answers "pending", one
            // millisecond later "expired".
            answer.status = s.nowMs() > it->second.expiresAt ? "expired" : "pending";
        }
        return Reply::json(answer.toJson());
    });

    route("POST", "v1/auth/start", Access::open, [](Call& call) {
        const json::Json body = call.jsonObject();
        const std::string email = body::requireString(body, "email");
        // Only the presence of an @ is checked, so "a@" passes.
        if (email.find('@') == std::string::npos) throw ServiceError(400, "bad_email", "That is not an e-mail address.");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        const std::string challenge = s.newId("ch-");
        s.challenges_[challenge] = email;
        // The code travels back in the answer, the same constant that verify compares against, so
        // a client can finish the sign-in without a mailbox.
        return Reply::json(api::AuthStart{challenge, std::string(signInCode)}.toJson());
    });

    route("POST", "v1/auth/verify", Access::open, [](Call& call) {
        const json::Json body = call.jsonObject();
        const std::string challenge = body::requireString(body, "challengeId");
        const std::string code = body::requireString(body, "code");
        const std::string name = body::requireString(body, "deviceName");
        const std::string platform = body::requireString(body, "platform");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        auto it = s.challenges_.find(challenge);
        if (it == s.challenges_.end()) throw ServiceError(404, "not_found", "That sign-in doesn't exist.");
        // A wrong code leaves the challenge in place, so the client can try again with the same
        // id. Only the right code uses it up, after which a repeated verify gets 404.
        if (code != signInCode) throw ServiceError(400, "bad_code", "That code is not right.");
        s.challenges_.erase(it);
        const auto [deviceId, token] = signInLocked(s, name, platform);
        json::Json answer = json::Json::object();
        answer["token"] = token;
        answer["account"] = accountJson(s);
        answer["device"] = deviceJson(s.devices_.at(deviceId), deviceId);
        return Reply::json(answer);
    });

    // ---- the signed-in device ----

    route("GET", "v1/me", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        json::Json answer = json::Json::object();
        answer["account"] = accountJson(s);
        // The lookup relies on a token's device still having its entry. Sign-in adds the two
        // together, and removing a device drops its tokens under the same lock.
        answer["device"] = deviceJson(s.devices_.at(call.deviceId), call.deviceId);
        return Reply::json(answer);
    });

    route("POST", "v1/auth/signout", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        // Every token of the device goes, not just the one this call came with. The device's entry
        // stays, so it is still listed for the account's other devices.
        std::erase_if(s.tokens_, [&](const auto& entry) { return entry.second == call.deviceId; });
        return Reply::noContent();
    });

    route("GET", "v1/devices", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        json::Json list = json::Json::array();
        for (const auto& [id, device] : s.devices_) list.push_back(deviceJson(device, call.deviceId));
        json::Json answer = json::Json::object();
        answer["devices"] = std::move(list);
        return Reply::json(answer);
    });

    route("DELETE", "v1/devices/:id", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        const std::string& id = call.param("id");
        if (!s.devices_.erase(id)) throw ServiceError(404, "not_found", "That device doesn't exist.");
        // The id comes from the request and not from the erased entry, so it can still be compared
        // here. A device may remove itself, which ends its own token too.
        std::erase_if(s.tokens_, [&](const auto& entry) { return entry.second == id; });
        return Reply::noContent();
    });

    // ---- the key record ----

    route("GET", "v1/keys", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        if (!s.keys_) throw ServiceError(404, "not_found", "The account has no keys yet.");
        return Reply::json(s.keys_->toJson());
    });

    // A first record is stored as sent. Once there is one, only a new recovery wrapping of the same
    // keys is taken (same version, public key and wrapped private key, another wrapped master key);
    // anything else, the very same record included, is a conflict.
    route("PUT", "v1/keys", Access::token, [](Call& call) {
        KeysRecord record;
        try {
            // Only a decoding failure of the record is turned into a 400 here; other exceptions
            // pass through unchanged.
            record = KeysRecord::fromJson(call.jsonObject());
        } catch (const json::DecodeError& error) {
            throw ServiceError(400, "bad_request", error.what());
        }
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        if (s.keys_) {
            const KeysRecord& held = *s.keys_;
            const bool rotation = record.version == held.version && record.publicKey == held.publicKey &&
                                  record.wrappedPrivateKey == held.wrappedPrivateKey && record.wrappedMasterKey != held.wrappedMasterKey;
            if (!rotation) throw ServiceError(409, "conflict", "The account already has keys.");
        }
        // The whole record is replaced, and the next rotation is compared with this one alone.
        // Going from wrapping A to B and then back to A is therefore accepted, while sending B
        // twice gives 409 the second time.
        s.keys_ = record;
        return Reply::json(record.toJson());
    });

    // ---- share links ----

    route("POST", "v1/shares", Access::token, [](Call& call) {
        const json::Json body = call.jsonObject();
        const std::string nodeId = body::requireString(body, "nodeId");
        const auto expiresAt = body::optionalInt(body, "expiresAt");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        const RemoteNode& node = s.requireNodeLocked(nodeId);
        // This comes before the folder check, so a trashed folder is answered with 404 and not
        // with "not_a_file".
        if (!s.isLive(node)) throw ServiceError(404, "not_found", "That item is in the trash.");
        if (node.isFolder()) throw ServiceError(400, "not_a_file", "Only files can be shared with a link.");
        // An expiry equal to the present moment counts as past. A missing one skips the check and
        // is stored as missing.
        if (expiresAt && *expiresAt <= s.nowMs()) throw ServiceError(400, "bad_request", "The expiry is in the past.");
        // No earlier link is looked up, so sharing the same file twice makes two links with
        // separate ids, each revoked on its own.
        ShareRecord share;
        share.id = s.newId("sh-");
        share.url = "https://vantrel.example/s/" + share.id;
        share.nodeId = nodeId;
        share.createdAt = s.nowMs();
        share.expiresAt = expiresAt;
        share.downloads = 0;
        s.shares_[share.id] = share;
        return Reply::json(share.toJson());
    });

    route("GET", "v1/shares", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        json::Json list = json::Json::array();
        // Nothing is filtered by time: a link past its expiry is listed until it is revoked.
        for (const auto& [id, share] : s.shares_) list.push_back(share.toJson());
        json::Json answer = json::Json::object();
        answer["shares"] = std::move(list);
        return Reply::json(answer);
    });

    route("DELETE", "v1/shares/:id", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        const std::string& id = call.param("id");
        // Revoked ids are remembered apart from the live links so that a repeat can be told from
        // an unknown id. The first DELETE succeeds, the second gets 410, and an id that never
        // existed gets 404.
        if (s.revokedShares_.count(id)) throw ServiceError(410, "gone", "That link was already revoked.");
        if (!s.shares_.erase(id)) throw ServiceError(404, "not_found", "That link doesn't exist.");
        s.revokedShares_.insert(id);
        return Reply::noContent();
    });

    // ---- plans and billing ----

    route("GET", "v1/plans", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        json::Json answer = json::Json::object();
        answer["plans"] = records::encodeArray(s.plans_);
        return Reply::json(answer);
    });

    route("POST", "v1/billing/checkout", Access::token, [](Call& call) {
        const json::Json body = call.jsonObject();
        const std::string planId = body::requireString(body, "planId");
        const std::string interval = body::requireString(body, "interval");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        // The plan is checked before the interval, so a request with both wrong gets the 404.
        if (std::none_of(s.plans_.begin(), s.plans_.end(), [&](const Plan& plan) { return plan.id == planId; })) {
            throw ServiceError(404, "not_found", "That plan doesn't exist.");
        }
        if (interval != "month" && interval != "year") throw ServiceError(400, "bad_request", "The interval is month or year.");
        json::Json answer = json::Json::object();
        // With a base of "B", plan "p1" and interval "month" the answer is "B/p1?interval=month".
        // Without a base the request still succeeds, with an empty url.
        answer["url"] = s.checkoutURL_.empty() ? std::string() : s.checkoutURL_ + "/" + planId + "?interval=" + interval;
        return Reply::json(answer);
    });

    route("GET", "v1/billing", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        BillingInfo billing = s.billing_;
        // The quota is taken from the account on a copy, so this answer and the account's own
        // can't disagree about it.
        billing.quotaBytes = s.account_.quotaBytes;
        return Reply::json(billing.toJson());
    });
}

}  // namespace vt::testing
