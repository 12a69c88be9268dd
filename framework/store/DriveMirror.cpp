#include "framework/store/DriveMirror.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include "framework/crypto/KeyRing.h"
#include "framework/store/DriveMirrorSupport.h"
#include "platform/tasks/Task.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

using namespace mirrordb;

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
    "name TEXT NOT NULL, size INTEGER NOT NULL, created_at INTEGER NOT NULL, file_identity TEXT);"
    "CREATE TABLE IF NOT EXISTS transfers (id TEXT PRIMARY KEY, node_id TEXT, name TEXT NOT NULL, "
    "kind TEXT NOT NULL, total INTEGER NOT NULL DEFAULT 0, done INTEGER NOT NULL DEFAULT 0, "
    "state TEXT NOT NULL, error TEXT, updated_at INTEGER NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS shares (id TEXT PRIMARY KEY, node_id TEXT NOT NULL, name TEXT NOT NULL, "
    "link TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER);";

// A sync writes pages of a thousand nodes whose random ids land all over the id and parent
// indexes, so every page dirties about a page of each index per node. A page cache that holds the
// indexes of a large drive (64 MiB at most, and only what is used) keeps them from being read
// back for every insert, and checkpointing after about 40 MiB of log instead of 4 MiB writes each
// often-dirtied page back once rather than after every few pages of nodes. After a checkpoint the
// log file is cut back to 64 MiB. Durability is unchanged: write-ahead log, synchronous=NORMAL.
const char* const kConnectionTuning =
    "PRAGMA cache_size=-65536; PRAGMA wal_autocheckpoint=10000; PRAGMA journal_size_limit=67108864;";

// Name lookups in large folders ask by parent and name, ignoring ASCII case. Only readers that
// look names up (the streaming drive) ask for it: every sync pays for keeping it.
const char* const kNameIndex = "CREATE INDEX IF NOT EXISTS nodes_parent_name ON nodes(parent_id, name COLLATE NOCASE)";

const std::string kUpsertSql =
    "INSERT INTO nodes(" + std::string(DriveMirror::nodeColumns) +
    ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
    "parent_id=excluded.parent_id,type=excluded.type,name=excluded.name,name_tag=excluded.name_tag,"
    "size=excluded.size,enc_size=excluded.enc_size,content_id=excluded.content_id,"
    "wrapped_key=excluded.wrapped_key,version=excluded.version,mtime=excluded.mtime,ctime=excluded.ctime,"
    "deleted_at=excluded.deleted_at,purged=excluded.purged,seq=excluded.seq "
    "WHERE excluded.seq >= nodes.seq";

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
    db.exec(kConnectionTuning);
    db.exec(kSchema);
    // Databases made before pending uploads recorded the file's identity lack the column; their
    // rows keep it empty and are never resumed.
    const auto hasIdentity = [&] {
        const auto columns =
            db.query("SELECT name FROM pragma_table_info('uploads')", {}, [](const Row& r) { return r.text(0); });
        return std::find(columns.begin(), columns.end(), "file_identity") != columns.end();
    };
    if (!hasIdentity()) {
        try {
            db.exec("ALTER TABLE uploads ADD COLUMN file_identity TEXT");
        } catch (const std::exception&) {
            // Another connection may have added it a moment ago.
            if (!hasIdentity()) throw;
        }
    }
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

namespace {

// A service node as the mirror stores it: the name opened and cleaned, the rest as it came.
LocalNode openNode(const RemoteNode& r, const KeyRing& keys) {
    LocalNode n;
    n.id = r.id;
    n.parentId = r.parentId;
    n.isFolder = r.isFolder();
    if (r.id == DriveMirror::rootId || !r.parentId) {
        n.name = "Vantrel";
    } else {
        std::string name;
        try {
            name = keys.decryptName(r.nameEnc);
        } catch (const std::exception&) {
            name = "Unreadable item " + std::string(unicode::prefix(r.id, {.codePoints = 8}));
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
    return n;
}

// Nodes opened per worker task: small batches are opened on the calling thread alone, a page of
// the change feed in about eight parts.
std::size_t openingChunk(std::size_t count) { return std::max<std::size_t>(64, (count + 7) / 8); }

}  // namespace

std::vector<LocalNode> DriveMirror::apply(const std::vector<RemoteNode>& nodes, const KeyRing& keys) {
    std::vector<LocalNode> result(nodes.size());
    if (result.empty()) return result;
    // Opening the names costs about as much as writing the rows, so a large batch is opened in
    // parts on worker tasks while the rows of the parts already opened are written. The first
    // part is opened before the database is taken, so that the lock is held only while rows are
    // written or the next part, already under way, is finished.
    const std::size_t chunk = openingChunk(nodes.size());
    const auto open = [&](std::size_t begin) {
        const std::size_t end = std::min(nodes.size(), begin + chunk);
        for (std::size_t i = begin; i < end; ++i) result[i] = openNode(nodes[i], keys);
    };
    std::vector<Task<void>> opening;
    // The tasks write into `result` and read `nodes`: every one has ended before either goes,
    // whichever way this function is left.
    struct Join {
        std::vector<Task<void>>& tasks;
        ~Join() {
            for (const auto& t : tasks) t.wait();
        }
    } join{opening};
    for (std::size_t begin = chunk; begin < nodes.size(); begin += chunk) {
        opening.push_back(spawnChildTask([&open, begin] { open(begin); }));
    }
    open(0);
    db.transaction([&] {
        for (std::size_t begin = 0; begin < result.size(); begin += chunk) {
            if (begin > 0) opening[begin / chunk - 1].value();
            const std::size_t end = std::min(result.size(), begin + chunk);
            for (std::size_t i = begin; i < end; ++i) upsertLocked(result[i]);
        }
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

bool DriveMirror::ensureNameIndex() {
    try {
        db.exec(kNameIndex);
        return true;
    } catch (const SQLiteDB::DBError&) {
        return false;
    }
}

}  // namespace vt
