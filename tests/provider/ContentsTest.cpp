/*
 * Checks that files uploaded to a test service come back intact when fetched through the file
 * provider, whole or by range. Each test uploads seeded random bytes, keeps a copy in memory,
 * fetches by node id through the harness and compares the file at the returned URL with that copy.
 * Failure and cancellation tests also look into the system's temporary folder, which must stay
 * empty. Faults are set only after the upload, so that they hit the fetch alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "framework/engine/EngineError.h"
#include "tests/provider/ProviderTestSupport.h"

namespace vt::providertest {
namespace {

using fp::ItemIdentifier;
using testing::Fault;

constexpr std::int64_t MiB = 1048576;

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    // A failed stat gives 0, which can't equal the 0600 the tests expect, so a missing file fails
    // the comparison.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Files uploaded by this device, fetched back through the extension.
class Contents : public ProviderTest {
protected:
    // A file of `size` random bytes in the drive's root; returns its node id.
    std::string upload(const std::string& name, std::int64_t size) {
        // The seed depends on the size alone: runs are repeatable, and two files of equal size
        // hold equal bytes.
        std::mt19937 random(static_cast<unsigned>(size) + 7);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        const auto local = localFolder.path() / name;
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the engine reads the file.
        std::ofstream(local, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        contents[name] = bytes;
        return provider().engine()->upload(local, "root", name).id;
    }
    // What the system's temporary folder holds.
    std::vector<std::filesystem::path> materialised() const {
        // Directory order is unspecified; callers should rely only on whether the result is empty.
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(systemTemp.path())) out.push_back(entry.path());
        return out;
    }

    // Upload sources live apart from the system's temporary folder, so they never count as
    // materialised.
    testing::TempFolder localFolder{"vt-fp-local"};
    // Expected bytes by file name; uploading the same name again replaces the earlier entry.
    std::map<std::string, std::string> contents;
};

TEST_F(Contents, WholeFilesArriveByteForByteInPrivateFiles) {
    struct Case {
        std::string name;
        std::int64_t size;
    };
    // Empty, within one piece, and many batches of pieces fetched in parallel.
    const std::vector<Case> cases = {{"empty", 0}, {"one byte", 1}, {"small", 5000}, {"large", 17 * MiB + 5}};
    for (const auto& c : cases) {
        const auto id = upload(c.name, c.size);
        auto pending = harness->startFetchContents(ItemIdentifier(id));
        const auto result = pending.wait();
        ASSERT_FALSE(result.error) << c.name << ": " << testing::describeError(*result.error);
        ASSERT_TRUE(result.url);
        EXPECT_EQ(result.url->parent_path(), systemTemp.path()) << c.name;
        EXPECT_EQ(modeOf(*result.url), 0600u) << c.name;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
        EXPECT_TRUE(readAll(*result.url) == contents[c.name]) << c.name;
        EXPECT_EQ(result.item->itemIdentifier(), ItemIdentifier(id));
        // The total is at least 1 even for an empty file, which therefore ends at 0 of 1; "large"
        // ends at 17825797 of 17825797.
        EXPECT_EQ(pending.progress->totalUnitCount(), std::max<std::int64_t>(c.size, 1)) << c.name;
        EXPECT_EQ(pending.progress->completedUnitCount(), c.size) << c.name;
    }
    // Two fetches of one item write two files.
    const auto a = harness->fetchContents(ItemIdentifier(upload("twice", 10)));
    const auto b = harness->fetchContents(a.item->itemIdentifier());
    ASSERT_TRUE(a.url && b.url);
    EXPECT_NE(*a.url, *b.url);
}

TEST_F(Contents, RangesCoverWholePiecesAtTheirOwnOffsets) {
    const auto id = upload("ranged", 3 * MiB + 100);
    const auto& bytes = contents["ranged"];
    struct Case {
        std::string what;
        fp::ByteRange asked;
        std::int64_t alignment;
        fp::ByteRange expected;
    };
    // Pieces are 1 MiB, and the answer widens to whole pieces or to the alignment if that is
    // larger. Bytes 1048575 and 1048576 lie in two pieces, so asking for them gives 0 to 2 MiB.
    // The last piece is cut at the file's end, leaving 100 bytes, and a start past the end keeps
    // its location with length 0.
    const std::vector<Case> cases = {
        {"inside the second piece, alignment 0", {MiB + MiB / 2, 10}, 0, {MiB, MiB}},
        {"across pieces", {MiB - 1, 2}, 1, {0, 2 * MiB}},
        {"the last piece", {3 * MiB + 50, 1000}, 1, {3 * MiB, 100}},
        {"a larger alignment", {10, 10}, 2 * MiB, {0, 2 * MiB}},
        {"past the end", {5 * MiB, 10}, 1, {5 * MiB, 0}},
    };
    for (const auto& c : cases) {
        auto pending = harness->startFetchPartialContents(ItemIdentifier(id), c.asked, c.alignment);
        const auto result = pending.wait();
        ASSERT_FALSE(result.error) << c.what;
        EXPECT_EQ(result.range, c.expected) << c.what;
        EXPECT_GE(result.range.length(), 0) << c.what;
        ASSERT_TRUE(result.url);
        EXPECT_EQ(modeOf(*result.url), 0600u) << c.what;
        const auto got = readAll(*result.url);
        // An empty range has no bytes to compare, and substr at 5 MiB would throw on the source of
        // 3 MiB + 100 bytes.
        if (c.expected.length() == 0) continue;
        const auto from = static_cast<std::size_t>(c.expected.location());
        const auto length = static_cast<std::size_t>(c.expected.length());
        // The fetched bytes sit at their offset in the original, not at the start of the file, so
        // the file must reach from + length. What lies before the range is not checked.
        ASSERT_GE(got.size(), from + length) << c.what;
        EXPECT_TRUE(got.substr(from, length) == bytes.substr(from, length)) << c.what;
        EXPECT_TRUE(pending.progress->waitUntilFinished(std::chrono::seconds(20))) << c.what;
    }
}

TEST_F(Contents, FoldersHaveNoContents) {
    const auto folder = remoteFolder("root", "Folder");
    const auto whole = harness->fetchContents(ItemIdentifier(folder.id));
    ASSERT_TRUE(whole.error);
    EXPECT_FALSE(whole.url);
    // Checked before the partial fetch, because that one succeeds for a folder and hands back an
    // empty file.
    EXPECT_TRUE(materialised().empty());

    auto pending = harness->startFetchPartialContents(ItemIdentifier(folder.id), {0, 10}, 0);
    const auto partial = pending.wait();
    ASSERT_FALSE(partial.error);
    EXPECT_EQ(partial.range, fp::ByteRange(0, 0));
    ASSERT_TRUE(partial.url);
    EXPECT_TRUE(readAll(*partial.url).empty());
}

TEST_F(Contents, FailedFetchesLeaveNoFileBehind) {
    const auto id = upload("fragile", 2 * MiB);
    // The fault matches only /v1/content paths, so direct reads are turned off to send the fetches
    // there. It has to last for both the whole and the partial fetch.
    service->setDirectReads(false);
    service->addFault("GET", "/v1/content/[^/]+", Fault::error(400, "bad_request"), 0);
    const auto whole = harness->fetchContents(ItemIdentifier(id));
    ASSERT_TRUE(whole.error);
    EXPECT_EQ(whole.error->code(), static_cast<std::int64_t>(fp::ErrorCode::cannotSynchronize));
    auto pending = harness->startFetchPartialContents(ItemIdentifier(id), {0, 10}, 0);
    const auto partial = pending.wait();
    ASSERT_TRUE(partial.error);
    EXPECT_EQ(partial.range, fp::ByteRange(0, 0));
    EXPECT_FALSE(partial.url);
    EXPECT_TRUE(pending.progress->waitUntilFinished(std::chrono::seconds(20)));  // 1 of 1, after the handler
    EXPECT_TRUE(materialised().empty());

    // The trash and the working set are no files; a node the service never had is none either.
    for (const auto& missing : {ItemIdentifier::trashContainer(), ItemIdentifier::workingSet(), ItemIdentifier("nope")}) {
        EXPECT_TRUE(harness->fetchContents(missing).error) << missing.rawValue();
    }
    EXPECT_TRUE(materialised().empty());
}

TEST_F(Contents, CancellingAFetchMidwayCompletesOnceAsCancelledByTheUser) {
    const auto id = upload("slow", 3 * MiB);
    service->setDirectReads(false);
    // Counted after the upload, so that one more arrival can only come from the fetch; cancelling
    // then hits a request already under way.
    const auto before = service->arrivals();
    // Every content read hangs until the fetch gives up.
    service->addFault("GET", "/v1/content/[^/]+", Fault::delayed(std::chrono::seconds(30)), 0);
    auto pending = harness->startFetchContents(ItemIdentifier(id));
    ASSERT_TRUE(service->waitForArrivals(before + 1));
    pending.cancel();
    const auto result = pending.wait();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain(), fp::Error::userCancelled().domain());
    EXPECT_EQ(result.error->code(), fp::Error::userCancelled().code());
    EXPECT_FALSE(result.url);
    // The cancellation and the abandoned read could both try to complete the fetch; the handler
    // must run just once.
    EXPECT_EQ(pending.slot->calls(), 1);
    EXPECT_TRUE(materialised().empty());
}

}  // namespace
}  // namespace vt::providertest
