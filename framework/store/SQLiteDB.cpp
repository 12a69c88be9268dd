#include "framework/store/SQLiteDB.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

namespace vt {
namespace {

// Never through a symbolic link: the mirror would take over whatever file the link names.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
constexpr int kBusyTimeoutMs = 10000;

sqlite3* openConnection(const std::filesystem::path& path) {
    // The database holds keys and links: a new file is created private to the user before SQLite
    // opens it (SQLite gives its -wal and -shm files the database file's mode). An existing file
    // is left as it is; a symbolic link (even a dangling one) is refused, never followed, and so is
    // anything but a regular file (a FIFO or a device would hang or swallow the mirror), opened
    // without waiting so that whatever stands there is only looked at.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) throw SQLiteDB::DBError("Can't open database at " + path.string());
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) throw SQLiteDB::DBError("Can't open database at " + path.string());
    // SQLite's memory statistics take one process-wide lock on every allocation, which the
    // streaming drive's reading threads then queue on; nothing here reads those statistics. Set
    // once, before the library's first use.
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
    if (rc != SQLITE_OK || db == nullptr) {
        if (db) sqlite3_close_v2(db);
        throw SQLiteDB::DBError("Can't open database at " + path.string());
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

std::string failure(sqlite3* db, const std::string& sql) { return std::string(sqlite3_errmsg(db)) + " in: " + sql; }

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        throw SQLiteDB::DBError(failure(db, sql));
    }
    // Text that holds only white space or comments prepares to no statement at all.
    if (!stmt) throw SQLiteDB::DBError("no SQL statement in: " + sql);
    return stmt;
}

// Binds by position. A value that cannot be bound, or a count that does not match the statement's
// parameters, fails the call: running with a parameter silently left NULL would store or match
// the wrong rows.
void bind(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SQLiteDB::Value>& values, const std::string& sql) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(expected) != values.size()) {
        throw SQLiteDB::DBError("expected " + std::to_string(expected) + " parameter values, got " +
                                std::to_string(values.size()) + " in: " + sql);
    }
    for (std::size_t n = 0; n < values.size(); ++n) {
        const SQLiteDB::Value& v = values[n];
        const int index = static_cast<int>(n) + 1;
        int rc = SQLITE_OK;
        switch (v.kind()) {
            case SQLiteDB::Value::Kind::integer: rc = sqlite3_bind_int64(stmt, index, v.integer()); break;
            case SQLiteDB::Value::Kind::text:
                rc = sqlite3_bind_text64(stmt, index, v.text().data(), v.text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            case SQLiteDB::Value::Kind::real: rc = sqlite3_bind_double(stmt, index, v.real()); break;
            case SQLiteDB::Value::Kind::null: rc = sqlite3_bind_null(stmt, index); break;
        }
        if (rc != SQLITE_OK) throw SQLiteDB::DBError(failure(db, sql));
    }
}

}  // namespace

// Prepared statements by SQL text. Used only under the connection's lock. A statement in use (a
// row reader may run another query, even the same one, on this thread) is never handed out twice:
// the nested call prepares a statement of its own.
struct SQLiteDB::StatementCache {
    static constexpr std::size_t capacity = 128;
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };
    std::unordered_map<std::string, Entry> entries;

    ~StatementCache() {
        for (auto& [sql, e] : entries) sqlite3_finalize(e.stmt);
    }
};

namespace {

// One use of a statement, taken from the cache or prepared, and given back reset on every path out.
class Statement {
public:
    Statement(sqlite3* db, SQLiteDB::StatementCache& cache, const std::string& sql) : cache_(cache), sql_(sql) {
        if (auto it = cache.entries.find(sql); it != cache.entries.end() && !it->second.inUse) {
            it->second.inUse = true;
            stmt = it->second.stmt;
            cached_ = true;
            return;
        }
        stmt = prepare(db, sql);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (cached_) {
            cache_.entries[sql_].inUse = false;
        } else if (cache_.entries.size() < SQLiteDB::StatementCache::capacity && !cache_.entries.contains(sql_)) {
            cache_.entries.emplace(sql_, SQLiteDB::StatementCache::Entry{stmt, false});
        } else {
            sqlite3_finalize(stmt);
        }
    }

    sqlite3_stmt* stmt = nullptr;

private:
    SQLiteDB::StatementCache& cache_;
    const std::string& sql_;
    bool cached_ = false;
};

}  // namespace

std::string SQLiteDB::Row::text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt, column);
    if (!p) return std::string();
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::optional<std::string> SQLiteDB::Row::textOrNil(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

std::int64_t SQLiteDB::Row::int64(int column) const { return sqlite3_column_int64(stmt, column); }

std::optional<std::int64_t> SQLiteDB::Row::int64OrNil(int column) const {
    if (isNull(column)) return std::nullopt;
    return int64(column);
}

double SQLiteDB::Row::real(int column) const { return sqlite3_column_double(stmt, column); }

bool SQLiteDB::Row::isNull(int column) const { return sqlite3_column_type(stmt, column) == SQLITE_NULL; }

SQLiteDB::SQLiteDB(const std::filesystem::path& path)
    : handle(openConnection(path)), statements_(std::make_unique<StatementCache>()) {
    try {
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;");
    } catch (...) {
        sqlite3_close_v2(handle);
        throw;
    }
}

SQLiteDB::~SQLiteDB() {
    statements_.reset();
    sqlite3_close_v2(handle);
}

std::filesystem::path SQLiteDB::file() const {
    const char* name = sqlite3_db_filename(handle, "main");
    return name ? std::filesystem::path(name) : std::filesystem::path();
}

void SQLiteDB::exec(const std::string& sql) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? std::string(message) : std::string(sqlite3_errmsg(handle));
        sqlite3_free(message);
        throw DBError(std::move(text));
    }
    sqlite3_free(message);
}

void SQLiteDB::queryRows(const std::string& sql, const std::vector<Value>& values,
                         const std::function<void(const Row&)>& onRow) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Statement s(handle, *statements_, sql);
    bind(handle, s.stmt, values, sql);
    const Row row(s.stmt);
    for (;;) {
        const int rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_ROW) {
            onRow(row);
        } else if (rc == SQLITE_DONE) {
            return;
        } else {
            throw DBError(failure(handle, sql));
        }
    }
}

std::int64_t SQLiteDB::run(const std::string& sql, const std::vector<Value>& values) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Statement s(handle, *statements_, sql);
    bind(handle, s.stmt, values, sql);
    const int rc = sqlite3_step(s.stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw DBError(failure(handle, sql));
    return sqlite3_changes64(handle);
}

void SQLiteDB::rollbackQuietly() noexcept {
    try {
        exec("ROLLBACK");
    } catch (...) {
        // The body's or the commit's error is the one that counts.
    }
}

}  // namespace vt
