// The mirror's node queries: lookups, listings, counts and sums over the node table.

#include <climits>
#include <unordered_set>

#include "framework/store/DriveMirror.h"
#include "framework/store/DriveMirrorSupport.h"
#include "framework/store/FileKind.h"
#include "platform/unicode/Unicode.h"

namespace vt {

using namespace mirrordb;

std::optional<LocalNode> DriveMirror::node(const std::string& id) {
    return swallow([&]() -> std::optional<LocalNode> {
        auto rows = db.query(selectNodes("WHERE id=?"), {textValue(id)}, nodeFromRow);
        if (rows.empty()) return std::nullopt;
        return rows.front();
    });
}

std::optional<LocalNode> DriveMirror::nodeByContentId(const std::string& contentId) {
    return swallow([&]() -> std::optional<LocalNode> {
        auto rows = db.query(selectNodes("WHERE content_id=? AND purged=0 AND deleted_at IS NULL LIMIT 1"),
                             {textValue(contentId)}, nodeFromRow);
        if (rows.empty()) return std::nullopt;
        return rows.front();
    });
}

std::vector<LocalNode> DriveMirror::children(const std::string& parentId, bool includeDeleted) {
    std::string filter = "WHERE parent_id=? AND purged=0";
    if (!includeDeleted) filter += " AND deleted_at IS NULL";
    filter += " ORDER BY name COLLATE NOCASE";
    return swallow([&] { return db.query(selectNodes(filter), {textValue(parentId)}, nodeFromRow); });
}

std::optional<LocalNode> DriveMirror::child(const std::string& parentId, const std::string& name) {
    const std::string wanted = unicode::comparisonForm(name);
    for (auto& c : children(parentId, false)) {
        if (unicode::comparisonForm(c.name) == wanted) return std::move(c);
    }
    return std::nullopt;
}

std::int64_t DriveMirror::childCount(const std::string& parentId) {
    return firstInt(db, "SELECT COUNT(*) FROM nodes WHERE parent_id=? AND purged=0 AND deleted_at IS NULL",
                    {textValue(parentId)});
}

std::int64_t DriveMirror::liveCount() {
    return firstInt(db, "SELECT COUNT(*) FROM nodes WHERE purged=0 AND deleted_at IS NULL AND id != ?",
                    {textValue(std::string(rootId))});
}

std::vector<LocalNode> DriveMirror::allLive(std::int64_t limit, std::int64_t offset) {
    return swallow([&] {
        return db.query(selectNodes("WHERE purged=0 AND deleted_at IS NULL AND id != ? ORDER BY id LIMIT ? OFFSET ?"),
                        {textValue(std::string(rootId)), intValue(limit), intValue(offset)}, nodeFromRow);
    });
}

std::vector<LocalNode> DriveMirror::allLive() {
    return swallow([&] {
        return db.query(selectNodes("WHERE purged=0 AND deleted_at IS NULL AND id != ?"),
                        {textValue(std::string(rootId))}, nodeFromRow);
    });
}


std::vector<LocalNode> DriveMirror::changed(std::int64_t since) {
    return swallow([&] { return db.query(selectNodes("WHERE seq > ? ORDER BY seq"), {intValue(since)}, nodeFromRow); });
}

std::vector<LocalNode> DriveMirror::trashRoots() {
    std::string columns;
    std::string_view all = nodeColumns;
    while (!all.empty()) {
        auto comma = all.find(',');
        if (!columns.empty()) columns += ",";
        columns += "n." + std::string(all.substr(0, comma));
        all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    }
    const std::string sql = "SELECT " + columns +
                            " FROM nodes n LEFT JOIN nodes p ON p.id = n.parent_id"
                            " WHERE n.deleted_at IS NOT NULL AND n.purged = 0 AND (p.id IS NULL OR p.deleted_at IS NULL"
                            " OR p.deleted_at != n.deleted_at) ORDER BY n.deleted_at DESC";
    return swallow([&] { return db.query(sql, {}, nodeFromRow); });
}

bool DriveMirror::isTrashRoot(const LocalNode& n) {
    if (!n.deletedAt) return false;
    if (!n.parentId) return true;
    auto parent = node(*n.parentId);
    if (!parent) return true;
    return parent->deletedAt != n.deletedAt;
}

std::vector<LocalNode> DriveMirror::descendants(const std::string& folderId) {
    std::vector<LocalNode> result;
    std::vector<std::string> work{folderId};
    // Rows of different ages can form a parent cycle; never visit a folder twice.
    std::unordered_set<std::string> visited{folderId};
    while (!work.empty()) {
        std::string id = std::move(work.back());
        work.pop_back();
        for (auto& c : children(id, false)) {
            if (c.isFolder && visited.insert(c.id).second) work.push_back(c.id);
            else if (c.isFolder) continue;  // already listed through another parent
            result.push_back(std::move(c));
        }
    }
    return result;
}

std::string DriveMirror::path(const std::string& id) {
    auto current = node(id);
    if (!current || current->isRoot()) return "";
    std::vector<std::string> names;
    while (true) {
        if (names.size() >= 256) break;
        names.push_back(current->name);
        if (!current->parentId) break;
        auto parent = node(*current->parentId);
        if (!parent) break;
        current = std::move(parent);
        if (current->isRoot()) break;
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += "/";
        out += *it;
    }
    return out;
}

std::int64_t DriveMirror::totalLiveBytes() {
    return firstInt(db, "SELECT COALESCE(SUM(size),0) FROM nodes WHERE purged=0 AND deleted_at IS NULL AND type='file'",
                    {});
}

std::int64_t DriveMirror::fileCount() {
    return firstInt(db, "SELECT COUNT(*) FROM nodes WHERE purged=0 AND deleted_at IS NULL AND type='file'", {});
}

std::map<std::string, std::int64_t> DriveMirror::bytesByKind() {
    return swallow([&] {
        std::map<std::string, std::int64_t> out;
        db.query("SELECT name, size FROM nodes WHERE purged=0 AND deleted_at IS NULL AND type='file'", {},
                 [&](const Row& r) {
                     std::string kind = FileKind::of(r.text(0)).rawValue();
                     std::int64_t& sum = out[kind];
                     if (__builtin_add_overflow(sum, r.int64(1), &sum)) sum = INT64_MAX;
                     return 0;
                 });
        return out;
    });
}

std::vector<LocalNode> DriveMirror::search(const std::string& query, std::int64_t limit) {
    std::string pattern = "%";
    for (char c : query) {
        if (c != '%') pattern.push_back(c);
    }
    pattern += "%";
    return swallow([&] {
        return db.query(selectNodes("WHERE purged=0 AND deleted_at IS NULL AND id != 'root' AND name LIKE ? "
                                    "ORDER BY mtime DESC LIMIT ?"),
                        {textValue(pattern), intValue(limit)}, nodeFromRow);
    });
}
}  // namespace vt
