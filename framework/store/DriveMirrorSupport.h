#pragma once

// Helpers shared by the mirror's source files (node writes, node queries, bookkeeping); not part
// of the mirror's interface.

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/store/DriveMirror.h"
#include "framework/store/SQLiteDB.h"

namespace vt::mirrordb {

using Value = SQLiteDB::Value;
using Row = SQLiteDB::Row;

inline Value textValue(const std::string& s) { return SQLiteDB::t(s); }
inline Value optText(const std::optional<std::string>& s) { return SQLiteDB::t(s); }
inline Value intValue(std::int64_t v) { return SQLiteDB::i(v); }
inline Value optInt(const std::optional<std::int64_t>& v) { return SQLiteDB::i(v); }

inline std::string selectNodes(std::string_view filter) {
    return "SELECT " + std::string(DriveMirror::nodeColumns) + " FROM nodes " + std::string(filter);
}

// The node column list with each column taken from the table aliased "n", for queries that join
// a node with its parent or children.
inline std::string nodeColumnsOfN() {
    std::string out;
    std::string_view all = DriveMirror::nodeColumns;
    while (!all.empty()) {
        const auto comma = all.find(',');
        if (!out.empty()) out += ',';
        out += "n.";
        out += all.substr(0, comma);
        all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    }
    return out;
}

// One kind of bookkeeping read or write whose failure is ignored: a database problem never stops
// a sync, an upload or a download. No caller hears of it, so it is logged here; a run of such
// failures (a broken database fails every call) logs its first only, and a success ends the run.
class IgnoredFailures {
public:
    explicit constexpr IgnoredFailures(const char* what) : what_(what) {}

    // The value of `f`, or an empty one (none, empty list, 0, false) when it fails.
    template <typename F>
    auto run(F&& f) -> decltype(f()) {
        try {
            if constexpr (std::is_void_v<decltype(f())>) {
                f();
                succeeded();
            } else {
                auto value = f();
                succeeded();
                return value;
            }
        } catch (const std::exception& error) {
            failed(error);
            if constexpr (!std::is_void_v<decltype(f())>) return {};
        }
    }

private:
    void succeeded() noexcept {
        if (failing_.load(std::memory_order_relaxed)) failing_.store(false, std::memory_order_relaxed);
    }
    void failed(const std::exception& error) noexcept;

    const char* const what_;
    std::atomic<bool> failing_{false};
};

// The first column of the first row as an integer, 0 without a row.
inline std::int64_t firstInt(SQLiteDB& db, const std::string& sql, std::vector<Value> values) {
    auto rows = db.query(sql, values, [](const Row& r) { return r.int64(0); });
    return rows.empty() ? 0 : rows.front();
}

}  // namespace vt::mirrordb
