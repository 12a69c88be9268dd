// Renames through a real mount: case-only renames, renames onto another spelling of a name, and
// renames over a file, whose result the next read shows at once.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <thread>

#include "testing/SmallDisk.h"
#include "tests/mount/MountFixture.h"

namespace vt::mounttest {
namespace {

namespace stdfs = std::filesystem;

const std::string composed = "caf\xC3\xA9.txt";     // é as one code point
const std::string decomposed = "cafe\xCC\x81.txt";  // e and a combining accent

class RenameMountTest : public MountTest {
protected:
    // The files below a folder of the mount with their bytes, by path from the folder. The drive's
    // own file at the top of the volume is left out.
    static std::map<std::string, std::string> shown(const stdfs::path& folder) {
        std::map<std::string, std::string> out;
        for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
            const auto path = stdfs::relative(entry.path(), folder).string();
            if (path == ".metadata_never_index" || !entry.is_regular_file()) continue;
            out[path] = readFile(entry.path());
        }
        return out;
    }

    // The same as the other device finds it, once the mounted one has unmounted (its outbox
    // drained first).
    std::map<std::string, std::string> remoteShown(const std::string& folderPath = "") {
        host_->stop(SIGTERM);
        EXPECT_EQ(host_->exitCode(), 0) << host_->output();
        engine_->sync();
        std::map<std::string, std::string> out;
        const auto top = folderPath.empty() ? engine_->mirror().node("root") : engine_->nodeAtPath(folderPath);
        if (!top) return out;
        std::vector<std::pair<std::string, std::string>> folders = {{"", top->id}};
        while (!folders.empty()) {
            const auto [prefix, id] = folders.back();
            folders.pop_back();
            for (const auto& node : engine_->mirror().children(id, false)) {
                const auto path = prefix.empty() ? node.name : prefix + "/" + node.name;
                if (node.isFolder) {
                    folders.emplace_back(path, node.id);
                } else if (path != ".metadata_never_index") {
                    const auto copy = scratch() / "remote-copy";
                    engine_->download(node, copy);
                    out[path] = readFile(copy);
                }
            }
        }
        return out;
    }

    // Waits until the other device has the file at this path and the host keeps no copy of any
    // file: what was written is uploaded and bound to its node.
    bool uploadedAndIdle(const std::string& path) {
        const auto idle = [&] {
            engine_->sync();
            return engine_->nodeAtPath(path).has_value() && stdfs::is_empty(home() / "fs" / "outbox") &&
                   stdfs::is_empty(home() / "fs" / "staging");
        };
        for (int tries = 0; tries < 300; ++tries) {
            if (idle()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return idle();
    }
};

TEST_F(RenameMountTest, ACaseOnlyRenameRenames) {
    const auto uploaded = upload("root", "remote.txt", 10);
    (void)uploaded;
    engine_->createFolder("root", "Folder", std::nullopt, 1'700'000'000'000);
    MOUNT();
    ASSERT_EQ(sh("echo new > " + q(mnt() / "local.txt")).status, 0);
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"remote.txt", "Remote.TXT"}, {"local.txt", "LOCAL.txt"}, {"Folder", "folder"}}) {
        SCOPED_TRACE(from);
        const auto result = sh("mv " + q(mnt() / from) + " " + q(mnt() / to) + " && ls " + q(mnt()));
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(to + "\n"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find(from + "\n"), std::string::npos) << result.output;
    }
    host_->stop(SIGTERM);
    ASSERT_EQ(host_->exitCode(), 0) << host_->output();
    engine_->sync();
    for (const char* name : {"Remote.TXT", "LOCAL.txt", "folder"}) {
        const auto node = engine_->nodeAtPath(name);
        ASSERT_TRUE(node.has_value()) << name;
        EXPECT_EQ(node->name, name);
    }
}

TEST_F(RenameMountTest, AFileRenamedOverAnotherShowsItsOwnBytesAtOnce) {
    upload("root", "target.txt", 4000);
    MOUNT();
    // The moved file: written here and uploaded, or still waiting for its upload.
    for (const bool uploadedFirst : {true, false}) {
        SCOPED_TRACE(uploadedFirst ? "an uploaded file" : "a file not yet uploaded");
        const std::string contents(uploadedFirst ? 3000 : 2000, uploadedFirst ? 'u' : 'w');
        ASSERT_EQ(sh("printf %s " + contents + " > " + q(mnt() / "moved.txt")).status, 0);
        if (uploadedFirst) {
            for (int i = 0; i < 200 && !engine_->nodeAtPath("moved.txt"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                engine_->sync();
            }
            ASSERT_TRUE(engine_->nodeAtPath("moved.txt").has_value());
        }
        ASSERT_EQ(sh("cat " + q(mnt() / "target.txt") + " > /dev/null").status, 0);
        const auto result = sh("mv " + q(mnt() / "moved.txt") + " " + q(mnt() / "target.txt") + " && cat " + q(mnt() / "target.txt"));
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, contents);
    }
}

TEST_F(RenameMountTest, OnAFullDataDiskRenamesAndRemovalsAreDoneAndShowAtOnce) {
    upload("root", "f.txt", 10);
    upload("root", "r.txt", 10);
    upload("root", "kept.txt", 10);
    engine_->createFolder("root", "Folder", std::nullopt, 1'700'000'000'000);
    // The mounted device's data folder on a small disk of its own.
    home_ = std::make_unique<testing::TempFolder>("vt-mount-home");
    ::chmod(home_->path().c_str(), 0700);
    testing::SmallDisk disk(home_->path(), 8u << 20);
    if (!disk.mounted()) {
        if (mustMount()) FAIL() << "could not mount a small file system: " << disk.error();
        GTEST_SKIP() << "mounting a small file system is not allowed here: " << disk.error();
    }
    writeSession(home_->path());
    mountpoint_ = std::make_unique<testing::TempFolder>("vt-mount-point");
    MOUNT();
    ASSERT_EQ(sh("ls " + q(mnt())).status, 0);
    // Nothing is left of the disk: the drive's records can't be written.
    sh("dd if=/dev/zero of=" + q(home() / "filler") + " bs=64k");

    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"f.txt", "g.txt"}, {"Folder", "Box"}}) {
        SCOPED_TRACE(from);
        const auto result = sh("mv " + q(mnt() / from) + " " + q(mnt() / to) + " && ls " + q(mnt()));
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(to + "\n"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find(from + "\n"), std::string::npos) << result.output;
    }
    const auto removed = sh("rm " + q(mnt() / "r.txt") + " && ls " + q(mnt()));
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(removed.output.find("r.txt\n"), std::string::npos) << removed.output;
    EXPECT_NE(sh("cat " + q(mnt() / "r.txt")).status, 0);

    // Room again: the service, the other device and the volume after a remount agree.
    stdfs::remove(home() / "filler");
    const std::map<std::string, std::string> expected = {{"g.txt", readFile(mnt() / "g.txt")}, {"kept.txt", readFile(mnt() / "kept.txt")}};
    EXPECT_EQ(expected.at("g.txt").size(), 10u);
    EXPECT_EQ(remoteShown(), expected);
    ASSERT_TRUE(engine_->nodeAtPath("Box").has_value());
    EXPECT_EQ(engine_->nodeAtPath("Box")->name, "Box");
    MOUNT();
    EXPECT_EQ(shown(mnt()), expected);
    const auto listed = sh("ls " + q(mnt()));
    EXPECT_NE(listed.output.find("Box\n"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find("Folder\n"), std::string::npos) << listed.output;
    // The host ends before its data folder's disk does.
    host_->stop(SIGTERM);
    EXPECT_EQ(host_->exitCode(), 0) << host_->output();
}

// The kernel matches names exactly and asks for a rename onto a name it does not know; the drive,
// which folds case, finds another file under another case of it. That file is not replaced:
// the rename fails as creating the name does, and nothing changes here or on the other device. A
// file's own change of case, and a rename onto an exact name, still go through.
TEST_F(RenameMountTest, ARenameOntoAnotherSpellingOfAFilesNameLeavesThatFile) {
    MOUNT();
    const auto in = "cd " + q(mnt()) + " && ";
    const auto made = sh(in + "echo keep > a.txt && echo other > b.txt && echo accent > " + q(composed));
    ASSERT_EQ(made.status, 0) << made.output;
    for (const auto& to : {std::string("A.txt"), std::string("A.TXT"), std::string("Cafe\xCC\x81.txt")}) {
        SCOPED_TRACE(to);
        errno = 0;
        EXPECT_EQ(::rename((mnt() / "b.txt").c_str(), (mnt() / to).c_str()), -1);
        EXPECT_EQ(errno, EEXIST);
        // mv finds no file of that name after the refusal and tries again: that fails as well
        // (its message varies with what mv makes of it).
        const auto result = sh(in + "mv b.txt " + q(to));
        EXPECT_NE(result.status, 0) << result.output;
    }
    const std::map<std::string, std::string> before = {{"a.txt", "keep\n"}, {"b.txt", "other\n"}, {composed, "accent\n"}};
    EXPECT_EQ(shown(mnt()), before);
    EXPECT_EQ(remoteShown(), before);

    MOUNT();
    const auto result = sh(in + "mv a.txt A.txt && mv b.txt A.txt && cat A.txt");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "other\n");
    const std::map<std::string, std::string> after = {{"A.txt", "other\n"}, {composed, "accent\n"}};
    EXPECT_EQ(shown(mnt()), after);
    EXPECT_EQ(remoteShown(), after);
}

// A file made under a decomposed name answers to both spellings before and after its upload, and
// an editor's save (a new file renamed onto the name) replaces it every time.
TEST_F(RenameMountTest, AFileMadeUnderADecomposedNameAnswersToBothSpellings) {
    MOUNT();
    const auto in = "cd " + q(mnt()) + " && ";
    ASSERT_EQ(sh(in + "printf v1 > " + q(decomposed)).status, 0);
    for (const auto& contents : {std::string("v1"), std::string("v2"), std::string("v3")}) {
        SCOPED_TRACE(contents);
        if (contents != "v1") {
            // Written beside it, then renamed onto it, as editors save.
            const auto saved = sh(in + "printf " + contents + " > .save.tmp && mv -f .save.tmp " + q(decomposed));
            ASSERT_EQ(saved.status, 0) << saved.output;
        }
        for (const bool uploaded : {false, true}) {
            SCOPED_TRACE(uploaded ? "uploaded" : "as saved");
            if (uploaded) {
                ASSERT_TRUE(uploadedAndIdle(composed));
            }
            struct stat byComposed {};
            struct stat byDecomposed {};
            // A name the kernel kept for the file this save replaced is dropped a moment later.
            for (int i = 0; i < 50; ++i) {
                ASSERT_EQ(::stat((mnt() / composed).c_str(), &byComposed), 0) << std::strerror(errno);
                ASSERT_EQ(::stat((mnt() / decomposed).c_str(), &byDecomposed), 0) << std::strerror(errno);
                if (byComposed.st_ino == byDecomposed.st_ino) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            EXPECT_EQ(byComposed.st_ino, byDecomposed.st_ino);
            EXPECT_EQ(byDecomposed.st_size, 2);
            EXPECT_EQ(readFile(mnt() / decomposed), contents);
            // Before its upload the file shows as it was named here (unless the upload was quicker),
            // after it as the service keeps it.
            std::vector<std::string> listed;
            for (const auto& entry : stdfs::directory_iterator(mnt())) {
                if (entry.path().filename() != ".metadata_never_index") listed.push_back(entry.path().filename().string());
            }
            ASSERT_EQ(listed.size(), 1u) << ::testing::PrintToString(listed);
            if (uploaded) {
                EXPECT_EQ(listed.front(), composed);
            } else {
                EXPECT_TRUE(listed.front() == decomposed || listed.front() == composed) << listed.front();
            }
        }
    }
    EXPECT_EQ(remoteShown(), (std::map<std::string, std::string>{{composed, "v3"}}));
}

// rsync of a tree holding decomposed names, run again once the first copy is uploaded: the second
// run finds every file as the first left it and sends nothing.
TEST_F(RenameMountTest, RsyncOfDecomposedNamesSettles) {
    MOUNT();
    const auto source = scratch() / "source";
    const std::map<std::string, std::string> files = {
        {decomposed, "accent"}, {"nai\xCC\x88ve/plan.md", "inside a decomposed folder"}, {"plain.txt", "plain"}};
    for (const auto& [path, text] : files) {
        stdfs::create_directories((source / path).parent_path());
        std::ofstream(source / path, std::ios::binary) << text;
    }
    const auto rsync = "rsync -a --itemize-changes " + q(source.string() + "/") + " " + q(mnt() / "copy");
    const auto first = sh(rsync);
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_TRUE(uploadedAndIdle("copy/" + composed));
    ASSERT_TRUE(uploadedAndIdle("copy/na\xC3\xAFve/plan.md"));
    const auto second = sh(rsync);
    EXPECT_EQ(second.status, 0) << second.output;
    for (const char* sent : {">f", "cd", "*deleting"}) EXPECT_EQ(second.output.find(sent), std::string::npos) << second.output;
    EXPECT_EQ(remoteShown("copy"), (std::map<std::string, std::string>{
                                       {composed, "accent"}, {"na\xC3\xAFve/plan.md", "inside a decomposed folder"}, {"plain.txt", "plain"}}));
}

// rsync of a tree holding names that differ only in case, which one folder of the drive holds one
// of: the first of each pair to land stays, the other is reported as an error and
// never put in its place, and a second run changes nothing.
TEST_F(RenameMountTest, RsyncOfNamesDifferingOnlyInSpellingReportsThemAndReplacesNothing) {
    MOUNT();
    const auto source = scratch() / "source";
    const std::map<std::string, std::string> files = {
        {"a.txt", "small a"},           {"A.txt", "capital A"},
        {"notes/plan.md", "small p"},   {"notes/Plan.md", "capital P"},
        {"notes/ÉTÉ.md", "capitals"},  {"notes/été.md", "small letters"},
        {"single.txt", "no other spelling"},
    };
    for (const auto& [path, text] : files) {
        stdfs::create_directories((source / path).parent_path());
        std::ofstream(source / path, std::ios::binary) << text;
    }
    std::vector<std::map<std::string, std::string>> runs;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run");
        const auto result = sh("rsync -a " + q(source.string() + "/") + " " + q(mnt() / "copy"));
        EXPECT_NE(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("File exists"), std::string::npos) << result.output;
        runs.push_back(shown(mnt() / "copy"));
    }
    const auto& landed = runs.front();
    EXPECT_EQ(runs.back(), landed) << "the second run put one file of a pair over the other";
    // One file of each pair and the single one, each with its own bytes.
    EXPECT_EQ(landed.size(), 4u) << ::testing::PrintToString(landed);
    for (const auto& [path, text] : landed) EXPECT_EQ(files.count(path) ? files.at(path) : "<not in the source>", text) << path;
    EXPECT_EQ(remoteShown("copy"), landed);
}

}  // namespace
}  // namespace vt::mounttest
