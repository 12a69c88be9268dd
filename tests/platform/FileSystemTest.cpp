/*
 * Runs the fs helpers against the real file system: atomic writes and replacements, reads, private
 * folders, copies, sizes and the home lookup. Each test gets a fresh temporary directory from
 * SetUp, which TearDown removes, so counting its entries shows whether a write left a temporary
 * file behind. Failure is reported in different ways, and the tests pin these down: many calls
 * throw fs::FsError, makePrivateFolders and a replacement without a target return false, and
 * readFully returns -1 with errno set.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/fs/FileSystem.h"
#include "testing/ScopedEnv.h"

namespace vt {
namespace {

namespace stdfs = std::filesystem;

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing X characters in place, so it needs a mutable buffer, and
        // afterwards the same string holds the path of the directory it made.
        std::string pattern = (stdfs::temp_directory_path() / "vt-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The error_code overload reports a failed removal through ec, so cleanup does not throw a
        // filesystem_error out of TearDown.
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
    // lstat describes a link itself, not its target. The mask drops the file type and leaves at
    // most 07777, so the failure value 0xFFFF can't be mistaken for a real mode.
    static unsigned modeOf(const stdfs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
    }
    int entries() const {
        int n = 0;
        for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++n;
        return n;
    }
    stdfs::path dir;
};

TEST_F(FileSystemTest, AtomicWriteSetsModeAndLeavesNoTemporaryFile) {
    const auto file = dir / "session.json";
    struct Case {
        const char* what;
        // An explicit mode must hold whatever the umask is. Without one the umask decides: 0666
        // less 022 gives 0644, and 0666 less 077 gives 0600.
        std::optional<mode_t> mode;
        mode_t umask;
        unsigned expected;
    };
    const Case cases[] = {
        {"private over nothing", mode_t{0600}, 022, 0600},
        {"private ignores a lax umask", mode_t{0600}, 0, 0600},
        {"plain file follows the umask", std::nullopt, 022, 0644},
        {"plain file, strict umask", std::nullopt, 077, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The umask belongs to the whole process, so each round puts the previous value back
        // before the next case sets its own.
        const mode_t old = ::umask(c.umask);
        // An existing file with other permissions is replaced, not reused.
        ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
        ::chmod(file.c_str(), 0666);
        // The old file has mode 0666 here, because chmod is not subject to the umask. No case
        // expects 0666, so a write that kept the old permissions would fail the mode check.
        fs::writeFileAtomically(file, "{\"a\":1}", c.mode);
        ::umask(old);
        EXPECT_EQ(modeOf(file), c.expected);
        EXPECT_EQ(fs::readFile(file), "{\"a\":1}");
        EXPECT_EQ(entries(), 1);
    }
}

TEST_F(FileSystemTest, FailedWriteLeavesThePreviousFile) {
    const auto file = dir / "settings.json";
    fs::writeFileAtomically(file, "old");
    // A folder where the file should be cannot be replaced by a file.
    stdfs::create_directory(dir / "taken");
    EXPECT_THROW(fs::writeFileAtomically(dir / "taken", "new"), fs::FsError);
    // A missing parent folder is an error; the write does not create it.
    EXPECT_THROW(fs::writeFileAtomically(dir / "missing" / "x.json", "new"), fs::FsError);
    EXPECT_EQ(fs::readFile(file), "old");
    // The two entries are settings.json and the folder "taken".
    EXPECT_EQ(entries(), 2) << "no temporary file is left behind";
}

TEST_F(FileSystemTest, AReplacementOnlyReplacesAFileThatIsThere) {
    // A record rewritten while another task removes it: the removal stands.
    const auto present = dir / "present.json";
    fs::writeFileAtomically(present, "old", 0644);
    // The file was written with 0644 and must end up with 0600, so the mode comes from this call
    // and not from the file replaced.
    EXPECT_TRUE(fs::replaceFileAtomically(present, "new", 0600, fs::Durability::process));
    EXPECT_EQ(fs::readFile(present), "new");
    EXPECT_EQ(stdfs::status(present).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);

    const auto removed = dir / "removed.json";
    // A target that is gone gives false and no exception, which lets a caller tell a removal from
    // a real failure.
    EXPECT_FALSE(fs::replaceFileAtomically(removed, "new", 0600, fs::Durability::process));
    EXPECT_FALSE(stdfs::exists(removed)) << "a removed file is never written back";
    EXPECT_EQ(entries(), 1) << "no temporary file is left behind";
}

TEST_F(FileSystemTest, ReadersSeeOldOrNewFileWhole) {
    const auto file = dir / "shared.json";
    // The two contents differ in both letter and length, so a mixture, a cut-off read or an empty
    // file equals neither and counts as torn.
    const std::string a(100000, 'a');
    const std::string b(250000, 'b');
    fs::writeFileAtomically(file, a);
    std::atomic<bool> stop{false};
    // The writer alternates b and a for 200 rounds and sets stop only after the last write, so
    // reads overlap with replacements. Only the main thread touches torn, which is why it needs no
    // atomic.
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) fs::writeFileAtomically(file, i % 2 ? a : b);
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        const std::string seen = fs::readFile(file);
        if (seen != a && seen != b) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(FileSystemTest, ReadFileErrors) {
    EXPECT_THROW(fs::readFile(dir / "absent"), fs::FsError);
    // EXPECT_THROW checks just the type, so the call is repeated here to look at the error code it
    // carries.
    try {
        fs::readFile(dir / "absent");
    } catch (const fs::FsError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    fs::writeFileAtomically(dir / "empty", "");
    EXPECT_EQ(fs::readFile(dir / "empty"), "");
}

TEST_F(FileSystemTest, ReadFullyGoesOnUntilFullOrTheEnd) {
    fs::writeFileAtomically(dir / "ten", "0123456789");
    const fs::Fd file(::open((dir / "ten").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    char buf[16] = {};
    // At an offset: the file's position stays where it was.
    EXPECT_EQ(fs::readFully(file.get(), buf, 4, 3), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    // From offset 7 of ten bytes only three are left, so 3 comes back although 16 were asked for.
    EXPECT_EQ(fs::readFully(file.get(), buf, 16, 7), 3) << "fewer only where the file ends";
    // Offset 10 is exactly the end, which counts as zero bytes read and not as an error.
    EXPECT_EQ(fs::readFully(file.get(), buf, 4, 10), 0);
    EXPECT_EQ(fs::readFully(file.get(), buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "01") << "without an offset, from the file's position";
    // The previous read moved the position to 2, so eight bytes remain.
    EXPECT_EQ(fs::readFully(file.get(), buf, 16), 8);
    EXPECT_EQ(std::string(buf, 8), "23456789");

    // A pipe hands over what was written so far: the read goes on until the buffer is full.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const fs::Fd in(ends[0]);
    // Two bytes arrive at a time with pauses between, so a single read may return short; getting
    // five takes data from all three writes. The sixth byte stays unread, and the read end must
    // remain open until the join, since a write to a pipe without a reader raises SIGPIPE.
    std::thread writer([out = ends[1]] {
        for (const char* part : {"ab", "cd", "ef"}) {
            EXPECT_EQ(::write(out, part, 2), 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(out);
    });
    EXPECT_EQ(fs::readFully(in.get(), buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    writer.join();

    // Clearing errno first proves that EBADF was set by this call and is not left over.
    errno = 0;
    EXPECT_EQ(fs::readFully(-1, buf, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FileSystemTest, PrivateFoldersAreCreatedWithIntermediatesAndKeepExistingModes) {
    const auto existing = dir / "existing";
    ::mkdir(existing.c_str(), 0755);
    ::chmod(existing.c_str(), 0755);
    const auto deep = existing / "a" / "b" / "c";
    EXPECT_TRUE(fs::makePrivateFolders(deep));
    // Only folders the call creates get 0700; one that was already there keeps its 0755.
    EXPECT_EQ(modeOf(existing), 0755u);
    EXPECT_EQ(modeOf(existing / "a"), 0700u);
    EXPECT_EQ(modeOf(existing / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
    EXPECT_TRUE(fs::makePrivateFolders(deep)) << "an existing folder is fine";

    fs::writeFileAtomically(dir / "file", "x");
    EXPECT_FALSE(fs::makePrivateFolders(dir / "file")) << "a file is not a folder";
    EXPECT_FALSE(fs::makePrivateFolders(dir / "file" / "below"));
}

TEST_F(FileSystemTest, CloneOrCopyCopiesEveryByte) {
    struct Case {
        const char* what;
        std::size_t size;
    };
    // The odd 17 bytes make the large size no multiple of a power-of-two buffer, so the copy has
    // to handle a partial last chunk.
    const Case cases[] = {{"empty", 0}, {"small", 5}, {"several megabytes", 3 * 1024 * 1024 + 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes(c.size, '\0');
        // The low byte of i * 131 repeats every 256 bytes. Mixing in i >> 9 changes the pattern
        // every 512 bytes, so neighbouring blocks differ and a repeated or shifted one is noticed.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
        fs::writeFileAtomically(dir / "from", bytes);
        // Being 1000 bytes longer, the old target would leave a tail of z characters if the copy
        // did not cut it off.
        fs::writeFileAtomically(dir / "to", std::string(c.size + 1000, 'z'));  // an older, longer file
        fs::cloneOrCopy(dir / "from", dir / "to", 0600);
        EXPECT_EQ(fs::readFile(dir / "to"), bytes);
    }
    EXPECT_THROW(fs::cloneOrCopy(dir / "absent", dir / "to2"), fs::FsError);
    // A source that can't be opened must not leave an empty target behind.
    EXPECT_FALSE(stdfs::exists(dir / "to2"));
    EXPECT_THROW(fs::cloneOrCopy(dir / "from", dir / "missing" / "to"), fs::FsError);
    // A link at either end is refused, and what it names is left alone.
    stdfs::create_symlink(dir / "from", dir / "link-from");
    EXPECT_THROW(fs::cloneOrCopy(dir / "link-from", dir / "to3"), fs::FsError);
    EXPECT_FALSE(stdfs::exists(dir / "to3"));
    fs::writeFileAtomically(dir / "theirs", "theirs");
    stdfs::create_symlink(dir / "theirs", dir / "link-to");
    EXPECT_THROW(fs::cloneOrCopy(dir / "from", dir / "link-to"), fs::FsError);
    EXPECT_EQ(fs::readFile(dir / "theirs"), "theirs");
    EXPECT_TRUE(stdfs::is_symlink(dir / "link-to"));
}

TEST_F(FileSystemTest, SpaceAndAllocatedSize) {
    EXPECT_GT(fs::freeSpace(dir), 0);
    EXPECT_THROW(fs::freeSpace(dir / "absent"), fs::FsError);

    // A sparse file occupies less than its size.
    const auto sparse = dir / "sparse";
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Growing a file with ftruncate sets its size without writing data, so the file system need
    // not allocate blocks for it.
    ASSERT_EQ(::ftruncate(fd, 64 * 1024 * 1024), 0);
    ::close(fd);
    EXPECT_LT(fs::allocatedSize(sparse), 64 * 1024 * 1024);
    fs::writeFileAtomically(dir / "dense", std::string(1 << 20, 'x'));
    EXPECT_GE(fs::allocatedSize(dir / "dense"), 1 << 20);
    EXPECT_THROW(fs::allocatedSize(dir / "absent"), fs::FsError);
}

TEST_F(FileSystemTest, RealHomeComesFromThePasswordDatabaseNotHome) {
    // The lambda ends the life of fakeHome right after the lookup, so the checks below run outside
    // it.
    const stdfs::path home = [&] {
        testing::ScopedEnv fakeHome("HOME", (dir / "fake-home").string());
        return fs::realHome();
    }();
    struct passwd* pw = ::getpwuid(::getuid());
    // A user id may have no password entry, as in some containers; then HOME is the expected
    // answer.
    if (pw && pw->pw_dir && pw->pw_dir[0]) {
        EXPECT_EQ(home, stdfs::path(pw->pw_dir));
    } else {
        EXPECT_EQ(home, dir / "fake-home");
    }
}

}  // namespace
}  // namespace vt
