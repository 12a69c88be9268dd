/*
 * Checks which kept block MappedBlockPool hands out under its two fit rules, and how much it keeps
 * when blocks come back. The tests stock the pool by taking blocks and giving them back, then read
 * keptBytes: take lowers it when a kept block is served, and give raises it as far as the limit
 * function allows.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/base/MappedBlockPool.h"

namespace vt {
namespace {

constexpr std::size_t kPage = 4096;

std::size_t fourPages() { return 4 * kPage; }

// Takes blocks of the given lengths, writes to each (they must be usable memory) and gives them
// all back.
void fill(MappedBlockPool& pool, const std::vector<std::size_t>& lengths) {
    // Blocks stay out until all are taken. Giving each back at once would let the next take reuse
    // it, and the pool would end up with fewer blocks than listed.
    std::vector<MappedBlockPool::Block> blocks;
    for (const auto length : lengths) {
        const auto block = pool.take(length);
        ASSERT_NE(block.data, nullptr);
        std::memset(block.data, 0x5A, block.length);
        blocks.push_back(block);
    }
    for (const auto& block : blocks) pool.give(block.data, block.length);
}

TEST(MappedBlockPool, ServesKeptBlocksByItsFit) {
    struct Case {
        const char* why;
        MappedBlockPool::Fit fit;
        std::size_t asked;
        std::size_t servedLength;  // 0: a fresh mapping of the length asked
    };
    // Kept before each case: one block of one page and one of three pages.
    const Case cases[] = {
        {"exact: the block of that length", MappedBlockPool::Fit::exact, kPage, kPage},
        {"exact: a larger block is not taken", MappedBlockPool::Fit::exact, 2 * kPage, 0},
        {"smallest: the smallest that holds it", MappedBlockPool::Fit::smallest, 2 * kPage, 3 * kPage},
        {"smallest: an equal block is the best fit", MappedBlockPool::Fit::smallest, kPage, kPage},
        {"smallest: nothing kept holds it", MappedBlockPool::Fit::smallest, 4 * kPage, 0},
    };
    for (const auto& c : cases) {
        MappedBlockPool pool(c.fit, fourPages);
        fill(pool, {kPage, 3 * kPage});
        ASSERT_EQ(pool.keptBytes(), 4 * kPage) << c.why;
        const auto block = pool.take(c.asked);
        ASSERT_NE(block.data, nullptr) << c.why;
        // A block reports its real length, which may exceed the one asked: two pages under
        // smallest yield the three-page block, leaving 4 - 3 = 1 page kept.
        EXPECT_EQ(block.length, c.servedLength == 0 ? c.asked : c.servedLength) << c.why;
        EXPECT_EQ(pool.keptBytes(), 4 * kPage - (c.servedLength == 0 ? 0 : c.servedLength)) << c.why;
        pool.give(block.data, block.length);
    }
}

TEST(MappedBlockPool, KeepsNoMoreThanItsLimitAskedAtEachReturn) {
    // Static storage lets the lambda read the limit without a capture, so the test can change it
    // while the pool lives.
    static std::size_t limit = 0;
    MappedBlockPool pool(MappedBlockPool::Fit::exact, [] { return limit; });
    limit = 2 * kPage;
    fill(pool, {kPage, kPage, kPage});
    EXPECT_EQ(pool.keptBytes(), 2 * kPage) << "the third block went back to the system";

    const auto block = pool.take(kPage);
    EXPECT_EQ(pool.keptBytes(), kPage);
    limit = 0;  // the limit shrank while the block was out
    // The returned block is refused under the limit of 0, but the page already kept is not
    // dropped.
    pool.give(block.data, block.length);
    EXPECT_EQ(pool.keptBytes(), kPage);

    limit = 8 * kPage;
    // One page is kept, so eight more would make nine and are refused, while seven more reach the
    // limit of eight exactly and stay.
    fill(pool, {8 * kPage});
    EXPECT_EQ(pool.keptBytes(), kPage) << "a block larger than the room left is not kept";
    fill(pool, {7 * kPage});
    EXPECT_EQ(pool.keptBytes(), 8 * kPage);
}

}  // namespace
}  // namespace vt
