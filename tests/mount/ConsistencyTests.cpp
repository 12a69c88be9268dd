// Short scripts of the steps the exerciser draws at random, each one a way the mounted drive
// has been seen to lose or change what was written: every step is checked at once against the
// model, and the end against what another device of the account sees.

#include <fcntl.h>

#include "tests/mount/ExerciserFixture.h"

namespace vt::mounttest {
namespace {

using namespace std::chrono_literals;

// Long enough for a new file to wait out its settling second and upload.
constexpr auto kUploaded = 2500ms;

// The name becomes the last part of the gtest test name, so it must be unique in the table and
// hold only letters, digits and underscores. A step reports a failure by throwing, which
// Exerciser::script turns into a false result.
struct Script {
    const char* name;
    std::function<void(Exerciser&)> steps;
};

// gtest finds this by argument-dependent lookup. Without it a failed test would print the
// parameter as raw bytes.
void PrintTo(const Script& script, std::ostream* out) { *out << script.name; }

class ConsistencyTest : public ExerciserTest, public ::testing::WithParamInterface<Script> {};

TEST_P(ConsistencyTest, EveryStepShowsWhatWasWrittenAndTheServiceEndsWithIt) {
    MOUNT({"--drain", "0.3"});
    Exerciser exerciser(*this, ExerciseSettings{});
    // The assertion leaves the test on a failed script, so the comparison with the service runs
    // only for a drive that passed each step.
    ASSERT_TRUE(exerciser.script(GetParam().steps)) << exerciser.report() << again();
    finishAndCompare(exerciser);
}

// The pauses pick the moment of the next step: kUploaded lets a new file go up first, while 300 ms
// falls inside the settling second. Changing one can turn a script into a different case.
const Script kScripts[] = {
    {"KillWithARenamedFileOpenForWriting", [](Exerciser& e) {
         e.create("photo.jpg", 0);
         // The drain given to remount belongs to the mount made here. It counts when that mount
         // ends, not for the unmount that remount does first.
         e.remount(0.2);
         const int w = e.open("photo.jpg", O_RDWR);
         e.write(w, 0, 76644);
         e.rename("photo.jpg", "report.docx");
         // The descriptor stays open until the host is dead, so no close ever reaches the drive.
         // The 76644 bytes must still be found, under the new name.
         e.kill(false);
     }},
    {"SavesThenAGrowingTruncateThroughRestarts", [](Exerciser& e) {
         e.mkdir("docs");
         e.create("docs/photo.jpg", 44580);
         e.pause(kUploaded);
         e.save("docs/photo.jpg", ".photo.jpg.1.tmp", 447169);
         e.save("docs/photo.jpg", ".photo.jpg.2.tmp", 438633);
         e.serviceDown();
         e.remount(0);
         e.serviceUp();
         // Three bytes short of 1 MiB (1048576). The file grows from 438633 bytes, so 609940 zero
         // bytes must follow the saved text.
         e.truncate("docs/photo.jpg", 1048573);
         e.kill(true);
     }},
    {"CaseOnlyRenameOfANewFile", [](Exerciser& e) {
         e.create("a.txt", 100);
         // The model compares names exactly, so the listing must now show A.txt and no longer
         // a.txt.
         e.rename("a.txt", "A.txt");
     }},
    {"CaseOnlyRenameOfAnUploadedFile", [](Exerciser& e) {
         e.create("a.txt", 100);
         e.pause(kUploaded);
         e.rename("a.txt", "A.txt");
     }},
    {"RenameOverANewFile", [](Exerciser& e) {
         e.create("a.txt", 1000);
         e.create("b.txt", 2000);
         e.rename("b.txt", "a.txt");
         // The rename itself was checked already; watching rereads all files for three more
         // seconds, to catch a change that comes late.
         e.watch(3s);
     }},
    {"RenameOverAnUploadedFile", [](Exerciser& e) {
         e.create("a.txt", 1000);
         e.create("b.txt", 2000);
         e.pause(kUploaded);
         e.rename("b.txt", "a.txt");
         e.watch(3s);
     }},
    {"EditorSaveOfAnUploadedFile", [](Exerciser& e) {
         e.create("doc.txt", 1000);
         e.pause(kUploaded);
         e.save("doc.txt", ".doc.txt.tmp", 2000);
         e.watch(3s);
     }},
    {"EditorSavesInQuickSuccession", [](Exerciser& e) {
         e.create("doc.txt", 1000);
         e.pause(kUploaded);
         for (int i = 0; i < 3; ++i) {
             // Sizes 2000, 2001 and 2002 tell the three saves apart by size alone.
             e.save("doc.txt", "doc.txt~", 2000 + static_cast<std::size_t>(i));
             e.pause(300ms);
         }
         e.watch(3s);
     }},
    {"TwoSavesInARow", [](Exerciser& e) {
         e.create("a.txt", 0);
         e.pause(kUploaded);
         e.save("a.txt", "a.txt~", 93680);
         // Both saves have the same length, so only the bytes differ: they carry the number of the
         // step that wrote them.
         e.save("a.txt", ".a.txt.392383.tmp", 93680);
         e.watch(5s);
     }},
    {"TwoSavesThenATruncate", [](Exerciser& e) {
         e.create("a.txt", 0);
         e.pause(kUploaded);
         e.save("a.txt", "a.txt~", 93680);
         e.save("a.txt", ".a.txt.392383.tmp", 93680);
         e.truncate("a.txt", 0);
         e.watch(5s);
     }},
    {"EditorSavesAMomentApart", [](Exerciser& e) {
         e.create("doc.txt", 1000);
         e.pause(kUploaded);
         for (int i = 0; i < 4; ++i) {
             e.save("doc.txt", "doc.txt~", 3000 + 1000 * static_cast<std::size_t>(i));
             // A little more than the settling second, so the next save comes close to the upload
             // of the one before.
             e.pause(1200ms);
         }
         e.watch(3s);
     }},
    {"EditorSaveWhileTheFirstUploadRuns", [](Exerciser& e) {
         e.create("doc.txt", 3 << 20);
         e.pause(1200ms);
         e.save("doc.txt", ".goutputstream-ABC123", 5000);
         e.watch(4s);
     }},
    {"UnlinkOfANewFile", [](Exerciser& e) {
         e.create("x.bin", 1000);
         e.unlink("x.bin");
         e.watch(2s);
     }},
    {"UnlinkRightAfterAWrittenFileIsClosed", [](Exerciser& e) {
         e.create("x.bin", 1000);
         e.pause(kUploaded);
         const int w = e.open("x.bin", O_RDWR);
         e.write(w, 0, 100);
         e.close(w);
         e.unlink("x.bin");
         e.watch(3s);
     }},
    {"TruncateWhileTheFirstUploadRuns", [](Exerciser& e) {
         e.create("x.bin", 3029);
         e.pause(900ms);
         e.truncate("x.bin", 2 << 20);
         e.watch(4s);
     }},
    {"WriteAfterCloseWhileTheFirstUploadRuns", [](Exerciser& e) {
         e.create("x.bin", 2 << 20);
         e.pause(1100ms);
         const int w = e.open("x.bin", O_RDWR);
         // Replaces bytes 1000 to 5999 in the middle; the size stays 2 MiB, so only a comparison
         // of the contents can notice a lost write.
         e.write(w, 1000, 5000);
         e.close(w);
         e.watch(4s);
     }},
    {"SecondCloseWhileTheFirstUploadRuns", [](Exerciser& e) {
         e.create("x.bin", 6 << 20);
         e.pause(kUploaded);
         int w = e.open("x.bin", O_RDWR);
         e.write(w, 0, 100);
         e.close(w);
         e.pause(300ms);
         w = e.open("x.bin", O_RDWR);
         // Lands in the same first piece as the write at offset 0; both changes must survive.
         e.write(w, 5000, 100);
         e.close(w);
         e.watch(4s);
     }},
    {"WriteThroughADescriptorOfAnUnlinkedNewFile", [](Exerciser& e) {
         const int w = e.open("x.bin", O_CREAT | O_RDWR);
         e.write(w, 0, 100);
         e.unlink("x.bin");
         // Works only with the orphans kind enabled: without it unlink closes w first, and this
         // write throws for an unknown descriptor.
         e.write(w, 100, 100);
         e.close(w);
     }},
    {"WriteThroughADescriptorOfAnUnlinkedUploadedFile", [](Exerciser& e) {
         e.create("x.bin", 1000);
         e.pause(kUploaded);
         const int w = e.open("x.bin", O_RDWR);
         e.unlink("x.bin");
         e.write(w, 100, 100);
         e.close(w);
     }},
    {"CloseWhileTheServiceIsAway", [](Exerciser& e) {
         e.create("x.bin", 69250);
         e.pause(kUploaded);
         e.truncate("x.bin", 1806089);
         const int w = e.open("x.bin", O_RDWR);
         e.serviceDown();
         // With the service down, a close that fails with an unreachable-type error is excused;
         // other errors still fail the script.
         e.close(w);
         e.watch(2s);
         e.serviceUp();
         e.watch(3s);
     }},
    {"AppendThenUnmountWithoutDrain", [](Exerciser& e) {
         e.create("x.bin", 1000);
         e.pause(kUploaded);
         // Mounts with a drain of 0, so the remount at the end of the script is the one that
         // unmounts without waiting.
         e.remount(0);
         const int w = e.open("x.bin", O_WRONLY | O_APPEND);
         // The offset 0 is ignored for an appending descriptor: the bytes go after the first 1000,
         // making 6000.
         e.write(w, 0, 5000);
         e.close(w);
         e.remount(0.3);
     }},
    {"TruncateThenUnmountWithoutDrain", [](Exerciser& e) {
         e.create("x.bin", 3000);
         e.pause(kUploaded);
         e.remount(0);
         e.truncate("x.bin", 100);
         e.remount(0.3);
     }},
    {"KillRightAfterClose", [](Exerciser& e) {
         e.create("x.bin", 5000);
         e.kill(true);
     }},
    {"KillWithAFileOpenForWriting", [](Exerciser& e) {
         const int w = e.open("x.bin", O_CREAT | O_RDWR);
         e.write(w, 0, 5000);
         e.kill(false);
     }},
    {"KillAfterAnUnlink", [](Exerciser& e) {
         e.create("x.bin", 100);
         e.unlink("x.bin");
         e.kill(true);
     }},
    {"KillAfterAWalDatabaseIsClosed", [](Exerciser& e) {
         e.databaseRound(true);
         e.kill(true);
     }},
    {"TruncateBeforeTheServiceGoesAway", [](Exerciser& e) {
         e.create("x.bin", 3 << 20);
         e.pause(kUploaded);
         // Cuts three pieces down to exactly one, and the service goes away straight after.
         e.truncate("x.bin", 1 << 20);
         e.serviceDown();
         e.pause(1s);
         e.serviceUp();
         e.watch(3s);
     }},
};

INSTANTIATE_TEST_SUITE_P(Scripts, ConsistencyTest, ::testing::ValuesIn(kScripts), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt::mounttest
