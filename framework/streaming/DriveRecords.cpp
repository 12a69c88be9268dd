// The upload manifest's JSON form.

#include "framework/streaming/DriveRecords.h"

#include <algorithm>

#include "framework/streaming/DriveNames.h"
#include "platform/json/Json.h"

namespace vt {
namespace {

// The strings of an array field; none when it is absent or null, a DecodeError when it is
// anything but an array of strings.
std::optional<std::vector<std::string>> optionalStrings(const json::Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) throw json::DecodeError(std::string(key) + " is not an array");
    // An empty array yields an engaged but empty vector, which stays distinct from the nullopt of
    // an absent field. DriveRemoval::decode relies on that difference.
    std::vector<std::string> out;
    for (const auto& item : *it) {
        if (!item.is_string()) throw json::DecodeError(std::string(key) + " holds something other than a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

// Every field but fromEarlierRun is written, so a manifest read back has that flag false until
// someone sets it. As operator== compares the flag too, an entry marked true differs from its own
// decoded text.
std::string DriveUploadManifest::encode() const {
    json::Json j = json::Json::object();
    j["id"] = id;
    if (itemID) j["itemID"] = *itemID;  // stored as an unsigned integer: ids above 2^63 stay exact
    j["parentId"] = parentId;
    j["name"] = name;
    json::putOptional(j, "nodeId", nodeId);
    json::putOptional(j, "baseContentId", baseContentId);
    j["mtime"] = mtime;
    json::putOptional(j, "recovered", recovered);
    json::putOptional(j, "snapshotAt", snapshotAt);
    json::putOptional(j, "createdAt", createdAt);
    json::putOptional(j, "account", account);
    json::putOptional(j, "chain", chain);
    json::putOptional(j, "ownContents", ownContents);
    json::putOptional(j, "replacing", replacing);
    return json::prettyText(j);
}

std::optional<DriveUploadManifest> DriveUploadManifest::decode(std::string_view text) {
    try {
        const auto j = json::parse(text);
        DriveUploadManifest m;
        m.id = json::requireString(j, "id");
        // Checked before the other fields are read: the id names files, so a malformed one ends
        // the decoding here.
        if (!drive_names::isKey(m.id)) return std::nullopt;
        if (const auto it = j.find("itemID"); it != j.end() && !it->is_null()) {
            // Unsigned values are taken first and read as 64 bits unsigned, because an id above
            // 2^63 would not fit the signed read in the next branch. That branch accepts signed
            // values from 0 up.
            if (it->is_number_unsigned()) {
                m.itemID = it->get<std::uint64_t>();
            } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
                m.itemID = static_cast<std::uint64_t>(it->get<std::int64_t>());
            } else {
                // An itemID of -1 or "7" refuses the whole manifest, while a null or absent one
                // merely leaves the field empty.
                return std::nullopt;
            }
        }
        m.parentId = json::requireString(j, "parentId");
        m.name = json::requireString(j, "name");
        m.nodeId = json::optionalString(j, "nodeId");
        m.baseContentId = json::optionalString(j, "baseContentId");
        m.mtime = json::requireInt(j, "mtime");
        m.recovered = json::optionalBool(j, "recovered");
        m.snapshotAt = json::optionalInt(j, "snapshotAt");
        m.createdAt = json::optionalInt(j, "createdAt");
        m.account = json::optionalString(j, "account");
        m.chain = json::optionalString(j, "chain");
        m.replacing = json::optionalBool(j, "replacing");
        m.ownContents = optionalStrings(j, "ownContents");
        return m;
    } catch (const std::exception&) {
        // A std::exception from any step above ends here, so the caller gets a complete manifest
        // or none, never a half-filled one.
        return std::nullopt;
    }
}

std::string DriveRemoval::encode() const {
    json::Json j = json::Json::object();
    j["id"] = id;
    json::putOptional(j, "nodeId", nodeId);
    // Written even when empty, since decode refuses a record without this array.
    j["contents"] = contents;
    j["name"] = name;
    json::putOptional(j, "account", account);
    return json::prettyText(j);
}

std::optional<DriveRemoval> DriveRemoval::decode(std::string_view text) {
    try {
        const auto j = json::parse(text);
        DriveRemoval r;
        r.id = json::requireString(j, "id");
        if (!drive_names::isKey(r.id)) return std::nullopt;
        r.nodeId = json::optionalString(j, "nodeId");
        r.name = json::requireString(j, "name");
        r.account = json::optionalString(j, "account");
        auto contents = optionalStrings(j, "contents");
        // Unlike a manifest's ownContents, this list is required: absent or null refuses the
        // record, but [] passes.
        if (!contents) return std::nullopt;
        r.contents = std::move(*contents);
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool addOwnContent(std::vector<std::string>& contents, const std::string& contentId) {
    // A known id keeps its place: adding a to [a, b] changes nothing, and a is still the first to
    // be dropped.
    if (std::find(contents.begin(), contents.end(), contentId) != contents.end()) return false;
    contents.push_back(contentId);
    // The oldest entry is at the front. With 16 held, the push makes 17 and this erase brings it
    // back to 16; one erase is enough only if the list came in with at most 16.
    if (contents.size() > maxOwnContents) contents.erase(contents.begin());
    return true;
}

}  // namespace vt
