#include "framework/api/records/PayloadRecords.h"

namespace vt::api {

using json::Json;

LinkStart LinkStart::fromJson(const Json& v) {
    LinkStart r;
    r.session = json::requireString(v, "session");
    r.url = json::requireString(v, "url");
    r.expiresAt = json::requireInt(v, "expiresAt");
    return r;
}

Json LinkStart::toJson() const {
    Json o = Json::object();
    o["session"] = session;
    o["url"] = url;
    o["expiresAt"] = expiresAt;
    return o;
}

LinkStatus LinkStatus::fromJson(const Json& v) {
    LinkStatus r;
    r.status = json::requireString(v, "status");
    r.token = json::optionalString(v, "token");
    if (const Json* a = json::optionalObject(v, "account")) r.account = Account::fromJson(*a);
    if (const Json* d = json::optionalObject(v, "device")) r.device = Device::fromJson(*d);
    return r;
}

Json LinkStatus::toJson() const {
    Json o = Json::object();
    o["status"] = status;
    json::putOptional(o, "token", token);
    if (account) o["account"] = account->toJson();
    if (device) o["device"] = device->toJson();
    return o;
}

AuthStart AuthStart::fromJson(const Json& v) {
    AuthStart r;
    r.challengeId = json::requireString(v, "challengeId");
    r.devCode = json::optionalString(v, "devCode");
    return r;
}

Json AuthStart::toJson() const {
    Json o = Json::object();
    o["challengeId"] = challengeId;
    json::putOptional(o, "devCode", devCode);
    return o;
}

AuthResult AuthResult::fromJson(const Json& v) {
    AuthResult r;
    r.token = json::requireString(v, "token");
    r.account = Account::fromJson(json::requireObject(v, "account"));
    r.device = Device::fromJson(json::requireObject(v, "device"));
    return r;
}

Json AuthResult::toJson() const {
    Json o = Json::object();
    o["token"] = token;
    o["account"] = account.toJson();
    o["device"] = device.toJson();
    return o;
}

Me Me::fromJson(const Json& v) {
    Me r;
    r.account = Account::fromJson(json::requireObject(v, "account"));
    r.device = Device::fromJson(json::requireObject(v, "device"));
    return r;
}

Json Me::toJson() const {
    Json o = Json::object();
    o["account"] = account.toJson();
    o["device"] = device.toJson();
    return o;
}

Changes Changes::fromJson(const Json& v) {
    Changes r;
    r.nodes = records::decodeArray<RemoteNode>(json::requireArray(v, "nodes"), "\"nodes\"");
    r.cursor = json::requireInt(v, "cursor");
    r.more = json::requireBool(v, "more");
    return r;
}

Json Changes::toJson() const {
    Json o = Json::object();
    o["nodes"] = records::encodeArray(nodes);
    o["cursor"] = cursor;
    o["more"] = more;
    return o;
}

PartURL PartURL::fromJson(const Json& v) {
    PartURL r;
    r.n = json::requireInt(v, "n");
    r.url = json::requireString(v, "url");
    r.size = json::requireInt(v, "size");
    return r;
}

Json PartURL::toJson() const {
    Json o = Json::object();
    o["n"] = n;
    o["url"] = url;
    o["size"] = size;
    return o;
}

PartURLs PartURLs::fromJson(const Json& v) {
    PartURLs r;
    r.urls = records::decodeArray<PartURL>(json::requireArray(v, "urls"), "\"urls\"");
    r.expiresAt = json::requireInt(v, "expiresAt");
    return r;
}

Json PartURLs::toJson() const {
    Json o = Json::object();
    o["urls"] = records::encodeArray(urls);
    o["expiresAt"] = expiresAt;
    return o;
}

ContentURL ContentURL::fromJson(const Json& v) {
    ContentURL r;
    r.url = json::requireString(v, "url");
    r.expiresAt = json::requireInt(v, "expiresAt");
    r.encSize = json::optionalInt(v, "encSize");
    return r;
}

Json ContentURL::toJson() const {
    Json o = Json::object();
    o["url"] = url;
    o["expiresAt"] = expiresAt;
    json::putOptional(o, "encSize", encSize);
    return o;
}

ErrorBody ErrorBody::fromJson(const Json& v) {
    json::expectObject(v, "the error body");
    ErrorBody r;
    r.error = json::optionalString(v, "error");
    r.message = json::optionalString(v, "message");
    r.existingId = json::optionalString(v, "existingId");
    r.reason = json::optionalString(v, "reason");
    return r;
}

Json ErrorBody::toJson() const {
    Json o = Json::object();
    json::putOptional(o, "error", error);
    json::putOptional(o, "message", message);
    json::putOptional(o, "existingId", existingId);
    json::putOptional(o, "reason", reason);
    return o;
}

Json PartNumbersBody::toJson() const {
    Json list = Json::array();
    for (auto n : parts) list.push_back(n);
    Json o = Json::object();
    o["parts"] = std::move(list);
    return o;
}

Json PartReportBody::toJson() const {
    Json o = Json::object();
    o["parts"] = records::encodeArray(parts);
    return o;
}

Empty Empty::fromJson(const json::Json&) { return {}; }

json::Json Empty::toJson() const { return json::Json::object(); }

}  // namespace vt::api
