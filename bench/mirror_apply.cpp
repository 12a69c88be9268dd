// Applies 500,000 service nodes (sealed names, a realistic tree) to a fresh mirror on disk in
// pages of 1000 and compares with plain prepared-statement inserts of the same rows, one
// transaction per page, on a connection tuned the same way, measured in the same run. Done twice:
// with random node ids (what a real service hands out, scattered over the id index) and with
// time-ordered ones (every insert at the end of the index). Also times the listing of a folder of
// 100,000 children.
//
// Prints, per id shape, "mirror apply nodes/s (<shape> ids, 500,000 nodes): N" and
// "mirror apply vs raw insert (<shape> ids): R" (R = raw insert time over apply time), with the
// apply rate over the last fifth of the nodes, where a growing mirror is slowest.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "framework/api/records/WireRecords.h"
#include "framework/crypto/KeyRing.h"
#include "framework/store/DriveMirror.h"

namespace {

using Clock = std::chrono::steady_clock;
using vt::RemoteNode;

constexpr int kTotal = 500'000;
constexpr int kBigFolderChildren = 100'000;
constexpr std::size_t kPage = 1000;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Other work on the machine moves every figure: say how busy it was.
void printLoad() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average: %.2f, %.2f, %.2f\n", load[0], load[1], load[2]);
}

enum class Ids { random, ordered };

const char* shapeName(Ids shape) { return shape == Ids::random ? "random" : "ordered"; }

// Root; one flat folder of 100,000 photos; the rest a tree of folders of about twenty entries,
// four to six levels deep, in the order the change feed sends them (parents first). Node ids are
// 16 hex digits after "n-": random, or counting up in feed order.
std::vector<RemoteNode> makeDrive(const vt::KeyRing& keys, Ids shape) {
    std::mt19937 rng(7);
    std::mt19937_64 idRng(11);
    std::map<std::string, std::string> ids{{"root", "root"}};
    std::uint64_t counter = 0x1800000000000000ULL;
    auto idOf = [&](const std::string& key) -> const std::string& {
        auto [it, added] = ids.try_emplace(key);
        if (added) {
            char text[24];
            const auto value = shape == Ids::random ? idRng() : ++counter;
            std::snprintf(text, sizeof text, "n-%016llx", static_cast<unsigned long long>(value));
            it->second = text;
        }
        return it->second;
    };
    std::vector<RemoteNode> nodes;
    nodes.reserve(kTotal);
    std::int64_t seq = 0;
    auto add = [&](const std::string& key, const std::optional<std::string>& parentKey, const std::string& name,
                   bool folder, std::int64_t size) {
        RemoteNode n;
        n.id = idOf(key);
        std::optional<std::string> parent;
        if (parentKey) parent = idOf(*parentKey);
        n.parentId = parent;
        n.type = folder ? "folder" : "file";
        n.nameEnc = keys.encryptName(name);
        n.nameTag = keys.tag(parent.value_or(""), name);
        n.size = size;
        n.encSize = size + 16 * (size / 1048576 + 1);
        n.pieceSize = 1048576;
        if (!folder) {
            n.contentId = "c" + n.id;
            n.wrappedKey = "d3JhcHBlZC1maWxlLWtleS1vZi1zaXh0eS1ieXRlcy1sb25nLWF0LWxlYXN0LWZvci1yZWFsaXNt";
        }
        n.version = 1;
        n.mtime = 1'700'000'000'000 + seq;
        n.ctime = 1'700'000'000'000;
        n.seq = ++seq;
        nodes.push_back(std::move(n));
    };
    add("root", std::nullopt, "", true, 0);
    add("camera", "root", "Camera Uploads", true, 0);
    for (int i = 0; i < kBigFolderChildren; ++i) {
        add("p" + std::to_string(i), "camera", "IMG_" + std::to_string(100000 + i) + ".HEIC", false, 2'500'000 + i);
    }
    // Breadth-first folders of up to twenty entries, a quarter of them folders.
    std::vector<std::string> frontier{"root"};
    std::size_t next = 0;
    int made = 0;
    std::uniform_int_distribution<int> entries(10, 30);
    while (static_cast<int>(nodes.size()) < kTotal) {
        std::string parent = frontier[next++ % frontier.size()];
        int count = entries(rng);
        for (int k = 0; k < count && static_cast<int>(nodes.size()) < kTotal; ++k, ++made) {
            std::string id = "t" + std::to_string(made);
            if (k % 4 == 0) {
                add(id, parent, "Folder " + std::to_string(made), true, 0);
                frontier.push_back(id);
            } else {
                add(id, parent, "Document " + std::to_string(made) + ".pdf", false, 40'000 + made);
            }
        }
    }
    return nodes;
}

// The same rows, names already open, inserted with one cached prepared statement.
double rawInsert(const std::filesystem::path& file, const std::vector<vt::LocalNode>& rows) {
    vt::DriveMirror schemaOnly(file);  // same schema, same connection settings
    sqlite3* db = schemaOnly.db.handle;
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "INSERT INTO nodes(" + std::string(vt::DriveMirror::nodeColumns) +
                            ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    auto text = [&](int i, const std::string& s) { sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); };
    auto opt = [&](int i, const std::optional<std::string>& s) {
        if (s) text(i, *s);
        else sqlite3_bind_null(stmt, i);
    };
    auto start = Clock::now();
    for (std::size_t first = 0; first < rows.size(); first += kPage) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (std::size_t i = first; i < std::min(rows.size(), first + kPage); ++i) {
            const auto& n = rows[i];
            text(1, n.id);
            opt(2, n.parentId);
            text(3, n.isFolder ? "folder" : "file");
            text(4, n.name);
            text(5, n.nameTag);
            sqlite3_bind_int64(stmt, 6, n.size);
            sqlite3_bind_int64(stmt, 7, n.encSize);
            opt(8, n.contentId);
            opt(9, n.wrappedKey);
            sqlite3_bind_int64(stmt, 10, n.version);
            sqlite3_bind_int64(stmt, 11, n.mtime);
            sqlite3_bind_int64(stmt, 12, n.ctime);
            if (n.deletedAt) sqlite3_bind_int64(stmt, 13, *n.deletedAt);
            else sqlite3_bind_null(stmt, 13);
            sqlite3_bind_int64(stmt, 14, n.purged ? 1 : 0);
            sqlite3_bind_int64(stmt, 15, n.seq);
            if (sqlite3_step(stmt) != SQLITE_DONE) {
                std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(db));
                std::exit(1);
            }
            sqlite3_reset(stmt);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    auto end = Clock::now();
    sqlite3_finalize(stmt);
    return seconds(start, end);
}

struct Figures {
    double applySeconds = 1e30;
    double tailSeconds = 1e30;  // the last fifth of the nodes
    double rawSeconds = 1e30;
    double listSeconds = 1e30;
};

void removeDatabase(const std::filesystem::path& file) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix, ec);
}

// Two rounds, each on fresh files, alternating apply and raw insert so that neither profits from
// going second; the better round of each counts.
Figures measure(const std::filesystem::path& dir, const vt::KeyRing& keys, Ids shape) {
    std::printf("preparing %d sealed nodes, %s ids...\n", kTotal, shapeName(shape));
    std::vector<std::vector<RemoteNode>> pages;
    std::string cameraId;
    {
        const auto nodes = makeDrive(keys, shape);
        cameraId = nodes[1].id;
        // Pages as the change feed hands them over, built before any clock starts.
        for (std::size_t first = 0; first < nodes.size(); first += kPage) {
            pages.emplace_back(nodes.begin() + static_cast<std::ptrdiff_t>(first),
                               nodes.begin() + static_cast<std::ptrdiff_t>(std::min(nodes.size(), first + kPage)));
        }
    }
    const std::size_t tailPages = pages.size() / 5;

    Figures f;
    for (int round = 0; round < 2; ++round) {
        std::vector<vt::LocalNode> rows;
        const auto file = dir / ("drive" + std::to_string(round) + ".sqlite");
        {
            vt::DriveMirror mirror(file);
            std::size_t stored = 0;
            auto start = Clock::now();
            auto tailStart = start;
            // As a sync does: each page's result is used and dropped before the next page.
            for (std::size_t i = 0; i < pages.size(); ++i) {
                if (i == pages.size() - tailPages) tailStart = Clock::now();
                stored += mirror.apply(pages[i], keys).size();
            }
            const auto end = Clock::now();
            f.applySeconds = std::min(f.applySeconds, seconds(start, end));
            f.tailSeconds = std::min(f.tailSeconds, seconds(tailStart, end));

            auto listStart = Clock::now();
            auto children = mirror.children(cameraId);
            f.listSeconds = std::min(f.listSeconds, seconds(listStart, Clock::now()));
            if (stored != static_cast<std::size_t>(kTotal) ||
                children.size() != static_cast<std::size_t>(kBigFolderChildren) || mirror.liveCount() != kTotal - 1) {
                std::fprintf(stderr, "unexpected mirror contents\n");
                std::exit(1);
            }
            // The reference inserts exactly the rows the mirror made, names already open.
            rows = mirror.changed(0);
        }
        removeDatabase(file);
        const auto rawFile = dir / ("raw" + std::to_string(round) + ".sqlite");
        f.rawSeconds = std::min(f.rawSeconds, rawInsert(rawFile, rows));
        removeDatabase(rawFile);
    }
    std::printf("mirror apply: %.3f s, raw insert: %.3f s\n", f.applySeconds, f.rawSeconds);
    std::printf("mirror apply nodes/s (%s ids, 500,000 nodes): %.0f\n", shapeName(shape), kTotal / f.applySeconds);
    std::printf("mirror apply nodes/s (%s ids, last 100,000 of 500,000 nodes): %.0f\n", shapeName(shape),
                static_cast<double>(tailPages * kPage) / f.tailSeconds);
    std::printf("mirror apply vs raw insert (%s ids, 500,000 nodes): %.2f\n", shapeName(shape), f.rawSeconds / f.applySeconds);
    std::printf("list folder of %d children (%s ids): %.1f ms\n", kBigFolderChildren, shapeName(shape),
                f.listSeconds * 1000);
    std::fflush(stdout);
    return f;
}

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-bench-mirror-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    vt::KeyRing keys(vt::VTCrypto::randomKey());

    printLoad();
    measure(dir, keys, Ids::random);
    measure(dir, keys, Ids::ordered);
    printLoad();

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
