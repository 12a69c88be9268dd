/*
 * Keeps pieces of content on disk, one file each, and a table in memory of their sizes and access
 * times, which a scan rebuilds from the folder. Storing writes a temporary file and renames it
 * into place. Once a piece's blocks are tagged, a range of it can be read by verifying only the
 * blocks it touches. When the total passes the limit, one pass on a serial queue deletes the least
 * recently used unpinned pieces. The tables share one mutex, and file contents are read and
 * written outside it.
 */
#include "framework/streaming/ChunkCache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/crypto/DataEncoding.h"
#include "framework/engine/UUID.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/SymmetricKey.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/SerialQueue.h"

namespace vt {

namespace {

using Entries = std::unordered_map<ChunkCache::Key, ChunkCache::Entry, ChunkCache::KeyHash>;
using Tag = std::array<std::uint8_t, crypto::aesgcm::tagSize>;

// The block tags of one checked piece. `serial` is unique to this record among all made with
// the cache's tag key, so no two blocks ever share a nonce.
struct BlockTags {
    std::uint64_t serial = 0;
    // The value given to recordChecked(); a read must present an equal one or the piece counts as
    // unchecked.
    std::string opener;
    std::int64_t size = 0;
    // tags[n] covers the block that starts at n * blockSize; the last block may be shorter.
    std::vector<Tag> tags;
};
using Tagged = std::unordered_map<ChunkCache::Key, std::shared_ptr<const BlockTags>, ChunkCache::KeyHash>;

// Puts the serial big-endian in bytes 0 to 7 and the low 32 bits of the block number in bytes 8 to
// 11. Serial 258 and block 3 give 0 0 0 0 0 0 1 2 0 0 0 3.
std::array<std::uint8_t, crypto::aesgcm::nonceSize> blockNonce(std::uint64_t serial, std::uint64_t block) {
    std::array<std::uint8_t, crypto::aesgcm::nonceSize> nonce{};
    for (int i = 0; i < 8; ++i) nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(serial >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) nonce[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(block >> (24 - 8 * i));
    return nonce;
}

// Longest escaped id kept as it is; longer ones are named by their digest.
constexpr std::size_t maxPlainName = 200;

double nowSeconds() { return static_cast<double>(Clock::nowMs()) / 1000.0; }

// A limit of 0 or less becomes 1.
std::int64_t clampLimit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, ChunkCache::maxLimitBytes); }

bool isPlainCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A signed decimal 64-bit number: an optional sign, then digits only, without overflow.
std::optional<std::int64_t> parseIndex(std::string_view name) {
    // from_chars takes a minus sign but no plus, so "+7" is cut to "7" here.
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty() || name.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    // The parse must use up the whole name: for "12a" it stops at the letter, and the name is
    // refused.
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    if (name.front() == '-' && name.size() == 1) return std::nullopt;
    return value;
}

// ".n.pid.xxxxxxxx": the process id of a temporary piece file, when the name is one.
std::optional<pid_t> temporaryOwner(std::string_view name) {
    // For ".7.4211.9f0c2ab1" the index 7 parses, eight characters follow the second dot, and the
    // answer is 4211. These are the names put() makes.
    if (name.size() < 2 || name.front() != '.') return std::nullopt;
    name.remove_prefix(1);
    const auto firstDot = name.find('.');
    if (firstDot == std::string_view::npos || !parseIndex(name.substr(0, firstDot))) return std::nullopt;
    name.remove_prefix(firstDot + 1);
    const auto secondDot = name.find('.');
    if (secondDot == std::string_view::npos || name.size() - secondDot - 1 != 8) return std::nullopt;
    long long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + secondDot, pid);
    if (error != std::errc() || end != name.data() + secondDot || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// A temporary file whose writer is gone will never be renamed into place.
bool isAbandoned(pid_t owner) {
    // Another thread of this process may still be writing the file.
    if (owner == ::getpid()) return false;
    // Signal 0 delivers nothing and only asks whether the process exists. Other errors do not
    // count as gone: EPERM means it runs under another user.
    return ::kill(owner, 0) != 0 && errno == ESRCH;
}

// A piece file open for reading, closed when its last reader lets go of it. Pieces are replaced
// whole by a rename, never changed in place: the size at open is the piece's.
struct OpenPiece {
    // Takes over the descriptor, which the caller must not close afterwards.
    OpenPiece(int descriptor, const struct stat& info)
        : fd(descriptor), size(static_cast<std::int64_t>(info.st_size)), device(info.st_dev), inode(info.st_ino) {}
    ~OpenPiece() { ::close(fd); }
    OpenPiece(const OpenPiece&) = delete;
    OpenPiece& operator=(const OpenPiece&) = delete;

    const int fd;
    const std::int64_t size;
    // Device and inode identify the file itself, so rescan() can tell whether the path now leads
    // to another one.
    const dev_t device;
    const ino_t inode;
};
using OpenPiecePtr = std::shared_ptr<const OpenPiece>;

// None when no regular file is there: a link is not followed and opening never waits on a FIFO.
OpenPiecePtr openFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // errno stays as open() left it, because openPiece() looks at it to recognise a lack of
    // descriptors.
    if (fd < 0) return nullptr;
    struct stat info {};
    // Tested on the open descriptor, so the answer holds for the very file that will be read,
    // whatever happens to its path.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<const OpenPiece>(fd, info);
}

// Reuses the storage of the string passed in. A file that yields fewer bytes than its size gives a
// shorter string; only a negative result from the read gives none.
std::optional<std::string> readAll(const OpenPiece& piece, std::string bytes) {
    bytes.resize(static_cast<std::size_t>(piece.size));
    const ssize_t have = fs::readFully(piece.fd, bytes.data(), bytes.size(), 0);
    if (have < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(have));
    return bytes;
}

// A share of the descriptors the process may hold, so that the files kept open never stand in
// the way of the files the volume's programs open.
std::size_t openFilesAllowed() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ChunkCache::maxOpenFiles;
    // A soft limit of 1024 gives 64 files, and one of 8 gives 0, which is raised to 1;
    // maxOpenFiles caps both.
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 16), 1, ChunkCache::maxOpenFiles);
}

// Sets the modification time and leaves the access time alone; 12.25 seconds become 12 s and
// 250000000 ns. rescan() reads this time back as the last access, which is how the order of use
// outlives the process.
void setModified(const std::filesystem::path& path, double seconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[1].tv_sec)) * 1e9);
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Items of a folder; none when it cannot be listed (a plain file included).
std::optional<std::vector<std::filesystem::path>> listing(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<std::filesystem::path> items;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::nullopt;
        items.push_back(it->path());
    }
    // An error in increment() turns the iterator into the end iterator, so the loop stops and the
    // failure shows only here. Without this test a half-read folder could pass for an empty one.
    if (error) return std::nullopt;
    return items;
}

// Callers name raw ids while the table holds escaped ones, so a set must be escaped before the two
// are compared.
std::unordered_set<std::string> sanitised(const std::unordered_set<std::string>& ids) {
    std::unordered_set<std::string> out;
    for (const auto& id : ids) out.insert(ChunkCache::safe(id));
    return out;
}

}  // namespace

std::size_t ChunkCache::KeyHash::operator()(const Key& key) const noexcept {
    const std::size_t h = std::hash<std::string>()(key.contentId);
    // Mixes the index into the id's hash, since the pieces of one content differ in nothing else.
    return h ^ (std::hash<std::int64_t>()(key.index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Makes one path component of an id: "a/b" becomes "a%2Fb" and ".." becomes "%2E%2E". With no
// slash or dot left, the name stays inside its folder and cannot look like a temporary file.
std::string ChunkCache::safe(std::string_view contentId) {
    // A lone percent sign cannot come from escaping, which writes two digits after each one.
    if (contentId.empty()) return "%";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(contentId.size());
    for (const char ch : contentId) {
        // Where char is signed, a byte above 127 would be negative and index outside hex.
        const auto c = static_cast<unsigned char>(ch);
        if (isPlainCharacter(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // "~" never appears in an escaped name, so a digest name cannot meet one.
    if (out.size() > maxPlainName) return "%~" + sha256Hex(bytesOf(contentId));
    return out;
}

// What the cache owns, shared so that a queued pass can reach it through a weak pointer. Its
// methods expect ids that have been through safe() exactly once, since a second escape turns "%"
// into "%25" and names another folder. Methods ending in Locked need the caller to hold lock.
struct ChunkCache::State {
    explicit State(std::filesystem::path dir) : directory(std::move(dir)) {}

    const std::filesystem::path directory;
    const std::size_t openLimit = openFilesAllowed();
    mutable std::mutex lock;  // entries, total, limit, evicting, tagged, taggedOrder, opened, openedOrder, stamps
    // One row per known piece. The table can lag behind the folder when another process changes
    // it; reads add or drop rows to match.
    Entries entries;
    // Block tags of checked pieces, and their keys and serials in the order recorded.
    Tagged tagged;
    std::deque<std::pair<Key, std::uint64_t>> taggedOrder;
    // Made anew for each cache object, so the tags of one are of no use to the next and pieces
    // have to be recorded again.
    const crypto::SymmetricKey tagKey = crypto::SymmetricKey::random256();
    // Atomic because recordChecked() draws its number before it takes the lock.
    std::atomic<std::uint64_t> nextSerial{1};
    // The sum of the sizes in entries; whoever changes a row adjusts it under the same lock.
    std::int64_t total = 0;
    std::int64_t limit = 1;
    // True from the moment a pass is queued until it ends, so a burst of stores queues one pass
    // and not one each.
    bool evicting = false;
    // Piece files kept open, each for its row as it was when the file was opened, and their keys
    // from the most recently used.
    struct Opened {
        OpenPiecePtr piece;
        // The key's place in openedOrder, so moving or dropping it needs no search.
        std::list<Key>::iterator at;
    };
    std::unordered_map<Key, Opened, KeyHash> opened;
    std::list<Key> openedOrder;
    // The last stamp given out. A stored or rescanned row gets a new one, which tells openPiece()
    // that the row changed while it was opening the file.
    std::uint64_t stamps = 0;
    SerialQueue evictQueue{"vt.chunkcache.evict", TaskPriority::utility};

    mutable std::mutex pinLock;
    std::shared_ptr<const PinFunction> pin = std::make_shared<const PinFunction>([] {
        return std::unordered_set<std::string>();
    });

    std::unordered_set<std::string> pinnedSafeIds() const {
        std::shared_ptr<const PinFunction> function;
        {
            std::lock_guard<std::mutex> guard(pinLock);
            // Only the pointer is copied under the lock. The function then runs with neither mutex
            // held, so it may call the cache's getters without a deadlock, and replacing it
            // meanwhile does not destroy it.
            function = pin;
        }
        if (!function || !*function) return {};
        return sanitised((*function)());
    }

    std::filesystem::path folder(const std::string& safeId) const {
        // The first two characters form a level of their own: piece 3 of "abcdef" lies at
        // ab/abcdef/3.
        return directory / safeId.substr(0, 2) / safeId;
    }
    std::filesystem::path file(const Key& safeKey) const {
        return folder(safeKey.contentId) / std::to_string(safeKey.index);
    }

    // The row's own size leaves the total, so the total stays the sum of the rows even when a
    // store replaced the piece since it was listed. Its file, when kept open, is let go.
    void removeRow(const Key& safeKey) {
        // Declared before the guard and so destroyed after it: the file is closed with the lock
        // already released. The other locals named closing work the same way.
        OpenPiecePtr closing;
        std::lock_guard<std::mutex> guard(lock);
        closing = takeOpenedLocked(safeKey);
        tagged.erase(safeKey);
        const auto it = entries.find(safeKey);
        if (it == entries.end()) return;
        total -= it->second.size;
        entries.erase(it);
    }

    // Keeps at most maxCheckedPieces records; the order also drops its stale rows (records
    // replaced or forgotten since) once they outnumber the live ones.
    void trimTaggedLocked() {
        // Goes from the oldest. A row whose serial is no longer the record's is stale, since the
        // piece was tagged anew, and it takes nothing with it.
        while (tagged.size() > maxCheckedPieces && !taggedOrder.empty()) {
            const auto [key, serial] = std::move(taggedOrder.front());
            taggedOrder.pop_front();
            if (const auto it = tagged.find(key); it != tagged.end() && it->second->serial == serial) tagged.erase(it);
        }
        // With 10 records the order is rebuilt once it holds more than 84 rows. The constant
        // spares small tables a rebuild at nearly every call.
        if (taggedOrder.size() > 2 * tagged.size() + 64) {
            std::deque<std::pair<Key, std::uint64_t>> live;
            for (auto& row : taggedOrder) {
                if (const auto it = tagged.find(row.first); it != tagged.end() && it->second->serial == row.second) {
                    live.push_back(std::move(row));
                }
            }
            taggedOrder = std::move(live);
        }
    }

    // The piece's file as kept open, taken out of the set (closed once its readers are done).
    OpenPiecePtr takeOpenedLocked(const Key& safeKey) {
        const auto it = opened.find(safeKey);
        if (it == opened.end()) return nullptr;
        auto piece = std::move(it->second.piece);
        openedOrder.erase(it->second.at);
        opened.erase(it);
        return piece;
    }

    void closeAllOpened() {
        std::unordered_map<Key, Opened, KeyHash> closing;
        std::lock_guard<std::mutex> guard(lock);
        // A file still being read stays open through its reader's pointer, so its descriptor comes
        // free later.
        closing.swap(opened);
        openedOrder.clear();
    }

    // The piece's file: the one kept open, else opened now. `keep` keeps a newly opened file for
    // the next reads, with the kernel's read-ahead off (the reads that keep it take a few blocks
    // each), unless its row changed meanwhile: the file opened may then be an older one. None
    // when no regular file is there.
    OpenPiecePtr openPiece(const Key& safeKey, bool keep) {
        // The row's stamp before the open. Without a row there is none, and the file is not kept.
        std::optional<std::uint64_t> stamp;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (const auto it = opened.find(safeKey); it != opened.end()) {
                openedOrder.splice(openedOrder.begin(), openedOrder, it->second.at);
                return it->second.piece;
            }
            if (const auto row = entries.find(safeKey); row != entries.end()) stamp = row->second.stamp;
        }
        const auto path = file(safeKey);
        auto piece = openFile(path);
        if (!piece && (errno == EMFILE || errno == ENFILE)) {
            // The process is out of descriptors: the cache's own go first.
            closeAllOpened();
            piece = openFile(path);
        }
        if (!piece || !keep) return piece;
        ::posix_fadvise(piece->fd, 0, 0, POSIX_FADV_RANDOM);
        if (!stamp) return piece;
        OpenPiecePtr closing;
        std::lock_guard<std::mutex> guard(lock);
        const auto row = entries.find(safeKey);
        // A store or a scan gave the row a new stamp, or the row is gone. This read may finish on
        // the file it has, but later reads must not be handed it.
        if (row == entries.end() || row->second.stamp != *stamp) return piece;
        const auto [it, added] = opened.try_emplace(safeKey);
        if (!added) {
            // Another read kept the same file first.
            openedOrder.splice(openedOrder.begin(), openedOrder, it->second.at);
            return piece;
        }
        openedOrder.push_front(safeKey);
        it->second = Opened{piece, openedOrder.begin()};
        // The limit is at least 1, so the one at the back is not the file just added.
        if (opened.size() > openLimit) closing = takeOpenedLocked(openedOrder.back());
        return piece;
    }

    // A read of the piece: the row's access time, and the file's now and then.
    void recordAccess(const Key& safeKey, const std::filesystem::path& path, std::int64_t size) {
        const double now = nowSeconds();
        bool touch = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            const auto it = entries.find(safeKey);
            if (it != entries.end()) {
                // Renewing the file's time only after touchInterval spares a metadata write on
                // every read. In return, the order of use found after a restart is only that
                // exact.
                touch = now - it->second.touchedOnDisk > touchInterval;
                it->second.lastAccess = now;
                if (touch) it->second.touchedOnDisk = now;
            } else {
                // The file exists without a row, for instance because another process stored it,
                // so this read lists it and counts its bytes.
                entries.emplace(safeKey, Entry{size, now, now, ++stamps});
                total += size;
            }
        }
        if (touch) setModified(path, now);
    }

    void pass();
    void removeEmptyFolders() const;
};

ChunkCache::ChunkCache(std::filesystem::path directory, std::int64_t limitBytes)
    : state_(std::make_shared<State>(std::move(directory))) {
    // No lock is needed while nobody else can reach the state. The limit must be set before
    // rescan(), which compares the total with it.
    state_->limit = clampLimit(limitBytes);
    fs::makePrivateFolders(state_->directory);
    rescan();
}

ChunkCache::~ChunkCache() = default;

const std::filesystem::path& ChunkCache::directory() const { return state_->directory; }

ChunkCache::PinFunction ChunkCache::pinnedContentIds() const {
    std::lock_guard<std::mutex> guard(state_->pinLock);
    return *state_->pin;
}

// A pass that has already fetched the earlier function still goes by it.
void ChunkCache::setPinnedContentIds(PinFunction function) {
    auto stored = std::make_shared<const PinFunction>(std::move(function));
    std::lock_guard<std::mutex> guard(state_->pinLock);
    state_->pin = std::move(stored);
}

std::int64_t ChunkCache::limitBytes() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->limit;
}

void ChunkCache::setLimitBytes(std::int64_t limit) {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->limit = clampLimit(limit);
    }
    // Takes the same mutex, which is not recursive, so the scope above has to end first.
    evictIfNeeded();
}

std::int64_t ChunkCache::totalBytes() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->total;
}

std::size_t ChunkCache::openFileLimit() const { return state_->openLimit; }

std::size_t ChunkCache::count() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->entries.size();
}

std::filesystem::path ChunkCache::url(const Key& key) const { return state_->file({safe(key.contentId), key.index}); }

bool ChunkCache::contains(const Key& key) const {
    const Key safeKey{safe(key.contentId), key.index};
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->entries.count(safeKey) != 0) return true;
    }
    // A piece may lie in the folder without a row. A row, though, is believed without a look at
    // the disk, so get() can still find nothing after a true from here.
    return ::access(state_->file(safeKey).c_str(), F_OK) == 0;
}

std::optional<std::string> ChunkCache::get(const Key& key) { return get(key, std::string()); }

std::optional<std::string> ChunkCache::get(const Key& key, std::string buffer) {
    const Key safeKey{safe(key.contentId), key.index};
    // Whole pieces are mostly read once, in order: their files are not kept open.
    const auto piece = state_->openPiece(safeKey, false);
    auto bytes = piece ? readAll(*piece, std::move(buffer)) : std::nullopt;
    if (!bytes) {
        // The file is missing or could not be read; a row left behind would keep contains() true
        // and its bytes in the total.
        state_->removeRow(safeKey);
        return std::nullopt;
    }
    state_->recordAccess(safeKey, state_->file(safeKey), static_cast<std::int64_t>(bytes->size()));
    return bytes;
}

// Asks the kernel to load the file ahead of its use. The pages go to the system's cache and not to
// the descriptor, which can be closed at once. A missing piece is simply passed over.
void ChunkCache::prepare(const Key& key) const {
    const int fd = ::open(url(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ::close(fd);
}

// Tags the bytes as given, without comparing them with the file; a difference shows when
// readChecked() verifies a block. The tags are computed before the lock is taken, so a large piece
// does not hold up other calls.
void ChunkCache::recordChecked(const Key& key, std::string_view bytes, std::string_view opener) {
    const Key safeKey{safe(key.contentId), key.index};
    auto record = std::make_shared<BlockTags>();
    // Recording a piece twice gives two serials and so fresh nonces; GMAC loses its strength when
    // a nonce repeats under one key.
    record->serial = state_->nextSerial.fetch_add(1);
    record->opener = opener;
    record->size = static_cast<std::int64_t>(bytes.size());
    // Rounds up: one byte more than blockSize gives 2 blocks, and an empty piece gives none.
    const std::size_t blocks = (bytes.size() + blockSize - 1) / blockSize;
    record->tags.reserve(blocks);
    for (std::size_t block = 0; block < blocks; ++block) {
        const auto nonce = blockNonce(record->serial, block);
        const auto data = bytes.substr(block * blockSize, blockSize);
        record->tags.push_back(crypto::aesgcm::gmac(state_->tagKey, nonce, bytesOf(data)));
    }
    std::lock_guard<std::mutex> guard(state_->lock);
    const auto it = state_->entries.find(safeKey);
    // The piece may have been removed or replaced while the tags were computed. Without a row of
    // the same size the record is dropped.
    if (it == state_->entries.end() || it->second.size != record->size) return;
    state_->taggedOrder.emplace_back(safeKey, record->serial);
    state_->tagged.insert_or_assign(safeKey, std::move(record));
    state_->trimTaggedLocked();
}

// Tells that tags exist for this opener, not that the file still matches them; only readChecked()
// finds that out.
bool ChunkCache::isChecked(const Key& key, std::string_view opener) const {
    const Key safeKey{safe(key.contentId), key.index};
    std::lock_guard<std::mutex> guard(state_->lock);
    const auto it = state_->tagged.find(safeKey);
    return it != state_->tagged.end() && it->second->opener == opener;
}

// Verifies just the blocks the range overlaps. The answer is unchecked, with file and row left
// alone, when no record fits the opener and range; damaged when the file does not bear out the
// record; and read when out holds exactly length bytes.
ChunkCache::Checked ChunkCache::readChecked(const Key& key, std::string_view opener, std::int64_t offset,
                                            std::int64_t length, std::string& out) {
    const Key safeKey{safe(key.contentId), key.index};
    // Shared, so the tags stay alive after the lock is released even if a store erases the record.
    std::shared_ptr<const BlockTags> record;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (const auto it = state_->tagged.find(safeKey); it != state_->tagged.end()) record = it->second;
    }
    // Comparing length with size - offset cannot overflow, as offset + length could; it relies on
    // the tests of offset before it.
    if (!record || record->opener != opener || offset < 0 || length <= 0 || offset > record->size || length > record->size - offset) {
        return Checked::unchecked;
    }
    // A tag covers a whole block, so whole blocks are read. If blockSize were 100, offset 190 and
    // length 60 in a piece of 250 bytes would touch blocks 1 and 2 and read from 100 up to
    // min(300, 250) = 250.
    const std::int64_t firstBlock = offset / blockSize;
    const std::int64_t lastBlock = (offset + length - 1) / blockSize;
    const std::int64_t from = firstBlock * blockSize;
    const std::int64_t to = std::min((lastBlock + 1) * blockSize, record->size);
    const auto path = state_->file(safeKey);
    const auto damaged = [&] {
        // Whatever the file holds now is not the piece that was checked.
        ::unlink(path.c_str());
        state_->removeRow(safeKey);
        return Checked::damaged;
    };
    const auto piece = state_->openPiece(safeKey, true);
    if (!piece) {
        state_->removeRow(safeKey);
        return Checked::damaged;
    }
    if (piece->size != record->size) return damaged();
    out.resize(static_cast<std::size_t>(to - from));
    const ssize_t have = fs::readFully(piece->fd, out.data(), out.size(), from);
    // Catches a read error as well as a file that ends early.
    if (have != static_cast<ssize_t>(out.size())) return damaged();
    for (std::int64_t block = firstBlock; block <= lastBlock; ++block) {
        const auto start = static_cast<std::size_t>((block - firstBlock) * blockSize);
        // Cuts the last block short where the piece ends, as recordChecked() did; blocks cut
        // differently would give other tags.
        const auto data = std::string_view(out).substr(start, static_cast<std::size_t>(blockSize));
        const auto tag = crypto::aesgcm::gmac(state_->tagKey, blockNonce(record->serial, static_cast<std::uint64_t>(block)),
                                              bytesOf(data));
        if (CRYPTO_memcmp(tag.data(), record->tags[static_cast<std::size_t>(block)].data(), tag.size()) != 0) {
            // The caller must get no unverified bytes, nor the blocks before this one that passed.
            out.clear();
            return damaged();
        }
    }
    // Trims to the range asked for: in the example above 190 - 100 = 90 bytes go from the front
    // and 60 stay.
    out.erase(0, static_cast<std::size_t>(offset - from));
    out.resize(static_cast<std::size_t>(length));
    state_->recordAccess(safeKey, path, record->size);
    return Checked::read;
}

// Readers find the older piece or the new one, not a half-written file, because only a complete
// file is renamed into place. When the open, write, close or rename fails, the call returns
// quietly with the rows unchanged.
void ChunkCache::put(const Key& key, std::string_view bytes) {
    const Key safeKey{safe(key.contentId), key.index};
    const auto folder = state_->folder(safeKey.contentId);
    if (!fs::makePrivateFolders(folder)) return;
    // Lies in the piece's own folder because rename() cannot cross file systems. The leading dot
    // keeps rescan() from taking it for a piece, and the process id tells a later scan whether its
    // writer is gone.
    const auto temporary = folder / ("." + std::to_string(safeKey.index) + "." + std::to_string(::getpid()) + "." +
                                     randomUUID().substr(0, 8));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool written = true;
    try {
        fs::writeAll(fd, bytes, temporary);
    } catch (const fs::FsError&) {
        written = false;
    }
    // Some file systems report a failed write only at close, so this result counts too.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        return;
    }
    const auto path = folder / std::to_string(safeKey.index);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return;
    }
    const double now = nowSeconds();
    const auto size = static_cast<std::int64_t>(bytes.size());
    {
        OpenPiecePtr closing;
        std::lock_guard<std::mutex> guard(state_->lock);
        auto& entry = state_->entries[safeKey];
        // Adds only the difference: 500 bytes in place of 300 raise the total by 200.
        state_->total += size - entry.size;
        entry = Entry{size, now, now, ++state_->stamps};
        // Tags made for the replaced bytes must not speak for the new ones.
        state_->tagged.erase(safeKey);
        // The older file, if kept open, is no longer the piece.
        closing = state_->takeOpenedLocked(safeKey);
    }
    setModified(path, now);
    evictIfNeeded();
}

void ChunkCache::remove(const Key& key) {
    const Key safeKey{safe(key.contentId), key.index};
    ::unlink(state_->file(safeKey).c_str());
    // The row goes after the file; the other way round, a read in between could open the file and
    // list it again.
    state_->removeRow(safeKey);
}

// Sums the rows and does not look at the disk.
std::int64_t ChunkCache::bytes(const std::unordered_set<std::string>& contentIds) const {
    if (contentIds.empty()) return 0;
    const auto ids = sanitised(contentIds);
    std::lock_guard<std::mutex> guard(state_->lock);
    std::int64_t sum = 0;
    for (const auto& [key, entry] : state_->entries) {
        if (ids.count(key.contentId) != 0) sum += entry.size;
    }
    return sum;
}

std::int64_t ChunkCache::clear(bool keepPinned) {
    // The pins are fetched first, so if their function throws, nothing has been deleted yet.
    const auto keep = keepPinned ? state_->pinnedSafeIds() : std::unordered_set<std::string>();
    // Copied out so that the files are deleted without holding the lock.
    std::vector<std::pair<Key, std::int64_t>> listed;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        for (const auto& [key, entry] : state_->entries) {
            if (keep.count(key.contentId) == 0) listed.emplace_back(key, entry.size);
        }
    }
    std::int64_t removed = 0;
    for (const auto& [key, size] : listed) {
        ::unlink(state_->file(key).c_str());
        state_->removeRow(key);
        removed += size;
    }
    state_->removeEmptyFolders();
    return removed;
}

// Rebuilds the rows from the folder, then carries over the open files and tags that still fit
// them. A piece's key is its parent folder's name, already escaped, and its file name as a number.
void ChunkCache::rescan() {
    Entries found;
    // Which file each row stands for, so that a file kept open is let go once another is there.
    std::unordered_map<Key, std::pair<dev_t, ino_t>, KeyHash> files;
    std::int64_t total = 0;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(state_->directory, error);
    if (!error) {
        for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(error)) {
            if (error) break;
            const auto& path = it->path();
            const std::string name = path.filename().string();
            struct stat info {};
            // lstat() does not follow links, so a link is not counted as a piece.
            const bool known = ::lstat(path.c_str(), &info) == 0;
            // Dot names are not pieces: a hidden folder is not entered, and a temporary file is
            // deleted once its writer is gone.
            if (!name.empty() && name.front() == '.') {
                if (known && S_ISDIR(info.st_mode)) {
                    it.disable_recursion_pending();
                } else if (known && S_ISREG(info.st_mode)) {
                    if (const auto owner = temporaryOwner(name); owner && isAbandoned(*owner)) ::unlink(path.c_str());
                }
                continue;
            }
            if (!known || !S_ISREG(info.st_mode)) continue;
            const auto index = parseIndex(name);
            if (!index) continue;
            const double modified =
                static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
            const Key key{path.parent_path().filename().string(), *index};
            const auto size = static_cast<std::int64_t>(info.st_size);
            // "7" and "07" in one folder give the same key; the first one met is kept, and only
            // its size is counted.
            auto [slot, inserted] = found.emplace(key, Entry{size, modified, modified});
            if (inserted) {
                total += size;
                files.emplace(key, std::make_pair(info.st_dev, info.st_ino));
            }
        }
    }
    std::vector<OpenPiecePtr> closing;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // New stamps keep an open that began before the scan from being stored for a row it may
        // not match.
        for (auto& [key, entry] : found) entry.stamp = ++state_->stamps;
        state_->entries = std::move(found);
        state_->total = total;
        for (auto it = state_->opened.begin(); it != state_->opened.end();) {
            const auto file = files.find(it->first);
            const auto& piece = *it->second.piece;
            // A rename puts another inode at the path, and the old one cannot be reused while this
            // descriptor holds it, so equal numbers mean the same file.
            if (file != files.end() && file->second == std::make_pair(piece.device, piece.inode)) {
                ++it;
            } else {
                closing.push_back(std::move(it->second.piece));
                // Must come before the map row is erased, since that row holds the list position.
                state_->openedOrder.erase(it->second.at);
                it = state_->opened.erase(it);
            }
        }
        // Tags stay with the pieces still there at their size; every read checks them anyway.
        for (auto it = state_->tagged.begin(); it != state_->tagged.end();) {
            const auto row = state_->entries.find(it->first);
            if (row == state_->entries.end() || row->second.size != it->second->size) {
                it = state_->tagged.erase(it);
            } else {
                ++it;
            }
        }
    }
    evictIfNeeded();
}

void ChunkCache::evictIfNeeded() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // The test and the setting of the flag share one lock, so of several callers at once only
        // one queues a pass.
        if (state_->evicting || state_->total <= state_->limit) return;
        state_->evicting = true;
    }
    // Weak, so a queued pass does not keep a discarded cache alive; it then finds nothing and
    // returns.
    std::weak_ptr<State> weak = state_;
    state_->evictQueue.async([weak] {
        if (const auto state = weak.lock()) state->pass();
    });
}

// Runs on the same serial queue as the queued passes, so it does not overlap one.
void ChunkCache::evictNow() {
    const auto state = state_;
    state_->evictQueue.sync([state] { state->pass(); });
}

void ChunkCache::waitForEviction() { state_->evictQueue.waitUntilIdle(); }

void ChunkCache::removeEmptyFolders() { state_->removeEmptyFolders(); }

// Measures only the unpinned bytes against the limit, so pinned pieces are neither deleted nor
// crowd out the others. The flag must be cleared on every way out, or evictIfNeeded() would queue
// no further pass.
void ChunkCache::State::pass() {
    std::unordered_set<std::string> pinned;
    try {
        pinned = pinnedSafeIds();
    } catch (...) {
        // Without knowing what is pinned nothing goes, or a pinned piece could: the pass ends here
        // with its failure, and the next store that finds the cache too full starts another.
        std::lock_guard<std::mutex> guard(lock);
        evicting = false;
        throw;
    }
    std::vector<std::pair<Key, Entry>> victims;
    std::int64_t toFree = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        std::int64_t pinnedBytes = 0;
        for (const auto& [key, entry] : entries) {
            if (pinned.count(key.contentId) != 0) {
                pinnedBytes += entry.size;
            } else {
                victims.emplace_back(key, entry);
            }
        }
        const std::int64_t unpinned = total - pinnedBytes;
        if (unpinned > limit) {
            // Goes down to nine tenths of the limit, so that the next store does not start another
            // pass at once. With a limit of 1000, a total of 1500 and 300 pinned, 1200 - 900 = 300
            // bytes must go.
            toFree = unpinned - limit * 9 / 10;
        } else {
            victims.clear();
        }
    }
    // Sorts copies without the lock, so a piece read from now on keeps its earlier place in this
    // pass.
    std::stable_sort(victims.begin(), victims.end(),
                     [](const auto& a, const auto& b) { return a.second.lastAccess < b.second.lastAccess; });
    std::int64_t freed = 0;
    for (const auto& [key, entry] : victims) {
        // Pieces go whole, so more than toFree may be freed: to free 300 from pieces of 200, two
        // go.
        if (freed >= toFree) break;
        ::unlink(file(key).c_str());
        removeRow(key);
        freed += entry.size;
    }
    if (freed > 0) removeEmptyFolders();
    std::lock_guard<std::mutex> guard(lock);
    evicting = false;
}

// Content folders go before their prefix folder, which may thereby become empty and go in the same
// round. rmdir() refuses a folder with anything in it, so a file stored since the listing is kept.
void ChunkCache::State::removeEmptyFolders() const {
    const auto prefixes = listing(directory);
    if (!prefixes) return;
    for (const auto& prefix : *prefixes) {
        for (const auto& content : listing(prefix).value_or(std::vector<std::filesystem::path>())) {
            if (const auto inside = listing(content); inside && inside->empty()) ::rmdir(content.c_str());
        }
        if (const auto inside = listing(prefix); inside && inside->empty()) ::rmdir(prefix.c_str());
    }
}

}  // namespace vt
