// Whole uploads against the loopback service: what arrives is exactly the file, whatever its
// size and whichever way its parts travel.

#include <set>

#include "tests/upload/UploadFixture.h"

namespace vt::uploadtest {
namespace {

struct SizeCase {
    const char* label;
    std::int64_t size;
    std::int64_t piecesPerPart;  // the service's part geometry
    bool direct;
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c) { return out << c.label; }

class UploadSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(UploadSizes, ArrivesByteIdenticalAndLeavesCleanRows) {
    const auto& c = GetParam();
    UploadEnvironment env;
    env.service.setPiecesPerPart(c.piecesPerPart);
    env.service.setDirectUploads(c.direct);

    const std::string bytes = patternBytes(c.size, static_cast<std::uint64_t>(c.size) + 7);
    const auto path = env.file("data.bin", bytes);
    std::vector<Engine::UploadProgress> progress;
    const auto node = env.engine->upload(
        path, "root", "data.bin",
        {.transferId = "t-1", .progress = [&](const Engine::UploadProgress& p) { progress.push_back(p); }});

    EXPECT_EQ(node.name, "data.bin");
    EXPECT_EQ(node.size, c.size);
    EXPECT_EQ(node.parentId, std::optional<std::string>("root"));
    EXPECT_EQ(env.downloadPlaintext(node), bytes);
    EXPECT_EQ(env.mirror->node(node.id), node);

    const auto row = env.transfer("t-1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferRecord::State::done);
    EXPECT_EQ(row->done, c.size);
    EXPECT_EQ(row->total, c.size);
    EXPECT_TRUE(env.mirror->pendingUploads("").empty());

    // Progress starts with what the service already holds and ends at the size, never going back.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().sent, 0);
    EXPECT_EQ(progress.back().sent, c.size);
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].sent, progress[i - 1].sent);
        EXPECT_EQ(progress[i].total, c.size);
    }

    // Every part went exactly one way, and nothing reached storage with the service's token.
    const auto partCount = VTCrypto::pieceCount(c.size) == 0
                               ? 0
                               : (VTCrypto::pieceCount(c.size) + c.piecesPerPart - 1) / c.piecesPerPart;
    const auto storagePuts = env.service.requests("PUT", "/storage/");
    const auto servicePuts = env.service.requests("PUT", "/v1/uploads/");
    if (c.direct) {
        EXPECT_EQ(static_cast<std::int64_t>(storagePuts.size()), partCount);
        EXPECT_TRUE(servicePuts.empty());
        EXPECT_EQ(env.direct->stats().directParts, partCount);
    } else {
        EXPECT_TRUE(storagePuts.empty());
        EXPECT_EQ(static_cast<std::int64_t>(servicePuts.size()), partCount);
        EXPECT_EQ(env.direct->stats().workerParts, partCount);
    }
    for (const auto& put : storagePuts) EXPECT_FALSE(put.hasHeader("Authorization"));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UploadSizes,
    ::testing::Values(SizeCase{"empty", 0, 8, true}, SizeCase{"oneByte", 1, 8, true},
                      SizeCase{"onePart", 8 * MiB, 8, true}, SizeCase{"onePartAndOneByte", 8 * MiB + 1, 8, true},
                      SizeCase{"manyPartsDirect", 13 * MiB + 3, 1, true},
                      SizeCase{"emptyThroughService", 0, 8, false}, SizeCase{"oneByteThroughService", 1, 8, false},
                      SizeCase{"onePartAndOneByteThroughService", 8 * MiB + 1, 8, false},
                      SizeCase{"manyPartsThroughService", 13 * MiB + 3, 1, false}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.label); });

// The same file version maps to one local key and one transfer row; a name that differs only
// in case or composition is the same target.
TEST(UploadKeys, SameVersionSameTransferRowDifferentVersionNewRow) {
    UploadEnvironment env;
    const auto path = env.file("a.txt", "hello");
    env.engine->upload(path, "root", "Caf\xC3\xA9.txt", {.mtime = 1000});
    env.engine->upload(path, "root", "cafe\xCC\x81.TXT", {.autoRename = true, .mtime = 1000});
    env.engine->upload(path, "root", "caf\xC3\xA9.txt", {.autoRename = true, .mtime = 2000});

    std::set<std::string> ids;
    for (const auto& row : env.mirror->transfers(false, 100)) {
        EXPECT_EQ(row.id.size(), 27u) << row.id;
        EXPECT_EQ(row.id.rfind("up-", 0), 0u) << row.id;
        EXPECT_EQ(row.id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << row.id;
        ids.insert(row.id);
    }
    EXPECT_EQ(ids.size(), 2u);
}

// A file that is gone before the upload starts fails at once and writes nothing.
TEST(UploadKeys, MissingFileFailsBeforeAnyRow) {
    UploadEnvironment env;
    EXPECT_THROW(env.engine->upload(env.home.path() / "nowhere.bin", "root", "nowhere.bin"), Error);
    EXPECT_TRUE(env.mirror->transfers(false, 10).empty());
    EXPECT_TRUE(env.service.requests("POST", "/v1/uploads").empty());
}

}  // namespace
}  // namespace vt::uploadtest
