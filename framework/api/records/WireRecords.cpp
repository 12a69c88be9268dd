#include "framework/api/records/WireRecords.h"

#include "platform/unicode/Unicode.h"

#include <limits>

namespace vt {

using json::Json;

std::int64_t Account::freeBytes() const {
    std::int64_t diff = 0;
    if (__builtin_sub_overflow(quotaBytes, usedBytes, &diff)) {
        // Only a huge quota against a negative use overflows upward; clamp instead of wrapping.
        return quotaBytes > usedBytes ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    return diff > 0 ? diff : 0;
}

std::string Account::planLabel() const {
    if (plan == "1tb") return "1 TB plan";
    if (plan == "2tb") return "2 TB plan";
    if (plan == "5tb") return "5 TB plan";
    return unicode::upper(plan);
}

Account Account::fromJson(const Json& v) {
    Account a;
    a.id = json::requireString(v, "id");
    a.email = json::requireString(v, "email");
    a.plan = json::requireString(v, "plan");
    a.quotaBytes = json::requireInt(v, "quotaBytes");
    a.usedBytes = json::requireInt(v, "usedBytes");
    a.createdAt = json::requireInt(v, "createdAt");
    a.hasKeys = json::requireBool(v, "hasKeys");
    a.planInterval = json::optionalString(v, "planInterval");
    a.renewsAt = json::optionalInt(v, "renewsAt");
    a.cancelAtPeriodEnd = json::optionalBool(v, "cancelAtPeriodEnd");
    a.manageUrl = json::optionalString(v, "manageUrl");
    return a;
}

Json Account::toJson() const {
    Json o = Json::object();
    o["id"] = id;
    o["email"] = email;
    o["plan"] = plan;
    o["quotaBytes"] = quotaBytes;
    o["usedBytes"] = usedBytes;
    o["createdAt"] = createdAt;
    o["hasKeys"] = hasKeys;
    json::putOptional(o, "planInterval", planInterval);
    json::putOptional(o, "renewsAt", renewsAt);
    json::putOptional(o, "cancelAtPeriodEnd", cancelAtPeriodEnd);
    json::putOptional(o, "manageUrl", manageUrl);
    return o;
}

Device Device::fromJson(const Json& v) {
    Device d;
    d.id = json::requireString(v, "id");
    d.name = json::requireString(v, "name");
    d.platform = json::requireString(v, "platform");
    d.createdAt = json::requireInt(v, "createdAt");
    d.lastSeenAt = json::requireInt(v, "lastSeenAt");
    d.current = json::requireBool(v, "current");
    return d;
}

Json Device::toJson() const {
    Json o = Json::object();
    o["id"] = id;
    o["name"] = name;
    o["platform"] = platform;
    o["createdAt"] = createdAt;
    o["lastSeenAt"] = lastSeenAt;
    o["current"] = current;
    return o;
}

RemoteNode RemoteNode::fromJson(const Json& v) {
    RemoteNode n;
    n.id = json::requireString(v, "id");
    n.parentId = json::optionalString(v, "parentId");
    n.type = json::requireString(v, "type");
    n.nameEnc = json::requireString(v, "nameEnc");
    n.nameTag = json::requireString(v, "nameTag");
    n.size = json::requireInt(v, "size");
    n.encSize = json::requireInt(v, "encSize");
    n.pieceSize = json::requireInt(v, "pieceSize");
    n.contentId = json::optionalString(v, "contentId");
    n.wrappedKey = json::optionalString(v, "wrappedKey");
    n.version = json::requireInt(v, "version");
    n.mtime = json::requireInt(v, "mtime");
    n.ctime = json::requireInt(v, "ctime");
    n.deletedAt = json::optionalInt(v, "deletedAt");
    n.purged = json::requireBool(v, "purged");
    n.seq = json::requireInt(v, "seq");
    return n;
}

Json RemoteNode::toJson() const {
    Json o = Json::object();
    o["id"] = id;
    json::putOptional(o, "parentId", parentId);
    o["type"] = type;
    o["nameEnc"] = nameEnc;
    o["nameTag"] = nameTag;
    o["size"] = size;
    o["encSize"] = encSize;
    o["pieceSize"] = pieceSize;
    json::putOptional(o, "contentId", contentId);
    json::putOptional(o, "wrappedKey", wrappedKey);
    o["version"] = version;
    o["mtime"] = mtime;
    o["ctime"] = ctime;
    json::putOptional(o, "deletedAt", deletedAt);
    o["purged"] = purged;
    o["seq"] = seq;
    return o;
}

KeysRecord KeysRecord::fromJson(const Json& v) {
    KeysRecord k;
    k.version = json::requireInt(v, "version");
    k.wrappedMasterKey = json::requireString(v, "wrappedMasterKey");
    k.publicKey = json::requireString(v, "publicKey");
    k.wrappedPrivateKey = json::requireString(v, "wrappedPrivateKey");
    return k;
}

Json KeysRecord::toJson() const {
    Json o = Json::object();
    o["version"] = version;
    o["wrappedMasterKey"] = wrappedMasterKey;
    o["publicKey"] = publicKey;
    o["wrappedPrivateKey"] = wrappedPrivateKey;
    return o;
}

ShareRecord ShareRecord::fromJson(const Json& v) {
    ShareRecord s;
    s.id = json::requireString(v, "id");
    s.url = json::requireString(v, "url");
    s.nodeId = json::requireString(v, "nodeId");
    s.createdAt = json::requireInt(v, "createdAt");
    s.expiresAt = json::optionalInt(v, "expiresAt");
    s.downloads = json::optionalInt(v, "downloads");
    return s;
}

Json ShareRecord::toJson() const {
    Json o = Json::object();
    o["id"] = id;
    o["url"] = url;
    o["nodeId"] = nodeId;
    o["createdAt"] = createdAt;
    json::putOptional(o, "expiresAt", expiresAt);
    json::putOptional(o, "downloads", downloads);
    return o;
}

Plan Plan::fromJson(const Json& v) {
    Plan p;
    p.id = json::requireString(v, "id");
    p.bytes = json::requireInt(v, "bytes");
    p.monthlyCents = json::requireInt(v, "monthlyCents");
    p.yearlyCents = json::requireInt(v, "yearlyCents");
    return p;
}

Json Plan::toJson() const {
    Json o = Json::object();
    o["id"] = id;
    o["bytes"] = bytes;
    o["monthlyCents"] = monthlyCents;
    o["yearlyCents"] = yearlyCents;
    return o;
}

BillingInfo BillingInfo::fromJson(const Json& v) {
    BillingInfo b;
    b.plan = json::requireString(v, "plan");
    b.planStatus = json::requireString(v, "planStatus");
    b.interval = json::optionalString(v, "interval");
    b.renewsAt = json::optionalInt(v, "renewsAt");
    b.quotaBytes = json::requireInt(v, "quotaBytes");
    return b;
}

Json BillingInfo::toJson() const {
    Json o = Json::object();
    o["plan"] = plan;
    o["planStatus"] = planStatus;
    json::putOptional(o, "interval", interval);
    json::putOptional(o, "renewsAt", renewsAt);
    o["quotaBytes"] = quotaBytes;
    return o;
}

UploadPart UploadPart::fromJson(const Json& v) {
    UploadPart p;
    p.n = json::requireInt(v, "n");
    p.etag = json::requireString(v, "etag");
    p.size = json::optionalInt(v, "size");
    return p;
}

Json UploadPart::toJson() const {
    Json o = Json::object();
    o["n"] = n;
    o["etag"] = etag;
    json::putOptional(o, "size", size);
    return o;
}

UploadSession UploadSession::fromJson(const Json& v) {
    UploadSession s;
    s.uploadId = json::requireString(v, "uploadId");
    s.contentId = json::requireString(v, "contentId");
    s.partSize = json::requireInt(v, "partSize");
    s.partCount = json::requireInt(v, "partCount");
    if (const Json* parts = json::optionalArray(v, "parts")) {
        s.parts = records::decodeArray<UploadPart>(*parts, "\"parts\"");
    }
    return s;
}

Json UploadSession::toJson() const {
    Json o = Json::object();
    o["uploadId"] = uploadId;
    o["contentId"] = contentId;
    o["partSize"] = partSize;
    o["partCount"] = partCount;
    if (parts) o["parts"] = records::encodeArray(*parts);
    return o;
}

}  // namespace vt
