#define FUSE_USE_VERSION 312
#include "host/FuseHost.h"

#include <fuse_lowlevel.h>
#include <malloc.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/streaming/StreamingDrive.h"
#include "platform/unicode/Unicode.h"

namespace vt::host {

namespace {

FuseHost& hostOf(fuse_req_t req) { return *static_cast<FuseHost*>(fuse_req_userdata(req)); }

std::uint64_t itemOf(fuse_ino_t inode) { return InodeTable::toItem(inode); }

// The errno of the failure being handled; called only inside a catch block.
// ENOSYS would make the kernel stop asking for the operation for as long as the volume is
// mounted (an open it never sends again would bypass the drive): an operation the drive does
// not support yet is reported as not supported instead.
int currentErrno() {
    const int code = StreamingDrive::errnoFor(std::current_exception());
    return code == ENOSYS ? EOPNOTSUPP : code;
}

// Runs one request; any failure becomes the errno reply. The body replies itself on success,
// as its last step, so a failure can never answer a request twice.
template <typename Body>
void answer(fuse_req_t req, Body&& body) {
    try {
        body();
    } catch (...) {
        fuse_reply_err(req, currentErrno());
    }
}

// Forgets and releases have no error to answer with, and no exception may cross into libfuse.
template <typename Body>
void quietly(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        // no reply carries an error here, and libfuse must never see one
    }
}

// A name from the kernel, refused with EINVAL unless the drive can hold it as text.
bool acceptName(fuse_req_t req, const char* name) {
    if (unicode::isValidUtf8(name)) return true;
    fuse_reply_err(req, EINVAL);
    return false;
}

// Access control lists and security labels are not kept: the volume answers for the "system."
// and "security." attributes as a file system without them does, so copying tools fall back to
// the mode bits instead of storing lists that nothing here would enforce, and a listing tool that
// meets the refusal once stops asking for every file (an answer of "no such attribute" would be
// asked again for each one).
bool isUnsupportedAttribute(std::string_view name) { return name.starts_with("system.") || name.starts_with("security."); }

bool refuseUnsupportedAttribute(fuse_req_t req, std::string_view name) {
    if (!isUnsupportedAttribute(name)) return false;
    fuse_reply_err(req, EOPNOTSUPP);
    return true;
}

timespec toTimespec(std::int64_t ms) {
    timespec ts{};
    std::int64_t seconds = ms / 1000;
    std::int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 1'000'000);
    return ts;
}

// Ownership and modes are made up: everything belongs to the user who mounted the volume,
// folders 0700 and files 0600, whatever the service knows.
struct stat toStat(const DriveAttributes& a) {
    struct stat st{};
    st.st_ino = InodeTable::toInode(a.id);
    st.st_mode = a.isDirectory ? (S_IFDIR | 0700) : (S_IFREG | 0600);
    st.st_nlink = a.isDirectory ? 2 : 1;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_size = a.isDirectory ? 0 : a.size;
    st.st_blksize = 1 << 20;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim = toTimespec(a.mtime);
    st.st_atim = st.st_mtim;
    // The time of the last change made here or arriving from the service; the creation time
    // would need a birth time, which this interface to the kernel cannot hand out.
    st.st_ctim = toTimespec(std::max(a.changed, a.mtime));
    return st;
}

// Replies an entry and counts the lookup it hands to the kernel; a reply the kernel never
// received counts nothing.
fuse_entry_param entryOf(FuseHost& host, const DriveAttributes& a) {
    fuse_entry_param e{};
    e.ino = InodeTable::toInode(a.id);
    e.attr = toStat(a);
    e.attr_timeout = host.options().cacheSeconds;
    e.entry_timeout = host.options().cacheSeconds;
    return e;
}

// `name` is the kernel's: the name it will keep the entry under in directory `dir`.
void replyEntry(fuse_req_t req, FuseHost& host, const DriveAttributes& a, std::uint64_t dir, const std::string& name) {
    const fuse_entry_param e = entryOf(host, a);
    host.inodes().remember(a, dir, name);
    if (fuse_reply_entry(req, &e) != 0 && host.inodes().forget(a.id, 1)) quietly([&] { host.drive().reclaim(a.id); });
}

void replyAttr(fuse_req_t req, FuseHost& host, const DriveAttributes& a) {
    const struct stat st = toStat(a);
    host.inodes().shown(a.id, a);
    fuse_reply_attr(req, &st, host.options().cacheSeconds);
}

// The id and stored spelling of a name in a directory, or none when it is not there.
std::optional<std::pair<std::uint64_t, std::string>> find(StreamingDrive& drive, std::uint64_t dir, const std::string& name) {
    try {
        auto found = drive.lookup(name, dir);
        return std::make_pair(found.id, std::move(found.name));
    } catch (const std::exception& error) {
        if (StreamingDrive::errnoFor(error) == ENOENT) return std::nullopt;
        throw;
    }
}

// Names the kernel holds in one changed folder that are checked one by one; more are checked
// against a listing of the folder.
constexpr std::size_t checksBeforeListing = 16;
// The least time between two passes over what the kernel holds.
constexpr auto passSpacing = std::chrono::milliseconds(100);
// A pass over big folders takes a while: the next one waits this many times as long, so that
// passes take at most a tenth of a core while a burst of changes lasts.
constexpr int passCostShare = 9;
// Reads answered since the last trim, in bytes, after which the allocator's free memory is
// handed back once reading pauses: pieces pass through memory a megabyte at a time, and the
// allocator keeps what they leave free.
constexpr std::uint64_t trimAfterBytes = 64ull << 20;
// How often reading is checked for a pause; a trim never runs while reads go on.
constexpr auto trimCheckSpacing = std::chrono::seconds(1);

// Whether a name the kernel holds still finds the same item, as opLookup would answer it.
bool stillNamed(StreamingDrive& drive, const InodeTable::Held& held) {
    try {
        const auto found = find(drive, held.dir, held.name);
        return found && found->first == held.id && StreamingDrive::isValidComponent(found->second) &&
               (!held.isDirectory || StreamingDrive::sameName(found->second, held.name));
    } catch (...) {
        return false;
    }
}

// ---- the operation table ----

// The largest read or write one request carries.
constexpr unsigned requestBytes = 1u << 20;

// The kernel starts a volume's read-ahead at 128 KiB and lets the file system only lower it:
// where permitted (as root), the volume's own setting is raised to one request's size before the
// session starts, so that a sequential read arrives in requests of 1 MiB. The volume is found in
// the mount table rather than by asking it, which nothing serves yet.
void widenReadahead(const std::filesystem::path& mountpoint) {
    std::ifstream table("/proc/self/mountinfo");
    std::string ours;
    for (std::string line; std::getline(table, line);) {
        // id parent major:minor root mountpoint ...; the last one on the folder is on top.
        std::istringstream fields(line);
        std::string id, parent, device, root, at;
        if (fields >> id >> parent >> device >> root >> at && at == mountpoint.string()) ours = device;
    }
    if (ours.empty()) return;
    std::ofstream setting("/sys/class/bdi/" + ours + "/read_ahead_kb");
    setting << (requestBytes / 1024) << "\n";
}

void opInit(void* userdata, fuse_conn_info* conn) {
    (void)userdata;
    // Truncation arrives as a size change, through the one path that checks the quota.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    // Every listing hands out attributes: a kernel left to choose would list the rest of a large
    // folder by names alone (ls reads all names before it looks at one) and then look each up.
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
    }
    // A changed size or time in fresh attributes drops the pages the kernel kept of a file.
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    // Reads and writes of up to 1 MiB a request: fewer, larger calls on the drive.
    conn->max_write = std::min<unsigned>(conn->max_write, requestBytes);
    conn->max_read = requestBytes;
    // Asked for in full: the kernel takes the smaller of this and the volume's own setting, which
    // the mount raised where it could.
    conn->max_readahead = requestBytes;
}

void opDestroy(void* userdata) { static_cast<FuseHost*>(userdata)->shutdownDrive(); }

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (!acceptName(req, name)) return;
    auto& host = hostOf(req);
    answer(req, [&] {
        const std::string asked = name;
        auto found = host.drive().lookup(asked, itemOf(parent));
        // A stored spelling the kernel could not show stays invisible, as it is in listings.
        if (!StreamingDrive::isValidComponent(found.name)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        // Only the stored spelling, or one canonically equivalent to it, finds an entry. The
        // kernel keeps one name per spelling, and a file found under another case would be a
        // second name of the same inode: a rename to that case (a.txt to A.txt) would then be
        // taken for a rename onto itself, which the kernel answers with success without ever
        // asking the drive. Equivalent spellings are one name, which such a rename keeps.
        if (!StreamingDrive::sameName(found.name, asked)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        const auto attributes = host.drive().attributes(found.id);
        replyEntry(req, host, attributes, itemOf(parent), asked);
    });
}

void forgetOne(FuseHost& host, fuse_ino_t inode, std::uint64_t n) {
    const std::uint64_t id = itemOf(inode);
    if (host.inodes().forget(id, n)) quietly([&] { host.drive().reclaim(id); });
}

void opForget(fuse_req_t req, fuse_ino_t inode, std::uint64_t nlookup) {
    forgetOne(hostOf(req), inode, nlookup);
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    auto& host = hostOf(req);
    for (std::size_t i = 0; i < count; ++i) forgetOne(host, forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*) {
    auto& host = hostOf(req);
    answer(req, [&] { replyAttr(req, host, host.drive().attributes(itemOf(inode))); });
}

void opSetattr(fuse_req_t req, fuse_ino_t inode, struct stat* attr, int toSet, fuse_file_info*) {
    auto& host = hostOf(req);
    answer(req, [&] {
        const std::uint64_t id = itemOf(inode);
        if (toSet & FUSE_SET_ATTR_SIZE) host.drive().setSize(id, static_cast<std::int64_t>(attr->st_size));
        if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
            std::chrono::system_clock::time_point date = std::chrono::system_clock::now();
            if (!(toSet & FUSE_SET_ATTR_MTIME_NOW)) {
                date = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(attr->st_mtim.tv_sec) + std::chrono::nanoseconds(attr->st_mtim.tv_nsec)));
            }
            host.drive().setModified(id, date);
        }
        // Modes, owners and access times are made up by the host; changing them changes nothing
        // but the time of the file's last change, as anywhere else.
        if (toSet & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
            host.drive().noteChanged(id);
        }
        replyAttr(req, host, host.drive().attributes(id));
    });
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    if (!acceptName(req, name)) return;
    auto& host = hostOf(req);
    answer(req, [&] {
        const auto made = host.drive().createDirectory(name, itemOf(parent));
        replyEntry(req, host, host.drive().attributes(made.id), itemOf(parent), name);
    });
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (!acceptName(req, name)) return;
    if (!S_ISREG(mode)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    auto& host = hostOf(req);
    answer(req, [&] {
        const auto made = host.drive().createFile(name, itemOf(parent));
        replyEntry(req, host, host.drive().attributes(made.id), itemOf(parent), name);
    });
}

// unlink and rmdir: the entry's kind must match the call before the drive removes it.
void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    if (!acceptName(req, name)) return;
    auto& host = hostOf(req);
    answer(req, [&] {
        const std::uint64_t dir = itemOf(parent);
        const auto found = host.drive().lookup(name, dir);
        const auto attributes = host.drive().attributes(found.id);
        if (attributes.isDirectory != directory) {
            fuse_reply_err(req, directory ? ENOTDIR : EISDIR);
            return;
        }
        host.drive().remove(found.id, found.name, dir);
        fuse_reply_err(req, 0);
    });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, false); }

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, true); }

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName, unsigned flags) {
    if (!acceptName(req, name) || !acceptName(req, newName)) return;
    if (flags & RENAME_EXCHANGE) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    auto& host = hostOf(req);
    answer(req, [&] {
        const std::uint64_t from = itemOf(parent);
        const std::uint64_t to = itemOf(newParent);
        const auto item = host.drive().lookup(name, from);
        // The entry the kernel replaces is the one of that name, as its lookups find it (any
        // canonically equivalent spelling). An entry under another case is none the kernel knows
        // of: the drive refuses to replace it (EEXIST).
        std::optional<std::uint64_t> over;
        if (auto existing = find(host.drive(), to, newName);
            existing && existing->first != item.id && StreamingDrive::sameName(existing->second, newName)) {
            over = existing->first;
        }
        if ((flags & RENAME_NOREPLACE) && over) {
            fuse_reply_err(req, EEXIST);
            return;
        }
        host.drive().rename(item.id, from, item.name, newName, to, over);
        host.inodes().renamed(item.id, from, name, to, newName);
        fuse_reply_err(req, 0);
    });
}

void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

void opSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// An open handle remembers its modes in fh so that release counts the right holders, and above
// them the epoch of the contents it was opened on.
constexpr std::uint64_t handleReads = 1;
constexpr std::uint64_t handleWrites = 2;
constexpr int epochShift = 2;

std::uint64_t epochOf(const fuse_file_info* fi) { return fi->fh >> epochShift; }

std::uint64_t modesOf(int flags) {
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            return handleWrites;
        case O_RDWR:
            return handleReads | handleWrites;
        default:
            return handleReads;
    }
}

void openHandle(FuseHost& host, std::uint64_t id, fuse_file_info* fi) {
    const std::uint64_t modes = modesOf(fi->flags);
    const bool read = (modes & handleReads) != 0;
    const bool write = (modes & handleWrites) != 0;
    // Named before the drive opens the file: contents that change in between make the next open
    // drop the pages once more, never keep pages of contents the tag does not name.
    const std::string tag = host.drive().contentTag(id);
    // Counted before the drive hears of it, so that a handle of the same file released
    // meanwhile never tells the drive that nobody holds it.
    const auto opened = host.inodes().opened(id, read, write, tag);
    try {
        host.drive().open(id, read, write);
    } catch (...) {
        const auto still = host.inodes().closed(id, read, write, opened.epoch);
        host.drive().close(id, still.readers, still.writers);
        throw;
    }
    fi->fh = modes | (opened.epoch << epochShift);
    // The kernel keeps the pages it read of the file for as long as the drive's contents are
    // those it read them from; other contents (a new version from another device, a staging
    // copy) drop them at this open.
    fi->keep_cache = opened.keepPages ? 1 : 0;
}

void opOpen(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
    auto& host = hostOf(req);
    answer(req, [&] {
        openHandle(host, itemOf(inode), fi);
        if (fuse_reply_open(req, fi) != 0) {
            // The caller went away: the handle never existed for the kernel.
            const std::uint64_t id = itemOf(inode);
            const auto still = host.inodes().closed(id, fi->fh & handleReads, fi->fh & handleWrites, epochOf(fi));
            quietly([&] { host.drive().close(id, still.readers, still.writers); });
        }
    });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    if (!acceptName(req, name)) return;
    auto& host = hostOf(req);
    answer(req, [&] {
        const auto made = host.drive().createFile(name, itemOf(parent));
        const auto attributes = host.drive().attributes(made.id);
        const fuse_entry_param e = entryOf(host, attributes);
        openHandle(host, made.id, fi);
        host.inodes().remember(attributes, itemOf(parent), name);
        if (fuse_reply_create(req, &e, fi) != 0) {
            // A reply frees the request: nothing after it may throw into a second answer.
            const auto still = host.inodes().closed(made.id, fi->fh & handleReads, fi->fh & handleWrites, epochOf(fi));
            quietly([&] { host.drive().close(made.id, still.readers, still.writers); });
            if (host.inodes().forget(made.id, 1)) quietly([&] { host.drive().reclaim(made.id); });
        }
    });
}

void opRead(fuse_req_t req, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info*) {
    auto& host = hostOf(req);
    answer(req, [&] {
        const auto bytes = host.drive().read(itemOf(inode), static_cast<std::int64_t>(offset), size);
        host.countRead(bytes.size());
        fuse_reply_buf(req, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
}

void opWrite(fuse_req_t req, fuse_ino_t inode, const char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
    auto& host = hostOf(req);
    answer(req, [&] {
        const auto written = host.drive().write(itemOf(inode), static_cast<std::int64_t>(offset),
                                                ByteView(reinterpret_cast<const std::uint8_t*>(buffer), size));
        fuse_reply_write(req, static_cast<std::size_t>(written));
    });
}

// A program's close of a handle: the kernel waits for this answer before close returns, while
// the release that follows runs after it. The last writer's changes are saved here, so that the
// program's next open (an editor's next save, a database's next transaction) never runs into
// the snapshot of the one before.
void opFlush(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
    auto& host = hostOf(req);
    const std::uint64_t id = itemOf(inode);
    answer(req, [&] {
        if ((fi->fh & handleWrites) != 0 && host.inodes().writers(id) <= 1) host.drive().flushWriter(id);
        fuse_reply_err(req, 0);
    });
}

void opFsync(fuse_req_t req, fuse_ino_t inode, int, fuse_file_info*) {
    auto& host = hostOf(req);
    answer(req, [&] {
        host.drive().sync(itemOf(inode));
        fuse_reply_err(req, 0);
    });
}

void opRelease(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
    auto& host = hostOf(req);
    const std::uint64_t id = itemOf(inode);
    const auto still = host.inodes().closed(id, (fi->fh & handleReads) != 0, (fi->fh & handleWrites) != 0, epochOf(fi));
    quietly([&] { host.drive().close(id, still.readers, still.writers); });
    fuse_reply_err(req, 0);
}

// A directory handle holds the listing read at opendir, so the offsets of readdir calls that
// continue it stay stable however the directory changes meanwhile. Every entry has an item in the
// drive, so a listing with attributes may hand its ids out as found names.
struct Listing {
    struct Row {
        std::string name;
        DriveAttributes attributes;
    };
    std::uint64_t dir = 0;
    // The directory's version before it was listed: a listing handed out with attributes after
    // the directory changed hands out names alone, which the kernel looks up when it needs them.
    std::uint64_t version = 0;
    std::vector<Row> rows;
};

void opOpendir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
    auto& host = hostOf(req);
    answer(req, [&] {
        const std::uint64_t dir = itemOf(inode);
        // What a sync brings in may differ from what the kernel keeps of this and other folders.
        // The listing that follows must not meet names the kernel still keeps of before the sync.
        if (host.drive().syncIfStale(host.options().freshness, host.options().syncWait)) host.treeChangedAndWait(host.options().syncWait);
        auto listing = std::make_unique<Listing>();
        listing->dir = dir;
        listing->version = host.drive().directoryVersion(dir);
        const auto entries = host.drive().entries(dir, true);
        listing->rows.reserve(entries.size() + 2);
        DriveAttributes self{};
        self.id = dir;
        self.isDirectory = true;
        listing->rows.push_back({".", self});
        listing->rows.push_back({"..", self});
        for (const auto& entry : entries) {
            if (!StreamingDrive::isValidComponent(entry.name)) continue;
            listing->rows.push_back({entry.name, entry.attributes});
        }
        fi->fh = reinterpret_cast<std::uint64_t>(listing.get());
        if (fuse_reply_open(req, fi) == 0) listing.release();
    });
}

void opReaddir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    const auto* listing = reinterpret_cast<const Listing*>(fi->fh);
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (std::size_t i = static_cast<std::size_t>(offset < 0 ? 0 : offset); i < listing->rows.size(); ++i) {
        const auto& row = listing->rows[i];
        struct stat st{};
        st.st_ino = InodeTable::toInode(row.attributes.id);
        st.st_mode = row.attributes.isDirectory ? S_IFDIR : S_IFREG;
        const std::size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, row.name.c_str(), &st,
                                                   static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

// A listing with attributes: each entry but "." and ".." is a found name, counted as a lookup
// like any other, so that `ls -l` asks nothing more per entry.
void opReaddirplus(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    auto& host = hostOf(req);
    const auto* listing = reinterpret_cast<const Listing*>(fi->fh);
    bool current = false;
    try {
        current = host.drive().directoryVersion(listing->dir) == listing->version;
    } catch (...) {
        current = false;
    }
    std::vector<char> buffer(size);
    std::vector<const DriveAttributes*> handed;
    std::size_t used = 0;
    for (std::size_t i = static_cast<std::size_t>(offset < 0 ? 0 : offset); i < listing->rows.size(); ++i) {
        const auto& row = listing->rows[i];
        const bool found = current && i >= 2;
        fuse_entry_param e{};
        if (found) {
            e = entryOf(host, row.attributes);
        } else {
            // No id: the kernel takes the name alone and counts nothing.
            e.attr.st_ino = InodeTable::toInode(row.attributes.id);
            e.attr.st_mode = row.attributes.isDirectory ? S_IFDIR : S_IFREG;
        }
        const std::size_t need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, row.name.c_str(), &e,
                                                        static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
        if (found) {
            host.inodes().remember(row.attributes, listing->dir, row.name);
            handed.push_back(&row.attributes);
        }
    }
    if (fuse_reply_buf(req, buffer.data(), used) != 0) {
        // The kernel never took them: the lookups they counted are given back.
        for (const auto* attributes : handed) {
            if (host.inodes().forget(attributes->id, 1)) quietly([&] { host.drive().reclaim(attributes->id); });
        }
    }
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<Listing*>(fi->fh);
    fuse_reply_err(req, 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
    auto& host = hostOf(req);
    answer(req, [&] {
        const auto stats = host.drive().statistics();
        constexpr std::uint64_t block = 4096;
        constexpr std::uint64_t freeNodes = 1u << 30;
        struct statvfs st{};
        st.f_bsize = block;
        st.f_frsize = block;
        st.f_blocks = static_cast<fsblkcnt_t>(stats.totalBytes > 0 ? static_cast<std::uint64_t>(stats.totalBytes) / block : 0);
        st.f_bfree = static_cast<fsblkcnt_t>(stats.availableBytes > 0 ? static_cast<std::uint64_t>(stats.availableBytes) / block : 0);
        st.f_bavail = st.f_bfree;
        st.f_files = static_cast<fsfilcnt_t>((stats.fileCount > 0 ? static_cast<std::uint64_t>(stats.fileCount) : 0) + freeNodes);
        st.f_ffree = freeNodes;
        st.f_favail = freeNodes;
        st.f_namemax = 255;
        fuse_reply_statfs(req, &st);
    });
}

// Extended attributes: the drive keeps the bytes; size probes and ERANGE are the host's.
void replySized(fuse_req_t req, std::size_t size, const char* data, std::size_t length) {
    if (size == 0) {
        fuse_reply_xattr(req, length);
    } else if (size < length) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, data, length);
    }
}

void opSetxattr(fuse_req_t req, fuse_ino_t inode, const char* name, const char* value, std::size_t size, int flags) {
    if (!acceptName(req, name)) return;
    if (refuseUnsupportedAttribute(req, name)) return;
    auto& host = hostOf(req);
    answer(req, [&] {
        StreamingDrive::XattrPolicy policy = StreamingDrive::XattrPolicy::always;
        if (flags & XATTR_CREATE) policy = StreamingDrive::XattrPolicy::create;
        if (flags & XATTR_REPLACE) policy = StreamingDrive::XattrPolicy::replace;
        host.drive().setXattr(name, Bytes(reinterpret_cast<const std::uint8_t*>(value), reinterpret_cast<const std::uint8_t*>(value) + size),
                              itemOf(inode), policy);
        fuse_reply_err(req, 0);
    });
}

void opGetxattr(fuse_req_t req, fuse_ino_t inode, const char* name, std::size_t size) {
    if (!acceptName(req, name)) return;
    if (refuseUnsupportedAttribute(req, name)) return;
    auto& host = hostOf(req);
    answer(req, [&] {
        const auto bytes = host.drive().xattr(name, itemOf(inode));
        replySized(req, size, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
}

void opListxattr(fuse_req_t req, fuse_ino_t inode, std::size_t size) {
    auto& host = hostOf(req);
    answer(req, [&] {
        std::string joined;
        for (const auto& name : host.drive().xattrNames(itemOf(inode))) {
            // Stored before they were refused: never shown, so no tool takes them as in force.
            if (isUnsupportedAttribute(name)) continue;
            joined += name;
            joined.push_back('\0');
        }
        replySized(req, size, joined.data(), joined.size());
    });
}

void opRemovexattr(fuse_req_t req, fuse_ino_t inode, const char* name) {
    if (!acceptName(req, name)) return;
    if (refuseUnsupportedAttribute(req, name)) return;
    auto& host = hostOf(req);
    answer(req, [&] {
        host.drive().setXattr(name, std::nullopt, itemOf(inode), StreamingDrive::XattrPolicy::remove);
        fuse_reply_err(req, 0);
    });
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.destroy = opDestroy;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.statfs = opStatfs;
    ops.setxattr = opSetxattr;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.removexattr = opRemovexattr;
    ops.create = opCreate;
    return ops;
}

}  // namespace

FuseHost::FuseHost(std::shared_ptr<StreamingDrive> drive, HostOptions options)
    : drive_(std::move(drive)), options_(options) {}

FuseHost::~FuseHost() {
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        endInvalidation_ = true;
    }
    changeSignal_.notify_all();
    passDone_.notify_all();
    if (invalidator_.joinable()) invalidator_.join();
    stopTrimming();
    if (session_) {
        if (mounted_) fuse_session_unmount(session_);
        fuse_session_destroy(session_);
    }
}

void FuseHost::mount(const std::filesystem::path& mountpoint) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        throw MountError("can't mount " + mountpoint.string() +
                         ": mounting is not permitted here (/dev/fuse is missing or not accessible; load the fuse module "
                         "or run where FUSE is allowed)");
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(mountpoint, ec)) {
        throw MountError("can't mount on " + mountpoint.string() + ": it is not an existing folder");
    }
    // The kernel checks the made-up modes, so nobody but the mounting user gets in.
    std::vector<std::string> args = {"vt-mount", "-o",
                                     "default_permissions,fsname=vantrel,subtype=vantrel,max_read=" + std::to_string(requestBytes)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    static const fuse_lowlevel_ops operations = makeOperations();
    session_ = fuse_session_new(&fargs, &operations, sizeof operations, this);
    fuse_opt_free_args(&fargs);
    if (!session_) throw MountError("can't start the file system session");
    if (fuse_session_mount(session_, mountpoint.c_str()) != 0) {
        fuse_session_destroy(session_);
        session_ = nullptr;
        throw MountError("can't mount on " + mountpoint.string() +
                         ": mounting is not permitted (run as root, or install fuse3 so that fusermount3 may mount for you)");
    }
    mountpoint_ = mountpoint;
    mounted_ = true;
    widenReadahead(mountpoint);
    invalidator_ = std::thread([this] { invalidationLoop(); });
    trimmer_ = std::thread([this] { trimLoop(); });
}

int FuseHost::serve() {
    if (!session_) return 1;
    int result = 0;
    if (!stopping_.load()) {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, options_.maxThreads);
        fuse_loop_cfg_set_idle_threads(config, std::min(4u, options_.maxThreads));
        result = fuse_session_loop_mt(session_, config);
        fuse_loop_cfg_destroy(config);
    }
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        endInvalidation_ = true;
    }
    changeSignal_.notify_all();
    passDone_.notify_all();
    if (invalidator_.joinable()) invalidator_.join();
    stopTrimming();
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (mounted_) {
        fuse_session_unmount(session_);
        mounted_ = false;
    }
    // Ending the session runs destroy, which drains the outbox; a session that never got its
    // init still shuts the drive down here.
    fuse_session_destroy(session_);
    session_ = nullptr;
    shutdownDrive();
    return result < 0 ? 1 : 0;
}

void FuseHost::stop() {
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (!session_) return;
        fuse_session_exit(session_);
    }
    // The loop notices the request to end only when a request arrives: ask for one it must
    // answer. Should the loop be gone already, unmounting ends this call.
    struct statvfs ignored{};
    ::statvfs(mountpoint_.c_str(), &ignored);
}

void FuseHost::shutdownDrive() {
    if (driveShutDown_.exchange(true)) return;
    try {
        drive_->shutdown(options_.drainSeconds);
    } catch (...) {
        // Shutting down never fails; nothing may escape into libfuse, which calls this.
    }
}

void FuseHost::treeChanged() {
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        changed_ = true;
        ++requested_;
    }
    changeSignal_.notify_one();
}

void FuseHost::treeChangedAndWait(double seconds) {
    std::unique_lock<std::mutex> lock(changeMutex_);
    changed_ = true;
    const std::uint64_t target = ++requested_;
    ++waiting_;
    changeSignal_.notify_one();
    passDone_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return covered_ >= target || endInvalidation_; });
    --waiting_;
}

void FuseHost::dropChanged(std::uint64_t dir, const std::vector<InodeTable::Held>& held) {
    // Many names in one folder are checked against one listing of it, which costs less than
    // asking about each; a name the listing does not settle is asked about on its own.
    std::vector<DriveEntry> entries;
    std::unordered_map<std::string, std::vector<const DriveEntry*>> listed;
    if (held.size() >= checksBeforeListing) {
        try {
            entries = drive_->entries(dir);
        } catch (...) {
            entries.clear();
        }
        for (const auto& entry : entries) listed[StreamingDrive::folded(entry.name)].push_back(&entry);
    }
    for (const auto& name : held) {
        bool named = false;
        std::optional<DriveAttributes> now;
        const auto found = listed.find(StreamingDrive::folded(name.name));
        if (found != listed.end() && found->second.size() == 1 && found->second.front()->attributes.id == name.id &&
            (!name.isDirectory || StreamingDrive::sameName(found->second.front()->name, name.name))) {
            named = true;
            now = found->second.front()->attributes;
        } else {
            named = stillNamed(*drive_, name);
            try {
                now = drive_->attributes(name.id);
            } catch (...) {
                // gone: the kernel's attributes are dropped once, and its next question fails
            }
        }
        if (!named) {
            inodes_.renamed(name.id, dir, name.name, 0, "");
            fuse_lowlevel_notify_inval_entry(session_, InodeTable::toInode(dir), name.name.c_str(), name.name.size());
        }
        if (now == name.shown) continue;
        inodes_.shown(name.id, now);
        fuse_lowlevel_notify_inval_inode(session_, InodeTable::toInode(name.id), 0, 0);
    }
}

void FuseHost::stopTrimming() {
    {
        std::lock_guard<std::mutex> lock(trimMutex_);
        endTrimming_ = true;
    }
    trimSignal_.notify_all();
    if (trimmer_.joinable()) trimmer_.join();
}

void FuseHost::trimLoop() {
    std::uint64_t trimmedAt = bytesRead_.load(std::memory_order_relaxed);
    std::uint64_t seen = trimmedAt;
    std::unique_lock<std::mutex> lock(trimMutex_);
    while (!trimSignal_.wait_for(lock, trimCheckSpacing, [this] { return endTrimming_; })) {
        const std::uint64_t now = bytesRead_.load(std::memory_order_relaxed);
        // Still reading: the free memory is about to be used again.
        if (now != seen) {
            seen = now;
            continue;
        }
        if (now - trimmedAt < trimAfterBytes) continue;
        trimmedAt = now;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
    }
}

void FuseHost::invalidationLoop() {
    std::unique_lock<std::mutex> lock(changeMutex_);
    for (;;) {
        changeSignal_.wait(lock, [this] { return changed_ || endInvalidation_; });
        if (endInvalidation_) {
            passDone_.notify_all();
            return;
        }
        changed_ = false;
        const std::uint64_t covering = requested_;
        lock.unlock();
        const auto passStart = std::chrono::steady_clock::now();
        std::unordered_set<std::uint64_t> changed;
        for (const auto& [dir, seen] : inodes_.directories()) {
            const std::uint64_t now = drive_->directoryVersion(dir);
            if (now == seen) continue;
            inodes_.setVersion(dir, now);
            changed.insert(dir);
        }
        // The kernel keeps the names in those folders and the attributes behind them apart from
        // the folders themselves: a name may now stand for another item or none, and an item may
        // have changed. Only what differs is dropped, so that the kernel keeps the rest.
        std::unordered_map<std::uint64_t, std::vector<InodeTable::Held>> heldByDir;
        for (auto& held : inodes_.heldIn(changed)) heldByDir[held.dir].push_back(std::move(held));
        for (const auto& [dir, held] : heldByDir) dropChanged(dir, held);
        for (const std::uint64_t dir : changed) fuse_lowlevel_notify_inval_inode(session_, InodeTable::toInode(dir), 0, 0);
        const auto spacing =
            std::max<std::chrono::steady_clock::duration>(passSpacing, (std::chrono::steady_clock::now() - passStart) * passCostShare);
        lock.lock();
        covered_ = covering;
        passDone_.notify_all();
        // Changes come in bursts (a copy creates one file after another): the passes are spaced
        // out, so that a burst costs a few of them rather than one per change; a caller waiting
        // for one does not wait out the spacing.
        changeSignal_.wait_for(lock, spacing, [this] { return endInvalidation_ || (changed_ && waiting_ > 0); });
    }
}

}  // namespace vt::host
