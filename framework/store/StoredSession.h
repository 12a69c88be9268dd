#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

    static StoredSession fromJson(const json::Json& value);
    json::Json toJson() const;

    bool operator==(const StoredSession&) const = default;
};

}  // namespace vt
