// The tree: change feed, folders, node changes, trash, restore and purge.

#include <algorithm>
#include <cctype>

#include "testing/TestService.h"

namespace vt::testing {

namespace {

// Takes an optional minus sign and decimal digits, nothing else. Twenty characters is just enough
// for the longest 64-bit value, "-9223372036854775808". A missing or empty value is a 400, so
// there are no defaults: a caller of the change feed has to send both since and limit.
std::int64_t queryInteger(const TestService::Call& call, std::string_view name) {
    const auto text = call.queryValue(name);
    if (!text || text->empty() || text->size() > 20) throw ServiceError(400, "bad_request", "A query value is missing or not a number.");
    std::size_t start = (*text)[0] == '-' ? 1 : 0;
    // A lone "-" leaves no digits, and all_of is true over an empty range, so it needs its own
    // test. The digit test also refuses a leading "+" or space, which std::stoll would accept.
    if (start == text->size() ||
        !std::all_of(text->begin() + static_cast<std::ptrdiff_t>(start), text->end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        throw ServiceError(400, "bad_request", "A query value is not a number.");
    }
    // Text that passes the checks can still be too large: "9999999999999999999" has 19 digits but
    // exceeds 64 bits. std::stoll throws then, and the client gets a 400 like any other bad value.
    try {
        return std::stoll(*text);
    } catch (const std::exception&) {
        throw ServiceError(400, "bad_request", "A query value is out of range.");
    }
}

// The length limit counts bytes, not characters. The cast to unsigned char matters where char is
// signed: without it every UTF-8 byte from 0x80 up would be negative, compare below 0x20 and be
// refused. A slash is refused because ids are single segments of paths such as v1/nodes/:id.
bool validId(const std::string& id) {
    return !id.empty() && id.size() <= 200 && id != "." && id != ".." &&
           std::none_of(id.begin(), id.end(), [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

// Name and tag travel together: a tag belongs to one name in one folder.
void requireNamePair(const std::optional<std::string>& nameEnc, const std::optional<std::string>& nameTag) {
    // Both absent is fine and means the name is not being changed. After this test, callers can
    // look at nameTag alone to know whether a new name was given.
    if (nameEnc.has_value() != nameTag.has_value()) {
        throw ServiceError(400, "bad_request", "nameEnc and nameTag go together.");
    }
    if ((nameEnc && nameEnc->empty()) || (nameTag && nameTag->empty())) throw ServiceError(400, "bad_request", "A name can't be empty.");
}

// A string as JSON. Plain ASCII text (ids, base64url names and tags) is quoted as it is; anything
// else goes through the JSON library so that escaping stays exactly the library's.
void appendString(std::string& out, const std::string& text) {
    // Quotes, backslashes, control characters and bytes from 0x80 up make the text not plain. The
    // cast keeps those high bytes from comparing as negative numbers.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
        out += json::Json(text).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// One member of a node, by the kind of its field; an absent optional is left out.
void appendMember(std::string& out, const char* name, const std::string& value);
// These overloads must be declared before the template below. When it is instantiated, only
// argument-dependent lookup can find later declarations, and std::int64_t and bool have no
// namespace to search, nor does std::string lead to this one.
void appendMember(std::string& out, const char* name, std::int64_t value);
// A string literal passed as the value would pick this overload, because pointer to bool is a
// built-in conversion and wins over building a std::string. Pass a std::string when text is meant.
void appendMember(std::string& out, const char* name, bool value);
template <typename T>
void appendMember(std::string& out, const char* name, const std::optional<T>& value) {
    if (value) appendMember(out, name, *value);
}

// Decides on the comma from the last character written, so the object must already be open in out;
// back() on an empty string is undefined. After "{" the key follows directly, after {"a":1 it gets
// a comma first. The key is not escaped, so it has to be plain text.
void appendKey(std::string& out, const char* name) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += name;
    out += "\":";
}

void appendMember(std::string& out, const char* name, const std::string& value) {
    appendKey(out, name);
    appendString(out, value);
}

void appendMember(std::string& out, const char* name, std::int64_t value) {
    appendKey(out, name);
    out += std::to_string(value);
}

void appendMember(std::string& out, const char* name, bool value) {
    appendKey(out, name);
    out += value ? "true" : "false";
}

// One node of the change feed, written straight into the page: the same object RemoteNode's
// encoding makes, from the same field list, without building a JSON tree for each of a page's
// thousand nodes.
void appendNode(std::string& out, const RemoteNode& node) {
    out += '{';
    // The type of each field's member selects the appendMember overload at compile time, and
    // optional members go through the template that drops them when empty. A new kind of field
    // needs an overload of its own.
    records::forEachField(RemoteNode::fields(), [&](const auto& field) { appendMember(out, field.key, node.*(field.member)); });
    out += '}';
}

}  // namespace

// The handlers capture nothing and reach the service through the call. Each one takes mutex_ and
// holds it until its reply is built, and the methods ending in Locked are called under that lock.
// The mutex is not recursive, so such a method must not take it again. Refusals are thrown as
// ServiceError.
void TestService::installTreeRoutes() {
    // The change feed: every node whose latest change is after the cursor, oldest change first.
    route("GET", "v1/changes", Access::token, [](Call& call) {
        const std::int64_t since = queryInteger(call, "since");
        // A limit of 0 or less becomes 1 and 5000 becomes 1000. With at least one node per page, a
        // client that follows the cursor moves forward whenever there is something newer.
        const std::int64_t limit = std::clamp<std::int64_t>(queryInteger(call, "limit"), 1, 1000);
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        Reply reply;
        reply.body = R"({"nodes":[)";
        std::int64_t cursor = since;
        std::int64_t count = 0;
        // upper_bound is strict: with changes 5, 7 and 9 and since=7, the page starts at 9, so the
        // node at the cursor isn't sent twice.
        auto it = s.bySeq_.upper_bound(since);
        for (; it != s.bySeq_.end() && count < limit; ++it, ++count) {
            if (count > 0) reply.body += ',';
            appendNode(reply.body, *it->second.node);
            // If nothing is newer, the cursor stays at since and the client can ask again with the
            // same value.
            cursor = it->first;
        }
        // Whether more follows is read from the iterator, not from the count. With limit 2, three
        // newer changes leave the iterator on the third and give true; exactly two leave it at the
        // end and give false.
        reply.body += R"(],"cursor":)" + std::to_string(cursor) + R"(,"more":)" + (it != s.bySeq_.end() ? "true" : "false") + "}";
        return reply;
    });

    route("POST", "v1/nodes", Access::token, [](Call& call) {
        const json::Json body = call.jsonObject();
        const std::string parentId = body::requireString(body, "parentId");
        const std::string type = body::requireString(body, "type");
        const std::string nameEnc = body::requireString(body, "nameEnc");
        const std::string nameTag = body::requireString(body, "nameTag");
        const std::int64_t mtime = body::requireInt(body, "mtime");
        const std::optional<std::string> id = body::optionalString(body, "id");
        if (type != "folder") throw ServiceError(400, "bad_request", "Only folders are made this way.");
        // Both values are required strings here, so only the check for empty ones can refuse.
        requireNamePair(nameEnc, nameTag);
        if (id && !validId(*id)) throw ServiceError(400, "bad_request", "That id is not valid.");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        // Every check under the lock comes before the node is made, so a refused request leaves
        // the tree as it was.
        s.requireLiveFolderLocked(parentId);
        if (id && s.nodes_.count(*id)) throw ServiceError(409, "conflict", "That id is already in use.");
        s.checkNameFreeLocked(parentId, nameTag, "");
        RemoteNode node = s.freshNodeLocked(parentId, "folder", nameEnc, nameTag, id);
        node.mtime = mtime;
        return Reply::json(s.insertNodeLocked(std::move(node)).toJson());
    });

    // Rename, move, modification time. A move needs the name's tag for its new folder.
    route("PATCH", "v1/nodes/:id", Access::token, [](Call& call) {
        const json::Json body = call.jsonObject();
        const auto parentId = body::optionalString(body, "parentId");
        const auto nameEnc = body::optionalString(body, "nameEnc");
        const auto nameTag = body::optionalString(body, "nameTag");
        const auto mtime = body::optionalInt(body, "mtime");
        const auto replace = body::optionalBool(body, "replace");
        requireNamePair(nameEnc, nameTag);
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        RemoteNode& node = s.requireNodeLocked(call.param("id"));
        if (!s.isLive(node)) throw ServiceError(404, "not_found", "That item is in the trash.");
        // nameTag stands for the whole name, since requireNamePair has refused one half without
        // the other. The root's modification time can still be changed.
        if (node.id == "root" && (parentId || nameTag)) throw ServiceError(400, "bad_request", "The root folder can't be moved or renamed.");
        // Naming the folder the item is already in doesn't count as a move, so it needs no new
        // tag.
        const bool moving = parentId && (!node.parentId || *parentId != *node.parentId);
        if (moving && !nameTag) throw ServiceError(400, "needs_name", "A move needs the name's tag for the new folder.", {}, "needs_name");
        const std::string targetParent = parentId ? *parentId : node.parentId.value_or("root");
        if (parentId) {
            s.requireLiveFolderLocked(*parentId);
            // With folder B inside folder A, moving A into B would make a loop that no longer
            // hangs from the root.
            if (s.isInsideLocked(*parentId, node.id)) throw ServiceError(400, "bad_move", "A folder can't go inside itself.");
        }
        if (nameTag || moving) {
            const std::string tag = nameTag ? *nameTag : node.nameTag;
            if (auto existing = s.nameTakenLocked(targetParent, tag, node.id)) {
                // The 409 carries the id of the item in the way. With replace set, that item goes
                // to the trash before this node takes the name.
                if (!replace.value_or(false)) throw ServiceError(409, "conflict", "An item with that name already exists.", *existing);
                s.trashLocked(*existing, s.nowMs());
            }
        }
        if (moving) s.reparentLocked(node, *parentId);
        if (nameEnc) node.nameEnc = *nameEnc;
        if (nameTag) node.nameTag = *nameTag;
        if (mtime) node.mtime = *mtime;
        // The whole edit happens under one lock, which the change feed takes too, so a page can't
        // show a node with only half of it applied.
        s.touchLocked(node);
        return Reply::json(node.toJson());
    });

    // Into the trash, or with purge=1 gone for good.
    route("DELETE", "v1/nodes/:id", Access::token, [](Call& call) {
        const auto purge = call.queryValue("purge");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        // This is the call's parameter, not the node's own id, so it doesn't depend on the node
        // that purgeLocked is about to remove. For the same reason the purge branch returns
        // without reading node again.
        const std::string& id = call.param("id");
        RemoteNode& node = s.requireNodeLocked(id);
        if (id == "root") throw ServiceError(400, "bad_request", "The root folder can't be deleted.");
        // Only the exact value "1" purges; purge=true or an empty value means the trash. There is
        // no live check as in PATCH, so an item already in the trash can be purged.
        if (purge && *purge == "1") {
            s.purgeLocked(id);
            return Reply::noContent();
        }
        s.trashLocked(id, s.nowMs());
        return Reply::json(node.toJson());
    });

    // Back from the trash: to where it was, or to a given folder under a given name.
    route("POST", "v1/nodes/:id/restore", Access::token, [](Call& call) {
        const json::Json body = call.jsonObject();
        const auto parentId = body::optionalString(body, "parentId");
        const auto nameEnc = body::optionalString(body, "nameEnc");
        const auto nameTag = body::optionalString(body, "nameTag");
        requireNamePair(nameEnc, nameTag);
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        const std::string& id = call.param("id");
        RemoteNode& node = s.requireNodeLocked(id);
        if (!node.deletedAt) throw ServiceError(400, "not_in_trash", "That item is not in the trash.");
        std::string target;
        if (parentId) {
            s.requireLiveFolderLocked(*parentId);
            target = *parentId;
            // The stored tag belongs to the former folder, so it can't serve in another one.
            // Naming the former folder explicitly needs no new name.
            const bool elsewhere = !node.parentId || *node.parentId != target;
            if (elsewhere && !nameTag) {
                throw ServiceError(400, "needs_name", "Restoring into another folder needs a name.", {}, "needs_name");
            }
        } else {
            // The former place must still be there; otherwise the client has to pick one.
            target = node.parentId.value_or("root");
            // Looked up by hand so that a purged or trashed folder is answered with needs_name,
            // which tells the client to ask for a place, and not with a plain failure.
            auto parent = s.nodes_.find(target);
            if (parent == s.nodes_.end() || !s.isLive(parent->second)) {
                throw ServiceError(400, "needs_name", "The item's folder is gone; choose where to restore it.", {}, "needs_name");
            }
        }
        const std::string tag = nameTag ? *nameTag : node.nameTag;
        // Another item may have taken the name while this one was in the trash. There is no
        // replace option here, and the check runs before anything is changed.
        s.checkNameFreeLocked(target, tag, id);
        // Place and name are settled first, and only then is the item brought back, so it returns
        // directly under its final parent and tag.
        if (!node.parentId || *node.parentId != target) s.reparentLocked(node, target);
        if (nameEnc) node.nameEnc = *nameEnc;
        if (nameTag) node.nameTag = *nameTag;
        s.restoreLocked(id);
        s.touchLocked(node);
        return Reply::json(node.toJson());
    });

    // Gives the whole trash in one answer, in the order of trash_, without the cursor and limit of
    // the change feed.
    route("GET", "v1/trash", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        json::Json nodes = json::Json::array();
        for (const auto& [seq, node] : s.trash_) nodes.push_back(node->toJson());
        json::Json answer = json::Json::object();
        answer["nodes"] = std::move(nodes);
        return Reply::json(answer);
    });
}

}  // namespace vt::testing
