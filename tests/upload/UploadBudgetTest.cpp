// The memory budget decides how many parts are in flight and how many are read ahead: from a
// budget below one part (one lane, no part read ahead) to one with room beyond the lanes, every
// part is read, sent exactly once and arrives intact, in parts large and small one after another
// (the part buffers of one upload are kept for the next).

#include <set>

#include "tests/upload/UploadFixture.h"

namespace vt::uploadtest {
namespace {

TEST(UploadBudget, EveryBudgetSendsEveryPartOnceAndIntact) {
    struct BudgetCase {
        const char* label;
        int lanes;
        std::int64_t budgetInParts;  // whole encrypted parts of one piece each; 0 is one byte
        bool direct;
    };
    const std::vector<BudgetCase> cases = {
        {"belowOnePart", 4, 0, false},
        {"exactlyTheLanes", 3, 3, true},
        {"roomToReadAhead", 2, 5, false},
        {"roomToReadAheadDirect", 3, 64, true},
        {"oneLaneReadingAhead", 1, 64, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        env.engine->setOptions({.uploadLanes = c.lanes,
                                .uploadMemoryBudget = c.budgetInParts == 0 ? 1 : c.budgetInParts * VTCrypto::encPieceSize});
        env.service.setPiecesPerPart(1);
        env.service.setDirectUploads(c.direct);

        for (const std::int64_t size : {6 * MiB + 5, std::int64_t{1}}) {
            SCOPED_TRACE(size);
            env.service.clearJournal();
            const std::string bytes = patternBytes(size, static_cast<std::uint64_t>(size));
            const auto path = env.file("b.bin", bytes);
            std::int64_t lastSent = -1;
            const auto node = env.engine->upload(path, "root", "b-" + std::to_string(size) + ".bin",
                                                 {.progress = [&](const Engine::UploadProgress& p) {
                                                     EXPECT_GE(p.sent, lastSent);
                                                     lastSent = p.sent;
                                                 }});
            EXPECT_EQ(env.downloadPlaintext(node), bytes);
            EXPECT_EQ(lastSent, size);

            const auto puts = env.service.requests("PUT", c.direct ? "/storage/" : "/v1/uploads/");
            std::set<std::string> sent;
            for (const auto& put : puts) {
                EXPECT_EQ(put.status, 200);
                EXPECT_TRUE(sent.insert(put.path).second) << "sent twice: " << put.path;
            }
            EXPECT_EQ(static_cast<std::int64_t>(sent.size()), VTCrypto::pieceCount(size));
        }
    }
}

}  // namespace
}  // namespace vt::uploadtest
