#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/streaming/ChunkCache.h"
#include "platform/tasks/Clock.h"
#include "testing/BoundedCall.h"
#include "testing/LocalDevice.h"

namespace vt {
namespace {

namespace stdfs = std::filesystem;
using Key = ChunkCache::Key;

constexpr std::int64_t t0 = 1'800'000'000'000;  // ms; a fixed "now" for access times

mode_t modeOf(const stdfs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

double mtimeOf(const stdfs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return static_cast<double>(info.st_mtim.tv_sec);
}

void writeText(const stdfs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The files this process holds open below `folder`, as the kernel names them: a file removed
// since it was opened ends in " (deleted)".
std::vector<std::string> openFilesBelow(const stdfs::path& folder) {
    std::vector<std::string> found;
    const std::string prefix = folder.string() + "/";
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = stdfs::read_symlink(entry.path(), error).string();
        if (!error && target.compare(0, prefix.size(), prefix) == 0) found.push_back(target);
    }
    return found;
}

std::size_t removedButOpen(const stdfs::path& folder) {
    std::size_t n = 0;
    for (const auto& name : openFilesBelow(folder)) n += name.ends_with(" (deleted)") ? 1 : 0;
    return n;
}

class ChunkCacheTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::freeze(t0); }
    void TearDown() override { Clock::reset(); }

    std::unique_ptr<ChunkCache> open(std::int64_t limit = 1'000'000) {
        return std::make_unique<ChunkCache>(folder.path() / "cache", limit);
    }
    static std::string bytes(std::size_t n, char c = 'x') { return std::string(n, c); }

    testing::TempFolder folder;
};

TEST(ChunkCacheSafeTest, ContentIdsBecomeDistinctFolderNames) {
    struct Case {
        std::string id;
        std::string name;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"AbZ09-_x", "AbZ09-_x", "ids of the plain alphabet keep their form"},
        {"ab/c:d", "ab%2Fc%3Ad", "a path separator never reaches the file system"},
        {"", "%", "the empty id has a name of its own"},
        {"_", "_", "and does not meet the id \"_\""},
        {"..", "%2E%2E", "no id names a parent folder or a hidden file"},
        {"a%2B", "a%252B", "the escape character is escaped too"},
        {"é", "%C3%A9", "every byte of a multi-byte character"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChunkCache::safe(c.id), c.name) << c.why;
    // Ids that a lossy replacement would merge stay apart.
    EXPECT_NE(ChunkCache::safe("a+b"), ChunkCache::safe("a=b"));
    EXPECT_NE(ChunkCache::safe("a+b"), ChunkCache::safe("a_b"));
    // Long ids still fit a file name, and still apart.
    const std::string longA(300, '+');
    const std::string longB = std::string(299, '+') + "=";
    EXPECT_LE(ChunkCache::safe(longA).size(), 255u);
    EXPECT_NE(ChunkCache::safe(longA), ChunkCache::safe(longB));
}

TEST_F(ChunkCacheTest, StoresPiecesPrivatelyAtTheirPlace) {
    auto cache = open();
    EXPECT_EQ(modeOf(cache->directory()), 0700u);
    cache->put({"ab/c:d", 3}, "piece three");
    cache->put({"x", 0}, "tiny");
    EXPECT_EQ(cache->url({"ab/c:d", 3}), cache->directory() / "ab" / "ab%2Fc%3Ad" / "3");
    EXPECT_EQ(cache->url({"x", 0}), cache->directory() / "x" / "x" / "0");
    EXPECT_EQ(modeOf(cache->url({"ab/c:d", 3})), 0600u);
    EXPECT_EQ(modeOf(cache->url({"ab/c:d", 3}).parent_path()), 0700u);
    EXPECT_EQ(modeOf(cache->url({"ab/c:d", 3}).parent_path().parent_path()), 0700u);

    EXPECT_EQ(cache->get({"ab/c:d", 3}), "piece three");
    EXPECT_EQ(cache->get({"ab/c:d", 4}), std::nullopt);
    EXPECT_TRUE(cache->contains({"x", 0}));
    EXPECT_FALSE(cache->contains({"x", 1}));
    EXPECT_EQ(cache->count(), 2u);
    EXPECT_EQ(cache->totalBytes(), 15);
    EXPECT_EQ(cache->bytes({"x"}), 4);
    EXPECT_EQ(cache->bytes({}), 0);

    // Replacing a piece changes the total by the difference; no temporary file stays.
    cache->put({"x", 0}, "longer piece");
    EXPECT_EQ(cache->get({"x", 0}), "longer piece");
    EXPECT_EQ(cache->totalBytes(), 23);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(cache->url({"x", 0}).parent_path()), stdfs::directory_iterator()), 1);

    // Ids that a lossy replacement would merge keep their own pieces.
    cache->put({"a+b", 0}, "plus");
    cache->put({"a=b", 0}, "equals");
    EXPECT_EQ(cache->get({"a+b", 0}), "plus");
    EXPECT_EQ(cache->get({"a=b", 0}), "equals");
}

TEST_F(ChunkCacheTest, AVanishedPieceIsForgotten) {
    auto cache = open();
    cache->put({"c", 1}, bytes(100));
    stdfs::remove(cache->url({"c", 1}));
    EXPECT_EQ(cache->get({"c", 1}), std::nullopt);
    EXPECT_EQ(cache->totalBytes(), 0);
    EXPECT_EQ(cache->count(), 0u);
}

// Only a regular file at a piece's place is a piece: a FIFO is never waited on and a link is not
// followed, even to bytes that would pass for the piece.
TEST_F(ChunkCacheTest, WhatIsNoRegularFileIsNeverReadAsAPiece) {
    auto cache = open();
    writeText(folder.path() / "elsewhere", "bytes kept elsewhere");
    struct Case {
        const char* what;
        std::function<void(const stdfs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to a file", [&](const stdfs::path& at) { stdfs::create_symlink(folder.path() / "elsewhere", at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Key key{"odd", &c - cases.data()};
        cache->put(key, "a piece");
        const auto at = cache->url(key);
        stdfs::remove(at);
        c.make(at);
        std::optional<std::string> got = "not asked";
        EXPECT_TRUE(testing::endsWithoutWaiting([&] { got = cache->get(key); }, {at})) << "the read waited";
        EXPECT_EQ(got, std::nullopt);
        EXPECT_EQ(cache->count(), 0u) << "the row went";
        EXPECT_EQ(cache->totalBytes(), 0);
    }
}

TEST_F(ChunkCacheTest, LimitIsClampedToWhatTheArithmeticTakes) {
    auto cache = open(0);
    EXPECT_EQ(cache->limitBytes(), 1);
    cache->setLimitBytes(-5);
    EXPECT_EQ(cache->limitBytes(), 1);
    cache->setLimitBytes(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(cache->limitBytes(), ChunkCache::maxLimitBytes);
    auto huge = open(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(huge->limitBytes(), ChunkCache::maxLimitBytes);
}

TEST_F(ChunkCacheTest, EvictsLeastRecentlyUsedUnpinnedPiecesToNinetyPercent) {
    auto cache = open(1000);
    cache->setPinnedContentIds([] { return std::unordered_set<std::string>{"pinned"}; });
    // Stored a second apart, oldest first; "b" 1 is read again, so it becomes the newest.
    cache->put({"pinned", 0}, bytes(300));
    Clock::advance(1000);
    for (int i = 0; i < 4; ++i) {
        cache->put({"b", i}, bytes(150));
        Clock::advance(1000);
    }
    ASSERT_TRUE(cache->get({"b", 1}));
    Clock::advance(1000);
    // 300 pinned + 600 + 150 = 1050 over 1000; unpinned 750 is not over the limit: nothing goes.
    cache->put({"c", 0}, bytes(150));
    cache->waitForEviction();
    EXPECT_EQ(cache->totalBytes(), 1050);
    // Unpinned 1200 over 1000: free down to 900, oldest access first (b0, b2), never the pinned.
    Clock::advance(1000);
    cache->put({"c", 1}, bytes(450));
    cache->waitForEviction();
    EXPECT_FALSE(cache->contains({"b", 0}));
    EXPECT_FALSE(cache->contains({"b", 2}));
    EXPECT_TRUE(cache->contains({"b", 1}));
    EXPECT_TRUE(cache->contains({"b", 3}));
    EXPECT_TRUE(cache->contains({"pinned", 0}));
    EXPECT_EQ(cache->totalBytes(), 300 + 900);
    // Lowering the limit to 1 deletes every unpinned piece and their folders.
    cache->setLimitBytes(0);
    cache->waitForEviction();
    EXPECT_EQ(cache->totalBytes(), 300);
    EXPECT_FALSE(stdfs::exists(cache->directory() / "b"));
    EXPECT_TRUE(cache->contains({"pinned", 0}));
}

TEST_F(ChunkCacheTest, WhileThePinsCannotBeReadNothingIsEvicted) {
    auto cache = open(100);
    std::atomic<bool> broken{true};
    cache->setPinnedContentIds([&] {
        if (broken) throw std::runtime_error("pins unreadable");
        return std::unordered_set<std::string>{"pinned"};
    });
    cache->put({"pinned", 0}, bytes(80));
    Clock::advance(1000);
    cache->put({"other", 0}, bytes(80));
    cache->waitForEviction();
    EXPECT_EQ(cache->totalBytes(), 160) << "a pinned piece could have gone";
    EXPECT_THROW(cache->clear(true), std::runtime_error);
    EXPECT_EQ(cache->count(), 2u);
    // The failed pass left no pass "running": the next store over the limit evicts.
    broken = false;
    Clock::advance(1000);
    cache->put({"other", 1}, bytes(80));
    cache->waitForEviction();
    EXPECT_TRUE(cache->contains({"pinned", 0}));
    EXPECT_FALSE(cache->contains({"other", 0}));
    EXPECT_EQ(cache->totalBytes(), 160);
}

TEST_F(ChunkCacheTest, AccessTimeReachesTheDiskAtMostEveryFiveMinutes) {
    auto cache = open();
    cache->put({"c", 0}, "piece");
    const auto path = cache->url({"c", 0});
    EXPECT_EQ(mtimeOf(path), t0 / 1000);
    Clock::advance(100'000);
    ASSERT_TRUE(cache->get({"c", 0}));
    EXPECT_EQ(mtimeOf(path), t0 / 1000);
    Clock::advance(201'000);
    ASSERT_TRUE(cache->get({"c", 0}));
    EXPECT_EQ(mtimeOf(path), t0 / 1000 + 301);
}

TEST_F(ChunkCacheTest, RescanAfterARestartRestoresTheIndexAndOrder) {
    stdfs::path leftover;
    stdfs::path ours;
    {
        auto cache = open();
        cache->put({"old", 0}, bytes(400));
        Clock::advance(400'000);
        cache->put({"new", 0}, bytes(400));
        Clock::advance(400'000);
        // Read after more than five minutes: its file records the access.
        ASSERT_TRUE(cache->get({"old", 0}));
        const auto folder = cache->url({"new", 0}).parent_path();
        // A temporary piece of a process that was killed, one of this process still being
        // written, and files that are no pieces.
        leftover = folder / ".7.999999999.abcdef12";
        ours = folder / (".8." + std::to_string(::getpid()) + ".abcdef12");
        writeText(leftover, "half");
        writeText(ours, "half");
        writeText(folder / "notes.txt", "x");
        writeText(folder / "99999999999999999999", "x");
    }
    Clock::advance(1000);
    auto cache = open(1000);
    EXPECT_EQ(cache->count(), 2u);
    EXPECT_EQ(cache->totalBytes(), 800);
    EXPECT_FALSE(stdfs::exists(leftover));
    EXPECT_TRUE(stdfs::exists(ours));
    // "new" is now the least recently used: a store over the limit evicts it, not "old".
    cache->put({"third", 0}, bytes(400));
    cache->waitForEviction();
    EXPECT_TRUE(cache->contains({"old", 0}));
    EXPECT_FALSE(cache->contains({"new", 0}));
    // The folder with the live temporary file stays through the clean-up.
    EXPECT_TRUE(stdfs::exists(ours));
}

TEST_F(ChunkCacheTest, ClearKeepsPinnedContentsWhenAsked) {
    auto cache = open();
    cache->setPinnedContentIds([] { return std::unordered_set<std::string>{"keep/me"}; });
    cache->put({"keep/me", 0}, bytes(10));
    cache->put({"drop", 0}, bytes(20));
    cache->put({"drop", 1}, bytes(30));
    EXPECT_EQ(cache->clear(true), 50);
    EXPECT_EQ(cache->totalBytes(), 10);
    EXPECT_TRUE(cache->contains({"keep/me", 0}));
    EXPECT_FALSE(stdfs::exists(cache->directory() / "dr"));
    EXPECT_EQ(cache->clear(false), 10);
    EXPECT_EQ(cache->count(), 0u);
    EXPECT_TRUE(stdfs::is_empty(cache->directory()));
}

TEST_F(ChunkCacheTest, CheckedPiecesAreReadBlockByBlockAndADamagedBlockDeletesThePiece) {
    auto cache = open(100'000'000);
    constexpr std::int64_t B = ChunkCache::blockSize;
    std::string piece(static_cast<std::size_t>(3 * B + 100), '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + i / 7);
    const Key key{"content", 4};
    cache->put(key, piece);
    std::string out;
    EXPECT_EQ(cache->readChecked(key, "opener", 5, 10, out), ChunkCache::Checked::unchecked) << "nothing recorded";
    cache->recordChecked(key, piece.substr(1), "opener");
    EXPECT_FALSE(cache->isChecked(key, "opener")) << "bytes of another size are not the piece stored";
    cache->recordChecked(key, piece, "opener");
    ASSERT_TRUE(cache->isChecked(key, "opener"));
    EXPECT_EQ(cache->readChecked(key, "another opener", 5, 10, out), ChunkCache::Checked::unchecked);
    EXPECT_EQ(cache->readChecked(key, "opener", 3 * B + 50, 51, out), ChunkCache::Checked::unchecked) << "past the end";

    struct Case {
        std::int64_t offset;
        std::int64_t length;
        const char* why;
    };
    const Case cases[] = {
        {0, 1, "the first byte"},
        {B - 3, 6, "across a block edge"},
        {B, B, "exactly one block"},
        {3 * B, 100, "the short last block"},
        {0, 3 * B + 100, "the whole piece"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(cache->readChecked(key, "opener", c.offset, c.length, out), ChunkCache::Checked::read) << c.why;
        EXPECT_EQ(out, piece.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length))) << c.why;
    }

    // Storing the piece again forgets its tags: they vouch for the bytes recorded, no others.
    cache->put(key, piece);
    EXPECT_FALSE(cache->isChecked(key, "opener"));
    cache->recordChecked(key, piece, "opener");

    // One changed byte in block 2: reads of other blocks still pass, a read that touches it
    // deletes the piece and hands out nothing.
    {
        std::fstream file(cache->url(key), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2 * B + 7);
        file.put(static_cast<char>(piece[static_cast<std::size_t>(2 * B + 7)] ^ 0x10));
    }
    ASSERT_EQ(cache->readChecked(key, "opener", B, 10, out), ChunkCache::Checked::read);
    EXPECT_EQ(out, piece.substr(static_cast<std::size_t>(B), 10));
    EXPECT_EQ(cache->readChecked(key, "opener", 2 * B - 1, 2, out), ChunkCache::Checked::damaged);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(stdfs::exists(cache->url(key)));
    EXPECT_EQ(cache->count(), 0u);
    EXPECT_EQ(cache->totalBytes(), 0);

    // A file cut short is damaged too.
    cache->put(key, piece);
    cache->recordChecked(key, piece, "opener");
    stdfs::resize_file(cache->url(key), static_cast<std::uintmax_t>(2 * B));
    EXPECT_EQ(cache->readChecked(key, "opener", 0, 10, out), ChunkCache::Checked::damaged);
    EXPECT_FALSE(cache->contains(key));
}

// Reads of a few blocks keep their files open for the next ones, the least recently used closed
// beyond the limit; whole reads keep nothing open.
TEST_F(ChunkCacheTest, FilesOfPiecesReadInPartsStayOpenUpToTheLimit) {
    auto cache = open(100'000'000);
    const std::size_t limit = cache->openFileLimit();
    ASSERT_GE(limit, 1u);
    ASSERT_LE(limit, ChunkCache::maxOpenFiles);
    const auto piece = [](std::int64_t index) { return std::string(100, static_cast<char>('a' + index % 26)); };
    const auto count = static_cast<std::int64_t>(limit) + 3;
    for (std::int64_t index = 0; index < count; ++index) {
        cache->put({"many", index}, piece(index));
        cache->recordChecked({"many", index}, piece(index), "opener");
    }
    ASSERT_EQ(cache->get({"many", 0}), piece(0));
    EXPECT_TRUE(openFilesBelow(cache->directory()).empty()) << "a whole read keeps nothing open";

    std::string out;
    ASSERT_EQ(cache->readChecked({"many", 0}, "opener", 10, 5, out), ChunkCache::Checked::read);
    EXPECT_EQ(out, piece(0).substr(10, 5));
    EXPECT_EQ(openFilesBelow(cache->directory()), std::vector<std::string>{cache->url({"many", 0}).string()});
    ASSERT_EQ(cache->readChecked({"many", 0}, "opener", 50, 5, out), ChunkCache::Checked::read);
    EXPECT_EQ(openFilesBelow(cache->directory()).size(), 1u) << "read again through the same file";
    ASSERT_EQ(cache->get({"many", 0}), piece(0)) << "a whole read of a piece kept open";

    for (std::int64_t index = 1; index < count; ++index) {
        ASSERT_EQ(cache->readChecked({"many", index}, "opener", 0, 100, out), ChunkCache::Checked::read);
        ASSERT_EQ(out, piece(index));
    }
    const auto kept = openFilesBelow(cache->directory());
    EXPECT_EQ(kept.size(), limit);
    const auto isKept = [&](std::int64_t index) {
        return std::find(kept.begin(), kept.end(), cache->url({"many", index}).string()) != kept.end();
    };
    EXPECT_FALSE(isKept(0)) << "the least recently read went first";
    EXPECT_TRUE(isKept(count - 1));

    cache->clear(false);
    EXPECT_TRUE(openFilesBelow(cache->directory()).empty());
}

// Whatever happens to a piece whose file is kept open, the next read reads the file now at its
// place (or nothing), and a file that left its place is not held open.
TEST_F(ChunkCacheTest, APieceKeptOpenIsNeverReadFromAFileThatLeftItsPlace) {
    constexpr std::int64_t B = ChunkCache::blockSize;
    const std::string first(static_cast<std::size_t>(2 * B), '1');
    const std::string second(static_cast<std::size_t>(2 * B), '2');
    struct Case {
        const char* what;
        std::function<void(ChunkCache&, const Key&)> change;
        std::optional<std::string> after;  // what a whole read gives afterwards
        ChunkCache::Checked checked;       // what a read of a block gives afterwards
    };
    const std::vector<Case> cases = {
        {"stored again",
         [&](ChunkCache& c, const Key& k) {
             c.put(k, second);
             c.recordChecked(k, second, "opener");
         },
         second, ChunkCache::Checked::read},
        {"deleted", [](ChunkCache& c, const Key& k) { c.remove(k); }, std::nullopt, ChunkCache::Checked::unchecked},
        {"evicted",
         [](ChunkCache& c, const Key&) {
             c.setLimitBytes(1);
             c.evictNow();
         },
         std::nullopt, ChunkCache::Checked::unchecked},
        {"cleared", [](ChunkCache& c, const Key&) { c.clear(false); }, std::nullopt, ChunkCache::Checked::unchecked},
        {"replaced by another process, then rescanned",
         [&](ChunkCache& c, const Key& k) {
             const auto other = c.url(k).parent_path() / "from elsewhere";
             writeText(other, second);
             stdfs::rename(other, c.url(k));
             c.rescan();
         },
         // The tags vouch for the first file only: the new one is found damaged and deleted.
         std::nullopt, ChunkCache::Checked::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(folder.path() / "cache");
        auto cache = open(100'000'000);
        const Key key{"kept", 1};
        cache->put(key, first);
        cache->recordChecked(key, first, "opener");
        std::string out;
        ASSERT_EQ(cache->readChecked(key, "opener", B, 10, out), ChunkCache::Checked::read);
        ASSERT_EQ(openFilesBelow(cache->directory()).size(), 1u);

        c.change(*cache, key);
        EXPECT_EQ(removedButOpen(cache->directory()), 0u) << "the old file is let go";
        EXPECT_EQ(cache->readChecked(key, "opener", B, 10, out), c.checked);
        if (c.checked == ChunkCache::Checked::read) {
            EXPECT_EQ(out, second.substr(static_cast<std::size_t>(B), 10));
        }
        EXPECT_EQ(cache->get(key), c.after);
        EXPECT_EQ(removedButOpen(cache->directory()), 0u);
    }
}

// Reads through kept files beside stores, deletions, evictions and rescans of the same pieces:
// every read gives the piece's bytes or nothing, and nothing removed stays open.
TEST_F(ChunkCacheTest, ReadsThroughKeptFilesBesideStoresAndRemovals) {
    auto cache = open(100'000'000);
    constexpr int pieces = 6;
    const auto bytesOf = [](std::int64_t index) {
        std::string piece(static_cast<std::size_t>(2 * ChunkCache::blockSize + 10), '\0');
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + static_cast<std::size_t>(index) * 31);
        return piece;
    };
    const auto store = [&](std::int64_t index) {
        cache->put({"busy", index}, bytesOf(index));
        cache->recordChecked({"busy", index}, bytesOf(index), "opener");
    };
    for (int index = 0; index < pieces; ++index) store(index);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::string out;
            for (int i = 0; !stop.load() || i < 200; ++i) {
                const std::int64_t index = (i + t) % pieces;
                const std::int64_t offset = (i * 1013) % ChunkCache::blockSize;
                const auto expected = bytesOf(index).substr(static_cast<std::size_t>(offset), 100);
                if (cache->readChecked({"busy", index}, "opener", offset, 100, out) == ChunkCache::Checked::read && out != expected) {
                    ++wrong;
                }
                if (const auto whole = cache->get({"busy", index}); whole && *whole != bytesOf(index)) ++wrong;
                if (i > 100000) break;
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        const std::int64_t index = round % pieces;
        switch (round % 4) {
            case 0: cache->remove({"busy", index}); break;
            case 1: cache->rescan(); break;
            case 2: cache->clear(false); break;
            default: break;
        }
        store(index);
        store((index + 1) % pieces);
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(removedButOpen(cache->directory()), 0u);
    cache->clear(false);
    EXPECT_TRUE(openFilesBelow(cache->directory()).empty());
}

TEST_F(ChunkCacheTest, ConcurrentStoresAndReadsKeepTheTotalExact) {
    auto cache = open(std::numeric_limits<std::int64_t>::max());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // A piece's bytes are fixed by its key (contents never change under one id), so every thread
        // stores the same bytes for one key; only the interleaving differs.
        threads.emplace_back([&cache] {
            for (int i = 0; i < 50; ++i) {
                const auto size = static_cast<std::size_t>(10 + i % 5 + i % 7);
                cache->put({"c" + std::to_string(i % 5), i % 7}, std::string(size, 'x'));
                cache->get({"c" + std::to_string((i + 1) % 5), i % 7});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::int64_t sum = 0;
    for (int c = 0; c < 5; ++c) sum += cache->bytes({"c" + std::to_string(c)});
    EXPECT_EQ(cache->totalBytes(), sum);
    cache->rescan();
    EXPECT_EQ(cache->totalBytes(), sum);
}

}  // namespace
}  // namespace vt
