// Reading the drive through a real mount with ordinary tools.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/mount/MountFixture.h"

namespace vt::mounttest {
namespace {

using ReadMountTest = MountTest;

TEST_F(ReadMountTest, CatOfALargeRemoteFileIsByteIdentical) {
    std::filesystem::path source;
    upload("root", "big.bin", 40u << 20, &source);
    MOUNT();
    const auto out = scratch() / "out.bin";
    const auto result = sh("cat " + q(mnt() / "big.bin") + " > " + q(out) + " && cmp " + q(source) + " " + q(out));
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST_F(ReadMountTest, CopyOfARemoteTreeOutIsByteIdenticalAndOwnedByTheMountingUser) {
    // The same tree locally and, through the other device, on the service.
    const auto local = scratch() / "tree";
    std::filesystem::create_directories(local / "docs" / "deep");
    std::filesystem::create_directories(local / "empty");
    const auto docs = engine_->createFolder("root", "tree", std::nullopt, 1'700'000'000'000);
    const auto sub = engine_->createFolder(docs.id, "docs", std::nullopt, 1'700'000'000'000);
    const auto deep = engine_->createFolder(sub.id, "deep", std::nullopt, 1'700'000'000'000);
    engine_->createFolder(docs.id, "empty", std::nullopt, 1'700'000'000'000);
    struct File {
        std::string parentId;
        std::filesystem::path path;
        std::size_t size;
    };
    const std::vector<File> files = {
        {docs.id, "tree/a.txt", 10},                  // smaller than a piece
        {sub.id, "tree/docs/exact.bin", 1u << 20},    // exactly one piece
        {deep.id, "tree/docs/deep/odd.bin", 3'000'001},  // ends inside a piece
        {deep.id, "tree/docs/deep/empty.txt", 0},     // no contents at all
    };
    for (const auto& f : files) {
        std::filesystem::path kept;
        upload(f.parentId, f.path.filename().string(), f.size, &kept);
        std::filesystem::rename(kept, scratch() / f.path);
    }
    struct stat st{};
    MOUNT();
    ASSERT_EQ(::stat((mnt() / "tree/docs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    ASSERT_EQ(::stat((mnt() / "tree/docs/exact.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_size, 1 << 20);

    const auto out = scratch() / "out";
    auto result = sh("cp -r " + q(mnt() / "tree") + " " + q(out) + " && diff -r " + q(local) + " " + q(out));
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST_F(ReadMountTest, ConcurrentReadersAllSeeTheWholeFile) {
    std::filesystem::path source;
    upload("root", "shared.bin", 24u << 20, &source);
    MOUNT();
    const auto expected = sh("sha256sum < " + q(source));
    ASSERT_EQ(expected.status, 0);
    // Eight readers at once, some from the start and some from the middle.
    std::string script;
    for (int i = 0; i < 8; ++i) {
        if (i % 2 == 0) {
            script += "sha256sum < " + q(mnt() / "shared.bin") + " > " + q(scratch() / ("sum" + std::to_string(i))) + " & ";
        } else {
            script += "tail -c 5000000 " + q(mnt() / "shared.bin") + " | cmp - <(tail -c 5000000 " + q(source) + ") > " +
                      q(scratch() / ("sum" + std::to_string(i))) + " & ";
        }
    }
    const auto result = sh("bash -c " + q(script + "wait"));
    ASSERT_EQ(result.status, 0) << result.output;
    for (int i = 0; i < 8; ++i) {
        const auto got = readFile(scratch() / ("sum" + std::to_string(i)));
        if (i % 2 == 0) {
            EXPECT_EQ(got, expected.output) << "reader " << i;
        } else {
            EXPECT_EQ(got, "") << "reader " << i;  // cmp prints nothing when the bytes agree
        }
    }
}

TEST_F(ReadMountTest, AnotherDevicesChangesShowUpInTheNextListing) {
    const auto first = upload("root", "first.txt", 100);
    MOUNT();
    auto listing = sh("ls " + q(mnt()));
    ASSERT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find("first.txt"), std::string::npos) << listing.output;
    EXPECT_EQ(listing.output.find("second.txt"), std::string::npos) << listing.output;

    upload("root", "second.txt", 200);
    engine_->trash(first.id);
    listing = sh("ls -l " + q(mnt()));
    ASSERT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find("second.txt"), std::string::npos) << listing.output;
    EXPECT_EQ(listing.output.find("first.txt"), std::string::npos) << listing.output;
    EXPECT_EQ(sh("cat " + q(mnt() / "first.txt")).status, 1);
    EXPECT_EQ(std::filesystem::file_size(mnt() / "second.txt"), 200u);
}

// The kernel may keep names and attributes for an hour: what it holds of another device's
// changes must be dropped when the drive's tree takes them in, by its own refresh or by a
// sync that opening a folder starts.
struct Refresh {
    const char* name;
    std::vector<std::string> options;
    bool openFolders;  // whether the wait opens the folders, which syncs a tree older than --fresh
};

void PrintTo(const Refresh& refresh, std::ostream* out) { *out << refresh.name; }

class CachedChangesMountTest : public MountTest, public ::testing::WithParamInterface<Refresh> {};

TEST_P(CachedChangesMountTest, AnotherDevicesChangesReachWhatTheKernelHasCached) {
    const auto grown = upload("root", "grown.txt", 100);
    const auto gone = upload("root", "gone.txt", 100);
    const auto renamed = upload("root", "before.txt", 100);
    const auto docs = engine_->createFolder("root", "docs", std::nullopt, 1'700'000'000'000);
    const auto inner = upload(docs.id, "inner.txt", 100);
    // Untouched files beside them, enough that the host checks the root's names against a
    // listing of it, while those of "docs" are checked one by one.
    std::vector<std::string> paths = {"grown.txt", "gone.txt", "before.txt", "docs/inner.txt"};
    for (int i = 0; i < 20; ++i) {
        paths.push_back("same-" + std::to_string(i) + ".txt");
        upload("root", paths.back(), 100);
    }
    MOUNT(GetParam().options);
    struct stat st{};
    for (const auto& path : paths) {
        ASSERT_EQ(::stat((mnt() / path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_size, 100) << path;
    }

    // A new version of a file in the root and of one in a folder, a file trashed and one renamed.
    const auto newVersion = [&](const LocalNode& node, const std::string& parentId, std::size_t bytes) {
        const auto path = scratch() / ("version-" + node.name);
        writeRandomFile(path, bytes);
        engine_->upload(path, parentId, node.name, {.replacing = node.id});
        return path;
    };
    newVersion(grown, "root", 3000);
    const auto innerSource = newVersion(inner, docs.id, 5000);
    engine_->trash(gone.id);
    engine_->rename(renamed.id, "after.txt");

    const auto size = [&](const char* path) -> std::int64_t {
        struct stat now{};
        return ::stat((mnt() / path).c_str(), &now) == 0 ? now.st_size : -1;
    };
    const auto shown = [&] {
        if (GetParam().openFolders) sh("ls " + q(mnt()) + " " + q(mnt() / "docs"));
        return size("grown.txt") == 3000 && size("docs/inner.txt") == 5000 && size("gone.txt") == -1 &&
               size("before.txt") == -1 && size("after.txt") == 100;
    };
    // The drive refreshes every ten seconds; a minute is far beyond that.
    for (int i = 0; i < 600 && !shown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(size("grown.txt"), 3000);
    EXPECT_EQ(size("docs/inner.txt"), 5000);
    EXPECT_EQ(size("gone.txt"), -1);
    EXPECT_EQ(size("before.txt"), -1);
    EXPECT_EQ(size("after.txt"), 100);
    EXPECT_EQ(size("same-0.txt"), 100);
    EXPECT_EQ(sh("cmp " + q(innerSource) + " " + q(mnt() / "docs/inner.txt")).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Refreshes, CachedChangesMountTest,
                         ::testing::Values(Refresh{"ByTheDriveItself", {"--fresh", "3600", "--cache", "3600"}, false},
                                           Refresh{"WhenAFolderIsOpened", {"--fresh", "0", "--cache", "3600"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel keeps the pages it read of a file from one open to the next; a new version from
// another device must still be what the next open reads, even one of the same size and time,
// which no attribute the kernel holds tells apart.
struct NewVersion {
    const char* name;
    std::size_t bytes;  // of the new version; the first is 300,000
};

void PrintTo(const NewVersion& version, std::ostream* out) { *out << version.name; }

class KeptPagesMountTest : public MountTest, public ::testing::WithParamInterface<NewVersion> {};

TEST_P(KeptPagesMountTest, AnotherDevicesNewVersionIsReadAfterTheKernelKeptThePagesOfTheOld) {
    constexpr std::int64_t when = 1'700'000'000'000;
    const auto first = scratch() / "first.bin";
    writeRandomFile(first, 300'000);
    const auto node = engine_->upload(first, "root", "kept.bin", {.mtime = when});
    MOUNT({"--fresh", "0", "--cache", "3600"});
    // Read twice, so the second open is one that keeps the pages of the first.
    ASSERT_EQ(readFile(mnt() / "kept.bin"), readFile(first));
    ASSERT_EQ(readFile(mnt() / "kept.bin"), readFile(first));

    const auto second = scratch() / "second.bin";
    writeRandomFile(second, GetParam().bytes);
    engine_->upload(second, "root", "kept.bin", {.replacing = node.id, .mtime = when});
    const std::string expected = readFile(second);
    // Opening the root syncs the drive (--fresh 0); a minute is far beyond what that takes.
    bool seen = false;
    for (int i = 0; i < 600 && !seen; ++i) {
        sh("ls " + q(mnt()));
        seen = readFile(mnt() / "kept.bin") == expected;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen) << "the mount still reads the old version";
}

INSTANTIATE_TEST_SUITE_P(NewVersions, KeptPagesMountTest,
                         ::testing::Values(NewVersion{"OfTheSameSizeAndTime", 300'000}, NewVersion{"Grown", 500'000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadMountTest, EntriesAreFoundOnlyUnderTheirOwnSpelling) {
    const auto photos = engine_->createFolder("root", "Photos", std::nullopt, 1'700'000'000'000);
    std::filesystem::path source;
    upload(photos.id, "ReadMe.txt", 50, &source);
    struct stat st{};
    MOUNT();
    EXPECT_EQ(::stat((mnt() / "Photos").c_str(), &st), 0);
    // Another spelling of a directory would be a second alias of it.
    errno = 0;
    EXPECT_EQ(::stat((mnt() / "photos").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // So would another spelling of a file, and a rename to it would never reach the drive.
    ASSERT_EQ(::stat((mnt() / "Photos" / "ReadMe.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 50);
    errno = 0;
    EXPECT_EQ(::stat((mnt() / "Photos" / "README.TXT").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // Both still list once, under their stored spelling.
    const auto listing = sh("ls " + q(mnt()) + " " + q(mnt() / "Photos"));
    EXPECT_NE(listing.output.find("Photos"), std::string::npos) << listing.output;
    EXPECT_EQ(listing.output.find("photos"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("ReadMe.txt"), std::string::npos) << listing.output;
}

TEST_F(ReadMountTest, NamesThatAreNotUtf8AreRefused) {
    struct stat st{};
    MOUNT();
    const std::string bad = (mnt() / "bad\xff\xfe").string();
    errno = 0;
    EXPECT_EQ(::stat(bad.c_str(), &st), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A name longer than a component may be is refused as too long by every operation that takes
// one, whether or not another client stored such a name; none reads as missing.
TEST_F(ReadMountTest, NamesTooLongAreRefusedAsTooLongByEveryOperation) {
    const std::string stored(256, 'x');
    service_.addFile("root", engine_->keys().encryptName(stored), engine_->keys().tag("root", stored), "", 0, std::string(76, 'k'));
    upload("root", "short.txt", 10);
    engine_->sync();
    MOUNT();
    ASSERT_EQ(::mkdir((mnt() / "folder").c_str(), 0700), 0);
    const auto at = [&](const std::string& name) { return (mnt() / name).string(); };
    struct Case {
        const char* what;
        std::function<int(const std::string& path)> call;
    };
    const std::vector<Case> cases = {
        {"stat", [](const std::string& p) { struct stat st{}; return ::stat(p.c_str(), &st); }},
        {"lstat", [](const std::string& p) { struct stat st{}; return ::lstat(p.c_str(), &st); }},
        {"open", [](const std::string& p) { const int fd = ::open(p.c_str(), O_RDONLY); if (fd >= 0) ::close(fd); return fd; }},
        {"create", [](const std::string& p) { const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600); if (fd >= 0) ::close(fd); return fd; }},
        {"mkdir", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }},
        {"unlink", [](const std::string& p) { return ::unlink(p.c_str()); }},
        {"rmdir", [](const std::string& p) { return ::rmdir(p.c_str()); }},
        {"truncate", [](const std::string& p) { return ::truncate(p.c_str(), 0); }},
        {"getxattr", [](const std::string& p) { char v[8]; return static_cast<int>(::getxattr(p.c_str(), "user.a", v, sizeof v)); }},
        {"rename from", [&](const std::string& p) { return ::rename(p.c_str(), at("short.txt").c_str()); }},
        {"rename to", [&](const std::string& p) { return ::rename(at("short.txt").c_str(), p.c_str()); }},
        {"rename folder to", [&](const std::string& p) { return ::rename(at("folder").c_str(), p.c_str()); }},
    };
    for (const auto& name : {stored, std::string(256, 'y'), std::string(1000, 'z')}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " of a name of " + std::to_string(name.size()) + " bytes" +
                         (name == stored ? " stored by another client" : ""));
            errno = 0;
            EXPECT_EQ(c.call(at(name)), -1);
            EXPECT_EQ(errno, ENAMETOOLONG);
        }
    }
    // Nothing changed.
    struct stat st{};
    EXPECT_EQ(::stat(at("short.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(::stat(at("folder").c_str(), &st), 0);
}

TEST_F(ReadMountTest, NamesTheKernelCannotShowStayInvisible) {
    // Names another client could have stored; only the last is one path component.
    const std::vector<std::string> names = {"a/b", "..", ".", std::string(256, 'x'), "fine.txt"};
    for (const auto& name : names) {
        service_.addFile("root", engine_->keys().encryptName(name), engine_->keys().tag("root", name), "", 0, std::string(76, 'k'));
    }
    engine_->sync();
    MOUNT();
    const auto listing = sh("ls -A1 " + q(mnt()));
    ASSERT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find("fine.txt\n"), std::string::npos) << listing.output;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line != "." && line != ".." && !line.empty() && line.size() <= 255) << line;
        struct stat st{};
        EXPECT_EQ(::lstat((mnt() / line).c_str(), &st), 0) << line;
    }
}

TEST_F(ReadMountTest, VolumeFiguresComeFromTheDrive) {
    upload("root", "counted.bin", 5000);
    struct statvfs st{};
    MOUNT();
    ASSERT_EQ(::statvfs(mnt().c_str(), &st), 0);
    EXPECT_EQ(st.f_namemax, 255u);
    EXPECT_GT(st.f_blocks, 0u);
    EXPECT_LE(st.f_bavail, st.f_blocks);
}

TEST_F(ReadMountTest, ExtendedAttributesAreKeptWithTheirSizes) {
    upload("root", "tagged.txt", 10);
    MOUNT();
    const auto file = q(mnt() / "tagged.txt");
    auto result = sh("setfattr -n user.colour -v blue " + file);
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_EQ(sh("setfattr -n user.note -v 0x" + std::string(600, 'a') + " " + file).status, 0);
    result = sh("getfattr -d --absolute-names " + file);
    EXPECT_NE(result.output.find("user.colour=\"blue\""), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("user.note="), std::string::npos) << result.output;
    // A buffer too small is the caller's error, not a truncated value.
    char small[3];  // "blue" needs 4
    errno = 0;
    EXPECT_EQ(::getxattr((mnt() / "tagged.txt").c_str(), "user.colour", small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(::getxattr((mnt() / "tagged.txt").c_str(), "user.note", nullptr, 0), 300);
    // create refuses an existing name; remove makes it go.
    errno = 0;
    EXPECT_EQ(::setxattr((mnt() / "tagged.txt").c_str(), "user.colour", "red", 3, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(sh("setfattr -x user.colour " + file).status, 0);
    result = sh("getfattr -n user.colour " + file);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("No such attribute"), std::string::npos) << result.output;
}

// An access control list in the kernel's format: owner rw, user 1000 r, group r, mask r, others r.
std::string accessControlList() {
    const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &tag, 2);
        std::memcpy(bytes.data() + 2, &perm, 2);
        std::memcpy(bytes.data() + 4, &id, 4);
        return bytes;
    };
    const std::uint32_t version = 2, anyone = 0xffffffff;
    std::string list(4, '\0');
    std::memcpy(list.data(), &version, 4);
    return list + entry(0x01, 6, anyone) + entry(0x02, 4, 1000) + entry(0x04, 4, anyone) + entry(0x10, 4, anyone) +
           entry(0x20, 4, anyone);
}

// The volume keeps no access control lists: it refuses their attributes as a file system without
// them does, so a copy that preserves everything keeps the file and its other attributes but
// never shows a list that nothing would enforce.
TEST_F(ReadMountTest, AccessControlListsAreRefusedAsOnAFileSystemWithoutThem) {
    const auto local = scratch() / "shared";
    std::filesystem::create_directories(local);
    writeRandomFile(local / "f.txt", 100);
    const std::string list = accessControlList();
    if (::setxattr((local / "f.txt").c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0 ||
        ::setxattr(local.c_str(), "system.posix_acl_default", list.data(), list.size(), 0) != 0) {
        GTEST_SKIP() << "the scratch folder keeps no access control lists: " << std::strerror(errno);
    }
    ASSERT_EQ(::setxattr((local / "f.txt").c_str(), "user.colour", "blue", 4, 0), 0);
    MOUNT();
    // cp says it could not preserve the file's list and exits 1, as onto any file system without
    // them; the copy itself must be whole.
    const auto copied = sh("cp -a " + q(local) + " " + q(mnt() / "shared"));
    ASSERT_EQ(sh("cmp " + q(local / "f.txt") + " " + q(mnt() / "shared/f.txt")).status, 0) << copied.output;
    const auto names = sh("getfattr -d -m - --absolute-names " + q(mnt() / "shared") + " " + q(mnt() / "shared/f.txt"));
    EXPECT_EQ(names.output.find("posix_acl"), std::string::npos) << names.output;
    EXPECT_NE(names.output.find("user.colour=\"blue\""), std::string::npos) << names.output;
    const auto listing = sh("ls -ld " + q(mnt() / "shared") + " " + q(mnt() / "shared/f.txt"));
    ASSERT_EQ(listing.status, 0) << listing.output;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_GT(line.size(), 10u) << listing.output;
        EXPECT_NE(line[10], '+') << line;  // the mark of a list after the mode bits
    }

    struct Call {
        const char* what;
        std::function<int(const char* path, const char* name)> call;
    };
    const std::vector<Call> calls = {
        {"get", [](const char* path, const char* name) { return static_cast<int>(::getxattr(path, name, nullptr, 0)); }},
        {"set", [&](const char* path, const char* name) { return ::setxattr(path, name, list.data(), list.size(), 0); }},
        {"remove", [](const char* path, const char* name) { return ::removexattr(path, name); }},
    };
    const auto file = (mnt() / "shared/f.txt").string();
    const auto folder = (mnt() / "shared").string();
    for (const auto& c : calls) {
        for (const auto& [path, name] : {std::pair{file, "system.posix_acl_access"}, std::pair{folder, "system.posix_acl_default"}}) {
            errno = 0;
            EXPECT_EQ(c.call(path.c_str(), name), -1) << c.what << " " << name;
            EXPECT_EQ(errno, EOPNOTSUPP) << c.what << " " << name << ": " << std::strerror(errno);
        }
    }
}

// What each kind of extended attribute gets: the user's own are kept; security labels and the
// "system." attributes (access control lists among them, above) are refused as unsupported,
// which a listing tool takes as a sign to stop asking for every file.
TEST_F(ReadMountTest, ExtendedAttributesAreAnsweredByKind) {
    upload("root", "a.txt", 10);
    MOUNT();
    const auto file = (mnt() / "a.txt").string();
    struct Case {
        const char* name;
        int setErrno;     // 0: kept
        int getErrno;     // of a get after the set
        int removeErrno;  // of a remove after the set
    };
    const Case cases[] = {
        {"user.colour", 0, 0, 0},
        {"trusted.origin", 0, 0, 0},
        {"security.selinux", EOPNOTSUPP, EOPNOTSUPP, EOPNOTSUPP},
        {"security.label", EOPNOTSUPP, EOPNOTSUPP, EOPNOTSUPP},
        {"system.nfs4_acl", EOPNOTSUPP, EOPNOTSUPP, EOPNOTSUPP},
    };
    const auto result = [](long value) { return value < 0 ? errno : 0; };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(result(::setxattr(file.c_str(), c.name, "v1", 2, 0)), c.setErrno) << c.name;
        char value[8] = {};
        errno = 0;
        EXPECT_EQ(result(::getxattr(file.c_str(), c.name, value, sizeof value)), c.getErrno) << c.name;
        if (c.getErrno == 0) {
            EXPECT_STREQ(value, "v1") << c.name;
        }
    }
    // Only what was kept is listed.
    std::vector<char> names(1024);
    const auto length = ::listxattr(file.c_str(), names.data(), names.size());
    ASSERT_GE(length, 0) << std::strerror(errno);
    std::string listed;
    for (std::size_t at = 0; at < static_cast<std::size_t>(length); at += std::strlen(names.data() + at) + 1) {
        listed += std::string(names.data() + at) + " ";
    }
    EXPECT_EQ(listed, "trusted.origin user.colour ");
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(result(::removexattr(file.c_str(), c.name)), c.removeErrno) << c.name;
        errno = 0;
        EXPECT_EQ(result(::getxattr(file.c_str(), c.name, nullptr, 0)), c.getErrno == 0 ? ENODATA : c.getErrno) << c.name;
    }

    // A copy that preserves everything, of files without lists, succeeds; ls marks no list.
    const auto local = scratch() / "plain";
    std::filesystem::create_directories(local);
    writeRandomFile(local / "f.txt", 100);
    ASSERT_EQ(::setxattr((local / "f.txt").c_str(), "user.colour", "blue", 4, 0), 0);
    const auto copied = sh("cp -a " + q(local) + " " + q(mnt() / "plain"));
    EXPECT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(sh("cmp " + q(local / "f.txt") + " " + q(mnt() / "plain/f.txt")).status, 0);
    const auto listing = sh("ls -l " + q(mnt() / "plain"));
    ASSERT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find("-rw------- "), std::string::npos) << listing.output;  // no list, no label
}

TEST_F(ReadMountTest, TerminationUnmountsCleanly) {
    upload("root", "x.txt", 10);
    MOUNT();
    EXPECT_EQ(std::filesystem::file_size(mnt() / "x.txt"), 10u);
    host_->stop(SIGTERM);
    EXPECT_TRUE(host_->exitedNormally());
    EXPECT_EQ(host_->exitCode(), 0) << host_->output();
    EXPECT_FALSE(isMountPoint(mnt()));
    EXPECT_NE(host_->output().find("unmounted"), std::string::npos) << host_->output();
}

}  // namespace
}  // namespace vt::mounttest
