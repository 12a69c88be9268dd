// The mirror's bookkeeping: meta keys and the change cursor, sequence numbers, pins, share links,
// pending uploads and transfers.

#include <charconv>

#include "framework/store/Clock.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/DriveMirrorSupport.h"
#include "framework/store/VTNotify.h"
#include "platform/log/Log.h"

namespace vt {
namespace {

// Accepts only text that is one whole decimal number. std::from_chars takes a minus sign but no
// plus, so one leading plus is stepped over first: "+12" gives 12 and "-3" gives -3, while "+"
// alone, " 12" and "12a" give nullopt.
std::optional<std::int64_t> parseDecimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = (text[0] == '+') ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    // With the plus skipped, from_chars would read the rest of "+-5" as -5, so a second sign is
    // refused here.
    if (start == 1 && (text[1] == '-' || text[1] == '+')) return std::nullopt;
    std::int64_t value = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    // ec catches text without digits and values outside 64 bits; ptr != last catches trailing
    // characters, which from_chars itself doesn't treat as an error.
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return value;
}

}  // namespace

using namespace mirrordb;

namespace {

// The kinds of ignored failure, each logged once per run of failures.
IgnoredFailures metaReads("meta read");
// Reads and writes of each table have separate objects, and so separate failing_ flags: a run of
// failing writes doesn't hide the first failing read.
IgnoredFailures metaWrites("meta write");
IgnoredFailures pinReads("pin read");
IgnoredFailures pinWrites("pin write");
IgnoredFailures shareReads("share link read");
IgnoredFailures shareWrites("share link write");
IgnoredFailures uploadReads("pending upload read");
IgnoredFailures uploadWrites("pending upload write");
IgnoredFailures transferReads("transfer read");
IgnoredFailures transferWrites("transfer write");

}  // namespace

// Must not throw, since it is noexcept and an escaping exception would end the process. Building
// the message allocates, so that part sits inside the try as well.
void IgnoredFailures::failed(const std::exception& error) noexcept {
    // exchange returns the previous flag, so of several threads failing at once just one sees
    // false and logs. Relaxed order is enough because the flag guards no other data.
    if (failing_.exchange(true, std::memory_order_relaxed)) return;
    try {
        // Never destroyed: bookkeeping on detached workers may still fail while the process exits.
        static const auto* logger = new Logger("app.vantrel", "store");
        logger->error(std::string("ignoring a failed ") + what_ + " of the drive's database: " + error.what());
    } catch (...) {
        // The bookkeeping goes on without its log line.
    }
}

// MAX over an empty table is NULL; COALESCE turns that into 0, so numbering has a defined start.
std::int64_t DriveMirror::maxSeq() { return firstInt(db, "SELECT COALESCE(MAX(seq),0) FROM nodes", {}); }

// ---- Meta ----

std::optional<std::string> DriveMirror::meta(const std::string& key) {
    // The return type is spelled out because the lambda returns both nullopt and a string, from
    // which no common type could be deduced.
    return metaReads.run([&]() -> std::optional<std::string> {
        auto rows = db.query("SELECT value FROM meta WHERE key=?", {textValue(key)}, [](const Row& r) { return r.text(0); });
        if (rows.empty()) return std::nullopt;
        return rows.front();
    });
}

// Runs the same lookup as meta() but outside metaReads, so an exception from the query reaches the
// caller. That keeps "no account recorded" (nullopt) distinct from "the read failed"; calling
// meta("accountId") here would lose the difference.
std::optional<std::string> DriveMirror::recordedAccount() {
    auto rows = db.query("SELECT value FROM meta WHERE key=?", {textValue("accountId")}, [](const Row& r) { return r.text(0); });
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// nullopt deletes the key, whereas an empty string is stored as a value, so meta() can tell the
// two apart.
void DriveMirror::setMeta(const std::string& key, const std::optional<std::string>& value) {
    metaWrites.run([&] {
        if (value) {
            db.run("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                   {textValue(key), textValue(*value)});
        } else {
            db.run("DELETE FROM meta WHERE key=?", {textValue(key)});
        }
    });
}

// A missing key and text that parseDecimal refuses both read as 0, the position before any change
// with a positive number.
std::int64_t DriveMirror::cursor() {
    auto text = meta("cursor");
    if (!text) return 0;
    return parseDecimal(*text).value_or(0);
}

void DriveMirror::setCursor(std::int64_t value) { setMeta("cursor", std::to_string(value)); }

// ---- Pins ----

void DriveMirror::setPinned(const std::string& id, bool pinned) {
    // Pinning an id again replaces its row with a new time, which moves it to the front of
    // pinnedIds(). Unpinning an id that has no row changes nothing.
    pinWrites.run([&] {
        if (pinned) {
            db.run("INSERT OR REPLACE INTO pins(id,pinned_at) VALUES(?,?)", {textValue(id), intValue(Clock::nowMs())});
        } else {
            db.run("DELETE FROM pins WHERE id=?", {textValue(id)});
        }
    });
}

namespace {

// Has no failure handling of its own, so that isPinned() and isEffectivelyPinned() can each put it
// inside their own pinReads.run.
bool hasPinRow(SQLiteDB& db, const std::string& id) {
    return !db.query("SELECT 1 FROM pins WHERE id=?", {textValue(id)}, [](const Row&) { return 1; }).empty();
}

}  // namespace

bool DriveMirror::isPinned(const std::string& id) {
    return pinReads.run([&] { return hasPinRow(db, id); });
}

std::vector<std::string> DriveMirror::pinnedIds() {
    return pinReads.run([&] { return readPinnedIds(); });
}

// The unguarded form of pinnedIds(): an exception from the query passes through to the caller.
// Most recently pinned ids come first.
std::vector<std::string> DriveMirror::readPinnedIds() {
    return db.query("SELECT id FROM pins ORDER BY pinned_at DESC", {}, [](const Row& r) { return r.text(0); });
}

std::set<std::string> DriveMirror::pinnedIdSet() {
    auto ids = pinnedIds();
    return {ids.begin(), ids.end()};
}

// True if the node or one of its ancestors has a pin row. The pin is tested before the node is
// looked up, so a pinned id counts even when the nodes table has no row for it.
bool DriveMirror::isEffectivelyPinned(const std::string& id) {
    // One pin read: the walk up through the nodes fails as a whole.
    return pinReads.run([&] {
        std::string current = id;
        // Bounds the walk if parent links form a cycle: after 256 ids, the starting one included,
        // the answer is false.
        for (int tested = 0; tested < 256; ++tested) {
            // Uses hasPinRow, not isPinned(), because the latter would handle a failed read at
            // this step and let the walk go on with its result.
            if (hasPinRow(db, current)) return true;
            auto n = node(current);
            if (!n || !n->parentId) return false;
            current = *n->parentId;
        }
        return false;
    });
}

// ---- Share links ----

void DriveMirror::saveShare(const DriveShareLink& s) {
    shareWrites.run([&] {
        db.run("INSERT OR REPLACE INTO shares(id,node_id,name,link,created_at,expires_at) VALUES(?,?,?,?,?,?)",
               {textValue(s.id), textValue(s.nodeId), textValue(s.name), textValue(s.link), intValue(s.createdAt),
                optInt(s.expiresAt)});
    });
}

std::vector<DriveShareLink> DriveMirror::shares() {
    return shareReads.run([&] {
        return db.query("SELECT id,node_id,name,link,created_at,expires_at FROM shares ORDER BY created_at DESC", {},
                        [](const Row& r) {
                            return DriveShareLink{r.text(0), r.text(1), r.text(2), r.text(3), r.int64(4),
                                                  r.int64OrNil(5)};
                        });
    });
}

// shares() lists the newest first, so among several unexpired links of a node the latest one is
// returned. A link without an expiry time doesn't expire.
std::optional<DriveShareLink> DriveMirror::shareForNode(const std::string& nodeId) {
    const std::int64_t now = Clock::nowMs();
    for (auto& s : shares()) {
        // The comparison is strict: a link with expiresAt 1000 is already out at now = 1000.
        // sharedNodeIds() and itemFacts() apply the same rule in SQL, so change them together.
        if (s.nodeId == nodeId && (!s.expiresAt || *s.expiresAt > now)) return std::move(s);
    }
    return std::nullopt;
}

std::set<std::string> DriveMirror::sharedNodeIds() {
    return shareReads.run([&] {
        auto ids = db.query("SELECT node_id FROM shares WHERE expires_at IS NULL OR expires_at > ?",
                            {intValue(Clock::nowMs())}, [](const Row& r) { return r.text(0); });
        return std::set<std::string>(ids.begin(), ids.end());
    });
}

void DriveMirror::removeShare(const std::string& id) {
    shareWrites.run([&] { db.run("DELETE FROM shares WHERE id=?", {textValue(id)}); });
}

// ---- Pending uploads ----

namespace {

// The order here is a contract: uploadFromRow reads these columns by position and
// savePendingUpload binds its ten values in the same sequence. A new column has to be added in all
// three places, along with another placeholder.
const char* const kUploadColumns =
    "local_key,upload_id,content_id,wrapped_key,node_id,parent_id,name,size,created_at,file_identity";

DriveMirror::PendingUpload uploadFromRow(const Row& r) {
    return DriveMirror::PendingUpload{r.text(0), r.text(1),  r.text(2),  r.text(3),  r.textOrNil(4),
                                      r.text(5), r.text(6), r.int64(7), r.int64(8), r.textOrNil(9)};
}

}  // namespace

void DriveMirror::savePendingUpload(const PendingUpload& u) {
    uploadWrites.run([&] {
        db.run("INSERT OR REPLACE INTO uploads(" + std::string(kUploadColumns) + ") VALUES(?,?,?,?,?,?,?,?,?,?)",
               {textValue(u.localKey), textValue(u.uploadId), textValue(u.contentId), textValue(u.wrappedKey),
                optText(u.nodeId), textValue(u.parentId), textValue(u.name), intValue(u.size), intValue(u.createdAt),
                optText(u.fileIdentity)});
    });
}

std::optional<DriveMirror::PendingUpload> DriveMirror::pendingUpload(const std::string& localKey) {
    return uploadReads.run([&]() -> std::optional<PendingUpload> {
        auto rows = db.query("SELECT " + std::string(kUploadColumns) + " FROM uploads WHERE local_key=?",
                             {textValue(localKey)}, uploadFromRow);
        if (rows.empty()) return std::nullopt;
        return rows.front();
    });
}

// The prefix is compared in code, byte for byte, so wildcard characters have no special meaning:
// "a_" matches "a_1" but not "ab1", which LIKE would accept. A key shorter than the prefix doesn't
// match. Every row is read for this.
std::vector<DriveMirror::PendingUpload> DriveMirror::pendingUploads(const std::string& localKeyPrefix) {
    auto all = uploadReads.run(
        [&] { return db.query("SELECT " + std::string(kUploadColumns) + " FROM uploads", {}, uploadFromRow); });
    std::vector<PendingUpload> out;
    for (auto& u : all) {
        if (u.localKey.compare(0, localKeyPrefix.size(), localKeyPrefix) == 0) out.push_back(std::move(u));
    }
    return out;
}

void DriveMirror::removePendingUpload(const std::string& localKey) {
    uploadWrites.run([&] { db.run("DELETE FROM uploads WHERE local_key=?", {textValue(localKey)}); });
}

// ---- Transfers ----

void DriveMirror::upsertTransfer(const TransferRecord& t, bool notify) {
    transferWrites.run([&] {
        // On a conflict, kind and created_at are left out of the update, so a known transfer keeps
        // the values of its first insert whatever the record carries.
        db.run("INSERT INTO transfers(id,node_id,name,kind,total,done,state,error,updated_at,created_at) "
               "VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET node_id=excluded.node_id,"
               "name=excluded.name,total=excluded.total,done=excluded.done,state=excluded.state,"
               "error=excluded.error,updated_at=excluded.updated_at",
               {textValue(t.id), optText(t.nodeId), textValue(t.name), textValue(TransferRecord::text(t.kind)),
                intValue(t.total), intValue(t.done), textValue(TransferRecord::text(t.state)), optText(t.error),
                intValue(t.updatedAt), intValue(t.createdAt)});
    });
    // Posted after the write, so a listener that reads the table in response finds the new row.
    // With notify false, the caller decides when listeners hear of the change.
    if (notify) VTNotify::post(VTNotify::transfers);
}

std::vector<TransferRecord> DriveMirror::transfers(bool activeOnly, std::int64_t limit) {
    std::string sql = "SELECT id,node_id,name,kind,total,done,state,error,updated_at,created_at FROM transfers";
    // These are the words TransferRecord::text writes for the states other than done and failed. A
    // renamed state has to be changed here and in the statements below too.
    if (activeOnly) sql += " WHERE state IN ('queued','active','waiting','paused')";
    // The comparison yields 1 or 0, so descending order puts active transfers first, and the limit
    // cuts off the least recently updated of the others before them.
    sql += " ORDER BY (state='active') DESC, updated_at DESC LIMIT ?";
    return transferReads.run([&] {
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

// Deletes finished rows untouched for a day, then marks as failed the unfinished ones untouched
// for ten minutes. Marking leaves updated_at alone, so a row stuck for two days is failed by this
// call and deleted by the next. It posts no notification.
void DriveMirror::pruneTransfers() {
    const std::int64_t now = Clock::nowMs();
    transferWrites.run([&] {
        db.run("DELETE FROM transfers WHERE state IN ('done','failed') AND updated_at < ?", {intValue(now - 86400000)});
    });
    // A separate run, so that a failed delete doesn't also skip this update.
    transferWrites.run([&] {
        // Paused transfers are left out: they may stay without progress for any length of time.
        db.run("UPDATE transfers SET state='failed', error='Interrupted' WHERE state IN ('active','queued','waiting') "
               "AND updated_at < ?",
               {intValue(now - 600000)});
    });
}

void DriveMirror::clearFinishedTransfers() {
    transferWrites.run([&] { db.run("DELETE FROM transfers WHERE state IN ('done','failed')", {}); });
    VTNotify::post(VTNotify::transfers);
}

}  // namespace vt
