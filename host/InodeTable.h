#pragma once

// The host's record of what the kernel holds: how many lookups of each item id it has been
// handed (a forget that brings the count to 0 lets the drive reclaim the item), the directories
// among them with the listing version last seen, and the readers and writers open per id.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vt::host {

class InodeTable {
public:
    // FUSE names the root inode 1; the drive names its root 2 and never hands out 1.
    static std::uint64_t toInode(std::uint64_t id);
    static std::uint64_t toItem(std::uint64_t inode);

    // One more lookup of the id handed to the kernel.
    void remember(std::uint64_t id, bool isDirectory);
    // The kernel let go of n lookups; true when none is left (the id is then forgotten).
    bool forget(std::uint64_t id, std::uint64_t n);

    // The directories the kernel holds, the root always among them, each with the listing
    // version last recorded for it (0 when none yet).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> directories() const;
    void setVersion(std::uint64_t dir, std::uint64_t version);

    struct Holders {
        bool readers = false;
        bool writers = false;
    };
    void opened(std::uint64_t id, bool read, bool write);
    // One handle of these modes closed; says whether readers and writers remain.
    Holders closed(std::uint64_t id, bool read, bool write);

private:
    struct Entry {
        std::uint64_t lookups = 0;
        bool isDirectory = false;
    };
    struct Opens {
        std::uint64_t readers = 0;
        std::uint64_t writers = 0;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> known_;
    std::unordered_map<std::uint64_t, std::uint64_t> versions_;
    std::unordered_map<std::uint64_t, Opens> opens_;
};

}  // namespace vt::host
