#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vt {

// The one wrapper through which every SQL statement runs: one SQLite connection, every use of it
// serialised by one recursive lock (so a transaction body can run statements on the same object),
// every failure turned into DBError. Prepared statements are kept per SQL text (a bounded number)
// and reset after every use, so a frequent query is parsed once and never holds a read open.
//
// The connection uses the write-ahead log with a 10-second busy timeout, so several processes
// can share one database file: readers proceed while one process writes, and a writer that
// finds the database locked waits up to 10 seconds.
class SQLiteDB final {
public:
    // A failure of the database; what() / description() is the readable text.
    class DBError : public Error {
    public:
        explicit DBError(std::string description) : Error(std::move(description)) {}
        const std::string& description() const noexcept { return message(); }
    };

    // A value bound to a "?" parameter: a signed 64-bit integer, a text (UTF-8), a double or NULL.
    class Value {
    public:
        enum class Kind { integer, text, real, null };

        Value() = default;  // NULL
        Value(std::nullptr_t) {}
        template <typename I>
            requires std::integral<I>
        Value(I v) : v_(static_cast<std::int64_t>(v)) {}
        Value(double v) : v_(v) {}
        Value(std::string v) : v_(std::move(v)) {}
        Value(const char* v) {
            if (v) v_ = std::string(v);
        }

        Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
        bool isNull() const noexcept { return kind() == Kind::null; }
        std::int64_t integer() const { return std::get<std::int64_t>(v_); }
        const std::string& text() const { return std::get<std::string>(v_); }
        double real() const { return std::get<double>(v_); }

        bool operator==(const Value&) const = default;

    private:
        std::variant<std::int64_t, std::string, double, std::monostate> v_{std::monostate{}};
    };

    // Values from optional or Boolean data: absent gives NULL, Booleans are stored as 0 or 1.
    static Value t(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
    static Value i(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }
    static Value b(bool v) { return Value(std::int64_t{v ? 1 : 0}); }

    // The row being stepped, handed to a query's row reader; valid only during that call.
    // Column indexes are zero-based.
    class Row {
    public:
        explicit Row(sqlite3_stmt* statement) : stmt(statement) {}

        std::string text(int column) const;  // NULL gives ""
        std::optional<std::string> textOrNil(int column) const;
        std::int64_t int64(int column) const;  // SQLite's conversion; NULL gives 0
        std::optional<std::int64_t> int64OrNil(int column) const;
        double real(int column) const;
        bool isNull(int column) const;

        sqlite3_stmt* const stmt;
    };

    // Opens or creates the database at the path (read-write, create, full mutex), sets the busy
    // timeout and the connection's pragmas. Throws DBError.
    explicit SQLiteDB(const std::filesystem::path& path);
    // Closes the connection (deferred: SQLite waits for any statement still open).
    ~SQLiteDB();
    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;

    // Runs a script of one or more statements, without parameters or result rows.
    void exec(const std::string& sql);

    // Runs the first statement of `sql` with `values` bound to its parameters in order and maps
    // every result row with `reader`. A reader's error is rethrown unchanged.
    template <typename F>
    auto query(const std::string& sql, const std::vector<Value>& values, F&& reader)
        -> std::vector<std::invoke_result_t<F&, const Row&>>;

    // The same, handing every result row to `onRow` instead of collecting them.
    void forEachRow(const std::string& sql, const std::vector<Value>& values, const std::function<void(const Row&)>& onRow) {
        queryRows(sql, values, onRow);
    }

    // Runs the first statement of `sql` once; returns the number of rows it changed.
    std::int64_t run(const std::string& sql, const std::vector<Value>& values = {});

    // Runs `body` inside one immediate transaction and returns its value. The connection's lock is
    // held throughout, so no other thread's statement falls inside. A failure of the body or of
    // the commit rolls back and is rethrown.
    template <typename F>
    auto transaction(F&& body) -> std::invoke_result_t<F&>;

    sqlite3* const handle;
    // The database file of the connection; empty for a temporary or in-memory database.
    std::filesystem::path file() const;
    // Held by every operation for its whole duration; recursive so operations nest on one thread.
    std::recursive_mutex lock;

    // The connection's prepared statements (internal to the wrapper).
    struct StatementCache;

private:
    std::unique_ptr<StatementCache> statements_;

    void queryRows(const std::string& sql, const std::vector<Value>& values, const std::function<void(const Row&)>& onRow);
    void rollbackQuietly() noexcept;
};

template <typename F>
auto SQLiteDB::query(const std::string& sql, const std::vector<Value>& values, F&& reader)
    -> std::vector<std::invoke_result_t<F&, const Row&>> {
    std::vector<std::invoke_result_t<F&, const Row&>> rows;
    queryRows(sql, values, [&](const Row& row) { rows.push_back(reader(row)); });
    return rows;
}

template <typename F>
auto SQLiteDB::transaction(F&& body) -> std::invoke_result_t<F&> {
    std::lock_guard<std::recursive_mutex> guard(lock);
    exec("BEGIN IMMEDIATE");
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            body();
            exec("COMMIT");
        } else {
            auto result = body();
            exec("COMMIT");
            return result;
        }
    } catch (...) {
        rollbackQuietly();
        throw;
    }
}

}  // namespace vt
