#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/api/records/RecordFields.h"
#include "platform/json/JsonFwd.h"

namespace vt {

// The contents of "session.json": who is signed in on this device. Every key is required except
// "masterKey", which is absent while this device is locked.
struct StoredSession {
    std::string serverURL;
    std::string token;
    std::string accountId;
    std::string email;
    std::string deviceId;
    std::string deviceName;
    std::optional<std::string> masterKey;  // 32 bytes, base64url without padding
    std::int64_t signedInAt = 0;           // ms since 1970

    bool isUnlocked() const { return masterKey.has_value(); }

    static constexpr auto fields() {
        return records::fieldList(records::field("serverURL", &StoredSession::serverURL),
                                  records::field("token", &StoredSession::token),
                                  records::field("accountId", &StoredSession::accountId),
                                  records::field("email", &StoredSession::email),
                                  records::field("deviceId", &StoredSession::deviceId),
                                  records::field("deviceName", &StoredSession::deviceName),
                                  records::field("masterKey", &StoredSession::masterKey),
                                  records::field("signedInAt", &StoredSession::signedInAt));
    }

    static StoredSession fromJson(const json::Json& value);
    json::Json toJson() const;

    bool operator==(const StoredSession&) const = default;
};

}  // namespace vt
