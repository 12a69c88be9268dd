#pragma once

// The records that the service and the client exchange as JSON and that travel on through the
// system after decoding. Decoding is strict: a required field that is missing, null or of another
// JSON kind throws json::DecodeError, an optional one may be missing or null, and keys a record
// does not list are ignored. Encoding leaves absent optional fields out entirely. Each record
// names its fields once, in fields() (see RecordFields.h), and both directions follow that list.
// This header holds the records over the forward JSON header; WireRecords.h adds the JSON
// helpers that need the whole library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/api/records/RecordFields.h"
#include "platform/json/JsonFwd.h"

namespace vt {

// The signed-in account.
struct Account {
    std::string id;
    std::string email;
    std::string plan;
    std::int64_t quotaBytes = 0;
    std::int64_t usedBytes = 0;
    std::int64_t createdAt = 0;
    bool hasKeys = false;
    std::optional<std::string> planInterval;
    std::optional<std::int64_t> renewsAt;
    std::optional<bool> cancelAtPeriodEnd;
    std::optional<std::string> manageUrl;

    // Quota minus use, never below 0 (and never overflowing on extreme figures).
    std::int64_t freeBytes() const;
    // The plan's display name: the known ids by exact match, any other id upper-cased.
    std::string planLabel() const;

    static constexpr auto fields() {
        return records::fieldList(records::field("id", &Account::id),
                                  records::field("email", &Account::email),
                                  records::field("plan", &Account::plan),
                                  records::field("quotaBytes", &Account::quotaBytes),
                                  records::field("usedBytes", &Account::usedBytes),
                                  records::field("createdAt", &Account::createdAt),
                                  records::field("hasKeys", &Account::hasKeys),
                                  records::field("planInterval", &Account::planInterval),
                                  records::field("renewsAt", &Account::renewsAt),
                                  records::field("cancelAtPeriodEnd", &Account::cancelAtPeriodEnd),
                                  records::field("manageUrl", &Account::manageUrl));
    }

    static Account fromJson(const json::Json& value);
    json::Json toJson() const;
    bool operator==(const Account&) const = default;
};

// One device signed in to the account; identity is `id`.
struct Device {
    std::string id;
    std::string name;
    std::string platform;
    std::int64_t createdAt = 0;
    std::int64_t lastSeenAt = 0;
    bool current = false;

    static constexpr auto fields() {
        return records::fieldList(records::field("id", &Device::id),
                                  records::field("name", &Device::name),
                                  records::field("platform", &Device::platform),
                                  records::field("createdAt", &Device::createdAt),
                                  records::field("lastSeenAt", &Device::lastSeenAt),
                                  records::field("current", &Device::current));
    }

    static Device fromJson(const json::Json& value);
    json::Json toJson() const;
    bool operator==(const Device&) const = default;
};

// One file or folder of the remote tree, its name still sealed.
struct RemoteNode {
    std::string id;
    std::optional<std::string> parentId;
    std::string type;  // "folder" for a folder; anything else is a file
    std::string nameEnc;
    std::string nameTag;
    std::int64_t size = 0;
    std::int64_t encSize = 0;
    std::int64_t pieceSize = 0;
    std::optional<std::string> contentId;
    std::optional<std::string> wrappedKey;
    std::int64_t version = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    std::optional<std::int64_t> deletedAt;
    bool purged = false;
    std::int64_t seq = 0;

    bool isFolder() const { return type == "folder"; }

    static constexpr auto fields() {
        return records::fieldList(records::field("id", &RemoteNode::id),
                                  records::field("parentId", &RemoteNode::parentId),
                                  records::field("type", &RemoteNode::type),
                                  records::field("nameEnc", &RemoteNode::nameEnc),
                                  records::field("nameTag", &RemoteNode::nameTag),
                                  records::field("size", &RemoteNode::size),
                                  records::field("encSize", &RemoteNode::encSize),
                                  records::field("pieceSize", &RemoteNode::pieceSize),
                                  records::field("contentId", &RemoteNode::contentId),
                                  records::field("wrappedKey", &RemoteNode::wrappedKey),
                                  records::field("version", &RemoteNode::version),
                                  records::field("mtime", &RemoteNode::mtime),
                                  records::field("ctime", &RemoteNode::ctime),
                                  records::field("deletedAt", &RemoteNode::deletedAt),
                                  records::field("purged", &RemoteNode::purged),
                                  records::field("seq", &RemoteNode::seq));
    }

    static RemoteNode fromJson(const json::Json& value);
    json::Json toJson() const;
    bool operator==(const RemoteNode&) const = default;
};

// The account's key record ("v1/keys"); sent whole when it is replaced.
struct KeysRecord {
    std::int64_t version = 0;
    std::string wrappedMasterKey;
    std::string publicKey;
    std::string wrappedPrivateKey;

    static constexpr auto fields() {
        return records::fieldList(records::field("version", &KeysRecord::version),
                                  records::field("wrappedMasterKey", &KeysRecord::wrappedMasterKey),
                                  records::field("publicKey", &KeysRecord::publicKey),
                                  records::field("wrappedPrivateKey", &KeysRecord::wrappedPrivateKey));
    }

    static KeysRecord fromJson(const json::Json& value);
    json::Json toJson() const;
};

// One share link of a node; identity is `id`.
struct ShareRecord {
    std::string id;
    std::string url;
    std::string nodeId;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::int64_t> downloads;

    static constexpr auto fields() {
        return records::fieldList(records::field("id", &ShareRecord::id),
                                  records::field("url", &ShareRecord::url),
                                  records::field("nodeId", &ShareRecord::nodeId),
                                  records::field("createdAt", &ShareRecord::createdAt),
                                  records::field("expiresAt", &ShareRecord::expiresAt),
                                  records::field("downloads", &ShareRecord::downloads));
    }

    static ShareRecord fromJson(const json::Json& value);
    json::Json toJson() const;
    bool operator==(const ShareRecord&) const = default;
};

// One storage plan on offer; identity is `id`.
struct Plan {
    std::string id;
    std::int64_t bytes = 0;
    std::int64_t monthlyCents = 0;
    std::int64_t yearlyCents = 0;

    static constexpr auto fields() {
        return records::fieldList(records::field("id", &Plan::id),
                                  records::field("bytes", &Plan::bytes),
                                  records::field("monthlyCents", &Plan::monthlyCents),
                                  records::field("yearlyCents", &Plan::yearlyCents));
    }

    static Plan fromJson(const json::Json& value);
    json::Json toJson() const;
    bool operator==(const Plan&) const = default;
};

// The account's billing state.
struct BillingInfo {
    std::string plan;
    std::string planStatus;
    std::optional<std::string> interval;
    std::optional<std::int64_t> renewsAt;
    std::int64_t quotaBytes = 0;

    static constexpr auto fields() {
        return records::fieldList(records::field("plan", &BillingInfo::plan),
                                  records::field("planStatus", &BillingInfo::planStatus),
                                  records::field("interval", &BillingInfo::interval),
                                  records::field("renewsAt", &BillingInfo::renewsAt),
                                  records::field("quotaBytes", &BillingInfo::quotaBytes));
    }

    static BillingInfo fromJson(const json::Json& value);
    json::Json toJson() const;
};

// One part that the service holds, or that was stored straight into storage.
struct UploadPart {
    std::int64_t n = 0;
    std::string etag;
    std::optional<std::int64_t> size;

    static constexpr auto fields() {
        return records::fieldList(records::field("n", &UploadPart::n),
                                  records::field("etag", &UploadPart::etag),
                                  records::field("size", &UploadPart::size));
    }

    static UploadPart fromJson(const json::Json& value);
    json::Json toJson() const;
};

// One multipart upload session on the service.
struct UploadSession {
    std::string uploadId;
    std::string contentId;
    std::int64_t partSize = 0;
    std::int64_t partCount = 0;
    // Absent when the service sent none; an empty list when it sent an empty array.
    std::optional<std::vector<UploadPart>> parts;

    static constexpr auto fields() {
        return records::fieldList(records::field("uploadId", &UploadSession::uploadId),
                                  records::field("contentId", &UploadSession::contentId),
                                  records::field("partSize", &UploadSession::partSize),
                                  records::field("partCount", &UploadSession::partCount),
                                  records::field("parts", &UploadSession::parts));
    }

    static UploadSession fromJson(const json::Json& value);
    json::Json toJson() const;
};
}  // namespace vt
