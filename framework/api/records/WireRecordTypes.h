#pragma once

// The records that the service and the client exchange as JSON and that travel on through the
// system after decoding. Decoding is strict: a required field that is missing, null or of another
// JSON kind throws json::DecodeError, an optional one may be missing or null, and keys a record
// does not list are ignored. Encoding leaves absent optional fields out entirely.
// This header holds the records over the forward JSON header; WireRecords.h adds the JSON
// helpers that need the whole library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

    static BillingInfo fromJson(const json::Json& value);
    json::Json toJson() const;
};

// One part that the service holds, or that was stored straight into storage.
struct UploadPart {
    std::int64_t n = 0;
    std::string etag;
    std::optional<std::int64_t> size;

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

    static UploadSession fromJson(const json::Json& value);
    json::Json toJson() const;
};
}  // namespace vt
