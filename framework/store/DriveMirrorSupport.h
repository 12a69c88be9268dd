#pragma once

// Helpers shared by the mirror's source files (node writes, node queries, bookkeeping); not part
// of the mirror's interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Reads swallow their failure: a database problem never stops a sync, an upload or a download.
template <typename F>
auto swallow(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception&) {
        return {};
    }
}

inline std::int64_t firstInt(SQLiteDB& db, const std::string& sql, std::vector<Value> values) {
    return swallow([&]() -> std::int64_t {
        auto rows = db.query(sql, values, [](const Row& r) { return r.int64(0); });
        return rows.empty() ? 0 : rows.front();
    });
}

}  // namespace vt::mirrordb
