#pragma once

// The host's record of what the kernel holds: how many lookups of each item id it has been
// handed (a forget that brings the count to 0 lets the drive reclaim the item), the names it
// was handed them under and the attributes it was last told, the directories among them with
// the listing version last seen, and the readers and writers open per id.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/streaming/StreamingDrive.h"

namespace vt::host {

class InodeTable {
public:
    // FUSE names the root inode 1; the drive names its root 2 and never hands out 1.
    static std::uint64_t toInode(std::uint64_t id);
    static std::uint64_t toItem(std::uint64_t inode);

    // One more lookup of the item handed to the kernel, as `name` in directory `dir`.
    void remember(const DriveAttributes& attributes, std::uint64_t dir, const std::string& name);
    // The kernel let go of n lookups; true when none is left (the id is then forgotten).
    bool forget(std::uint64_t id, std::uint64_t n);
    // The kernel was told these attributes of an item it holds; none when the item was gone.
    void shown(std::uint64_t id, const std::optional<DriveAttributes>& attributes);
    // The kernel's name of an item moved (a rename it asked for), or went (newName empty).
    void renamed(std::uint64_t id, std::uint64_t dir, const std::string& name, std::uint64_t newDir,
                 const std::string& newName);

    // A name the kernel holds, with what it was last told of the item behind it.
    struct Held {
        std::uint64_t id = 0;
        std::uint64_t dir = 0;
        std::string name;
        bool isDirectory = false;
        std::optional<DriveAttributes> shown;
    };
    // The names the kernel holds in these directories.
    std::vector<Held> heldIn(const std::unordered_set<std::uint64_t>& dirs) const;

    // The directories the kernel holds, the root always among them, each with the listing
    // version last recorded for it (0 when none yet).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> directories() const;
    void setVersion(std::uint64_t dir, std::uint64_t version);

    struct Holders {
        bool readers = false;
        bool writers = false;
    };
    // A handle opened on a file whose reads now give the contents named `tag` (read before the
    // drive opens it). Says whether the kernel may keep the pages it cached of the file, and the
    // epoch of those contents, which the handle gives back when it closes.
    struct Opened {
        bool keepPages = false;
        std::uint64_t epoch = 0;
    };
    Opened opened(std::uint64_t id, bool read, bool write, const std::string& tag);
    // One handle of these modes, opened in `epoch`, closed; says whether readers and writers remain.
    Holders closed(std::uint64_t id, bool read, bool write, std::uint64_t epoch);
    // How many handles open for writing the item has.
    std::uint64_t writers(std::uint64_t id) const;

private:
    struct Entry {
        std::uint64_t lookups = 0;
        bool isDirectory = false;
        // The kernel keeps a name per spelling a file was found under; the most recent few are
        // kept here, and a name not kept is still dropped when its cache time runs out.
        std::vector<std::pair<std::uint64_t, std::string>> names;
        std::optional<DriveAttributes> shown;
    };
    struct Opens {
        std::uint64_t readers = 0;
        std::uint64_t writers = 0;
        std::uint64_t handles = 0;
    };
    // What the kernel's cache of a file's pages may hold. Pages come only from reads through open
    // handles, and writes through the kernel keep them current; a handle opened on other contents
    // than the latest (an older epoch) may still fill pages with them, so the pages are clean
    // only after a drop at an open with no such handle left.
    struct Pages {
        std::string tag;
        std::uint64_t epoch = 0;
        std::uint64_t olderHandles = 0;
        bool clean = false;
    };
    // Keep the indexes below in step with an entry's names; the table's lock is held.
    void addName(std::uint64_t id, Entry& entry, std::uint64_t dir, const std::string& name);
    void dropName(std::uint64_t id, Entry& entry, std::size_t index);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> known_;
    // Per directory, the ids held under a name in it with how many names: a pass over changed
    // folders looks at what is held there, not at everything the kernel holds.
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, std::uint32_t>> byDir_;
    std::unordered_set<std::uint64_t> directories_;
    std::unordered_map<std::uint64_t, std::uint64_t> versions_;
    std::unordered_map<std::uint64_t, Opens> opens_;
    std::unordered_map<std::uint64_t, Pages> pages_;
};

}  // namespace vt::host
