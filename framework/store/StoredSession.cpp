#include "framework/store/StoredSession.h"
#include "platform/json/Json.h"

namespace vt {

StoredSession StoredSession::fromJson(const json::Json& value) {
    json::expectObject(value, "session");
    StoredSession s;
    s.serverURL = json::requireString(value, "serverURL");
    s.token = json::requireString(value, "token");
    s.accountId = json::requireString(value, "accountId");
    s.email = json::requireString(value, "email");
    s.deviceId = json::requireString(value, "deviceId");
    s.deviceName = json::requireString(value, "deviceName");
    s.masterKey = json::optionalString(value, "masterKey");
    s.signedInAt = json::requireInt(value, "signedInAt");
    return s;
}

json::Json StoredSession::toJson() const {
    json::Json j = json::Json::object();
    j["serverURL"] = serverURL;
    j["token"] = token;
    j["accountId"] = accountId;
    j["email"] = email;
    j["deviceId"] = deviceId;
    j["deviceName"] = deviceName;
    json::putOptional(j, "masterKey", masterKey);
    j["signedInAt"] = signedInAt;
    return j;
}

}  // namespace vt
