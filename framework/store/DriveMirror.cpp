#include "framework/store/DriveMirror.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <mutex>
#include <unordered_set>

#include "framework/crypto/KeyRing.h"
#include "framework/store/Clock.h"
#include "framework/store/FileKind.h"
#include "framework/store/VTNotify.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

using Value = SQLiteDB::Value;
using Row = SQLiteDB::Row;

Value textValue(const std::string& s) { return SQLiteDB::t(s); }
Value optText(const std::optional<std::string>& s) { return SQLiteDB::t(s); }
Value intValue(std::int64_t v) { return SQLiteDB::i(v); }
Value optInt(const std::optional<std::int64_t>& v) { return SQLiteDB::i(v); }

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS nodes ("
    "id TEXT PRIMARY KEY, parent_id TEXT, type TEXT NOT NULL, name TEXT NOT NULL, name_tag TEXT NOT NULL, "
    "size INTEGER NOT NULL DEFAULT 0, enc_size INTEGER NOT NULL DEFAULT 0, content_id TEXT, wrapped_key TEXT, "
    "version INTEGER NOT NULL DEFAULT 0, mtime INTEGER NOT NULL DEFAULT 0, ctime INTEGER NOT NULL DEFAULT 0, "
    "deleted_at INTEGER, purged INTEGER NOT NULL DEFAULT 0, seq INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS nodes_parent ON nodes(parent_id);"
    "CREATE INDEX IF NOT EXISTS nodes_seq ON nodes(seq);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS pins (id TEXT PRIMARY KEY, pinned_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS uploads (local_key TEXT PRIMARY KEY, upload_id TEXT NOT NULL, "
    "content_id TEXT NOT NULL, wrapped_key TEXT NOT NULL, node_id TEXT, parent_id TEXT NOT NULL, "
    "name TEXT NOT NULL, size INTEGER NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS transfers (id TEXT PRIMARY KEY, node_id TEXT, name TEXT NOT NULL, "
    "kind TEXT NOT NULL, total INTEGER NOT NULL DEFAULT 0, done INTEGER NOT NULL DEFAULT 0, "
    "state TEXT NOT NULL, error TEXT, updated_at INTEGER NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS shares (id TEXT PRIMARY KEY, node_id TEXT NOT NULL, name TEXT NOT NULL, "
    "link TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER);";

const std::string kUpsertSql =
    "INSERT INTO nodes(" + std::string(DriveMirror::nodeColumns) +
    ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
    "parent_id=excluded.parent_id,type=excluded.type,name=excluded.name,name_tag=excluded.name_tag,"
    "size=excluded.size,enc_size=excluded.enc_size,content_id=excluded.content_id,"
    "wrapped_key=excluded.wrapped_key,version=excluded.version,mtime=excluded.mtime,ctime=excluded.ctime,"
    "deleted_at=excluded.deleted_at,purged=excluded.purged,seq=excluded.seq "
    "WHERE excluded.seq >= nodes.seq";

std::string selectNodes(std::string_view filter) {
    return "SELECT " + std::string(DriveMirror::nodeColumns) + " FROM nodes " + std::string(filter);
}

// The database holds keys and links: create it private to the user before SQLite first opens it,
// so it is never readable by others, not even for a moment.
// The first n code points of a text (never a split UTF-8 sequence).
std::string prefixCodePoints(const std::string& text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(text.size(), i + len);
        ++count;
    }
    return text.substr(0, i);
}

// The display name of a node: "/" becomes ":", NULs go, and names that cannot stand as a file
// name become "Untitled".
std::string cleanName(std::string name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '/') out.push_back(':');
        else if (c != '\0') out.push_back(c);
    }
    if (out.empty() || out == "." || out == "..") return "Untitled";
    return out;
}

std::optional<std::int64_t> parseDecimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = (text[0] == '+') ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    if (start == 1 && (text[1] == '-' || text[1] == '+')) return std::nullopt;
    std::int64_t value = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return value;
}

}  // namespace

// The apply path's prepared statement, kept for the connection's life: a page of 1000 nodes
// must not pay for 1000 prepares.
struct DriveMirror::Statements {
    sqlite3_stmt* upsert = nullptr;
    ~Statements() {
        if (upsert) sqlite3_finalize(upsert);
    }
};

DriveMirror::DriveMirror(const std::filesystem::path& url)
    : db(url), statements_(std::make_unique<Statements>()) {
    db.exec(kSchema);
}

DriveMirror::~DriveMirror() = default;

LocalNode DriveMirror::nodeFromRow(const Row& row) {
    LocalNode n;
    n.id = row.text(0);
    n.parentId = row.textOrNil(1);
    n.isFolder = row.text(2) == "folder";
    n.name = row.text(3);
    n.nameTag = row.text(4);
    n.size = row.int64(5);
    n.encSize = row.int64(6);
    n.contentId = row.textOrNil(7);
    n.wrappedKey = row.textOrNil(8);
    n.version = row.int64(9);
    n.mtime = row.int64(10);
    n.ctime = row.int64(11);
    n.deletedAt = row.int64OrNil(12);
    n.purged = row.int64(13) != 0;
    n.seq = row.int64(14);
    return n;
}

// ---- Writing nodes ----

void DriveMirror::upsertLocked(const LocalNode& n) {
    // Runs with the connection's lock held, so the cached statement is never used by two
    // threads at once.
    sqlite3* handle = db.handle;
    sqlite3_stmt*& stmt = statements_->upsert;
    if (!stmt) {
        if (sqlite3_prepare_v2(handle, kUpsertSql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            stmt = nullptr;
            throw SQLiteDB::DBError(std::string(sqlite3_errmsg(handle)) + " in: " + kUpsertSql);
        }
    }
    struct Reset {
        sqlite3_stmt* s;
        ~Reset() {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    } reset{stmt};

    int rc = SQLITE_OK;
    // The node outlives the step and the bindings are cleared right after it: no copies needed.
    auto text = [&](int i, std::string_view s) {
        if (rc == SQLITE_OK) rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    };
    auto optText = [&](int i, const std::optional<std::string>& s) {
        if (s) text(i, *s);
        else if (rc == SQLITE_OK) rc = sqlite3_bind_null(stmt, i);
    };
    auto integer = [&](int i, std::int64_t v) {
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, i, v);
    };
    text(1, n.id);
    optText(2, n.parentId);
    text(3, n.isFolder ? std::string_view("folder") : std::string_view("file"));
    text(4, n.name);
    text(5, n.nameTag);
    integer(6, n.size);
    integer(7, n.encSize);
    optText(8, n.contentId);
    optText(9, n.wrappedKey);
    integer(10, n.version);
    integer(11, n.mtime);
    integer(12, n.ctime);
    if (n.deletedAt) integer(13, *n.deletedAt);
    else if (rc == SQLITE_OK) rc = sqlite3_bind_null(stmt, 13);
    integer(14, n.purged ? 1 : 0);
    integer(15, n.seq);
    // A value that cannot be bound must not be stored as NULL or stale: fail the write.
    if (rc != SQLITE_OK) throw SQLiteDB::DBError(std::string(sqlite3_errmsg(handle)) + " in: " + kUpsertSql);
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw SQLiteDB::DBError(std::string(sqlite3_errmsg(handle)) + " in: " + kUpsertSql);
    }
}

void DriveMirror::upsert(const LocalNode& node) {
    std::lock_guard<std::recursive_mutex> guard(db.lock);
    upsertLocked(node);
}

std::vector<LocalNode> DriveMirror::apply(const std::vector<RemoteNode>& nodes, const KeyRing& keys) {
    // Open the names before taking the database: decryption needs no lock and holds nobody up.
    std::vector<LocalNode> result;
    result.reserve(nodes.size());
    for (const auto& r : nodes) {
        LocalNode n;
        n.id = r.id;
        n.parentId = r.parentId;
        n.isFolder = r.isFolder();
        if (r.id == rootId || !r.parentId) {
            n.name = "Vantrel";
        } else {
            std::string name;
            try {
                name = keys.decryptName(r.nameEnc);
            } catch (const std::exception&) {
                name = "Unreadable item " + prefixCodePoints(r.id, 8);
            }
            n.name = cleanName(std::move(name));
        }
        n.nameTag = r.nameTag;
        n.size = r.size;
        n.encSize = r.encSize;
        n.contentId = r.contentId;
        n.wrappedKey = r.wrappedKey;
        n.version = r.version;
        n.mtime = r.mtime;
        n.ctime = r.ctime;
        n.deletedAt = r.deletedAt;
        n.purged = r.purged;
        n.seq = r.seq;
        result.push_back(std::move(n));
    }
    if (result.empty()) return result;
    db.transaction([&] {
        for (const auto& n : result) upsertLocked(n);
    });
    return result;
}

void DriveMirror::reset(const std::optional<std::string>& accountId) {
    db.transaction([&] {
        db.exec(
            "DELETE FROM nodes; DELETE FROM meta; DELETE FROM pins; DELETE FROM uploads; DELETE FROM transfers; "
            "DELETE FROM shares;");
        // Recorded inside the same transaction: a mirror emptied for one account must never be
        // left without its account, or a crash between the two would make it look foreign.
        if (accountId) {
            db.run("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                   {textValue("accountId"), textValue(*accountId)});
        }
    });
}

// ---- Node reads ----

namespace {

template <typename F>
auto swallow(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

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

namespace {

std::int64_t firstInt(SQLiteDB& db, const std::string& sql, std::vector<Value> values) {
    return swallow([&]() -> std::int64_t {
        auto rows = db.query(sql, values, [](const Row& r) { return r.int64(0); });
        return rows.empty() ? 0 : rows.front();
    });
}

}  // namespace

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

std::int64_t DriveMirror::maxSeq() { return firstInt(db, "SELECT COALESCE(MAX(seq),0) FROM nodes", {}); }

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

// ---- Meta ----

std::optional<std::string> DriveMirror::meta(const std::string& key) {
    return swallow([&]() -> std::optional<std::string> {
        auto rows = db.query("SELECT value FROM meta WHERE key=?", {textValue(key)}, [](const Row& r) { return r.text(0); });
        if (rows.empty()) return std::nullopt;
        return rows.front();
    });
}

void DriveMirror::setMeta(const std::string& key, const std::optional<std::string>& value) {
    try {
        if (value) {
            db.run("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                   {textValue(key), textValue(*value)});
        } else {
            db.run("DELETE FROM meta WHERE key=?", {textValue(key)});
        }
    } catch (const std::exception&) {
    }
}

std::int64_t DriveMirror::cursor() {
    auto text = meta("cursor");
    if (!text) return 0;
    return parseDecimal(*text).value_or(0);
}

void DriveMirror::setCursor(std::int64_t value) { setMeta("cursor", std::to_string(value)); }

// ---- Pins ----

void DriveMirror::setPinned(const std::string& id, bool pinned) {
    try {
        if (pinned) {
            db.run("INSERT OR REPLACE INTO pins(id,pinned_at) VALUES(?,?)", {textValue(id), intValue(Clock::nowMs())});
        } else {
            db.run("DELETE FROM pins WHERE id=?", {textValue(id)});
        }
    } catch (const std::exception&) {
    }
}

bool DriveMirror::isPinned(const std::string& id) {
    return swallow([&] {
        return !db.query("SELECT 1 FROM pins WHERE id=?", {textValue(id)}, [](const Row&) { return 1; }).empty();
    });
}

std::vector<std::string> DriveMirror::pinnedIds() {
    return swallow([&] {
        return db.query("SELECT id FROM pins ORDER BY pinned_at DESC", {}, [](const Row& r) { return r.text(0); });
    });
}

std::set<std::string> DriveMirror::pinnedIdSet() {
    auto ids = pinnedIds();
    return {ids.begin(), ids.end()};
}

bool DriveMirror::isEffectivelyPinned(const std::string& id) {
    std::string current = id;
    for (int tested = 0; tested < 256; ++tested) {
        if (isPinned(current)) return true;
        auto n = node(current);
        if (!n || !n->parentId) return false;
        current = *n->parentId;
    }
    return false;
}

// ---- Share links ----

void DriveMirror::saveShare(const DriveShareLink& s) {
    try {
        db.run("INSERT OR REPLACE INTO shares(id,node_id,name,link,created_at,expires_at) VALUES(?,?,?,?,?,?)",
               {textValue(s.id), textValue(s.nodeId), textValue(s.name), textValue(s.link), intValue(s.createdAt),
                optInt(s.expiresAt)});
    } catch (const std::exception&) {
    }
}

std::vector<DriveShareLink> DriveMirror::shares() {
    return swallow([&] {
        return db.query("SELECT id,node_id,name,link,created_at,expires_at FROM shares ORDER BY created_at DESC", {},
                        [](const Row& r) {
                            return DriveShareLink{r.text(0), r.text(1), r.text(2), r.text(3), r.int64(4),
                                                  r.int64OrNil(5)};
                        });
    });
}

std::optional<DriveShareLink> DriveMirror::shareForNode(const std::string& nodeId) {
    const std::int64_t now = Clock::nowMs();
    for (auto& s : shares()) {
        if (s.nodeId == nodeId && (!s.expiresAt || *s.expiresAt > now)) return std::move(s);
    }
    return std::nullopt;
}

std::set<std::string> DriveMirror::sharedNodeIds() {
    return swallow([&] {
        auto ids = db.query("SELECT node_id FROM shares WHERE expires_at IS NULL OR expires_at > ?",
                            {intValue(Clock::nowMs())}, [](const Row& r) { return r.text(0); });
        return std::set<std::string>(ids.begin(), ids.end());
    });
}

void DriveMirror::removeShare(const std::string& id) {
    try {
        db.run("DELETE FROM shares WHERE id=?", {textValue(id)});
    } catch (const std::exception&) {
    }
}

// ---- Pending uploads ----

namespace {

const char* const kUploadColumns = "local_key,upload_id,content_id,wrapped_key,node_id,parent_id,name,size,created_at";

DriveMirror::PendingUpload uploadFromRow(const Row& r) {
    return DriveMirror::PendingUpload{r.text(0), r.text(1),  r.text(2),  r.text(3),  r.textOrNil(4),
                                      r.text(5), r.text(6), r.int64(7), r.int64(8)};
}

}  // namespace

void DriveMirror::savePendingUpload(const PendingUpload& u) {
    try {
        db.run("INSERT OR REPLACE INTO uploads(" + std::string(kUploadColumns) + ") VALUES(?,?,?,?,?,?,?,?,?)",
               {textValue(u.localKey), textValue(u.uploadId), textValue(u.contentId), textValue(u.wrappedKey),
                optText(u.nodeId), textValue(u.parentId), textValue(u.name), intValue(u.size), intValue(u.createdAt)});
    } catch (const std::exception&) {
    }
}

std::optional<DriveMirror::PendingUpload> DriveMirror::pendingUpload(const std::string& localKey) {
    return swallow([&]() -> std::optional<PendingUpload> {
        auto rows = db.query("SELECT " + std::string(kUploadColumns) + " FROM uploads WHERE local_key=?",
                             {textValue(localKey)}, uploadFromRow);
        if (rows.empty()) return std::nullopt;
        return rows.front();
    });
}

std::vector<DriveMirror::PendingUpload> DriveMirror::pendingUploads(const std::string& localKeyPrefix) {
    auto all = swallow([&] { return db.query("SELECT " + std::string(kUploadColumns) + " FROM uploads", {}, uploadFromRow); });
    std::vector<PendingUpload> out;
    for (auto& u : all) {
        if (u.localKey.compare(0, localKeyPrefix.size(), localKeyPrefix) == 0) out.push_back(std::move(u));
    }
    return out;
}

void DriveMirror::removePendingUpload(const std::string& localKey) {
    try {
        db.run("DELETE FROM uploads WHERE local_key=?", {textValue(localKey)});
    } catch (const std::exception&) {
    }
}

// ---- Transfers ----

void DriveMirror::upsertTransfer(const TransferRecord& t, bool notify) {
    try {
        db.run("INSERT INTO transfers(id,node_id,name,kind,total,done,state,error,updated_at,created_at) "
               "VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET node_id=excluded.node_id,"
               "name=excluded.name,total=excluded.total,done=excluded.done,state=excluded.state,"
               "error=excluded.error,updated_at=excluded.updated_at",
               {textValue(t.id), optText(t.nodeId), textValue(t.name), textValue(TransferRecord::text(t.kind)),
                intValue(t.total), intValue(t.done), textValue(TransferRecord::text(t.state)), optText(t.error),
                intValue(t.updatedAt), intValue(t.createdAt)});
    } catch (const std::exception&) {
    }
    if (notify) VTNotify::post(VTNotify::transfers);
}

std::vector<TransferRecord> DriveMirror::transfers(bool activeOnly, std::int64_t limit) {
    std::string sql = "SELECT id,node_id,name,kind,total,done,state,error,updated_at,created_at FROM transfers";
    if (activeOnly) sql += " WHERE state IN ('queued','active','waiting','paused')";
    sql += " ORDER BY (state='active') DESC, updated_at DESC LIMIT ?";
    return swallow([&] {
        return db.query(sql, {intValue(limit)}, [](const Row& r) {
            TransferRecord t;
            t.id = r.text(0);
            t.nodeId = r.textOrNil(1);
            t.name = r.text(2);
            t.kind = TransferRecord::kindFromText(r.text(3));
            t.total = r.int64(4);
            t.done = r.int64(5);
            t.state = TransferRecord::stateFromText(r.text(6));
            t.error = r.textOrNil(7);
            t.updatedAt = r.int64(8);
            t.createdAt = r.int64(9);
            return t;
        });
    });
}

void DriveMirror::pruneTransfers() {
    const std::int64_t now = Clock::nowMs();
    try {
        db.run("DELETE FROM transfers WHERE state IN ('done','failed') AND updated_at < ?", {intValue(now - 86400000)});
    } catch (const std::exception&) {
    }
    try {
        db.run("UPDATE transfers SET state='failed', error='Interrupted' WHERE state IN ('active','queued','waiting') "
               "AND updated_at < ?",
               {intValue(now - 600000)});
    } catch (const std::exception&) {
    }
}

void DriveMirror::clearFinishedTransfers() {
    try {
        db.run("DELETE FROM transfers WHERE state IN ('done','failed')", {});
    } catch (const std::exception&) {
    }
    VTNotify::post(VTNotify::transfers);
}

}  // namespace vt
