/*
 * Looks up single items through one statement that is prepared on the first read and then reused.
 * Each lookup holds the connection's lock from preparing to building the item, because the
 * statement carries its bindings and current row between calls. If preparing fails, the lookup
 * goes through VTItem::read instead.
 */
#include "framework/provider/ItemReader.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "platform/tasks/Clock.h"

namespace vt {

ItemReader::ItemReader(std::shared_ptr<DriveMirror> mirror) : mirror_(std::move(mirror)) {}

ItemReader::~ItemReader() {
    if (statement_ != nullptr) {
        // mirror_ is released only after this body, so the connection's owner is still held while
        // the statement is finalized.
        std::lock_guard<std::recursive_mutex> guard(mirror_->db.lock);
        sqlite3_finalize(statement_);
    }
}

std::optional<VTItem> ItemReader::read(const std::string& nodeId) {
    std::lock_guard<std::recursive_mutex> guard(mirror_->db.lock);
    if (statement_ == nullptr) {
        const std::string& sql = VTItem::readStatement();
        if (sqlite3_prepare_v3(mirror_->db.handle, sql.c_str(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement_);
            // Staying null makes the next lookup try to prepare again.
            statement_ = nullptr;
            return VTItem::read(*mirror_, nodeId);
        }
    }
    // Reset on every way out, so the statement never keeps a read open between lookups.
    struct Reset {
        sqlite3_stmt* s;
        ~Reset() {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    } reset{statement_};
    if (sqlite3_bind_int64(statement_, 1, Clock::nowMs()) != SQLITE_OK ||
        sqlite3_bind_text(statement_, 2, nodeId.data(), static_cast<int>(nodeId.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
        return std::nullopt;
    }
    if (sqlite3_step(statement_) != SQLITE_ROW) return std::nullopt;
    try {
        // The returned item is built before reset's destructor runs, while the row's columns are
        // still valid.
        return VTItem::fromReadRow(SQLiteDB::Row(statement_));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vt
