#pragma once

// The records that carry one endpoint's request or answer. The API client exposes them under its
// own scope (APIClient::Changes and so on); they live here, beside the shared records, so that the
// test service and the store can use them without the client. Same coding rules as WireRecords.h.
// This header needs only the forward JSON header; PayloadRecords.h adds the whole library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/api/records/WireRecordTypes.h"
#include "platform/json/JsonFwd.h"

namespace vt::api {

// Answer of starting a link sign-in.
struct LinkStart {
    std::string session;
    std::string url;
    std::int64_t expiresAt = 0;

    static LinkStart fromJson(const json::Json& value);
    json::Json toJson() const;
};

// State of a link sign-in; account and device may be absent, but one present and malformed fails.
struct LinkStatus {
    std::string status;
    std::optional<std::string> token;
    std::optional<Account> account;
    std::optional<Device> device;

    static LinkStatus fromJson(const json::Json& value);
    json::Json toJson() const;
};

// Answer of starting a code sign-in.
struct AuthStart {
    std::string challengeId;
    std::optional<std::string> devCode;

    static AuthStart fromJson(const json::Json& value);
    json::Json toJson() const;
};

// Answer of a completed sign-in.
struct AuthResult {
    std::string token;
    Account account;
    Device device;

    static AuthResult fromJson(const json::Json& value);
    json::Json toJson() const;
};

// The account and device of the token.
struct Me {
    Account account;
    Device device;

    static Me fromJson(const json::Json& value);
    json::Json toJson() const;
};

// One page of the change feed.
struct Changes {
    std::vector<RemoteNode> nodes;
    std::int64_t cursor = 0;
    bool more = false;

    static Changes fromJson(const json::Json& value);
    json::Json toJson() const;
};

// A signed storage URL for one part.
struct PartURL {
    std::int64_t n = 0;
    std::string url;
    std::int64_t size = 0;

    static PartURL fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct PartURLs {
    std::vector<PartURL> urls;
    std::int64_t expiresAt = 0;

    static PartURLs fromJson(const json::Json& value);
    json::Json toJson() const;
};

// A signed storage URL from which a content is read by ranges.
struct ContentURL {
    std::string url;
    std::int64_t expiresAt = 0;
    std::optional<std::int64_t> encSize;

    static ContentURL fromJson(const json::Json& value);
    json::Json toJson() const;
};

// The JSON body of an error answer. Fails only when the body is not an object or one of the
// four keys holds something other than a string or null.
struct ErrorBody {
    std::optional<std::string> error;
    std::optional<std::string> message;
    std::optional<std::string> existingId;
    std::optional<std::string> reason;

    static ErrorBody fromJson(const json::Json& value);
    json::Json toJson() const;
};

// The result of operations whose answer body is not used: decodes from anything.
struct Empty {
    static Empty fromJson(const json::Json& value);
    json::Json toJson() const;
};

// Request body asking for the storage URLs of some parts: {"parts": [n, ...]}.
struct PartNumbersBody {
    std::vector<std::int64_t> parts;

    json::Json toJson() const;
};

// Request body reporting the parts stored straight into storage: {"parts": [UploadPart, ...]}.
struct PartReportBody {
    std::vector<UploadPart> parts;

    json::Json toJson() const;
};

}  // namespace vt::api
