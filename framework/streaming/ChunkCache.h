#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vt {

// A bounded disk store of encrypted pieces of remote files, exactly as the service holds them
// (plaintext plus the 16-byte tag; never decrypted or altered here). Every piece is
// indexed in memory with its size and last access; once the total passes the limit, a pass on
// the cache's serial utility queue deletes the least recently accessed pieces of contents that
// are not pinned. The access order survives restarts through the piece files' modification
// times.
//
// Layout below `directory`: p/s/n, where s is the escaped content id (see safe()), p its first
// two characters and n the piece index in decimal. Pieces are written as ".n.pid.xxxxxxxx" in
// the same folder and renamed into place. Folders are 0700, piece files 0600.
//
// A piece its reader has opened whole (so its bytes are known good) can be recorded as checked:
// the cache then keeps, in memory only, a keyed tag of every 4 KiB block of the piece as stored,
// under a key of its own drawn at creation. A part of such a piece is read by reading only the
// blocks it touches and comparing each with its tag; a block that differs marks the file as
// damaged, and it is deleted.
//
// The files of pieces read in parts stay open for the next reads (at most openFileLimit(), the
// least recently used closed first). Storing, deleting, evicting or clearing a piece closes its
// file, so a replaced or removed piece is never read through an old descriptor; a file changed
// behind the cache's back is noticed at the next rescan, or by its block tags.
//
// Thread-safe; no operation throws (file-system failures are absorbed where they happen).
class ChunkCache final {
public:
    // One piece: the content id as the service names it and the zero-based piece index.
    struct Key {
        std::string contentId;
        std::int64_t index = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    // The index's record of one cached piece; times in seconds since 1970 (on Clock).
    struct Entry {
        std::int64_t size = 0;
        double lastAccess = 0;
        double touchedOnDisk = 0;  // when the file's modification time last recorded an access
        std::uint64_t stamp = 0;   // new whenever the row is made for a file stored or found anew
    };
    // The contents whose pieces are never evicted and survive clear(true). When it fails, an
    // eviction pass evicts nothing and clear(true) fails with it.
    using PinFunction = std::function<std::unordered_set<std::string>()>;

    // The largest limit the eviction arithmetic takes; larger ones are lowered to it.
    static constexpr std::int64_t maxLimitBytes = INT64_MAX / 10;
    // A piece's access reaches its file's modification time at most this often.
    static constexpr double touchInterval = 300;
    // Stored bytes covered by one block tag: a page, so a small read reads no more than it must.
    static constexpr std::int64_t blockSize = 4096;
    // Most pieces whose block tags are kept (4 KiB each); the earliest recorded go first.
    static constexpr std::size_t maxCheckedPieces = 8192;
    // Most piece files kept open, whatever the process's descriptor limit allows.
    static constexpr std::size_t maxOpenFiles = 256;

    // What readChecked found.
    enum class Checked {
        read,       // the bytes, every block they touch matching its tag
        unchecked,  // no block tags for the piece (or not for the range asked): nothing read
        damaged,    // a block differs from its tag or could not be read: the piece is deleted
    };

    // Creates the folder (0700) and indexes what it holds.
    ChunkCache(std::filesystem::path directory, std::int64_t limitBytes);
    ~ChunkCache();
    ChunkCache(const ChunkCache&) = delete;
    ChunkCache& operator=(const ChunkCache&) = delete;

    const std::filesystem::path& directory() const;

    // Initially returns the empty set.
    PinFunction pinnedContentIds() const;
    void setPinnedContentIds(PinFunction function);

    std::int64_t limitBytes() const;
    // Stores the value kept within 1 ... maxLimitBytes, then evicts when needed.
    void setLimitBytes(std::int64_t limit);
    std::int64_t totalBytes() const;
    std::size_t count() const;
    // How many piece files are kept open at most: a sixteenth of the process's descriptor
    // limit at creation, between 1 and maxOpenFiles.
    std::size_t openFileLimit() const;

    // Where the key's piece file lives.
    std::filesystem::path url(const Key& key) const;
    // The piece is indexed or its file exists.
    bool contains(const Key& key) const;
    // The stored bytes, recording the access; none when the file cannot be read (the row goes).
    std::optional<std::string> get(const Key& key);
    // The same, reading into `buffer`'s storage (a spare piece buffer spares an allocation).
    std::optional<std::string> get(const Key& key, std::string buffer);
    // Stores (or replaces) the piece, then evicts when needed. A failure stores nothing.
    void put(const Key& key, std::string_view bytes);
    // Deletes one piece (a copy found damaged), file and row.
    void remove(const Key& key);
    // Starts the kernel reading the piece's file from the disk, without waiting for it (a later
    // get then finds it in memory). Nothing happens when the file is not there.
    void prepare(const Key& key) const;
    // Records that `bytes`, the piece exactly as stored, opened whole with what `opener` names
    // (the caller's name for the key and geometry it used): keeps its block tags. Nothing is
    // recorded when the piece has no row or a row of another size. Storing, deleting or evicting
    // the piece forgets its tags.
    void recordChecked(const Key& key, std::string_view bytes, std::string_view opener);
    // The piece has block tags recorded for `opener`.
    bool isChecked(const Key& key, std::string_view opener) const;
    // Stored bytes offset ..< offset + length of a piece with block tags for `opener`, into `out`:
    // only the blocks the range touches are read, and each is compared with its tag first.
    Checked readChecked(const Key& key, std::string_view opener, std::int64_t offset, std::int64_t length,
                        std::string& out);
    // Bytes indexed for the given contents.
    std::int64_t bytes(const std::unordered_set<std::string>& contentIds) const;
    // Deletes every piece, those of pinned contents kept when asked; returns the bytes removed
    // from the index.
    std::int64_t clear(bool keepPinned);
    // Rebuilds the index from the folder (removing temporary files that processes which no
    // longer run left behind), then evicts when needed. Walks the tree on the caller's thread.
    void rescan();
    // Queues one eviction pass when the total is over the limit and none is queued.
    void evictIfNeeded();
    // One eviction pass, run on the eviction queue (waits for it).
    void evictNow();
    // Waits until every eviction pass queued so far has run.
    void waitForEviction();
    // Deletes empty content and prefix folders.
    void removeEmptyFolders();

    // The folder name of a content id: ids made only of "A-Za-z0-9-_" keep their form; every
    // other byte becomes "%" and two upper-case hex digits, the empty id becomes "%", and a
    // form too long for a file name becomes "%" and the SHA-256 of the id. Distinct ids never
    // share a name.
    static std::string safe(std::string_view contentId);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vt
