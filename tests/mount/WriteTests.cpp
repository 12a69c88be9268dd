// Writing through a real mount with ordinary tools; what was written must reach the service
// once, whole, and survive a host that is killed.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "tests/mount/MountFixture.h"

namespace vt::mounttest {
namespace {

class WriteMountTest : public MountTest {
protected:
    // Unmounts (the outbox drains first) and brings the other device up to date.
    void drainAndSync() {
        host_->stop(SIGTERM);
        ASSERT_EQ(host_->exitCode(), 0) << host_->output();
        engine_->sync();
    }

    // Waits until the other device has the files at these paths and the host keeps no copy of
    // any file: the files are uploaded and bound to their nodes.
    bool uploadedAndIdle(const std::vector<std::string>& paths) {
        const auto idle = [&] {
            engine_->sync();
            for (const auto& path : paths) {
                if (!engine_->nodeAtPath(path)) return false;
            }
            return std::filesystem::is_empty(home() / "fs" / "outbox") && std::filesystem::is_empty(home() / "fs" / "staging");
        };
        for (int tries = 0; tries < 300; ++tries) {
            if (idle()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return idle();
    }

    // The kernel lets go of every name and file nobody uses; the host hears of it a moment later.
    static void kernelLetsGo() {
        std::ofstream("/proc/sys/vm/drop_caches") << "2" << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    std::size_t completedUploads() const {
        std::size_t n = 0;
        for (const auto& entry : service_.requests("POST", "/v1/uploads/")) {
            if (entry.path.size() >= 9 && entry.path.compare(entry.path.size() - 9, 9, "/complete") == 0) ++n;
        }
        return n;
    }

    // The other device's download of a node at a path, compared with a local file.
    void expectRemoteEquals(const std::string& path, const std::filesystem::path& local) {
        const auto node = engine_->nodeAtPath(path);
        ASSERT_TRUE(node.has_value()) << path;
        const auto copy = scratch() / "remote-copy";
        engine_->download(*node, copy);
        EXPECT_EQ(readFile(copy), readFile(local)) << path;
    }
};

TEST_F(WriteMountTest, CopyOfATreeInAndOutIsByteIdenticalAndUploadedOnce) {
    MOUNT();
    const auto local = scratch() / "tree";
    std::filesystem::create_directories(local / "sub" / "deep");
    writeRandomFile(local / "a.bin", 10);
    writeRandomFile(local / "sub" / "b.bin", 3'000'001);
    writeRandomFile(local / "sub" / "deep" / "c.bin", 1u << 20);
    writeRandomFile(local / "sub" / "empty.bin", 0);
    auto result = sh("cp -r " + q(local) + " " + q(mnt() / "tree") + " && diff -r " + q(local) + " " + q(mnt() / "tree"));
    ASSERT_EQ(result.status, 0) << result.output;
    result = sh("cp -r " + q(mnt() / "tree") + " " + q(scratch() / "back") + " && diff -r " + q(local) + " " + q(scratch() / "back"));
    EXPECT_EQ(result.status, 0) << result.output;
    drainAndSync();
    EXPECT_EQ(completedUploads(), 4u);
    expectRemoteEquals("tree/sub/b.bin", local / "sub" / "b.bin");
    expectRemoteEquals("tree/sub/empty.bin", local / "sub" / "empty.bin");
}

TEST_F(WriteMountTest, MakeMoveAndRemoveFolders) {
    MOUNT();
    auto result = sh("mkdir -p " + q(mnt() / "a/b/c") + " && echo hi > " + q(mnt() / "a/b/c/f.txt") + " && mv " +
                     q(mnt() / "a/b") + " " + q(mnt() / "moved") + " && cat " + q(mnt() / "moved/c/f.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "hi\n");
    EXPECT_FALSE(std::filesystem::exists(mnt() / "a/b"));
    result = sh("rm -r " + q(mnt() / "moved") + " && ls -A " + q(mnt() / "a"));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
    // The kinds must match: unlink of a folder and rmdir of a file are refused.
    ASSERT_EQ(sh("echo x > " + q(mnt() / "a/x.txt")).status, 0);
    EXPECT_NE(sh("unlink " + q(mnt() / "a")).status, 0);
    EXPECT_NE(sh("rmdir " + q(mnt() / "a/x.txt")).status, 0);
    drainAndSync();
    EXPECT_TRUE(engine_->nodeAtPath("a").has_value());
    EXPECT_FALSE(engine_->nodeAtPath("moved").has_value());
}

TEST_F(WriteMountTest, DdOfALargeFileIsUploadedWhole) {
    MOUNT();
    // Eight of the service's upload parts and many of the kernel's largest writes: enough for a
    // file that is uploaded in parts, written in pieces, and small enough for the sanitizers.
    const auto source = scratch() / "big.bin";
    writeRandomFile(source, 64u << 20);
    const auto result = sh("dd if=" + q(source) + " of=" + q(mnt() / "big.bin") + " bs=1M status=none && cmp " + q(source) +
                           " " + q(mnt() / "big.bin"));
    ASSERT_EQ(result.status, 0) << result.output;
    drainAndSync();
    expectRemoteEquals("big.bin", source);
}

TEST_F(WriteMountTest, RsyncTwiceCopiesNothingTheSecondTime) {
    MOUNT();
    const auto local = scratch() / "src";
    std::filesystem::create_directories(local / "nested");
    writeRandomFile(local / "one.bin", 5000);
    writeRandomFile(local / "nested" / "two.bin", 2'500'000);
    auto result = sh("rsync -a " + q(local.string() + "/") + " " + q(mnt() / "dst"));
    ASSERT_EQ(result.status, 0) << result.output;
    result = sh("rsync -a --itemize-changes " + q(local.string() + "/") + " " + q(mnt() / "dst"));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output.find(">f"), std::string::npos) << result.output;
    EXPECT_EQ(sh("diff -r " + q(local) + " " + q(mnt() / "dst")).status, 0);
}

TEST_F(WriteMountTest, SaveThroughATemporaryFileRenamedOverTheOriginal) {
    // The file is on the service when the volume is mounted, and the editor has read it.
    std::filesystem::path first;
    const auto original = upload("root", "doc.txt", 1000, &first);
    MOUNT();
    ASSERT_EQ(sh("cmp " + q(first) + " " + q(mnt() / "doc.txt")).status, 0);
    const auto second = scratch() / "second";
    writeRandomFile(second, 2000);
    // The way editors save: write a new file beside it, then rename it over the original.
    const auto result = sh("cp " + q(second) + " " + q(mnt() / ".doc.txt.tmp") + " && mv -f " + q(mnt() / ".doc.txt.tmp") +
                           " " + q(mnt() / "doc.txt") + " && cmp " + q(second) + " " + q(mnt() / "doc.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    drainAndSync();
    expectRemoteEquals("doc.txt", second);
    EXPECT_EQ(engine_->nodeAtPath("doc.txt")->id, original.id) << "a new version of the same file";
    EXPECT_FALSE(engine_->nodeAtPath(".doc.txt.tmp").has_value());
    EXPECT_EQ(engine_->mirror().children("root", false).size(), 1u) << "no conflicted copy";
}

TEST_F(WriteMountTest, AMoveOnTheOtherDeviceDuringAnUploadKeepsTheFileWhereThatDevicePutIt) {
    // The other device moves the file into a folder while this device's new version goes up,
    // written in place or saved through a temporary file renamed over it.
    struct Case {
        const char* what;
        bool throughATemporaryFile;
    };
    const Case cases[] = {{"written in place", false}, {"saved through a temporary file", true}};
    struct Row {
        std::string name;
        std::string folder;
        std::string nodeId;
        std::filesystem::path written;
    };
    std::vector<Row> rows;
    std::vector<std::string> folderIds;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto n = std::to_string(i + 1);
        const auto folder = engine_->createFolder("root", "sub " + n, std::nullopt, 1'700'000'000'000);
        folderIds.push_back(folder.id);
        rows.push_back({"f" + n + ".bin", folder.name, upload("root", "f" + n + ".bin", 3000).id, scratch() / ("new-" + n)});
        writeRandomFile(rows.back().written, 5000);
    }
    MOUNT();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto& row = rows[i];
        const auto path = mnt() / row.name;
        ASSERT_EQ(::access(path.c_str(), R_OK), 0);
        // This device's upload waits at its start; the other device moves the file meanwhile.
        service_.clearJournal();
        service_.addFault("POST", "/?v1/uploads", testing::Fault::delayed(std::chrono::milliseconds(2000)));
        const auto temporary = mnt() / ("." + row.name + ".tmp");
        const auto save = cases[i].throughATemporaryFile
                              ? "cp " + q(row.written) + " " + q(temporary) + " && mv -f " + q(temporary) + " " + q(path)
                              : "cp " + q(row.written) + " " + q(path);
        const auto result = sh(save);
        ASSERT_EQ(result.status, 0) << result.output;
        ASSERT_TRUE(service_.waitForArrivals("POST", "/?v1/uploads", 1));
        engine_->move(row.nodeId, folderIds[i], std::nullopt, false);
    }
    // Once the versions are up, the volume shows each file where the other device put it.
    const auto shownThere = [&](const Row& row) {
        return sh("cmp " + q(row.written) + " " + q(mnt() / row.folder / row.name)).status == 0 &&
               ::access((mnt() / row.name).c_str(), F_OK) != 0;
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        bool shown = false;
        for (int wait = 0; wait < 300 && !shown; ++wait) {
            shown = shownThere(rows[i]);
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(shown);
    }
    drainAndSync();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto& row = rows[i];
        const auto node = engine_->nodeAtPath(row.folder + "/" + row.name);
        if (!node) {
            ADD_FAILURE() << "the file is not where the other device put it";
            continue;
        }
        EXPECT_EQ(node->id, row.nodeId) << "as a new version of the same file";
        expectRemoteEquals(row.folder + "/" + row.name, row.written);
        EXPECT_FALSE(engine_->nodeAtPath(row.name).has_value());
    }
    // And after a new mount.
    MOUNT();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(shownThere(rows[i]));
    }
}

TEST_F(WriteMountTest, AHostKilledWhileWritingLosesNoClosedFile) {
    MOUNT();
    std::map<std::string, std::filesystem::path> written;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        const auto source = scratch() / name;
        writeRandomFile(source, static_cast<std::size_t>(i) * 700'000 + 1);
        ASSERT_EQ(sh("cp " + q(source) + " " + q(mnt() / name)).status, 0);
        written[name] = source;
    }
    // One file is still open for writing when the host dies.
    const int open = ::open((mnt() / "unfinished.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(open, 0);
    ASSERT_EQ(::write(open, "partial", 7), 7);
    host_->stop(SIGKILL);
    ::close(open);

    MOUNT();
    drainAndSync();
    std::set<std::string> names;
    for (const auto& node : engine_->mirror().children("root", false)) names.insert(node.name);
    for (const auto& [name, source] : written) {
        EXPECT_EQ(names.count(name), 1u) << name;
        expectRemoteEquals(name, source);
    }
    // Each closed file exactly once: no numbered second copies.
    for (const auto& name : names) EXPECT_EQ(name.find(' '), std::string::npos) << name << " among " << ::testing::PrintToString(names);
}

// A file made on the volume keeps its number once it is uploaded, also after the kernel let go of
// it: programs compare the numbers they read at different times.
TEST_F(WriteMountTest, NewFilesKeepTheirNumbersAfterTheKernelLetGoOfThem) {
    MOUNT();
    const auto made = sh("cd " + q(mnt()) + " && mkdir dir && for i in 1 2 3 4 5; do echo $i > f$i.txt && echo $i > dir/g$i.txt; done");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string numbers = "cd " + q(mnt()) + " && stat -c '%i %n' f*.txt dir dir/g*.txt";
    const std::string listed = "cd " + q(mnt()) + " && ls -i1 . dir";
    const auto before = sh(numbers);
    const auto listedBefore = sh(listed);
    ASSERT_EQ(before.status, 0) << before.output;
    std::vector<std::string> paths;
    for (int i = 1; i <= 5; ++i) {
        paths.push_back("f" + std::to_string(i) + ".txt");
        paths.push_back("dir/g" + std::to_string(i) + ".txt");
    }
    ASSERT_TRUE(uploadedAndIdle(paths));
    kernelLetsGo();
    EXPECT_EQ(sh(numbers).output, before.output);
    EXPECT_EQ(sh(listed).output, listedBefore.output);
}

// Extended attributes last while the volume is mounted, also once the kernel let go of their
// files; a file removed takes its attributes along.
TEST_F(WriteMountTest, ExtendedAttributesLastAfterTheKernelLetGoOfTheirFiles) {
    upload("root", "remote.txt", 10);
    MOUNT();
    const auto made = sh("cd " + q(mnt()) + " && mkdir dir && echo made > dir/made.txt && echo gone > gone.txt");
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_TRUE(uploadedAndIdle({"dir/made.txt", "gone.txt"}));
    const std::vector<std::string> paths = {"remote.txt", "dir", "dir/made.txt", "gone.txt"};
    for (const auto& path : paths) {
        const auto set = sh("setfattr -n user.colour -v blue " + q(mnt() / path));
        ASSERT_EQ(set.status, 0) << path << ": " << set.output;
    }
    ASSERT_EQ(sh("rm " + q(mnt() / "gone.txt") + " && echo again > " + q(mnt() / "gone.txt")).status, 0);
    kernelLetsGo();
    for (const auto& path : paths) {
        const auto got = sh("getfattr --absolute-names -n user.colour --only-values " + q(mnt() / path));
        if (path == "gone.txt") {
            EXPECT_NE(got.status, 0) << got.output;
        } else {
            EXPECT_EQ(got.output, "blue") << path;
        }
    }
}

// The status-change time moves with each change made here or arriving from another device, and
// never by itself: not when an upload lands, nor when the kernel let go of the file. Tools that
// look for changes (a version control index, backups) compare it.
TEST_F(WriteMountTest, ChangeTimeMovesWithChangesOnly) {
    const auto remote = upload("root", "remote.txt", 10);
    MOUNT({"--fresh", "0", "--cache", "0"});
    const auto changed = [&](const std::string& name) {
        struct stat st{};
        EXPECT_EQ(::stat((mnt() / name).c_str(), &st), 0) << name;
        return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    const auto settled = [&](const std::vector<std::string>& names) {
        EXPECT_TRUE(uploadedAndIdle(names));
        // A listing syncs the drive's tree with the service's.
        sh("ls -l " + q(mnt()));
    };
    ASSERT_EQ(sh("echo made > " + q(mnt() / "f.txt")).status, 0);
    auto before = changed("f.txt");
    settled({"f.txt"});
    EXPECT_EQ(changed("f.txt"), before) << "the upload landing";
    kernelLetsGo();
    EXPECT_EQ(changed("f.txt"), before) << "the kernel letting go";

    struct Case {
        const char* what;
        std::function<void()> change;
        const char* name;  // the file's name after the change
    };
    const std::vector<Case> cases = {
        {"write", [&] { ASSERT_EQ(sh("echo more >> " + q(mnt() / "f.txt")).status, 0); }, "f.txt"},
        {"truncate", [&] { ASSERT_EQ(sh("truncate -s 2 " + q(mnt() / "f.txt")).status, 0); }, "f.txt"},
        {"chmod", [&] { ASSERT_EQ(sh("chmod 600 " + q(mnt() / "f.txt")).status, 0); }, "f.txt"},
        {"modification time set back", [&] { ASSERT_EQ(sh("touch -m -d 2001-01-01 " + q(mnt() / "f.txt")).status, 0); }, "f.txt"},
        {"extended attribute", [&] { ASSERT_EQ(sh("setfattr -n user.a -v 1 " + q(mnt() / "f.txt")).status, 0); }, "f.txt"},
        {"rename", [&] { ASSERT_EQ(sh("mv " + q(mnt() / "f.txt") + " " + q(mnt() / "g.txt")).status, 0); }, "g.txt"},
        {"another device's version",
         [&] {
             const auto source = scratch() / "version";
             writeRandomFile(source, 20);
             engine_->upload(source, "root", "remote.txt", {.replacing = remote.id});
         },
         "remote.txt"},
        {"another device's rename", [&] { engine_->rename(remote.id, "renamed.txt"); }, "renamed.txt"},
    };
    std::string mine = "f.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old = c.name == std::string("renamed.txt") ? "remote.txt" : c.name == std::string("g.txt") ? "f.txt" : c.name;
        sh("ls -l " + q(mnt()));
        before = changed(old);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.change();
        sh("ls -l " + q(mnt()));
        EXPECT_GT(changed(c.name), before);
        if (c.name == std::string("g.txt")) mine = c.name;
        // Nothing moves it afterwards.
        before = changed(c.name);
        settled({mine});
        kernelLetsGo();
        EXPECT_EQ(changed(c.name), before);
    }
}

// An archiver extracting links the volume refuses first puts empty placeholders at their names,
// and replaces them at its end only while the same file, by its number, still stands there. With
// the placeholders uploaded and let go of by the kernel meanwhile, it still finds them, and
// reports the refused links instead of leaving the placeholders behind as empty files.
TEST_F(WriteMountTest, AnArchiverReportsRefusedLinksAfterItsPlaceholdersWentUp) {
    MOUNT();
    const auto tree = scratch() / "links";
    std::filesystem::create_directories(tree);
    std::filesystem::create_symlink("/etc/hostname", tree / "absolute");
    std::filesystem::create_symlink("../outside", tree / "upward");
    // Three headers and this file's data fill the archive's first record exactly.
    constexpr std::size_t record = 10240;
    writeRandomFile(tree / "first.bin", record - 3 * 512);
    writeRandomFile(tree / "last.bin", 50'000);
    const auto archive = scratch() / "links.tar";
    const auto made =
        sh("cd " + q(scratch()) + " && tar -cf " + q(archive) + " links/absolute links/upward links/first.bin links/last.bin");
    ASSERT_EQ(made.status, 0) << made.output;
    const auto bytes = readFile(archive);
    ASSERT_GT(bytes.size(), record);

    // The archiver gets its first record, extracts what it holds, and waits for the rest.
    const auto output = scratch() / "tar.out";
    FILE* tar = ::popen(("tar -xBf - -C " + q(mnt()) + " > " + q(output) + " 2>&1").c_str(), "w");
    ASSERT_NE(tar, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, record, tar), record);
    std::fflush(tar);
    const bool idle = uploadedAndIdle({"links/absolute", "links/upward", "links/first.bin"});
    kernelLetsGo();
    std::fwrite(bytes.data() + record, 1, bytes.size() - record, tar);
    const int status = ::pclose(tar);
    ASSERT_TRUE(idle);
    const auto said = readFile(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
    EXPECT_NE(said.find("links/absolute: Cannot create symlink"), std::string::npos) << said;
    EXPECT_NE(said.find("links/upward: Cannot create symlink"), std::string::npos) << said;
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mnt() / "links" / "absolute", error)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mnt() / "links" / "upward", error)));
    EXPECT_EQ(readFile(mnt() / "links" / "last.bin"), readFile(tree / "last.bin"));
}

TEST_F(WriteMountTest, WritesPastTheAccountsFreeSpaceFailWithEDQUOTAndLeaveNothingWaiting) {
    constexpr std::int64_t mib = 1 << 20;
    auto account = service_.account();
    account.quotaBytes = account.usedBytes + 15 * mib / 2;
    service_.setAccount(account);
    MOUNT();
    // A file larger than the free space: the copy fails, and what it wrote fits and goes up.
    const auto big = scratch() / "big.bin";
    writeRandomFile(big, 9 * mib);
    auto result = sh("cp " + q(big) + " " + q(mnt() / "big.bin"));
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Disk quota exceeded"), std::string::npos) << result.output;
    host_->stop(SIGTERM);
    ASSERT_EQ(host_->exitCode(), 0) << host_->output();
    EXPECT_EQ(host_->output().find("still waiting"), std::string::npos) << host_->output();

    // Two files under the limit written in small pieces, together past it: the first is held
    // open (nothing of it goes up meanwhile), and the second fails at the write that crosses.
    account = service_.account();
    account.quotaBytes = account.usedBytes + 3 * mib;
    service_.setAccount(account);
    MOUNT();
    const auto piece = scratch() / "two.bin";
    writeRandomFile(piece, 2 * mib);
    result = sh("exec 3>" + q(mnt() / "a.bin") + " && dd if=" + q(piece) + " bs=64k status=none >&3 && dd if=" + q(piece) +
                " of=" + q(mnt() / "b.bin") + " bs=64k status=none");
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Disk quota exceeded"), std::string::npos) << result.output;
    struct stat info {};
    ASSERT_EQ(::stat((mnt() / "b.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, mib) << "the writes up to the free space went through";
    host_->stop(SIGTERM);
    ASSERT_EQ(host_->exitCode(), 0) << host_->output();
    EXPECT_EQ(host_->output().find("still waiting"), std::string::npos) << host_->output();
    engine_->sync();
    EXPECT_EQ(engine_->nodeAtPath("a.bin")->size, 2 * mib);
    EXPECT_EQ(engine_->nodeAtPath("b.bin")->size, mib);
}

}  // namespace
}  // namespace vt::mounttest
