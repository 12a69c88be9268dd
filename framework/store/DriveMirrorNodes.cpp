// The mirror's node queries: lookups, listings, counts and sums over the node table.

#include <climits>
#include <unordered_set>

#include "framework/store/Clock.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/DriveMirrorSupport.h"
#include "framework/store/FileKind.h"
#include "platform/unicode/Unicode.h"

namespace vt {

using namespace mirrordb;

// Applies no filter, so trashed and purged rows are found too. isTrashRoot(), path() and
// isEffectivelyPinned() look up parents through it and so see those in any state.
std::optional<LocalNode> DriveMirror::node(const std::string& id) {
    auto rows = db.query(selectNodes("WHERE id=?"), {textValue(id)}, nodeFromRow);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Finds live nodes only. If several share the content id, which one comes back is unspecified, as
// the query sets no order.
std::optional<LocalNode> DriveMirror::nodeByContentId(const std::string& contentId) {
    auto rows = db.query(selectNodes("WHERE content_id=? AND purged=0 AND deleted_at IS NULL LIMIT 1"),
                         {textValue(contentId)}, nodeFromRow);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<LocalNode> DriveMirror::children(const std::string& parentId, bool includeDeleted) {
    std::string filter = "WHERE parent_id=? AND purged=0";
    if (!includeDeleted) filter += " AND deleted_at IS NULL";
    // NOCASE folds only ASCII letters, so names that differ in the case of other letters are not
    // sorted as equals.
    filter += " ORDER BY name COLLATE NOCASE";
    // Room for every row at once: a big folder's rows are not moved again and again as the
    // list grows. The count is only a hint; the rows are whatever the query returns.
    std::vector<LocalNode> rows;
    // The count reuses the filter up to its ORDER BY, so both statements select by the same
    // conditions. max() keeps a negative number from becoming a huge size_t in the cast.
    rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(
        0, firstInt(db, "SELECT COUNT(*) FROM nodes " + filter.substr(0, filter.find(" ORDER BY")), {textValue(parentId)}))));
    db.forEachRow(selectNodes(filter), {textValue(parentId)}, [&rows](const Row& row) { rows.push_back(nodeFromRow(row)); });
    return rows;
}

// Compares the names in code, by their Unicode comparison form, which SQLite's NOCASE can't do.
// That means loading all live children on each call; the first match in listing order wins.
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

// Leaves out the root, as both forms of allLive() do, so the number matches the rows they list.
std::int64_t DriveMirror::liveCount() {
    return firstInt(db, "SELECT COUNT(*) FROM nodes WHERE purged=0 AND deleted_at IS NULL AND id != ?",
                    {textValue(std::string(rootId))});
}

// Ordering by id gives the pages a fixed sequence. The offset counts rows, though, so nodes added
// or removed between two calls shift the later pages; liveAfter() pages by id instead.
std::vector<LocalNode> DriveMirror::allLive(std::int64_t limit, std::int64_t offset) {
    return db.query(selectNodes("WHERE purged=0 AND deleted_at IS NULL AND id != ? ORDER BY id LIMIT ? OFFSET ?"),
                    {textValue(std::string(rootId)), intValue(limit), intValue(offset)}, nodeFromRow);
}

std::vector<LocalNode> DriveMirror::allLive() {
    return db.query(selectNodes("WHERE purged=0 AND deleted_at IS NULL AND id != ?"), {textValue(std::string(rootId))},
                    nodeFromRow);
}

// The bound is exclusive, so a caller can pass the last seq it has handled. Trashed and purged
// rows are included, which lets the caller learn of removals as well.
std::vector<LocalNode> DriveMirror::changed(std::int64_t since) {
    return db.query(selectNodes("WHERE seq > ? ORDER BY seq"), {intValue(since)}, nodeFromRow);
}

// A trashed node is a root unless its parent was trashed with the same deleted_at. If a folder and
// its file both carry 500, only the folder is listed; if the file carries 400, it was trashed on
// its own and both are. The left join keeps nodes whose parent row is absent.
std::vector<LocalNode> DriveMirror::trashRoots() {
    const std::string sql = "SELECT " + nodeColumnsOfN() +
                            " FROM nodes n LEFT JOIN nodes p ON p.id = n.parent_id"
                            " WHERE n.deleted_at IS NOT NULL AND n.purged = 0 AND (p.id IS NULL OR p.deleted_at IS NULL"
                            " OR p.deleted_at != n.deleted_at) ORDER BY n.deleted_at DESC";
    return db.query(sql, {}, nodeFromRow);
}

// The rule of trashRoots() for one node. trashRootsAmong() and itemFacts() state it again in SQL,
// so the four must stay in step.
bool DriveMirror::isTrashRoot(const LocalNode& n) {
    if (!n.deletedAt) return false;
    if (!n.parentId) return true;
    auto parent = node(*n.parentId);
    if (!parent) return true;
    // Compares optionals: a live parent holds no value and therefore differs from the node's time,
    // which makes the node a root.
    return parent->deletedAt != n.deletedAt;
}

// Walks the live tree with an explicit stack, so depth costs no call stack. A folder's children
// are all added before any of its subfolders is opened, hence a listed node comes after the parent
// it was reached through. The starting folder itself is not in the result, even within a cycle.
std::vector<LocalNode> DriveMirror::descendants(const std::string& folderId) {
    std::vector<LocalNode> result;
    std::vector<std::string> work{folderId};
    // Rows of different ages can form a parent cycle; never visit a folder twice.
    std::unordered_set<std::string> visited{folderId};
    while (!work.empty()) {
        std::string id = std::move(work.back());
        work.pop_back();
        for (auto& c : children(id, false)) {
            // A folder seen for the first time is queued and then also falls through to the
            // push_back below. Its id is copied here because c is moved from there.
            if (c.isFolder && visited.insert(c.id).second) work.push_back(c.id);
            else if (c.isFolder) continue;  // already listed through another parent
            result.push_back(std::move(c));
        }
    }
    return result;
}

// Collects names upwards and joins them in reverse: for b.txt in folder A under the root, names is
// {b.txt, A} and the result "A/b.txt". The root's own name is left out, and an unknown id gives an
// empty string.
std::string DriveMirror::path(const std::string& id) {
    auto current = node(id);
    if (!current || current->isRoot()) return "";
    std::vector<std::string> names;
    while (true) {
        // Ends the climb if parent links form a cycle; a deeper path loses its topmost names.
        if (names.size() >= 256) break;
        names.push_back(current->name);
        if (!current->parentId) break;
        auto parent = node(*current->parentId);
        // With the parent's row absent, the path starts at the highest ancestor that was found.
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
    std::map<std::string, std::int64_t> out;
    // The callback works through its side effect on the map; the 0 it returns only satisfies
    // query(), which gathers a value per row.
    db.query("SELECT name, size FROM nodes WHERE purged=0 AND deleted_at IS NULL AND type='file'", {}, [&](const Row& r) {
        std::string kind = FileKind::of(r.text(0)).rawValue();
        std::int64_t& sum = out[kind];
        // The builtin stores the wrapped result on overflow, so the sum is reset to the maximum.
        // Further positive sizes overflow again and leave it there.
        if (__builtin_add_overflow(sum, r.int64(1), &sum)) sum = INT64_MAX;
        return 0;
    });
    return out;
}

std::vector<LocalNode> DriveMirror::search(const std::string& query, std::int64_t limit) {
    std::string pattern = "%";
    for (char c : query) {
        // A percent sign is LIKE's wildcard for any run of characters, so it is dropped from the
        // query: "50%" searches for "%50%".
        if (c != '%') pattern.push_back(c);
    }
    pattern += "%";
    return db.query(selectNodes("WHERE purged=0 AND deleted_at IS NULL AND id != 'root' AND name LIKE ? "
                                "ORDER BY mtime DESC LIMIT ?"),
                    {textValue(pattern), intValue(limit)}, nodeFromRow);
}

// ---- Queries of the front ends ----
// Statement texts are built once and never destroyed: reads on detached workers may still run
// while the process exits.

std::optional<DriveMirror::ItemFacts> DriveMirror::itemFacts(const std::string& id) {
    // Whether the id is pinned, whether a file has an unexpired share row, a folder's live
    // children, and whether a trashed node is the top of what was trashed together.
    static const std::string& sql = *new std::string(
        "SELECT " + nodeColumnsOfN() +
        ", EXISTS(SELECT 1 FROM pins WHERE id=n.id)"
        ", CASE WHEN n.type='folder' THEN 0 ELSE EXISTS(SELECT 1 FROM shares WHERE node_id=n.id AND "
        "(expires_at IS NULL OR expires_at > ?)) END"
        ", CASE WHEN n.type='folder' THEN (SELECT COUNT(*) FROM nodes c WHERE c.parent_id=n.id AND c.purged=0 AND "
        "c.deleted_at IS NULL) END"
        ", CASE WHEN n.deleted_at IS NULL THEN 0 WHEN n.parent_id IS NULL THEN 1 ELSE COALESCE((SELECT "
        "p.deleted_at IS NULL OR p.deleted_at != n.deleted_at FROM nodes p WHERE p.id=n.parent_id), 1) END"
        " FROM nodes n WHERE n.id=?");
    // Values bind in the order of the placeholders: the time for the share test comes first, the
    // id last. The extra facts are read from position 15 on, after the node columns, so a column
    // added to nodeColumnsOfN() shifts all four.
    auto rows = db.query(sql, {intValue(Clock::nowMs()), textValue(id)}, [](const Row& row) {
        // Position 17 is NULL for a file, because its CASE has no ELSE; the child count is then
        // absent and not 0.
        return ItemFacts{nodeFromRow(row), row.int64(15) != 0, row.int64(16) != 0, row.int64OrNil(17),
                         row.int64(18) != 0};
    });
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Pages by key: pass the last id of the previous page. Changes to rows before that id neither
// repeat nor skip later ones, and SQLite need not step over the earlier pages as with OFFSET.
std::vector<LocalNode> DriveMirror::liveAfter(const std::string& afterId, std::int64_t limit) {
    static const std::string& sql =
        *new std::string(selectNodes("WHERE purged=0 AND deleted_at IS NULL AND id != ? AND id > ? ORDER BY id LIMIT ?"));
    return db.query(sql, {textValue(std::string(rootId)), textValue(afterId), intValue(limit)}, nodeFromRow);
}

std::vector<DriveMirror::ChildName> DriveMirror::childNames(const std::string& parentId,
                                                            const std::optional<std::int64_t>& deletedAt) {
    static const std::string& sql = *new std::string("SELECT id,name,deleted_at FROM nodes WHERE parent_id=? AND purged=0");
    std::vector<ChildName> out;
    db.query(sql, {textValue(parentId)}, [&](const Row& row) {
        // Optionals compare equal when both are empty, so nullopt selects the live children, and a
        // time selects those trashed with exactly that stamp.
        if (row.int64OrNil(2) == deletedAt) out.push_back(ChildName{row.text(0), row.text(1)});
        return 0;
    });
    return out;
}

namespace {

// The rows among `ids` that meet `condition` (on the row "n" and, when `joinsParent`, its parent
// "p"), whose own values come first.
std::vector<LocalNode> nodesAmong(SQLiteDB& db, const std::string& condition, std::vector<Value> values,
                                  bool joinsParent, std::span<const std::string> ids) {
    if (ids.empty()) return {};
    std::string sql = "SELECT " + nodeColumnsOfN() + " FROM nodes n";
    if (joinsParent) sql += " LEFT JOIN nodes p ON p.id = n.parent_id";
    // The condition is joined with AND, so one that has OR at its top level must bring its own
    // parentheses, as trashRootsAmong() does. Its placeholders precede those of the ids, which is
    // why its values lead the list.
    sql += " WHERE " + condition + " AND n.id IN (";
    values.reserve(values.size() + ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        sql += i == 0 ? "?" : ",?";
        // Each id takes a bound parameter, so the length of `ids` counts against SQLite's limit. A
        // repeated id still yields one row, and rows don't come back in the order of `ids`.
        values.push_back(textValue(ids[i]));
    }
    sql += ")";
    return db.query(sql, values, &DriveMirror::nodeFromRow);
}

}  // namespace

std::vector<LocalNode> DriveMirror::childrenAmong(const std::string& parentId,
                                                  const std::optional<std::int64_t>& deletedAt,
                                                  std::span<const std::string> ids) {
    // The unary plus keeps the parent index out of the query plan: through it a page would read
    // every child of the folder instead of its own rows by id.
    return nodesAmong(db, "+n.parent_id=? AND n.purged=0 AND n.deleted_at IS ?",
                      {textValue(parentId), optInt(deletedAt)}, false, ids);
}

std::vector<LocalNode> DriveMirror::trashRootsAmong(std::span<const std::string> ids) {
    return nodesAmong(db,
                      "n.deleted_at IS NOT NULL AND n.purged=0 AND (p.id IS NULL OR p.deleted_at IS NULL OR "
                      "p.deleted_at != n.deleted_at)",
                      {}, true, ids);
}

// May return several nodes, such as "Report" and "report". Only ASCII case is ignored, so it can
// miss a name that child() would match.
std::vector<LocalNode> DriveMirror::childrenNamed(const std::string& parentId, const std::string& name) {
    static const std::string& sql = *new std::string(
        selectNodes("WHERE parent_id=? AND purged=0 AND deleted_at IS NULL AND name=? COLLATE NOCASE LIMIT 64"));
    return db.query(sql, {textValue(parentId), textValue(name)}, nodeFromRow);
}

// The highest seq covers trashed and purged children too, so it can move when one is removed,
// while the count takes in live ones only.
DriveMirror::ChildrenSummary DriveMirror::childrenSummary(const std::string& parentId) {
    static const std::string& sql = *new std::string(
        "SELECT COALESCE(MAX(seq),0), SUM(CASE WHEN purged=0 AND deleted_at IS NULL THEN 1 ELSE 0 END) FROM nodes "
        "WHERE parent_id=?");
    const auto rows = db.query(sql, {textValue(parentId)},
                               [](const Row& r) { return ChildrenSummary{r.int64(0), r.int64(1)}; });
    return rows.empty() ? ChildrenSummary{} : rows.front();
}

}  // namespace vt
