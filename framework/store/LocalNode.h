/*
 * Holds one node as plain values and derives its deleted, root and date views from them on each
 * call.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vt {

// The mirror's record of one node, its name already opened. Identity is `id`.
struct LocalNode {
    std::string id;
    std::optional<std::string> parentId;
    bool isFolder = false;
    std::string name;
    std::string nameTag;
    std::int64_t size = 0;
    std::int64_t encSize = 0;
    std::optional<std::string> contentId;
    std::optional<std::string> wrappedKey;
    std::int64_t version = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    // Presence alone marks a deletion: even 0 counts as deleted.
    std::optional<std::int64_t> deletedAt;
    bool purged = false;
    std::int64_t seq = 0;

    bool isDeleted() const { return deletedAt.has_value(); }
    bool isRoot() const { return id == "root"; }
    std::chrono::system_clock::time_point created() const { return instant(ctime); }
    std::chrono::system_clock::time_point modified() const { return instant(mtime); }

    // Compares every field, so two records with the same id but a different seq are unequal.
    bool operator==(const LocalNode&) const = default;

private:
    // Reads ms as milliseconds since 1970 UTC: 1500 is 1.5 seconds after its start, and a negative
    // value falls before it.
    static std::chrono::system_clock::time_point instant(std::int64_t ms) {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::milliseconds(ms)));
    }
};

}  // namespace vt
