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

    static constexpr auto fields() {
        return records::fieldList(records::field("session", &LinkStart::session),
                                  records::field("url", &LinkStart::url),
                                  records::field("expiresAt", &LinkStart::expiresAt));
    }

    static LinkStart fromJson(const json::Json& value);
    json::Json toJson() const;
};

// State of a link sign-in; account and device may be absent, but one present and malformed fails.
struct LinkStatus {
    std::string status;
    std::optional<std::string> token;
    std::optional<Account> account;
    std::optional<Device> device;

    static constexpr auto fields() {
        return records::fieldList(records::field("status", &LinkStatus::status),
                                  records::field("token", &LinkStatus::token),
                                  records::field("account", &LinkStatus::account),
                                  records::field("device", &LinkStatus::device));
    }

    static LinkStatus fromJson(const json::Json& value);
    json::Json toJson() const;
};

// Answer of starting a code sign-in.
struct AuthStart {
    std::string challengeId;
    std::optional<std::string> devCode;

    static constexpr auto fields() {
        return records::fieldList(records::field("challengeId", &AuthStart::challengeId),
                                  records::field("devCode", &AuthStart::devCode));
    }

    static AuthStart fromJson(const json::Json& value);
    json::Json toJson() const;
};

// Answer of a completed sign-in.
struct AuthResult {
    std::string token;
    Account account;
    Device device;

    static constexpr auto fields() {
        return records::fieldList(records::field("token", &AuthResult::token),
                                  records::field("account", &AuthResult::account),
                                  records::field("device", &AuthResult::device));
    }

    static AuthResult fromJson(const json::Json& value);
    json::Json toJson() const;
};

// The account and device of the token.
struct Me {
    Account account;
    Device device;

    static constexpr auto fields() {
        return records::fieldList(records::field("account", &Me::account),
                                  records::field("device", &Me::device));
    }

    static Me fromJson(const json::Json& value);
    json::Json toJson() const;
};

// One page of the change feed.
struct Changes {
    std::vector<RemoteNode> nodes;
    std::int64_t cursor = 0;
    bool more = false;

    static constexpr auto fields() {
        return records::fieldList(records::field("nodes", &Changes::nodes),
                                  records::field("cursor", &Changes::cursor),
                                  records::field("more", &Changes::more));
    }

    static Changes fromJson(const json::Json& value);
    json::Json toJson() const;
};

// A signed storage URL for one part.
struct PartURL {
    std::int64_t n = 0;
    std::string url;
    std::int64_t size = 0;

    static constexpr auto fields() {
        return records::fieldList(records::field("n", &PartURL::n),
                                  records::field("url", &PartURL::url),
                                  records::field("size", &PartURL::size));
    }

    static PartURL fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct PartURLs {
    std::vector<PartURL> urls;
    std::int64_t expiresAt = 0;

    static constexpr auto fields() {
        return records::fieldList(records::field("urls", &PartURLs::urls),
                                  records::field("expiresAt", &PartURLs::expiresAt));
    }

    static PartURLs fromJson(const json::Json& value);
    json::Json toJson() const;
};

// A signed storage URL from which a content is read by ranges.
struct ContentURL {
    std::string url;
    std::int64_t expiresAt = 0;
    std::optional<std::int64_t> encSize;

    static constexpr auto fields() {
        return records::fieldList(records::field("url", &ContentURL::url),
                                  records::field("expiresAt", &ContentURL::expiresAt),
                                  records::field("encSize", &ContentURL::encSize));
    }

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

    static constexpr auto fields() {
        return records::fieldList(records::field("error", &ErrorBody::error),
                                  records::field("message", &ErrorBody::message),
                                  records::field("existingId", &ErrorBody::existingId),
                                  records::field("reason", &ErrorBody::reason));
    }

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

    static constexpr auto fields() {
        return records::fieldList(records::field("parts", &PartNumbersBody::parts));
    }

    json::Json toJson() const;
};

// Request body reporting the parts stored straight into storage: {"parts": [UploadPart, ...]}.
struct PartReportBody {
    std::vector<UploadPart> parts;

    static constexpr auto fields() { return records::fieldList(records::field("parts", &PartReportBody::parts)); }

    json::Json toJson() const;
};

}  // namespace vt::api
