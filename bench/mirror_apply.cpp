// Applies 200,000 service nodes (sealed names, a realistic tree) to a fresh mirror on disk in
// pages of 1000 and compares with plain prepared-statement inserts of the same rows, one
// transaction per page, measured in the same run. Also times the listing of a folder of 100,000
// children.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "framework/api/records/WireRecords.h"
#include "framework/crypto/KeyRing.h"
#include "framework/store/DriveMirror.h"

namespace {

using Clock = std::chrono::steady_clock;
using vt::RemoteNode;

constexpr int kTotal = 200'000;
constexpr int kBigFolderChildren = 100'000;
constexpr std::size_t kPage = 1000;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Root; one flat folder of 100,000 photos; the rest a tree of folders of about twenty entries,
// four to six levels deep, in the order the change feed sends them (parents first).
std::vector<RemoteNode> makeDrive(const vt::KeyRing& keys) {
    std::mt19937 rng(7);
    std::vector<RemoteNode> nodes;
    nodes.reserve(kTotal);
    std::int64_t seq = 0;
    auto add = [&](const std::string& id, const std::optional<std::string>& parent, const std::string& name,
                   bool folder, std::int64_t size) {
        RemoteNode n;
        n.id = id;
        n.parentId = parent;
        n.type = folder ? "folder" : "file";
        n.nameEnc = keys.encryptName(name);
        n.nameTag = keys.tag(parent.value_or(""), name);
        n.size = size;
        n.encSize = size + 16 * (size / 1048576 + 1);
        n.pieceSize = 1048576;
        if (!folder) {
            n.contentId = "c" + id;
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

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-bench-mirror-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    vt::KeyRing keys(vt::VTCrypto::randomKey());

    std::printf("preparing %d sealed nodes...\n", kTotal);
    const auto nodes = makeDrive(keys);

    // Pages as the change feed hands them over, built before any clock starts.
    std::vector<std::vector<RemoteNode>> pages;
    for (std::size_t first = 0; first < nodes.size(); first += kPage) {
        pages.emplace_back(nodes.begin() + static_cast<std::ptrdiff_t>(first),
                           nodes.begin() + static_cast<std::ptrdiff_t>(std::min(nodes.size(), first + kPage)));
    }

    // Two rounds, each on fresh files, alternating the two so that neither profits from going
    // second; the better round of each counts.
    double applySeconds = 1e30, rawSeconds = 1e30, listSeconds = 1e30;
    for (int round = 0; round < 2; ++round) {
        std::vector<vt::LocalNode> rows;
        const auto file = dir / ("drive" + std::to_string(round) + ".sqlite");
        {
            vt::DriveMirror mirror(file);
            std::size_t stored = 0;
            auto start = Clock::now();
            // As a sync does: each page's result is used and dropped before the next page.
            for (const auto& page : pages) stored += mirror.apply(page, keys).size();
            applySeconds = std::min(applySeconds, seconds(start, Clock::now()));

            auto listStart = Clock::now();
            auto children = mirror.children("camera");
            listSeconds = std::min(listSeconds, seconds(listStart, Clock::now()));
            if (stored != nodes.size() || children.size() != static_cast<std::size_t>(kBigFolderChildren) ||
                mirror.liveCount() != kTotal - 1) {
                std::fprintf(stderr, "unexpected mirror contents\n");
                return 1;
            }
            // The reference inserts exactly the rows the mirror made, names already open.
            rows = mirror.changed(0);
        }
        rawSeconds = std::min(rawSeconds, rawInsert(dir / ("raw" + std::to_string(round) + ".sqlite"), rows));
    }
    std::printf("list folder of %d children: %.1f ms\n", kBigFolderChildren, listSeconds * 1000);

    const double nodesPerSecond = kTotal / applySeconds;
    std::printf("mirror apply: %.3f s, raw insert: %.3f s\n", applySeconds, rawSeconds);
    std::printf("mirror apply nodes/s: %.0f\n", nodesPerSecond);
    std::printf("mirror apply vs raw insert: %.2f\n", rawSeconds / applySeconds);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
