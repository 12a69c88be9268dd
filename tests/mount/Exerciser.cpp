/*
 * Drives a mounted volume through random or scripted file operations, applies each one that
 * succeeds to an in-memory model too, and compares the two. A step logs itself, makes the system
 * call, updates the model, marks the file in touched_ and ends in checkStep. A difference throws,
 * and run, script, finish and checkRemote turn that into report_ and false. Between serviceDown
 * and serviceUp, errors of an unreachable service are excused. At the end finish must come before
 * checkRemote, since it gives the uploads time to drain before another engine's view is held
 * against the same model.
 */
#include "tests/mount/Exerciser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"

namespace vt::mounttest {
namespace {

// 1 MiB. Random offsets and sizes are aimed at its multiples, and compareBytes reports differences
// as a piece number plus a remainder.
constexpr std::uint64_t kPiece = 1 << 20;
// Files stay below this, and their number below kMostFiles, so a run stays quick.
constexpr std::uint64_t kLargestFile = 8 << 20;
// Matches six pool names in two folders. The database is not counted, because filePaths leaves it
// out.
constexpr std::size_t kMostFiles = 12;
// With this many writers open, opWrite and opReopen close one instead of adding another, and
// opCreate closes its new file when it goes above.
constexpr std::size_t kMostWriters = 4;
constexpr std::size_t kMostReaders = 2;
constexpr std::size_t kLogTail = 40;
// Every this many operations every file is read again, not only those just touched.
constexpr std::size_t kWholeCheckEvery = 20;

// No two entries may differ in case alone: freeName ignores case, so one of them would block the
// other.
const std::vector<std::string>& namePool() {
    static const std::vector<std::string> names = {"a.txt", "b.bin", "notes.md", "Report.docx", "photo.jpg", "data.csv"};
    return names;
}
// The empty string is the root and must stay first, because folderPick takes folders[0] for it.
// The others are made at the start of run.
const std::vector<std::string>& folderPool() {
    static const std::vector<std::string> folders = {"", "docs"};
    return folders;
}
// Names that begin with this, such as app.db-wal, are kept out of the random operations by
// isDatabaseName, so no pool name may start with it.
const std::string kDatabase = "app.db";
// Added by the drive itself, in the root, on this machine only.
const std::string kSyntheticName = ".metadata_never_index";

struct KindName {
    ExerciseKind kind;
    const char* name;
    int weight;  // how often it is drawn among the enabled kinds
};
// Order and weights decide what a seed draws, so changing either makes an old seed run
// differently. The weights add up to 78, which gives write 20 chances in 78. The orphans entry has
// weight 0: it is not drawn, but works as a switch for releaseBeforeLosing. The array size must
// grow with the table and not exceed it, or a row with a null name would be left at the end.
constexpr std::array<KindName, 17> kKinds = {{
    {ExerciseKind::write, "write", 20},
    {ExerciseKind::truncate, "truncate", 6},
    {ExerciseKind::reopen, "reopen", 8},
    {ExerciseKind::reader, "reader", 5},
    {ExerciseKind::create, "create", 6},
    {ExerciseKind::unlink, "unlink", 3},
    {ExerciseKind::rename, "rename", 5},
    {ExerciseKind::caseRename, "case", 3},
    {ExerciseKind::renameOver, "over", 4},
    {ExerciseKind::editorSave, "save", 6},
    {ExerciseKind::orphans, "orphans", 0},
    {ExerciseKind::pause, "pause", 3},
    {ExerciseKind::remount, "remount", 2},
    {ExerciseKind::kill, "kill", 1},
    {ExerciseKind::killWriting, "killwriting", 1},
    {ExerciseKind::outage, "outage", 1},
    {ExerciseKind::sqlite, "sqlite", 4},
}};

// Gives 0 to bound - 1, and 0 for a bound of 0. The plain remainder yields the same number under
// any standard library, which uniform_int_distribution does not promise, so a seed can be repeated
// elsewhere.
std::uint64_t below(std::mt19937_64& rng, std::uint64_t bound) { return bound == 0 ? 0 : rng() % bound; }
// Both ends are included, and high must not be less than low: between(rng, 1, 64) is 1 plus a draw
// from 0 to 63.
std::uint64_t between(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high) { return low + below(rng, high - low + 1); }
bool chance(std::mt19937_64& rng, int percent) { return below(rng, 100) < static_cast<std::uint64_t>(percent); }

std::string errorText(int error) { return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")"; }

// Changes one letter only: a.txt becomes A.txt and Report.docx becomes report.docx. A name without
// letters comes back as it was.
std::string flipFirstLetter(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                            : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            break;
        }
    }
    return out;
}

// The loop variable is unsigned so that a byte such as 0xff prints as ff and is not widened to a
// negative number.
std::string hex(std::string_view bytes) {
    std::ostringstream out;
    for (unsigned char c : bytes) out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
    return out.str();
}

std::string sizeText(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// A row's value in the test database, from its key and version alone.
std::string rowValue(std::uint64_t seed, std::int64_t key, std::int64_t version) {
    // The row can be rebuilt at any time, so the model stores versions instead of values. Seed 1,
    // key 2 and version 3 start the generator at 1000003 + 15838 + 3 = 1015844. The length is
    // drawn before the bytes, and that order is part of the value.
    std::mt19937_64 rng(seed * 1'000'003 + static_cast<std::uint64_t>(key) * 7919 + static_cast<std::uint64_t>(version));
    std::string value(between(rng, 1, 6000), '\0');
    for (char& c : value) c = static_cast<char>(rng() & 0xff);
    return value;
}

// What a descriptor or a statement of SQLite failed with.
struct DatabaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Owns one SQLite handle and turns failures into DatabaseError. If an exception leaves a round
// halfway, the destructor closes the handle and SQLite rolls the open transaction back. Copying is
// deleted because two owners would close the same handle twice.
class Connection {
public:
    explicit Connection(const std::filesystem::path& path) {
        const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands back a handle even when opening fails, and the message belongs
            // to it. The text is therefore copied before the handle is closed; without a handle it
            // comes from the code alone.
            const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            // The destructor does not run for an object whose constructor throws, so the handle
            // has to be closed here.
            sqlite3_close(db_);
            db_ = nullptr;
            throw DatabaseError("open " + path.string() + ": " + message);
        }
        // A locked database is tried again for up to five seconds before a statement fails as
        // busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Connection() {
        // The result is dropped, since a destructor must not throw. Code that needs to know about
        // a failed close calls close() first.
        if (db_) sqlite3_close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            // Copied before sqlite3_free releases the message it comes from.
            const std::string text = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            throw DatabaseError(sql + ": " + text);
        }
    }
    // The first column of every row.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        // The text pointer holds only until the next step of the statement, so the string is
        // copied at once.
        query(sql, [&](sqlite3_stmt* s) { out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); });
        return out;
    }
    template <typename Row>
    void query(const std::string& sql, Row row) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) throw DatabaseError(sql + ": " + sqlite3_errmsg(db_));
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
        // Finalized before the result is judged, so the statement is released on failure too; an
        // unfinished statement would make the later close fail as busy.
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) throw DatabaseError(sql + ": " + sqlite3_errmsg(db_));
    }
    void put(std::int64_t key, const std::string& value) {
        sqlite3_stmt* s = nullptr;
        // Serves for new rows and for new versions alike: a row with the same key is replaced.
        const char* sql = "INSERT OR REPLACE INTO t(k, v) VALUES (?, ?)";
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) throw DatabaseError(std::string(sql) + ": " + sqlite3_errmsg(db_));
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) throw DatabaseError(std::string(sql) + ": " + sqlite3_errmsg(db_));
    }
    void close() {
        // Fails as busy while a statement is unfinished. The handle is cleared only after success,
        // so the destructor still tries to close it after a failure and does not close it twice
        // after a success.
        const int rc = sqlite3_close(db_);
        if (rc != SQLITE_OK) throw DatabaseError(std::string("close: ") + sqlite3_errmsg(db_));
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

// The rows a database must hold, compared with what it holds; "" when they agree.
std::string compareRows(Connection& db, std::uint64_t seed, const std::map<std::int64_t, std::int64_t>& rows) {
    std::ostringstream problems;
    // A healthy database answers with the single row "ok"; anything else is a list of problems,
    // which is copied into the text.
    const auto integrity = db.column("PRAGMA integrity_check");
    if (integrity != std::vector<std::string>{"ok"}) {
        problems << "integrity_check:";
        for (const auto& line : integrity) problems << " " << line;
        problems << "; ";
    }
    // Moves in step with the query: the map and ORDER BY k both run through ascending keys. An
    // unexpected row does not advance it. With keys 1, 2, 3 expected and 2 missing, row 3 is
    // therefore reported as unexpected, because the iterator still waits at 2.
    auto expected = rows.begin();
    std::size_t seen = 0;
    db.query("SELECT k, v FROM t ORDER BY k", [&](sqlite3_stmt* s) {
        ++seen;
        const std::int64_t key = sqlite3_column_int64(s, 0);
        const auto* data = static_cast<const char*>(sqlite3_column_blob(s, 1));
        // SQLite returns a null pointer for an empty blob, and a string must not be built from
        // null.
        const std::string value(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
        if (expected == rows.end() || expected->first != key) {
            // Stops adding row messages after about 2000 characters, so a badly damaged table
            // still gives a readable report.
            if (problems.tellp() < 2000) problems << "row " << key << " unexpected; ";
            return;
        }
        if (value != rowValue(seed, key, expected->second) && problems.tellp() < 2000) {
            problems << "row " << key << " holds other bytes than version " << expected->second << "; ";
        }
        ++expected;
    });
    // Catches rows missing at the end of the table, which the walk above does not meet.
    if (seen != rows.size()) problems << seen << " rows where " << rows.size() << " were written; ";
    return problems.str();
}

}  // namespace

// ---- Settings ----

std::set<ExerciseKind> ExerciseSettings::allKinds() {
    // Includes orphans, although its weight of 0 keeps it from being drawn.
    std::set<ExerciseKind> all;
    for (const auto& k : kKinds) all.insert(k.kind);
    return all;
}

const char* ExerciseSettings::nameOf(ExerciseKind kind) {
    for (const auto& k : kKinds) {
        if (k.kind == kind) return k.name;
    }
    return "?";
}

std::optional<ExerciseKind> ExerciseSettings::kindNamed(std::string_view name) {
    for (const auto& k : kKinds) {
        if (name == k.name) return k.kind;
    }
    return std::nullopt;
}

// Words are split at commas or spaces. When all of them start with a minus they are taken away
// from the defaults: "-kill,-outage" means the defaults without those two. Otherwise the set
// starts empty, so "write,rename" means just these. Empty text returns the defaults. An unknown
// word throws.
std::set<ExerciseKind> ExerciseSettings::parseKinds(std::string_view text, const std::set<ExerciseKind>& defaults) {
    std::vector<std::string> words;
    std::string word;
    // The added comma ends the last word, which would otherwise be lost.
    for (char c : std::string(text) + ",") {
        if (c == ',' || c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    const bool onlyRemovals = std::all_of(words.begin(), words.end(), [](const std::string& w) { return w[0] == '-'; });
    std::set<ExerciseKind> kinds = onlyRemovals ? defaults : std::set<ExerciseKind>{};
    // Words apply from left to right: "all,-sqlite" leaves sqlite out, while "-sqlite,all" ends
    // with everything.
    for (const auto& w : words) {
        const bool remove = w[0] == '-';
        const std::string name = remove ? w.substr(1) : w;
        if (name == "all") {
            // "-all" alone leaves nothing enabled, which pick refuses with an exception.
            if (remove) kinds.clear();
            else kinds = allKinds();
            continue;
        }
        const auto kind = kindNamed(name);
        if (!kind) throw std::invalid_argument("unknown kind of operation \"" + name + "\"; known: " + kindList(allKinds()));
        if (remove) kinds.erase(*kind);
        else kinds.insert(*kind);
    }
    return kinds;
}

// Follows the order of kKinds and joins with commas, so parseKinds can read the result back. fail
// relies on that for its line on how to repeat a run.
std::string ExerciseSettings::kindList(const std::set<ExerciseKind>& kinds) {
    std::string out;
    for (const auto& k : kKinds) {
        if (!kinds.contains(k.kind)) continue;
        if (!out.empty()) out += ",";
        out += k.name;
    }
    return out;
}

ExerciseSettings ExerciseSettings::fromEnvironment(ExerciseSettings defaults) {
    const auto number = [](const char* name, std::uint64_t fallback) {
        const char* text = std::getenv(name);
        // An unset and an empty variable both keep the default.
        if (!text || !*text) return fallback;
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it, so an older error would look like
        // a bad number.
        errno = 0;
        // Base 0 takes the base from the prefix: 0x1f is 31, and 010 is read as octal 8. Text
        // after the number, as in 12abc, is refused below.
        const auto value = std::strtoull(text, &end, 0);
        if (errno != 0 || !end || *end != '\0') throw std::invalid_argument(std::string(name) + " is not a number: " + text);
        return static_cast<std::uint64_t>(value);
    };
    defaults.seed = number("VT_EXERCISE_SEED", defaults.seed);
    defaults.operations = number("VT_EXERCISE_OPS", defaults.operations);
    if (const char* kinds = std::getenv("VT_EXERCISE_KINDS"); kinds && *kinds) defaults.kinds = parseKinds(kinds, defaults.kinds);
    if (const char* file = std::getenv("VT_EXERCISE_LOG"); file && *file) defaults.logFile = file;
    return defaults;
}

// ---- Model ----

std::string ExerciseModel::parentOf(const std::string& path) {
    // Paths are relative to the mount point, without a leading slash: docs/a.txt gives docs, and
    // a.txt gives the empty string for the root.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string ExerciseModel::nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExerciseModel::join(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

std::string ExerciseModel::folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Puts a new empty file under the path and returns its id. A name already there would simply be
// pointed at the new file, so both callers look with at() first.
int ExerciseModel::create(const std::string& path) {
    const int id = next_++;
    files_[id] = File{};
    names_[path] = id;
    return id;
}

void ExerciseModel::write(int id, std::uint64_t offset, std::string_view data) {
    auto& bytes = files_.at(id).bytes;
    // Writing past the end leaves zeros in between, as in a real file: 5 bytes at offset 20 of a
    // 10-byte file make 25 bytes, with zeros from 10 to 19.
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

void ExerciseModel::truncate(int id, std::uint64_t size) { files_.at(id).bytes.resize(size, '\0'); }

// Takes away the name only. The bytes stay until dropForgotten finds no descriptor on the file, so
// reads through an open descriptor can still be compared.
void ExerciseModel::unlink(const std::string& path) {
    const int id = names_.at(path);
    names_.erase(path);
    files_.at(id).linked = false;
}

void ExerciseModel::rename(const std::string& from, const std::string& to) {
    // Going on with equal names would mark the file as unlinked by treating it as its own replaced
    // target.
    if (from == to) return;
    const int id = names_.at(from);
    // A replaced file loses its name but keeps its bytes, for descriptors still open on it.
    if (const auto old = names_.find(to); old != names_.end()) {
        files_.at(old->second).linked = false;
        names_.erase(old);
    }
    names_.erase(from);
    names_[to] = id;
}

std::optional<int> ExerciseModel::at(const std::string& path) const {
    const auto found = names_.find(path);
    if (found == names_.end()) return std::nullopt;
    return found->second;
}

std::set<std::string> ExerciseModel::entriesOf(const std::string& folder) const {
    std::set<std::string> out;
    for (const auto& [path, id] : names_) {
        if (parentOf(path) == folder) out.insert(nameOf(path));
    }
    for (const auto& path : folders_) {
        // The root is skipped because its parent is also the empty string, and it would list
        // itself under an empty name.
        if (!path.empty() && parentOf(path) == folder) out.insert(nameOf(path));
    }
    return out;
}

// Returns the path in its existing spelling. freeName and opEditorSave use it to avoid making a
// second name that differs only in case.
std::optional<std::string> ExerciseModel::sameButCase(const std::string& folder, const std::string& name) const {
    for (const auto& entry : entriesOf(folder)) {
        if (folded(entry) == folded(name)) return join(folder, entry);
    }
    return std::nullopt;
}

// Searches all names and gives nothing for an unlinked file. The model has no hard links, so a
// file has at most one path.
std::optional<std::string> ExerciseModel::pathOf(int id) const {
    for (const auto& [path, file] : names_) {
        if (file == id) return path;
    }
    return std::nullopt;
}

// ---- The database ----

struct Exerciser::Database {
    std::map<std::int64_t, std::int64_t> rows;  // key -> version
    // Moves on only with a commit: keys used in a rolled-back transaction are handed out again,
    // while keys of deleted rows are not.
    std::int64_t nextKey = 1;
    std::size_t rounds = 0;
};

// ---- Running ----

Exerciser::Exerciser(ExerciseHost& host, ExerciseSettings settings)
    : host_(host), settings_(std::move(settings)), mount_(host.mountPoint()), database_(std::make_unique<Database>()) {}

Exerciser::~Exerciser() {
    for (const auto& h : handles_) ::close(h.fd);
    // The service is brought back even after a failed run, so the host is not left in an outage.
    // An exception is swallowed here because it must not leave a destructor.
    if (outage_) {
        try {
            host_.serviceUp();
        } catch (const std::exception&) {
            // the run has failed already
        }
    }
    // Written at the very end, so the file holds each logged step and, after a failure, the report
    // as well.
    if (!settings_.logFile.empty()) {
        std::ofstream out(settings_.logFile);
        for (const auto& line : log_) out << line << "\n";
        if (!report_.empty()) out << report_;
    }
}

// Returns false and fills report_ at the first difference. The member index_ is the loop counter
// because content and compareBytes need the number of the current operation.
bool Exerciser::run() {
    try {
        log("seed " + std::to_string(settings_.seed) + ", " + std::to_string(settings_.operations) + " operations of " +
            ExerciseSettings::kindList(settings_.kinds));
        for (const auto& folder : folderPool()) {
            if (!folder.empty() && !model_.folders().contains(folder)) mkdir(folder);
        }
        for (index_ = 1; index_ <= settings_.operations; ++index_) {
            // Each operation gets a generator of its own from the seed and its number. How many
            // draws one operation takes therefore does not shift the numbers of the next. The
            // 64-bit seed is passed as two halves because seed_seq keeps 32 bits of each value.
            std::seed_seq seq{static_cast<std::uint32_t>(settings_.seed), static_cast<std::uint32_t>(settings_.seed >> 32),
                              static_cast<std::uint32_t>(index_)};
            std::mt19937_64 rng(seq);
            step(rng);
        }
        // The loop ends one past the last operation; set back so that later messages and the
        // summary give the right number.
        index_ = settings_.operations;
        if (outage_) serviceUp();
        return true;
    } catch (const std::exception& error) {
        report_ = fail(error.what());
        return false;
    }
}

bool Exerciser::script(const std::function<void(Exerciser&)>& steps) {
    // Makes begin count the steps. Without it all steps would share one number and write the same
    // bytes at the same offsets.
    scripted_ = true;
    try {
        steps(*this);
        return true;
    } catch (const std::exception& error) {
        report_ = fail(error.what());
        return false;
    }
}

void Exerciser::step(std::mt19937_64& rng) {
    const auto kind = pick(rng);
    ++counts_[kind];
    switch (kind) {
        case ExerciseKind::write: opWrite(rng); break;
        case ExerciseKind::truncate: opTruncate(rng); break;
        case ExerciseKind::reopen: opReopen(rng); break;
        case ExerciseKind::reader: opReader(rng); break;
        case ExerciseKind::create: opCreate(rng); break;
        case ExerciseKind::unlink: opUnlink(rng); break;
        case ExerciseKind::rename:
        case ExerciseKind::caseRename:
        case ExerciseKind::renameOver: opRename(rng, kind); break;
        case ExerciseKind::editorSave: opEditorSave(rng); break;
        case ExerciseKind::pause: pause(std::chrono::milliseconds(between(rng, 100, 1500))); break;
        // Draws the drain for the mount to come: none, a fifth of a second or one second.
        case ExerciseKind::remount: {
            static const double drains[] = {0, 0.2, 1};
            remount(drains[below(rng, 3)]);
            break;
        }
        case ExerciseKind::kill: kill(true); break;
        case ExerciseKind::killWriting: kill(false); break;
        case ExerciseKind::outage: opOutage(rng); break;
        case ExerciseKind::sqlite:
            // A round cut short while the service is away would leave its journal behind: rounds
            // wait for the service.
            if (outage_) pause(std::chrono::milliseconds(between(rng, 100, 1500)));
            else databaseRound(chance(rng, 50));
            break;
        case ExerciseKind::orphans: break;
    }
    // Counts down the operations left in an outage. The one that starts it is not counted, nor is
    // an outage drawn during an outage, which only pauses. With outageLeft_ at 5, the service
    // returns after the fifth operation of another kind.
    if (kind != ExerciseKind::outage && outageLeft_ > 0 && --outageLeft_ == 0) serviceUp();
    if (index_ % kWholeCheckEvery == 0) checkEverything_ = true;
    // Most operations checked themselves; what is left (a service back, a step excused) is checked here.
    if (checkEverything_ || !touched_.empty()) checkStep();
}

// Draws in proportion to the weights of the enabled kinds. With only write (20) and truncate (6)
// the total is 26: a draw of 23 is past write, 3 remain, and 3 is below 6, so truncate is chosen.
ExerciseKind Exerciser::pick(std::mt19937_64& rng) const {
    int total = 0;
    for (const auto& k : kKinds) {
        if (enabled(k.kind)) total += k.weight;
    }
    if (total == 0) throw std::invalid_argument("no kind of operation is enabled");
    auto draw = static_cast<int>(below(rng, static_cast<std::uint64_t>(total)));
    for (const auto& k : kKinds) {
        if (!enabled(k.kind)) continue;
        if (draw < k.weight) return k.kind;
        draw -= k.weight;
    }
    // Not reached while the draw is below the total; the function still needs a value to return.
    return ExerciseKind::pause;
}

// ---- Random operations ----

void Exerciser::opWrite(std::mt19937_64& rng) {
    auto writers = handlesOf(false);
    // Goes on with an open writer most of the time; in 15 of 100 cases, or with none open, it
    // opens a file first, making room when the limit is reached.
    if (writers.empty() || chance(rng, 15)) {
        const auto path = pickFile(rng);
        if (!path) return opCreate(rng);
        if (writers.size() >= kMostWriters) close(writers[below(rng, writers.size())]);
        const auto number = openQuietly(*path, O_RDWR | (chance(rng, 10) ? O_APPEND : 0));
        // No descriptor means an error excused by an outage; other errors have thrown already.
        if (!number) return;
        writers = handlesOf(false);
    }
    // The reference points into handles_, so it is taken only after the opening and closing above.
    const auto& h = handle(writers[below(rng, writers.size())]);
    const std::uint64_t size = model_.file(h.file).bytes.size();
    std::uint64_t offset = 0;
    switch (below(rng, 10)) {
        case 0: case 1: case 2: case 3: offset = below(rng, size + 1); break;
        case 4: case 5: {
            // Around the edge of a piece.
            const auto piece = below(rng, size / kPiece + 2);
            // Lands up to 8 bytes on either side of a piece boundary: piece 1 gives 1048568 to
            // 1048584. The arithmetic is signed so that piece 0 can be held at 0 instead of
            // wrapping round.
            offset = static_cast<std::uint64_t>(
                std::max<std::int64_t>(0, static_cast<std::int64_t>(piece * kPiece) - 8 + static_cast<std::int64_t>(below(rng, 17))));
            break;
        }
        case 6: offset = 0; break;
        case 7: offset = size; break;
        case 8: offset = size + between(rng, 1, kPiece + kPiece / 2); break;  // leaves a hole
        // Rounds down to a multiple of 4096: 10000 becomes 8192.
        default: offset = below(rng, size + 1) & ~std::uint64_t{4095}; break;
    }
    std::uint64_t length = 0;
    // Of 20 draws, 8 give up to 64 bytes, 6 up to 16 KiB, 4 up to 512 KiB and 2 more than that,
    // bounded by largestWrite. The max keeps the upper bound from falling below the lower one.
    const auto r = below(rng, 20);
    if (r < 8) length = between(rng, 1, 64);
    else if (r < 14) length = between(rng, 65, 16384);
    else if (r < 18) length = between(rng, 16385, 512 << 10);
    else length = between(rng, 512 << 10, std::max<std::uint64_t>(settings_.largestWrite, 512 << 10));
    if (h.append) offset = size;
    if (offset >= kLargestFile) offset = below(rng, size + 1) % kLargestFile;
    // Cut to the room left before 8 MiB: at offset 8388600 at most 8 bytes remain.
    length = std::min<std::uint64_t>(length, kLargestFile - offset);
    if (length == 0) return;
    write(h.number, offset, static_cast<std::size_t>(length));
}

void Exerciser::opTruncate(std::mt19937_64& rng) {
    const auto writers = handlesOf(false);
    // Half of the time goes through an open descriptor with ftruncate, otherwise by path, so both
    // calls of the drive are used.
    if (!writers.empty() && chance(rng, 50)) {
        const auto number = writers[below(rng, writers.size())];
        return truncate(number, pickSize(rng, model_.file(handle(number).file).bytes.size()));
    }
    const auto path = pickFile(rng);
    if (!path) return opCreate(rng);
    truncate(*path, pickSize(rng, model_.file(*model_.at(*path)).bytes.size()));
}

void Exerciser::opReopen(std::mt19937_64& rng) {
    const auto writers = handlesOf(false);
    if (!writers.empty() && (writers.size() >= kMostWriters || chance(rng, 50))) return close(writers[below(rng, writers.size())]);
    const auto path = pickFile(rng);
    if (!path) return opCreate(rng);
    int flags = O_RDWR;
    // O_TRUNC empties the file on opening, and openQuietly does the same to the model.
    if (chance(rng, 10)) flags |= O_TRUNC;
    else if (chance(rng, 10)) flags |= O_APPEND;
    openQuietly(*path, flags);
}

void Exerciser::opReader(std::mt19937_64& rng) {
    const auto readers = handlesOf(true);
    if (!readers.empty() && (readers.size() >= kMostReaders || chance(rng, 40))) return close(readers[below(rng, readers.size())]);
    // Most readers go where a writer is, to read while it writes.
    std::optional<std::string> path;
    const auto writers = handlesOf(false);
    // A writer whose file was unlinked has no path; the reader then takes a random file instead.
    if (!writers.empty() && chance(rng, 70)) path = model_.pathOf(handle(writers[below(rng, writers.size())]).file);
    if (!path) path = pickFile(rng);
    if (!path) return;
    openQuietly(*path, O_RDONLY);
}

void Exerciser::opCreate(std::mt19937_64& rng) {
    // At the limit an unlink makes room for later operations, if that kind is enabled; otherwise
    // nothing is done.
    if (filePaths().size() >= kMostFiles) {
        if (enabled(ExerciseKind::unlink)) opUnlink(rng);
        return;
    }
    const auto folder = folderPick(rng);
    const auto name = freeName(folder, rng);
    if (!name) return;
    const auto path = ExerciseModel::join(folder, *name);
    // O_EXCL makes the open fail if the drive still knows a name that is free in the model, and
    // that error is not excused.
    const auto number = openQuietly(path, O_CREAT | O_EXCL | O_RDWR);
    if (!number) return;
    if (chance(rng, 70)) {
        // Four in five are up to 70000 bytes; the rest run from just under one piece to just over
        // two.
        const std::size_t length = chance(rng, 80) ? between(rng, 1, 70'000) : between(rng, kPiece - 10, 2 * kPiece + 10);
        write(*number, 0, length);
    }
    // Some stay open for later writes.
    if (handlesOf(false).size() > kMostWriters || chance(rng, 60)) close(*number);
}

void Exerciser::opUnlink(std::mt19937_64& rng) {
    if (const auto path = pickFile(rng)) unlink(*path);
}

void Exerciser::opRename(std::mt19937_64& rng, ExerciseKind kind) {
    const auto from = pickFile(rng);
    if (!from) return opCreate(rng);
    // The new name stays in the same folder and differs in one letter's case.
    if (kind == ExerciseKind::caseRename) {
        return rename(*from, ExerciseModel::join(ExerciseModel::parentOf(*from), flipFirstLetter(ExerciseModel::nameOf(*from))));
    }
    if (kind == ExerciseKind::renameOver) {
        auto others = filePaths();
        // The file itself is taken out of the choice, since renaming it onto itself would replace
        // nothing. With no other file left, one is created.
        std::erase(others, *from);
        if (others.empty()) return opCreate(rng);
        return rename(*from, others[below(rng, others.size())]);
    }
    const auto folder = folderPick(rng);
    // When the six names are all taken in the chosen folder, nothing is renamed.
    if (const auto name = freeName(folder, rng)) rename(*from, ExerciseModel::join(folder, *name));
}

void Exerciser::opEditorSave(std::mt19937_64& rng) {
    const auto path = pickFile(rng);
    if (!path) return opCreate(rng);
    const auto folder = ExerciseModel::parentOf(*path);
    const auto name = ExerciseModel::nameOf(*path);
    std::string tmp;
    switch (below(rng, 3)) {
        case 0: tmp = "." + name + "." + std::to_string(below(rng, 1'000'000)) + ".tmp"; break;
        case 1: tmp = name + "~"; break;
        default: tmp = ".goutputstream-" + std::to_string(between(rng, 100000, 999999)); break;
    }
    // A temporary name already taken, in any case, ends the operation, because saveBytes creates
    // it exclusively.
    if (model_.sameButCase(folder, tmp)) return;

    // The new text: the old one edited in place, with a part put in or cut out, or all new.
    const std::string& old = model_.file(*model_.at(*path)).bytes;
    std::string next;
    const auto mode = below(rng, 4);
    if (mode == 3 || old.empty()) {
        next = content(0, chance(rng, 80) ? between(rng, 0, 100'000) : between(rng, kPiece, 3 * kPiece));
    } else {
        // A copy, so the text of the original stays in the model until the rename replaces it.
        next = old;
        const auto at = below(rng, old.size() + 1);
        const auto length = std::min<std::uint64_t>(between(rng, 1, 20'000), kLargestFile - next.size());
        if (mode == 0) {
            const auto piece = content(at, static_cast<std::size_t>(length));
            // Grown first so that the replaced part lies within the string: 50 bytes put at 90 of
            // a 100-byte text make 140.
            next.resize(std::max<std::size_t>(next.size(), at + piece.size()), '\0');
            next.replace(at, piece.size(), piece);
        } else if (mode == 1) {
            next.insert(at, content(at, static_cast<std::size_t>(length)));
        } else {
            next.erase(at, static_cast<std::size_t>(length));
        }
    }
    saveBytes(*path, tmp, next, static_cast<std::size_t>(between(rng, 4096, 1 << 20)));
}

void Exerciser::opOutage(std::mt19937_64& rng) {
    if (outage_) return pause(std::chrono::milliseconds(between(rng, 100, 1500)));
    serviceDown();
    // Counted down by step, which calls serviceUp when it reaches 0.
    outageLeft_ = static_cast<int>(between(rng, 3, 8));
    log("    for the next " + std::to_string(outageLeft_) + " operations");
}

// ---- Steps ----

void Exerciser::begin() {
    // In a random run the loop in run sets index_, so it is left alone. A step calls this once and
    // uses the Quietly forms for its parts, which keeps one step under one number.
    if (scripted_) ++index_;
}

void Exerciser::checkStep() {
    // Comes first so that a file without a name or a descriptor is not compared any more.
    dropForgotten();
    if (checkEverything_) {
        // Cleared before the check, so a later step returns to comparing touched files only.
        checkEverything_ = false;
        checkEverything();
    } else {
        checkTouched();
    }
    checkListing();
}

int Exerciser::open(const std::string& path, int flags) {
    begin();
    const auto number = openQuietly(path, flags);
    // A script needs the descriptor for its next steps, so here even an excused failure ends it.
    if (!number) throw ExerciseMismatch("open " + path + " failed while the service is away");
    checkStep();
    return *number;
}

// Opens, logs and records a descriptor without checking the drive afterwards. Gives nothing when
// the failure was excused; the model then stays as it was.
std::optional<int> Exerciser::openQuietly(const std::string& path, int flags) {
    Handle h;
    h.number = ++numbers_;
    // Counts as a reader only if it is read-only and none of the flags can create, empty or append
    // to the file.
    h.reader = (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_CREAT | O_TRUNC | O_APPEND));
    // A writer is opened for reading too, even when asked for O_WRONLY, because checkFile reads
    // back through each open descriptor.
    if (!h.reader) flags = (flags & ~O_ACCMODE) | O_RDWR;
    h.append = (flags & O_APPEND) != 0;
    std::string text = op() + "open " + name(h) + " " + path;
    if (flags & O_CREAT) text += " O_CREAT";
    if (flags & O_TRUNC) text += " O_TRUNC";
    if (flags & O_APPEND) text += " O_APPEND";
    log(text);
    // O_CLOEXEC keeps child processes from inheriting the descriptor, which would hold the file
    // open after it is closed here.
    h.fd = ::open(on(path).c_str(), flags | O_CLOEXEC, 0600);
    if (h.fd < 0) {
        excused(errno, "open " + path);
        return std::nullopt;
    }
    auto id = model_.at(path);
    // A new file enters the model only after the drive has really opened it.
    if (!id) id = model_.create(path);
    if (flags & O_TRUNC) model_.truncate(*id, 0);
    h.file = *id;
    touched_.insert(*id);
    handles_.push_back(h);
    return h.number;
}

void Exerciser::close(int descriptor) {
    begin();
    closeQuietly(descriptor);
    checkStep();
}

bool Exerciser::closeQuietly(int number) {
    // A copy, because the next lines remove the entry from handles_ and still need its descriptor
    // and file.
    const auto h = handle(number);
    log(op() + "close " + name(h));
    // Forgotten before the close itself, so a failed close cannot lead to a second one on the same
    // number.
    std::erase_if(handles_, [&](const Handle& other) { return other.number == number; });
    touched_.insert(h.file);
    if (::close(h.fd) != 0) return excused(errno, "close of " + name(h));
    return true;
}

void Exerciser::write(int descriptor, std::uint64_t offset, std::size_t length) {
    begin();
    auto& h = handle(descriptor);
    // The system puts appended bytes at the end whatever the offset, so the model must use its own
    // current size.
    if (h.append) offset = model_.file(h.file).bytes.size();
    log(op() + "write " + name(h) + " (" + std::to_string(model_.file(h.file).bytes.size()) + " bytes) " +
        (h.append ? "appends " : "at " + std::to_string(offset) + ", ") + std::to_string(length) + " bytes");
    writeBytes(h, offset, content(offset, length));
    checkStep();
}

bool Exerciser::writeBytes(Handle& h, std::uint64_t offset, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data, so the loop goes on from what is done. An
        // appending descriptor needs plain write; the others use pwrite with an explicit offset.
        const ssize_t wrote = h.append ? ::write(h.fd, data.data() + done, data.size() - done)
                                       : ::pwrite(h.fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write of 0 bytes sets no errno and would loop forever, so it counts as EIO.
            const int error = wrote < 0 ? errno : EIO;
            // What was written before the failure stands; nothing written grows nothing.
            if (done > 0) model_.write(h.file, offset, std::string_view(data).substr(0, done));
            touched_.insert(h.file);
            excused(error, "write through " + name(h));
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    model_.write(h.file, offset, data);
    touched_.insert(h.file);
    return true;
}

void Exerciser::truncate(const std::string& path, std::uint64_t size) {
    begin();
    // The path must exist in the model; the size is logged before the call changes it.
    const int id = *model_.at(path);
    log(op() + "truncate " + path + " from " + std::to_string(model_.file(id).bytes.size()) + " to " + std::to_string(size));
    if (::truncate(on(path).c_str(), static_cast<off_t>(size)) == 0) {
        model_.truncate(id, size);
        touched_.insert(id);
    } else {
        excused(errno, "truncate " + path);
    }
    checkStep();
}

void Exerciser::truncate(int descriptor, std::uint64_t size) {
    begin();
    const auto& h = handle(descriptor);
    log(op() + "ftruncate " + name(h) + " from " + std::to_string(model_.file(h.file).bytes.size()) + " to " + std::to_string(size));
    if (::ftruncate(h.fd, static_cast<off_t>(size)) == 0) {
        model_.truncate(h.file, size);
        touched_.insert(h.file);
    } else {
        excused(errno, "ftruncate " + name(h));
    }
    checkStep();
}

void Exerciser::unlink(const std::string& path) {
    begin();
    // Must come before the unlink, while the path still leads to the file and its descriptors.
    releaseBeforeLosing(model_.at(path));
    log(op() + "unlink " + path);
    if (::unlink(on(path).c_str()) == 0) {
        // Looked up before the model drops the name. Marking the file makes checkStep compare it
        // through descriptors that are still open.
        const int id = *model_.at(path);
        model_.unlink(path);
        touched_.insert(id);
    } else {
        excused(errno, "unlink " + path);
    }
    checkStep();
}

void Exerciser::rename(const std::string& from, const std::string& to) {
    begin();
    // Only a replaced file loses its name. For a change of case the model finds nothing under the
    // new spelling, so no descriptor is closed.
    if (from != to) releaseBeforeLosing(model_.at(to));
    renameQuietly(from, to);
    checkStep();
}

bool Exerciser::renameQuietly(const std::string& from, const std::string& to) {
    log(op() + "rename " + from + " -> " + to + (model_.at(to) && from != to ? " (replacing it)" : ""));
    if (::rename(on(from).c_str(), on(to).c_str()) != 0) return excused(errno, "rename " + from + " -> " + to);
    const int id = *model_.at(from);
    // Done after the drive has renamed, so an excused failure leaves the old name in the model.
    model_.rename(from, to);
    touched_.insert(id);
    return true;
}

void Exerciser::mkdir(const std::string& path) {
    begin();
    log(op() + "mkdir " + path);
    if (::mkdir(on(path).c_str(), 0700) == 0) model_.addFolder(path);
    else excused(errno, "mkdir " + path);
    checkStep();
}

// Opens, writes and closes as one step with one check at the end. A length of 0 makes no write
// call at all.
void Exerciser::create(const std::string& path, std::size_t length) {
    begin();
    const auto number = openQuietly(path, O_CREAT | O_EXCL | O_RDWR);
    if (!number) return checkStep();
    if (length > 0) {
        log(op() + "write " + name(handle(*number)) + " at 0, " + std::to_string(length) + " bytes");
        writeBytes(handle(*number), 0, content(0, length));
    }
    closeQuietly(*number);
    checkStep();
}

void Exerciser::save(const std::string& path, const std::string& temporaryName, std::size_t length) {
    begin();
    // Writes in buffers of 64 KiB: 150000 bytes go out as 65536, 65536 and 18928.
    saveBytes(path, temporaryName, content(0, length), 1 << 16);
}

// Saves as editors do: create a temporary file beside the original, write, fsync, close, then
// rename it over the original. An excused failure on the way stops there: the original keeps its
// bytes, and the temporary file stays on the drive and in the model.
void Exerciser::saveBytes(const std::string& path, const std::string& temporaryName, const std::string& bytes, std::size_t buffer) {
    // Remembered at the start, because after the rename the path leads to the new file.
    const auto original = model_.at(path);
    const auto tmp = ExerciseModel::join(ExerciseModel::parentOf(path), temporaryName);
    log(op() + "save " + path + " through " + temporaryName + ": " + (original ? std::to_string(model_.file(*original).bytes.size()) : "none") +
        " -> " + std::to_string(bytes.size()) + " bytes");
    const auto number = openQuietly(tmp, O_CREAT | O_EXCL | O_WRONLY);
    if (!number) return checkStep();
    // Editors write in buffers of their own size.
    for (std::size_t done = 0; done < bytes.size(); done += buffer) {
        if (!writeBytes(handle(*number), done, bytes.substr(done, buffer))) {
            closeQuietly(*number);
            return checkStep();
        }
    }
    // excused either throws or returns false, so a failed fsync ends the save here before anything
    // is renamed.
    if (::fsync(handle(*number).fd) != 0 && !excused(errno, "fsync " + tmp)) {
        closeQuietly(*number);
        return checkStep();
    }
    if (!closeQuietly(*number)) return checkStep();
    // Closes descriptors on the old text as late as possible, just before the rename takes its
    // name away.
    releaseBeforeLosing(original);
    renameQuietly(tmp, path);
    checkStep();
}

void Exerciser::pause(std::chrono::milliseconds length) {
    begin();
    log(op() + "pause " + std::to_string(length.count()) + " ms");
    std::this_thread::sleep_for(length);
    checkStep();
}

void Exerciser::watch(std::chrono::milliseconds length) {
    begin();
    log(op() + "watch every file for " + std::to_string(length.count()) + " ms");
    const auto end = std::chrono::steady_clock::now() + length;
    do {
        // Set in each round because checkStep clears it. The loop tests the time last, so even a
        // length of 0 gives one full check.
        checkEverything_ = true;
        checkStep();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
}

void Exerciser::remount(double drainSeconds) {
    begin();
    closeAll();
    // Logs the old drain, which the mount being ended was given. The new value goes to the next
    // mount. The cut to three characters turns 0.200000 into 0.2.
    log(op() + "unmount (drain " + std::to_string(drain_).substr(0, 3) + " s), mount again");
    host_.unmountVolume();
    drain_ = drainSeconds;
    host_.mountVolume(drain_);
    checkEverything_ = true;
    checkStep();
}

// With closeFirst the drive sees all closes before it dies; without it the host is killed under
// open descriptors. In both cases the model keeps what was written, so the new mount must show it.
void Exerciser::kill(bool closeFirst) {
    begin();
    if (closeFirst) closeAll();
    log(op() + "kill -9 the host" + (handles_.empty() ? "" : " with " + std::to_string(handles_.size()) + " descriptors open") +
        ", mount again");
    host_.killHost();
    // The descriptors died with the host: what they wrote stays, files only they held go.
    for (const auto& h : handles_) ::close(h.fd);
    handles_.clear();
    // With the descriptors gone, files that were unlinked but still open leave the model before
    // the full check.
    dropForgotten();
    host_.mountVolume(drain_);
    checkEverything_ = true;
    checkStep();
}

void Exerciser::serviceDown() {
    begin();
    log(op() + "service unreachable");
    host_.serviceDown();
    // From here on excused lets unreachable errors pass. No check is made in this step; the next
    // one that checks meets the outage.
    outage_ = true;
}

void Exerciser::serviceUp() {
    begin();
    log(op() + "service back");
    host_.serviceUp();
    outage_ = false;
    // Ends the countdown of step as well, so the service is not brought back a second time.
    outageLeft_ = 0;
    // Files skipped during the outage are all compared at the next checkStep; none is made here.
    checkEverything_ = true;
}

// Runs one to three random transactions in SQLite on the mounted drive, closes it, opens it again
// and compares the rows with those committed. A script has no generator to pass in, so the round
// seeds its own from the seed and the step number.
void Exerciser::databaseRound(bool wal) {
    begin();
    std::seed_seq seq{static_cast<std::uint32_t>(settings_.seed), static_cast<std::uint32_t>(index_), 0x5eedu};
    std::mt19937_64 rng(seq);
    auto& db = *database_;
    std::ostringstream what;
    what << op() << "sqlite round " << ++db.rounds << " (" << (wal ? "wal" : "rollback journal") << ")";
    // Changes go to copies and are taken over only after the connection has closed without an
    // error.
    auto rows = db.rows;
    auto nextKey = db.nextKey;
    try {
        Connection c(on(kDatabase));
        c.exec(std::string("PRAGMA journal_mode=") + (wal ? "WAL" : "DELETE"));
        c.exec("CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
        const auto transactions = between(rng, 1, 3);
        for (std::uint64_t t = 0; t < transactions; ++t) {
            // One more copy for each transaction: a rollback just drops it, and a commit moves it
            // into rows.
            auto working = rows;
            auto workingNext = nextKey;
            c.exec("BEGIN");
            const auto inserts = between(rng, 1, 40);
            for (std::uint64_t i = 0; i < inserts; ++i) {
                const auto key = workingNext++;
                // A new row starts at version 0, and the stored value is computed from that.
                working[key] = 0;
                c.put(key, rowValue(settings_.seed, key, 0));
            }
            for (auto n = between(rng, 0, 5); n > 0 && !working.empty(); --n) {
                auto row = std::next(working.begin(), static_cast<std::ptrdiff_t>(below(rng, working.size())));
                // Raises the version in the copy and stores the value computed from the new one,
                // so a later comparison rejects the older bytes.
                c.put(row->first, rowValue(settings_.seed, row->first, ++row->second));
            }
            for (auto n = between(rng, 0, 3); n > 0 && !working.empty(); --n) {
                auto row = std::next(working.begin(), static_cast<std::ptrdiff_t>(below(rng, working.size())));
                c.exec("DELETE FROM t WHERE k = " + std::to_string(row->first));
                // Erased last, since the statement above still reads the key through the iterator.
                working.erase(row);
            }
            if (chance(rng, 10)) {
                c.exec("ROLLBACK");
                what << ", rolled back " << inserts << " inserts";
            } else {
                c.exec("COMMIT");
                rows = std::move(working);
                nextKey = workingNext;
                what << ", committed " << inserts << " inserts";
            }
        }
        // Closed explicitly so that a failure is reported. Closing the last connection also makes
        // SQLite fold the WAL into the database and remove its side files, which checkListing
        // would otherwise report as extra names.
        c.close();
    } catch (const DatabaseError& error) {
        // Logged here too, so the report shows how far the round came.
        log(what.str());
        throw ExerciseMismatch(std::string("the database failed: ") + error.what());
    }
    db.rows = rows;
    db.nextKey = nextKey;
    what << "; " << rows.size() << " rows";
    log(what.str());
    // Opened again, it holds exactly what was committed, whole.
    try {
        Connection c(on(kDatabase));
        const auto problems = compareRows(c, settings_.seed, db.rows);
        c.close();
        if (!problems.empty()) throw ExerciseMismatch("the database read back differs: " + problems);
    } catch (const DatabaseError& error) {
        throw ExerciseMismatch(std::string("the database could not be read back: ") + error.what());
    }
    // Its bytes become the model's: SQLite alone knows them, and they were just verified.
    int unreadable = 0;
    const auto bytes = readWhole(on(kDatabase), unreadable);
    if (unreadable) throw ExerciseMismatch("read " + kDatabase + ": " + errorText(unreadable));
    auto id = model_.at(kDatabase);
    // The first round adds the file to the model; from then on it is compared like any other, but
    // random operations do not pick it.
    if (!id) id = model_.create(kDatabase);
    model_.file(*id).bytes = bytes;
    touched_.insert(*id);
    checkStep();
}

// The reference holds only until handles_ changes. A number that was closed, also by
// releaseBeforeLosing, throws.
Exerciser::Handle& Exerciser::handle(int number) {
    for (auto& h : handles_) {
        if (h.number == number) return h;
    }
    throw std::invalid_argument("no open descriptor " + std::to_string(number));
}

// Gives text such as w3 (docs/a.txt), or r4 (unlinked) once the name is gone. A file of 0 means
// none is known yet, and the path is left out.
std::string Exerciser::name(const Handle& h) const {
    std::string out = (h.reader ? "r" : "w") + std::to_string(h.number);
    if (h.file != 0) out += " (" + model_.pathOf(h.file).value_or("unlinked") + ")";
    return out;
}

// Closes the descriptors on a file about to lose its name, unless orphans is enabled, in which
// case they stay open and go on being checked.
void Exerciser::releaseBeforeLosing(const std::optional<int>& file) {
    if (!file || enabled(ExerciseKind::orphans)) return;
    // Gathered first, because closeQuietly removes entries from handles_ and would upset a loop
    // over it.
    std::vector<int> numbers;
    for (const auto& h : handles_) {
        if (h.file == *file) numbers.push_back(h.number);
    }
    for (const int number : numbers) closeQuietly(number);
}

void Exerciser::closeAll() {
    while (!handles_.empty()) closeQuietly(handles_.back().number);
    dropForgotten();
}

void Exerciser::dropForgotten() {
    // Files neither named nor held by a descriptor are gone for good.
    std::set<int> held;
    for (const auto& h : handles_) held.insert(h.file);
    // Collected before any is forgotten, since forgetting changes the map being walked.
    std::vector<int> gone;
    for (const auto& [id, file] : model_.files()) {
        if (!file.linked && !held.contains(id)) gone.push_back(id);
    }
    for (const int id : gone) {
        model_.forget(id);
        touched_.erase(id);
    }
}

// Decides what an error means. During an outage an error from this list is logged and gives false,
// and the caller leaves the model unchanged; anything else throws. It does not return true, so
// callers can pass its result on as their own failure.
bool Exerciser::excused(int error, const std::string& what) {
    static const std::set<int> unreachable = {EIO, ETIMEDOUT, ECANCELED, ENETDOWN, ENETUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNRESET, EAGAIN};
    if (outage_ && unreachable.contains(error)) {
        log("    failed while the service is away: " + what + ": " + errorText(error));
        return false;
    }
    throw ExerciseMismatch(what + " failed: " + errorText(error));
}

// ---- Checks ----

void Exerciser::checkTouched() {
    // Copied and cleared before the checks, so the next step starts with an empty set.
    const auto touched = touched_;
    touched_.clear();
    for (const int id : touched) {
        if (model_.has(id)) checkFile(id);
    }
}

void Exerciser::checkEverything() {
    touched_.clear();
    std::set<int> all;
    for (const auto& [path, id] : model_.names()) all.insert(id);
    // Adds unlinked files that are still open; they have no name but must keep their bytes.
    for (const auto& h : handles_) all.insert(h.file);
    for (const int id : all) checkFile(id);
}

// Compares a file in two ways: by its path, with stat and a fresh descriptor, and through each
// descriptor already open on it. Sizes are compared apart from the contents, because stat and read
// are answered separately and either can be out of date.
void Exerciser::checkFile(int id) {
    const auto& file = model_.file(id);
    if (file.linked) {
        const auto path = *model_.pathOf(id);
        struct stat st{};
        if (::stat(on(path).c_str(), &st) != 0) {
            // Saved at once, because later calls may overwrite errno.
            const int error = errno;
            if (away() && error == EIO) return;
            throw ExerciseMismatch("stat " + path + ": " + errorText(error) + " where it holds " + sizeText(file.bytes.size()));
        }
        if (static_cast<std::uint64_t>(st.st_size) != file.bytes.size()) {
            throw ExerciseMismatch("stat " + path + ": size " + std::to_string(st.st_size) + " where it holds " + sizeText(file.bytes.size()));
        }
        int unreadable = 0;
        const auto got = readWhole(on(path), unreadable);
        if (unreadable) {
            // An unreadable file is passed over while the service is away, along with its open
            // descriptors; serviceUp asks for a full check later.
            if (away() && unreadable == EIO) return;
            throw ExerciseMismatch("read " + path + ": " + errorText(unreadable));
        }
        compareBytes(path + " (read through a new descriptor)", file.bytes, got);
    }
    for (const auto& h : handles_) {
        if (h.file != id) continue;
        struct stat st{};
        if (::fstat(h.fd, &st) != 0) throw ExerciseMismatch("fstat " + name(h) + ": " + errorText(errno));
        if (static_cast<std::uint64_t>(st.st_size) != file.bytes.size()) {
            throw ExerciseMismatch("fstat " + name(h) + ": size " + std::to_string(st.st_size) + " where it holds " + sizeText(file.bytes.size()));
        }
        // Asks for one byte more than the model holds: for a 100-byte file a read of 101 bytes
        // must still return 100, so surplus bytes are noticed.
        std::string got(file.bytes.size() + 1, '\0');
        std::size_t done = 0;
        while (done < got.size()) {
            // pread leaves the descriptor's own position alone, so checking does not disturb it.
            const ssize_t n = ::pread(h.fd, got.data() + done, got.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                if (away() && error == EIO) return;
                throw ExerciseMismatch("read through " + name(h) + ": " + errorText(error));
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        got.resize(done);
        compareBytes("read through " + name(h), file.bytes, got);
    }
}

// Compares the names in each folder with the model in exact spelling, so a leftover temporary
// file, a returned name or a wrong case all fail.
void Exerciser::checkListing() {
    for (const auto& folder : model_.folders()) {
        DIR* dir = ::opendir(on(folder).c_str());
        if (!dir) {
            const int error = errno;
            if (away() && error == EIO) continue;
            throw ExerciseMismatch("opendir /" + folder + ": " + errorText(error));
        }
        std::set<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // The drive's own entry is ignored in the root only; in another folder it counts as an
            // extra name.
            if (name == "." || name == ".." || (folder.empty() && name == kSyntheticName)) continue;
            names.insert(name);
        }
        ::closedir(dir);
        const auto expected = model_.entriesOf(folder);
        if (names == expected) continue;
        std::string extra;
        std::string missing;
        for (const auto& n : names) {
            if (!expected.contains(n)) extra += " \"" + n + "\"";
        }
        for (const auto& n : expected) {
            if (!names.contains(n)) missing += " \"" + n + "\"";
        }
        throw ExerciseMismatch("the listing of /" + folder + " differs:" + (extra.empty() ? "" : " not made by the user:" + extra) +
                               (missing.empty() ? "" : " missing:" + missing));
    }
}

void Exerciser::compareBytes(const std::string& what, const std::string& expected, const std::string& got) const {
    if (expected == got) return;
    std::size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    // The bytes written carry the operation and the offset they were written for: the words
    // around the first difference say where what was read came from.
    const auto origin = [this](const std::string& bytes, std::size_t offset) -> std::string {
        // Rounds down to the 8-byte word that content filled as a unit: offset 21 belongs to the
        // word at 16.
        const std::size_t word = offset & ~std::size_t{7};
        if (word + 8 > bytes.size()) return offset < bytes.size() ? "a partial word" : "nothing (past the end)";
        std::uint64_t value = 0;
        // Puts the word together from its last byte to its first, the reverse of the order in
        // which content writes it.
        for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[word + static_cast<std::size_t>(i)]);
        // content writes no zero words, so this means a hole, a growing truncate or lost data.
        if (value == 0) return "zeros";
        // Undoes the packing of content: a top part of 6 means operation 5, and a low part of 512
        // means offset 4096.
        const auto op = (value >> 40) - 1;
        const auto position = (value & 0xFF'FFFF'FFFFull) * 8;
        // No operation has number 0 or one above the current, so such bytes do not come from
        // content. A top part of 0 wraps to a huge number and is caught here too.
        if (op == 0 || op > index_) return "bytes of no write (" + hex(bytes.substr(word, 8)) + ")";
        return "bytes that operation #" + std::to_string(op) + " wrote for offset " + std::to_string(position);
    };
    std::ostringstream out;
    out << what << ": " << sizeText(got.size()) << " where the file holds " << sizeText(expected.size());
    if (at < std::min(expected.size(), got.size()) || expected.size() != got.size()) {
        // Offset 1048580 is shown as piece 1 + 4.
        out << "; first difference at offset " << at << " (piece " << at / kPiece << " + " << at % kPiece << "): expected "
            << origin(expected, at) << ", read " << origin(got, at);
        // The count helps to tell a few damaged bytes from a whole part that is old or shifted.
        std::size_t differing = 0;
        for (std::size_t i = at; i < std::min(expected.size(), got.size()); ++i) differing += expected[i] != got[i];
        out << "; " << differing << " bytes differ in the common length";
    }
    throw ExerciseMismatch(out.str());
}

// Reads to the end of the file instead of trusting its size. On failure unreadable holds the
// errno, and the bytes returned are incomplete.
std::string Exerciser::readWhole(const std::filesystem::path& path, int& unreadable) const {
    unreadable = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        unreadable = errno;
        return {};
    }
    std::string out;
    std::string buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            unreadable = errno;
            break;
        }
        if (n == 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// ---- Choices ----

std::vector<std::string> Exerciser::filePaths() const {
    // Leaves the database out: a random write or rename would break what SQLite is expected to
    // hold.
    std::vector<std::string> out;
    for (const auto& [path, id] : model_.names()) {
        if (!isDatabaseName(path)) out.push_back(path);
    }
    return out;
}

std::vector<int> Exerciser::handlesOf(bool readers) const {
    std::vector<int> out;
    for (const auto& h : handles_) {
        if (h.reader == readers) out.push_back(h.number);
    }
    return out;
}

std::optional<std::string> Exerciser::pickFile(std::mt19937_64& rng) const {
    const auto paths = filePaths();
    if (paths.empty()) return std::nullopt;
    return paths[below(rng, paths.size())];
}

std::optional<std::string> Exerciser::freeName(const std::string& folder, std::mt19937_64& rng) const {
    std::vector<std::string> free;
    for (const auto& name : namePool()) {
        // A name is taken if the folder has it in any spelling, so flipping the case below cannot
        // clash with another file.
        if (!model_.sameButCase(folder, name)) free.push_back(name);
    }
    if (free.empty()) return std::nullopt;
    auto name = free[below(rng, free.size())];
    if (chance(rng, 20)) name = flipFirstLetter(name);
    return name;
}

std::string Exerciser::folderPick(std::mt19937_64& rng) const {
    const auto& folders = folderPool();
    // 70 in 100 go straight to the root and half of the rest land there too, so about 85 in 100
    // use the root and 15 the folder docs.
    return chance(rng, 70) ? folders[0] : folders[below(rng, folders.size())];
}

// Fills each 8-byte word with its origin: the operation number plus one above bit 40, and the
// word's index in the file below. Operation 2 at offset 8 gives the bytes 01 00 00 00 00 03 00 00.
// The plus one keeps a word from being zero, so zeros stay reserved for holes. compareBytes
// decodes this, so the two must change together.
std::string Exerciser::content(std::uint64_t offset, std::size_t length) const {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t at = offset + i;
        const std::uint64_t word = ((static_cast<std::uint64_t>(index_) + 1) << 40) | ((at / 8) & 0xFF'FFFF'FFFFull);
        // Picks the byte by its position in the file, so a write that starts inside a word still
        // carries the right part of it.
        out[i] = static_cast<char>((word >> (8 * (at % 8))) & 0xff);
    }
    return out;
}

std::uint64_t Exerciser::pickSize(std::mt19937_64& rng, std::uint64_t current) const {
    std::uint64_t size = 0;
    switch (below(rng, 6)) {
        case 0: size = 0; break;
        case 1: size = below(rng, current + 1); break;
        case 2: size = current + between(rng, 1, 100); break;
        // From 3 bytes below to 3 bytes above a multiple of 1 MiB, from one piece to four.
        case 3: size = between(rng, 1, 4) * kPiece - 3 + below(rng, 7); break;
        case 4: size = current + between(rng, 1, 2 * kPiece); break;
        // Cuts up to 100 bytes off the end; the inner min keeps a shorter file from going below 0.
        default: size = current > 0 ? current - std::min<std::uint64_t>(current, between(rng, 1, 100)) : 0; break;
    }
    return std::min(size, kLargestFile);
}

// Covers the side files too, such as app.db-journal and app.db-wal.
bool Exerciser::isDatabaseName(const std::string& path) { return ExerciseModel::nameOf(path).starts_with(kDatabase); }

// ---- Finishing ----

bool Exerciser::finish(double drainSeconds) {
    try {
        log("finish: close everything, unmount, mount with a drain of " + std::to_string(static_cast<int>(drainSeconds)) + " s");
        // Comes first, because during an outage the checks would pass over files they cannot read.
        if (outage_) serviceUp();
        closeAll();
        checkEverything();
        checkListing();
        host_.unmountVolume();
        drain_ = drainSeconds;
        host_.mountVolume(drain_);
        // Compared once before the unmount and once more on the new mount, so a loss in between
        // shows up here.
        checkEverything();
        checkListing();
        log("finish: unmount after the uploads");
        // Ends the mount that was given the long drain; checkRemote should be called only after
        // this.
        host_.unmountVolume();
        return true;
    } catch (const std::exception& error) {
        report_ = fail(error.what());
        return false;
    }
}

// Walks the tree in the mirror of another engine and compares folders, files and bytes with the
// model. Nothing here brings that mirror up to date, so the caller has to do it first. The scratch
// folder takes one downloaded copy at a time.
bool Exerciser::checkRemote(Engine& other, const std::filesystem::path& scratch) {
    try {
        std::map<std::string, LocalNode> files;
        std::set<std::string> folders;
        // Folders still to visit, each as its id and path; a stack instead of recursion.
        std::vector<std::pair<std::string, std::string>> pending = {{"root", ""}};
        while (!pending.empty()) {
            // Copied out before pop_back destroys the entry.
            const auto [id, prefix] = pending.back();
            pending.pop_back();
            for (const auto& node : other.mirror().children(id, false)) {
                const auto path = ExerciseModel::join(prefix, node.name);
                if (node.isFolder) {
                    folders.insert(path);
                    pending.emplace_back(node.id, path);
                } else {
                    files[path] = node;
                }
            }
        }
        std::ostringstream problems;
        std::set<std::string> modelFolders(model_.folders());
        // The model lists the root as a folder, but the walk collects only what lies below it.
        modelFolders.erase("");
        for (const auto& f : folders) {
            if (!modelFolders.contains(f)) problems << "folder \"" << f << "\" not made by the user; ";
        }
        for (const auto& f : modelFolders) {
            if (!folders.contains(f)) problems << "folder \"" << f << "\" missing; ";
        }
        for (const auto& [path, node] : files) {
            if (!model_.at(path)) problems << "file \"" << path << "\" (" << sizeText(static_cast<std::uint64_t>(node.size)) << ") not made by the user; ";
        }
        for (const auto& [path, id] : model_.names()) {
            if (!files.contains(path)) problems << "file \"" << path << "\" (" << sizeText(model_.file(id).bytes.size()) << ") missing; ";
        }
        for (const auto& [path, node] : files) {
            const auto id = model_.at(path);
            // Already reported above as not made by the user, and there is nothing to compare it
            // with.
            if (!id) continue;
            const auto& expected = model_.file(*id).bytes;
            const auto copy = scratch / "exerciser-remote-copy";
            other.download(node, copy);
            std::ifstream in(copy, std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Caught for each file, so one report names all differing files and not just the
            // first.
            try {
                compareBytes("the other device's \"" + path + "\"", expected, got);
            } catch (const ExerciseMismatch& mismatch) {
                problems << mismatch.what() << "; ";
            }
            if (path == kDatabase) {
                try {
                    // Opened only after its bytes have been compared, since SQLite may write to a
                    // database it opens. The rows are checked as well, against the versions last
                    // committed.
                    Connection c(copy);
                    const auto rows = compareRows(c, settings_.seed, database_->rows);
                    if (!rows.empty()) problems << "the other device's database: " << rows;
                } catch (const DatabaseError& error) {
                    problems << "the other device's database: " << error.what() << "; ";
                }
            }
        }
        if (problems.tellp() > 0) throw ExerciseMismatch("after the uploads, another device sees: " + problems.str());
        log("the other device sees the model's " + std::to_string(files.size()) + " files and " + std::to_string(folders.size()) + " folders");
        return true;
    } catch (const std::exception& error) {
        report_ = fail(error.what());
        return false;
    }
}

// ---- Reporting ----

void Exerciser::log(const std::string& line) { log_.push_back(line); }

// Builds the report: the failing step, the last 40 log lines and, for a random run, the settings
// that repeat it. It only returns the text; callers store it in report_.
std::string Exerciser::fail(const std::string& what) {
    std::ostringstream out;
    if (scripted_) {
        out << "exerciser: step #" << index_ << ": " << what << "\n";
    } else {
        out << "exerciser: seed " << settings_.seed << ", operation #" << index_ << " of " << settings_.operations << ": " << what << "\n";
    }
    out << "last steps:\n";
    // With 100 lines in the log it starts at 60; a shorter log is shown whole.
    const auto first = log_.size() > kLogTail ? log_.size() - kLogTail : 0;
    for (auto i = first; i < log_.size(); ++i) out << "  " << log_[i] << "\n";
    if (!scripted_) {
        out << "again: VT_EXERCISE_SEED=" << settings_.seed << " VT_EXERCISE_OPS=" << settings_.operations << " VT_EXERCISE_KINDS="
            << ExerciseSettings::kindList(settings_.kinds) << " (VT_EXERCISE_LOG=FILE keeps every step)\n";
    }
    try {
        out << host_.diagnostics();
    } catch (const std::exception& error) {
        // A host that cannot give diagnostics must not hide the failure being reported.
        out << "(no diagnostics: " << error.what() << ")\n";
    }
    return out.str();
}

std::string Exerciser::summary() const {
    std::ostringstream out;
    out << "seed " << settings_.seed << ", " << index_ << " operations:";
    for (const auto& [kind, count] : counts_) out << " " << ExerciseSettings::nameOf(kind) << " " << count;
    return out.str();
}

}  // namespace vt::mounttest
