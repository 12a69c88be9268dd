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

constexpr std::uint64_t kPiece = 1 << 20;
// Files stay below this, and their number below kMostFiles, so a run stays quick.
constexpr std::uint64_t kLargestFile = 8 << 20;
constexpr std::size_t kMostFiles = 12;
constexpr std::size_t kMostWriters = 4;
constexpr std::size_t kMostReaders = 2;
constexpr std::size_t kLogTail = 40;
// Every this many operations every file is read again, not only those just touched.
constexpr std::size_t kWholeCheckEvery = 20;

const std::vector<std::string>& namePool() {
    static const std::vector<std::string> names = {"a.txt", "b.bin", "notes.md", "Report.docx", "photo.jpg", "data.csv"};
    return names;
}
const std::vector<std::string>& folderPool() {
    static const std::vector<std::string> folders = {"", "docs"};
    return folders;
}
const std::string kDatabase = "app.db";
// Added by the drive itself, in the root, on this machine only.
const std::string kSyntheticName = ".metadata_never_index";

struct KindName {
    ExerciseKind kind;
    const char* name;
    int weight;  // how often it is drawn among the enabled kinds
};
constexpr std::array<KindName, 16> kKinds = {{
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
    {ExerciseKind::kill, "kill", 2},
    {ExerciseKind::outage, "outage", 1},
    {ExerciseKind::sqlite, "sqlite", 4},
}};

std::uint64_t below(std::mt19937_64& rng, std::uint64_t bound) { return bound == 0 ? 0 : rng() % bound; }
std::uint64_t between(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high) { return low + below(rng, high - low + 1); }
bool chance(std::mt19937_64& rng, int percent) { return below(rng, 100) < static_cast<std::uint64_t>(percent); }

std::string errorText(int error) { return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")"; }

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

std::string hex(std::string_view bytes) {
    std::ostringstream out;
    for (unsigned char c : bytes) out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
    return out.str();
}

std::string sizeText(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// A row's value in the test database, from its key and version alone.
std::string rowValue(std::uint64_t seed, std::int64_t key, std::int64_t version) {
    std::mt19937_64 rng(seed * 1'000'003 + static_cast<std::uint64_t>(key) * 7919 + static_cast<std::uint64_t>(version));
    std::string value(between(rng, 1, 6000), '\0');
    for (char& c : value) c = static_cast<char>(rng() & 0xff);
    return value;
}

// What a descriptor or a statement of SQLite failed with.
struct DatabaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Connection {
public:
    explicit Connection(const std::filesystem::path& path) {
        const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            throw DatabaseError("open " + path.string() + ": " + message);
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Connection() {
        if (db_) sqlite3_close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            throw DatabaseError(sql + ": " + text);
        }
    }
    // The first column of every row.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        query(sql, [&](sqlite3_stmt* s) { out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); });
        return out;
    }
    template <typename Row>
    void query(const std::string& sql, Row row) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) throw DatabaseError(sql + ": " + sqlite3_errmsg(db_));
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) throw DatabaseError(sql + ": " + sqlite3_errmsg(db_));
    }
    void put(std::int64_t key, const std::string& value) {
        sqlite3_stmt* s = nullptr;
        const char* sql = "INSERT OR REPLACE INTO t(k, v) VALUES (?, ?)";
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) throw DatabaseError(std::string(sql) + ": " + sqlite3_errmsg(db_));
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) throw DatabaseError(std::string(sql) + ": " + sqlite3_errmsg(db_));
    }
    void close() {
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
    const auto integrity = db.column("PRAGMA integrity_check");
    if (integrity != std::vector<std::string>{"ok"}) {
        problems << "integrity_check:";
        for (const auto& line : integrity) problems << " " << line;
        problems << "; ";
    }
    auto expected = rows.begin();
    std::size_t seen = 0;
    db.query("SELECT k, v FROM t ORDER BY k", [&](sqlite3_stmt* s) {
        ++seen;
        const std::int64_t key = sqlite3_column_int64(s, 0);
        const auto* data = static_cast<const char*>(sqlite3_column_blob(s, 1));
        const std::string value(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
        if (expected == rows.end() || expected->first != key) {
            if (problems.tellp() < 2000) problems << "row " << key << " unexpected; ";
            return;
        }
        if (value != rowValue(seed, key, expected->second) && problems.tellp() < 2000) {
            problems << "row " << key << " holds other bytes than version " << expected->second << "; ";
        }
        ++expected;
    });
    if (seen != rows.size()) problems << seen << " rows where " << rows.size() << " were written; ";
    return problems.str();
}

}  // namespace

// ---- Settings ----

std::set<ExerciseKind> ExerciseSettings::allKinds() {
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

std::set<ExerciseKind> ExerciseSettings::parseKinds(std::string_view text, const std::set<ExerciseKind>& defaults) {
    std::vector<std::string> words;
    std::string word;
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
    for (const auto& w : words) {
        const bool remove = w[0] == '-';
        const std::string name = remove ? w.substr(1) : w;
        if (name == "all") {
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
        if (!text || !*text) return fallback;
        char* end = nullptr;
        errno = 0;
        const auto value = std::strtoull(text, &end, 0);
        if (errno != 0 || !end || *end != '\0') throw std::invalid_argument(std::string(name) + " is not a number: " + text);
        return static_cast<std::uint64_t>(value);
    };
    defaults.seed = number("VT_EXERCISE_SEED", defaults.seed);
    defaults.operations = number("VT_EXERCISE_OPS", defaults.operations);
    if (const char* kinds = std::getenv("VT_EXERCISE_KINDS"); kinds && *kinds) defaults.kinds = parseKinds(kinds, defaults.kinds);
    return defaults;
}

// ---- Model ----

std::string ExerciseModel::parentOf(const std::string& path) {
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

int ExerciseModel::create(const std::string& path) {
    const int id = next_++;
    files_[id] = File{};
    names_[path] = id;
    return id;
}

void ExerciseModel::write(int id, std::uint64_t offset, std::string_view data) {
    auto& bytes = files_.at(id).bytes;
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

void ExerciseModel::truncate(int id, std::uint64_t size) { files_.at(id).bytes.resize(size, '\0'); }

void ExerciseModel::unlink(const std::string& path) {
    const int id = names_.at(path);
    names_.erase(path);
    files_.at(id).linked = false;
}

void ExerciseModel::rename(const std::string& from, const std::string& to) {
    if (from == to) return;
    const int id = names_.at(from);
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
        if (!path.empty() && parentOf(path) == folder) out.insert(nameOf(path));
    }
    return out;
}

std::optional<std::string> ExerciseModel::sameButCase(const std::string& folder, const std::string& name) const {
    for (const auto& entry : entriesOf(folder)) {
        if (folded(entry) == folded(name)) return join(folder, entry);
    }
    return std::nullopt;
}

std::optional<std::string> ExerciseModel::pathOf(int id) const {
    for (const auto& [path, file] : names_) {
        if (file == id) return path;
    }
    return std::nullopt;
}

// ---- The database ----

struct Exerciser::Database {
    std::map<std::int64_t, std::int64_t> rows;  // key -> version
    std::int64_t nextKey = 1;
    std::size_t rounds = 0;
};

// ---- Running ----

Exerciser::Exerciser(ExerciseHost& host, ExerciseSettings settings)
    : host_(host), settings_(std::move(settings)), mount_(host.mountPoint()), database_(std::make_unique<Database>()) {}

Exerciser::~Exerciser() {
    for (const auto& h : writers_) ::close(h.fd);
    for (const auto& h : readers_) ::close(h.fd);
    if (outageLeft_ > 0) {
        try {
            host_.serviceUp();
        } catch (const std::exception&) {
            // the run has failed already
        }
    }
}

bool Exerciser::run() {
    try {
        log("seed " + std::to_string(settings_.seed) + ", " + std::to_string(settings_.operations) + " operations of " +
            ExerciseSettings::kindList(settings_.kinds));
        for (const auto& folder : folderPool()) {
            if (folder.empty() || model_.folders().contains(folder)) continue;
            if (::mkdir(on(folder).c_str(), 0700) != 0) throw ExerciseMismatch("mkdir " + folder + ": " + errorText(errno));
            model_.addFolder(folder);
        }
        checkListing();
        for (index_ = 1; index_ <= settings_.operations; ++index_) {
            std::seed_seq seq{static_cast<std::uint32_t>(settings_.seed), static_cast<std::uint32_t>(settings_.seed >> 32),
                              static_cast<std::uint32_t>(index_)};
            std::mt19937_64 rng(seq);
            step(rng);
        }
        index_ = settings_.operations;
        if (outageLeft_ > 0) endOutage();
        return true;
    } catch (const std::exception& error) {
        report_ = fail(error.what());
        return false;
    }
}

void Exerciser::step(std::mt19937_64& rng) {
    const auto kind = pick(rng);
    ++counts_[kind];
    bool everything = false;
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
        case ExerciseKind::pause: opPause(rng); break;
        case ExerciseKind::remount: opRemount(rng); everything = true; break;
        case ExerciseKind::kill: opKill(rng); everything = true; break;
        case ExerciseKind::outage: opOutage(rng); break;
        case ExerciseKind::sqlite: opSqlite(rng); break;
        case ExerciseKind::orphans: break;
    }
    if (kind != ExerciseKind::outage && outageLeft_ > 0 && --outageLeft_ == 0) {
        endOutage();
        everything = true;
    }
    dropForgotten();
    if (everything || index_ % kWholeCheckEvery == 0) {
        checkEverything();
    } else {
        checkTouched();
    }
    checkListing();
}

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
    return ExerciseKind::pause;
}

// ---- Operations ----

void Exerciser::opWrite(std::mt19937_64& rng) {
    if (writers_.empty() || chance(rng, 15)) {
        const auto path = pickFile(rng);
        if (!path) return opCreate(rng);
        if (writers_.size() >= kMostWriters) {
            const auto victim = below(rng, writers_.size());
            const auto h = writers_[victim];
            writers_.erase(writers_.begin() + static_cast<std::ptrdiff_t>(victim));
            log("#" + std::to_string(index_) + " close w" + std::to_string(h.number));
            closeHandle(h);
        }
        const bool append = chance(rng, 10);
        const auto h = openFile(*path, O_RDWR | (append ? O_APPEND : 0));
        if (!h) return;
        writers_.push_back(*h);
    }
    auto& h = writers_[below(rng, writers_.size())];
    const std::uint64_t size = model_.file(h.file).bytes.size();
    std::uint64_t offset = 0;
    switch (below(rng, 10)) {
        case 0: case 1: case 2: case 3: offset = below(rng, size + 1); break;
        case 4: case 5: {
            const auto piece = below(rng, size / kPiece + 2);
            offset = std::max<std::int64_t>(0, static_cast<std::int64_t>(piece * kPiece) - 8 + static_cast<std::int64_t>(below(rng, 17)));
            break;
        }
        case 6: offset = 0; break;
        case 7: offset = size; break;
        case 8: offset = size + between(rng, 1, kPiece + kPiece / 2); break;
        default: offset = below(rng, size + 1) & ~std::uint64_t{4095}; break;
    }
    std::size_t length = 0;
    const auto r = below(rng, 20);
    if (r < 8) length = between(rng, 1, 64);
    else if (r < 14) length = between(rng, 65, 16384);
    else if (r < 18) length = between(rng, 16385, 512 << 10);
    else length = between(rng, 512 << 10, std::max<std::uint64_t>(settings_.largestWrite, 512 << 10));
    if (h.append) offset = size;
    if (offset >= kLargestFile) offset = below(rng, size + 1) % kLargestFile;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, kLargestFile - offset));
    if (h.append && offset + length > kLargestFile) return;
    writeAt(h, offset, length);
}

void Exerciser::opTruncate(std::mt19937_64& rng) {
    const bool throughWriter = !writers_.empty() && chance(rng, 50);
    if (throughWriter) {
        auto& h = writers_[below(rng, writers_.size())];
        const auto size = pickSize(rng, model_.file(h.file).bytes.size());
        log("#" + std::to_string(index_) + " ftruncate w" + std::to_string(h.number) + " (" + model_.pathOf(h.file).value_or("unlinked") +
            ") from " + std::to_string(model_.file(h.file).bytes.size()) + " to " + std::to_string(size));
        if (::ftruncate(h.fd, static_cast<off_t>(size)) != 0) {
            excused(errno, "ftruncate");
            return;
        }
        model_.truncate(h.file, size);
        touched_.insert(h.file);
        return;
    }
    const auto path = pickFile(rng);
    if (!path) return opCreate(rng);
    const int id = *model_.at(*path);
    const auto size = pickSize(rng, model_.file(id).bytes.size());
    log("#" + std::to_string(index_) + " truncate " + *path + " from " + std::to_string(model_.file(id).bytes.size()) + " to " +
        std::to_string(size));
    if (::truncate(on(*path).c_str(), static_cast<off_t>(size)) != 0) {
        excused(errno, "truncate " + *path);
        return;
    }
    model_.truncate(id, size);
    touched_.insert(id);
}

void Exerciser::opReopen(std::mt19937_64& rng) {
    if (!writers_.empty() && (writers_.size() >= kMostWriters || chance(rng, 50))) {
        const auto victim = below(rng, writers_.size());
        const auto h = writers_[victim];
        writers_.erase(writers_.begin() + static_cast<std::ptrdiff_t>(victim));
        log("#" + std::to_string(index_) + " close w" + std::to_string(h.number) + " (" + model_.pathOf(h.file).value_or("unlinked") + ")");
        closeHandle(h);
        return;
    }
    const auto path = pickFile(rng);
    if (!path) return opCreate(rng);
    int flags = O_RDWR;
    if (chance(rng, 10)) flags |= O_TRUNC;
    else if (chance(rng, 10)) flags |= O_APPEND;
    if (const auto h = openFile(*path, flags)) writers_.push_back(*h);
}

void Exerciser::opReader(std::mt19937_64& rng) {
    if (!readers_.empty() && (readers_.size() >= kMostReaders || chance(rng, 40))) {
        const auto victim = below(rng, readers_.size());
        const auto h = readers_[victim];
        readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(victim));
        log("#" + std::to_string(index_) + " close r" + std::to_string(h.number));
        closeHandle(h);
        return;
    }
    // Most readers go where a writer is, to read while it writes.
    std::optional<std::string> path;
    if (!writers_.empty() && chance(rng, 70)) path = model_.pathOf(writers_[below(rng, writers_.size())].file);
    if (!path) path = pickFile(rng);
    if (!path) return;
    if (const auto h = openFile(*path, O_RDONLY, true)) readers_.push_back(*h);
}

void Exerciser::opCreate(std::mt19937_64& rng) {
    if (filePaths().size() >= kMostFiles) return opUnlink(rng);
    const auto folder = folderPick(rng);
    const auto name = freeName(folder, rng);
    if (!name) return;
    const auto path = ExerciseModel::join(folder, *name);
    auto h = openFile(path, O_CREAT | O_EXCL | O_RDWR);
    if (!h) return;
    if (chance(rng, 70)) {
        const std::size_t length = chance(rng, 80) ? between(rng, 1, 70'000) : between(rng, kPiece - 10, 2 * kPiece + 10);
        if (!writeAt(*h, 0, length)) {
            closeHandle(*h);
            return;
        }
    }
    if (writers_.size() < kMostWriters && chance(rng, 40)) {
        writers_.push_back(*h);
    } else {
        log("#" + std::to_string(index_) + " close w" + std::to_string(h->number));
        closeHandle(*h);
    }
}

void Exerciser::opUnlink(std::mt19937_64& rng) {
    const auto path = pickFile(rng);
    if (!path) return;
    releaseBeforeLosing(model_.at(*path));
    unlinkPath(*path);
}

void Exerciser::opRename(std::mt19937_64& rng, ExerciseKind kind) {
    const auto from = pickFile(rng);
    if (!from) return opCreate(rng);
    std::string to;
    if (kind == ExerciseKind::caseRename) {
        to = ExerciseModel::join(ExerciseModel::parentOf(*from), flipFirstLetter(ExerciseModel::nameOf(*from)));
    } else if (kind == ExerciseKind::renameOver) {
        auto others = filePaths();
        std::erase(others, *from);
        if (others.empty()) return opCreate(rng);
        to = others[below(rng, others.size())];
        releaseBeforeLosing(model_.at(to));
    } else {
        const auto folder = folderPick(rng);
        const auto name = freeName(folder, rng);
        if (!name) return;
        to = ExerciseModel::join(folder, *name);
    }
    renamePath(*from, to);
}

void Exerciser::opEditorSave(std::mt19937_64& rng) {
    const auto path = pickFile(rng);
    if (!path) return opCreate(rng);
    const int original = *model_.at(*path);
    const auto folder = ExerciseModel::parentOf(*path);
    const auto name = ExerciseModel::nameOf(*path);
    std::string tmp;
    switch (below(rng, 3)) {
        case 0: tmp = "." + name + "." + std::to_string(below(rng, 1'000'000)) + ".tmp"; break;
        case 1: tmp = name + "~"; break;
        default: tmp = ".goutputstream-" + std::to_string(between(rng, 100000, 999999)); break;
    }
    if (model_.sameButCase(folder, tmp)) return;
    const auto tmpPath = ExerciseModel::join(folder, tmp);

    // The new text: the old one edited in place, with a part put in or cut out, or all new.
    const std::string& old = model_.file(original).bytes;
    std::string next;
    const auto mode = below(rng, 4);
    if (mode == 3 || old.empty()) {
        next = content(0, chance(rng, 80) ? between(rng, 0, 100'000) : between(rng, kPiece, 3 * kPiece));
    } else {
        next = old;
        const auto at = below(rng, old.size() + 1);
        const auto length = std::min<std::uint64_t>(between(rng, 1, 20'000), kLargestFile - next.size());
        if (mode == 0) {
            const auto piece = content(at, static_cast<std::size_t>(length));
            next.resize(std::max<std::size_t>(next.size(), at + piece.size()), '\0');
            next.replace(at, piece.size(), piece);
        } else if (mode == 1) {
            next.insert(at, content(at, static_cast<std::size_t>(length)));
        } else {
            next.erase(at, static_cast<std::size_t>(length));
        }
    }
    log("#" + std::to_string(index_) + " save " + *path + " through " + tmp + ": " + std::to_string(old.size()) + " -> " +
        std::to_string(next.size()) + " bytes");
    auto h = openFile(tmpPath, O_CREAT | O_EXCL | O_RDWR);
    if (!h) return;
    // Editors write in buffers of their own size.
    const std::size_t buffer = static_cast<std::size_t>(between(rng, 4096, 1 << 20));
    for (std::size_t done = 0; done < next.size(); done += buffer) {
        if (!writeBytes(*h, done, next.substr(done, buffer))) {
            closeHandle(*h);
            return;
        }
    }
    if (::fsync(h->fd) != 0 && !excused(errno, "fsync " + tmpPath)) {
        closeHandle(*h);
        return;
    }
    if (!closeHandle(*h)) return;
    releaseBeforeLosing(original);
    renamePath(tmpPath, *path);
}

void Exerciser::opPause(std::mt19937_64& rng) {
    const auto ms = between(rng, 100, 1500);
    log("#" + std::to_string(index_) + " pause " + std::to_string(ms) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Exerciser::opRemount(std::mt19937_64& rng) {
    static const double drains[] = {0, 0.2, 1};
    const double next = drains[below(rng, 3)];
    log("#" + std::to_string(index_) + " unmount (drain " + std::to_string(drain_).substr(0, 3) + " s), mount again");
    closeAll();
    host_.unmountVolume();
    drain_ = next;
    host_.mountVolume(drain_);
}

void Exerciser::opKill(std::mt19937_64&) {
    log("#" + std::to_string(index_) + " kill -9 the host with " + std::to_string(writers_.size()) + " writers and " +
        std::to_string(readers_.size()) + " readers open, mount again");
    host_.killHost();
    // The descriptors died with the host: what they wrote stays, files only they held go.
    for (const auto& h : writers_) ::close(h.fd);
    for (const auto& h : readers_) ::close(h.fd);
    writers_.clear();
    readers_.clear();
    dropForgotten();
    host_.mountVolume(drain_);
}

void Exerciser::opOutage(std::mt19937_64& rng) {
    if (outageLeft_ > 0) return opPause(rng);
    outageLeft_ = static_cast<int>(between(rng, 3, 8));
    log("#" + std::to_string(index_) + " service unreachable for the next " + std::to_string(outageLeft_) + " operations");
    host_.serviceDown();
}

void Exerciser::endOutage() {
    outageLeft_ = 0;
    log("#" + std::to_string(index_) + " service back");
    host_.serviceUp();
}

void Exerciser::opSqlite(std::mt19937_64& rng) {
    // A database half written while the service is away would leave its journal behind: rounds
    // wait for the service.
    if (outageLeft_ > 0) return opPause(rng);
    auto& db = *database_;
    const bool wal = chance(rng, 50);
    std::ostringstream what;
    what << "#" << index_ << " sqlite round " << ++db.rounds << " (" << (wal ? "wal" : "rollback journal") << ")";
    auto rows = db.rows;
    auto nextKey = db.nextKey;
    try {
        Connection c(on(kDatabase));
        c.exec(std::string("PRAGMA journal_mode=") + (wal ? "WAL" : "DELETE"));
        c.exec("CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
        const auto transactions = between(rng, 1, 3);
        for (std::uint64_t t = 0; t < transactions; ++t) {
            auto working = rows;
            auto workingNext = nextKey;
            c.exec("BEGIN");
            const auto inserts = between(rng, 1, 40);
            for (std::uint64_t i = 0; i < inserts; ++i) {
                const auto key = workingNext++;
                working[key] = 0;
                c.put(key, rowValue(settings_.seed, key, 0));
            }
            for (auto n = between(rng, 0, 5); n > 0 && !working.empty(); --n) {
                auto row = std::next(working.begin(), static_cast<std::ptrdiff_t>(below(rng, working.size())));
                c.put(row->first, rowValue(settings_.seed, row->first, ++row->second));
            }
            for (auto n = between(rng, 0, 3); n > 0 && !working.empty(); --n) {
                auto row = std::next(working.begin(), static_cast<std::ptrdiff_t>(below(rng, working.size())));
                c.exec("DELETE FROM t WHERE k = " + std::to_string(row->first));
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
        c.close();
    } catch (const DatabaseError& error) {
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
    if (!id) id = model_.create(kDatabase);
    model_.file(*id).bytes = bytes;
    touched_.insert(*id);
}

// ---- Steps ----

std::optional<Exerciser::Handle> Exerciser::openFile(const std::string& path, int flags, bool reader) {
    Handle h;
    h.number = ++handles_;
    h.append = (flags & O_APPEND) != 0;
    std::string text = "#" + std::to_string(index_) + " open " + std::string(reader ? "r" : "w") + std::to_string(h.number) + " " + path;
    if (flags & O_CREAT) text += " O_CREAT";
    if (flags & O_TRUNC) text += " O_TRUNC";
    if (flags & O_APPEND) text += " O_APPEND";
    log(text);
    h.fd = ::open(on(path).c_str(), flags | O_CLOEXEC, 0600);
    if (h.fd < 0) {
        excused(errno, "open " + path);
        return std::nullopt;
    }
    auto id = model_.at(path);
    if (!id) id = model_.create(path);
    if (flags & O_TRUNC) model_.truncate(*id, 0);
    h.file = *id;
    touched_.insert(*id);
    return h;
}

bool Exerciser::writeAt(Handle& handle, std::uint64_t offset, std::size_t length) {
    if (handle.append) offset = model_.file(handle.file).bytes.size();
    log("#" + std::to_string(index_) + " write w" + std::to_string(handle.number) + " (" +
        model_.pathOf(handle.file).value_or("unlinked") + ", " + std::to_string(model_.file(handle.file).bytes.size()) + " bytes) " +
        (handle.append ? "appends " : "at " + std::to_string(offset) + ", ") + std::to_string(length) + " bytes");
    return writeBytes(handle, offset, content(offset, length));
}

bool Exerciser::writeBytes(Handle& handle, std::uint64_t offset, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = handle.append ? ::write(handle.fd, data.data() + done, data.size() - done)
                                            : ::pwrite(handle.fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            const int error = wrote < 0 ? errno : EIO;
            model_.write(handle.file, offset, std::string_view(data).substr(0, done));
            touched_.insert(handle.file);
            excused(error, "write");
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    model_.write(handle.file, offset, data);
    touched_.insert(handle.file);
    return true;
}

bool Exerciser::closeHandle(Handle handle) {
    touched_.insert(handle.file);
    if (::close(handle.fd) != 0) return excused(errno, "close of descriptor " + std::to_string(handle.number));
    return true;
}

bool Exerciser::renamePath(const std::string& from, const std::string& to) {
    log("#" + std::to_string(index_) + " rename " + from + " -> " + to + (model_.at(to) && from != to ? " (replacing it)" : ""));
    if (::rename(on(from).c_str(), on(to).c_str()) != 0) return excused(errno, "rename " + from + " -> " + to);
    const int id = *model_.at(from);
    model_.rename(from, to);
    touched_.insert(id);
    return true;
}

bool Exerciser::unlinkPath(const std::string& path) {
    log("#" + std::to_string(index_) + " unlink " + path);
    if (::unlink(on(path).c_str()) != 0) return excused(errno, "unlink " + path);
    const int id = *model_.at(path);
    model_.unlink(path);
    touched_.insert(id);
    return true;
}

void Exerciser::releaseBeforeLosing(const std::optional<int>& file) {
    if (!file || enabled(ExerciseKind::orphans)) return;
    for (auto* handles : {&writers_, &readers_}) {
        for (auto h = handles->begin(); h != handles->end();) {
            if (h->file != *file) {
                ++h;
                continue;
            }
            log("#" + std::to_string(index_) + " close " + std::string(handles == &writers_ ? "w" : "r") + std::to_string(h->number));
            const auto handle = *h;
            h = handles->erase(h);
            closeHandle(handle);
        }
    }
}

void Exerciser::closeAll() {
    for (auto* handles : {&writers_, &readers_}) {
        while (!handles->empty()) {
            const auto h = handles->back();
            handles->pop_back();
            closeHandle(h);
        }
    }
    dropForgotten();
}

void Exerciser::dropForgotten() {
    // Files neither named nor held by a descriptor are gone for good.
    std::set<int> held;
    for (const auto& h : writers_) held.insert(h.file);
    for (const auto& h : readers_) held.insert(h.file);
    std::vector<int> gone;
    for (const auto& [id, file] : model_.files()) {
        if (!file.linked && !held.contains(id)) gone.push_back(id);
    }
    for (const int id : gone) {
        model_.forget(id);
        touched_.erase(id);
    }
}

bool Exerciser::excused(int error, const std::string& what) {
    static const std::set<int> unreachable = {EIO, ETIMEDOUT, ECANCELED, ENETDOWN, ENETUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNRESET, EAGAIN};
    if (outageLeft_ > 0 && unreachable.contains(error)) {
        log("    failed while the service is away: " + what + ": " + errorText(error));
        return false;
    }
    throw ExerciseMismatch(what + " failed: " + errorText(error));
}

// ---- Checks ----

void Exerciser::checkTouched() {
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
    for (const auto& h : writers_) all.insert(h.file);
    for (const auto& h : readers_) all.insert(h.file);
    for (const int id : all) checkFile(id);
}

void Exerciser::checkFile(int id) {
    const auto& file = model_.file(id);
    if (file.linked) {
        const auto path = *model_.pathOf(id);
        struct stat st{};
        if (::stat(on(path).c_str(), &st) != 0) {
            const int error = errno;
            if (outageLeft_ > 0 && error == EIO) return;
            throw ExerciseMismatch("stat " + path + ": " + errorText(error) + " where it holds " + sizeText(file.bytes.size()));
        }
        if (static_cast<std::uint64_t>(st.st_size) != file.bytes.size()) {
            throw ExerciseMismatch("stat " + path + ": size " + std::to_string(st.st_size) + " where it holds " + sizeText(file.bytes.size()));
        }
        int unreadable = 0;
        const auto got = readWhole(on(path), unreadable);
        if (unreadable) {
            if (outageLeft_ > 0 && unreadable == EIO) return;
            throw ExerciseMismatch("read " + path + ": " + errorText(unreadable));
        }
        compareBytes(path + " (read through a new descriptor)", file.bytes, got);
    }
    for (const auto* handles : {&writers_, &readers_}) {
        for (const auto& h : *handles) {
            if (h.file != id) continue;
            const std::string name = (handles == &writers_ ? "w" : "r") + std::to_string(h.number) + " (" +
                                     model_.pathOf(id).value_or("unlinked") + ")";
            struct stat st{};
            if (::fstat(h.fd, &st) != 0) throw ExerciseMismatch("fstat " + name + ": " + errorText(errno));
            if (static_cast<std::uint64_t>(st.st_size) != file.bytes.size()) {
                throw ExerciseMismatch("fstat " + name + ": size " + std::to_string(st.st_size) + " where it holds " + sizeText(file.bytes.size()));
            }
            std::string got(file.bytes.size() + 1, '\0');
            std::size_t done = 0;
            while (done < got.size()) {
                const ssize_t n = ::pread(h.fd, got.data() + done, got.size() - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    const int error = errno;
                    if (outageLeft_ > 0 && error == EIO) return;
                    throw ExerciseMismatch("read through " + name + ": " + errorText(error));
                }
                if (n == 0) break;
                done += static_cast<std::size_t>(n);
            }
            got.resize(done);
            compareBytes("read through " + name, file.bytes, got);
        }
    }
}

void Exerciser::checkListing() {
    for (const auto& folder : model_.folders()) {
        DIR* dir = ::opendir(on(folder).c_str());
        if (!dir) {
            const int error = errno;
            if (outageLeft_ > 0 && error == EIO) continue;
            throw ExerciseMismatch("opendir /" + folder + ": " + errorText(error));
        }
        std::set<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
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
        const std::size_t word = offset & ~std::size_t{7};
        if (word + 8 > bytes.size()) return offset < bytes.size() ? "a partial word" : "nothing (past the end)";
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[word + static_cast<std::size_t>(i)]);
        if (value == 0) return "zeros";
        const auto op = (value >> 40) - 1;
        const auto position = (value & 0xFF'FFFF'FFFFull) * 8;
        if (op == 0 || op > index_) return "bytes of no write (" + hex(bytes.substr(word, 8)) + ")";
        return "bytes that operation #" + std::to_string(op) + " wrote for offset " + std::to_string(position);
    };
    std::ostringstream out;
    out << what << ": " << sizeText(got.size()) << " where the file holds " << sizeText(expected.size());
    if (at < std::min(expected.size(), got.size()) || expected.size() != got.size()) {
        out << "; first difference at offset " << at << " (piece " << at / kPiece << " + " << at % kPiece << "): expected "
            << origin(expected, at) << ", read " << origin(got, at);
        std::size_t differing = 0;
        for (std::size_t i = at; i < std::min(expected.size(), got.size()); ++i) differing += expected[i] != got[i];
        out << "; " << differing << " bytes differ in the common length";
    }
    throw ExerciseMismatch(out.str());
}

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

std::vector<std::string> Exerciser::filePaths(bool includeDatabase) const {
    std::vector<std::string> out;
    for (const auto& [path, id] : model_.names()) {
        if (includeDatabase || !isDatabaseName(path)) out.push_back(path);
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
        if (!model_.sameButCase(folder, name)) free.push_back(name);
    }
    if (free.empty()) return std::nullopt;
    auto name = free[below(rng, free.size())];
    if (chance(rng, 20)) name = flipFirstLetter(name);
    return name;
}

std::string Exerciser::folderPick(std::mt19937_64& rng) const {
    const auto& folders = folderPool();
    return chance(rng, 70) ? folders[0] : folders[below(rng, folders.size())];
}

std::string Exerciser::content(std::uint64_t offset, std::size_t length) const {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t at = offset + i;
        const std::uint64_t word = ((static_cast<std::uint64_t>(index_) + 1) << 40) | ((at / 8) & 0xFF'FFFF'FFFFull);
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
        case 3: size = between(rng, 1, 4) * kPiece - 3 + below(rng, 7); break;
        case 4: size = current + between(rng, 1, 2 * kPiece); break;
        default: size = current > 0 ? current - std::min<std::uint64_t>(current, between(rng, 1, 100)) : 0; break;
    }
    return std::min(size, kLargestFile);
}

bool Exerciser::isDatabaseName(const std::string& path) const { return ExerciseModel::nameOf(path).starts_with(kDatabase); }

// ---- Finishing ----

bool Exerciser::finish(double drainSeconds) {
    try {
        log("finish: close everything, unmount, mount with a drain of " + std::to_string(static_cast<int>(drainSeconds)) + " s");
        if (outageLeft_ > 0) endOutage();
        closeAll();
        checkEverything();
        checkListing();
        host_.unmountVolume();
        drain_ = drainSeconds;
        host_.mountVolume(drain_);
        checkEverything();
        checkListing();
        log("finish: unmount after the uploads");
        host_.unmountVolume();
        return true;
    } catch (const std::exception& error) {
        report_ = fail(error.what());
        return false;
    }
}

bool Exerciser::checkRemote(Engine& other, const std::filesystem::path& scratch) {
    try {
        std::map<std::string, LocalNode> files;
        std::set<std::string> folders;
        std::vector<std::pair<std::string, std::string>> pending = {{"root", ""}};
        while (!pending.empty()) {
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
            if (!id) continue;
            const auto& expected = model_.file(*id).bytes;
            const auto copy = scratch / "exerciser-remote-copy";
            other.download(node, copy);
            std::ifstream in(copy, std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            try {
                compareBytes("the other device's \"" + path + "\"", expected, got);
            } catch (const ExerciseMismatch& mismatch) {
                problems << mismatch.what() << "; ";
            }
            if (path == kDatabase) {
                try {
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

std::string Exerciser::fail(const std::string& what) {
    std::ostringstream out;
    out << "exerciser: seed " << settings_.seed << ", operation #" << index_ << " of " << settings_.operations << ": " << what << "\n";
    out << "last operations:\n";
    const auto first = log_.size() > kLogTail ? log_.size() - kLogTail : 0;
    for (auto i = first; i < log_.size(); ++i) out << "  " << log_[i] << "\n";
    out << "again: VT_EXERCISE_SEED=" << settings_.seed << " VT_EXERCISE_OPS=" << settings_.operations << " VT_EXERCISE_KINDS="
        << ExerciseSettings::kindList(settings_.kinds) << "\n";
    try {
        out << host_.diagnostics();
    } catch (const std::exception& error) {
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
