/*
 * Pins down the small vt::fp types that provider code relies on. One test compares enum values
 * with a table of fixed numbers, one checks how identifiers, pages, byte ranges and errors behave,
 * and one follows text through the shared pasteboard. The tests do not depend on each other; the
 * only state that outlives a statement block is the pasteboard's, which its test clears on entry
 * and again at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fileprovider/FileProvider.h"

namespace vt::fp {
namespace {

// The numbers are written out rather than taken from the enums, so renumbering an enumerator fails
// here. Two pairs of capabilities share a bit on purpose of the table: allowsReading and
// allowsContentEnumerating are both 1, allowsWriting and allowsAddingSubItems both 2, so a raw
// value alone cannot tell them apart.
TEST(FileProviderStandIn, BitsAndCodesHaveTheSystemsValues) {
    struct Row {
        const char* name;
        std::int64_t value;
        std::int64_t expected;
    };
    // Widening to a signed 64-bit number lets bit sets and negative error codes such as -1005 sit
    // in one column.
    auto v = [](auto x) { return static_cast<std::int64_t>(x); };
    const std::vector<Row> rows = {
        {"allowsReading", v(ItemCapabilities::allowsReading), 1},
        {"allowsWriting", v(ItemCapabilities::allowsWriting), 2},
        {"allowsReparenting", v(ItemCapabilities::allowsReparenting), 4},
        {"allowsRenaming", v(ItemCapabilities::allowsRenaming), 8},
        {"allowsTrashing", v(ItemCapabilities::allowsTrashing), 16},
        {"allowsDeleting", v(ItemCapabilities::allowsDeleting), 32},
        {"allowsEvicting", v(ItemCapabilities::allowsEvicting), 64},
        {"allowsExcludingFromSync", v(ItemCapabilities::allowsExcludingFromSync), 128},
        {"allowsContentEnumerating", v(ItemCapabilities::allowsContentEnumerating), 1},
        {"allowsAddingSubItems", v(ItemCapabilities::allowsAddingSubItems), 2},
        {"userExecutable", v(FileSystemFlags::userExecutable), 1},
        {"userReadable", v(FileSystemFlags::userReadable), 2},
        {"userWritable", v(FileSystemFlags::userWritable), 4},
        {"contents", v(ItemFields::contents), 1},
        {"filename", v(ItemFields::filename), 2},
        {"parentItemIdentifier", v(ItemFields::parentItemIdentifier), 4},
        {"contentModificationDate", v(ItemFields::contentModificationDate), 128},
        {"mayAlreadyExist", v(CreateItemOptions::mayAlreadyExist), 1},
        {"recursive", v(DeleteItemOptions::recursive), 1},
        {"inherited", v(ContentPolicy::inherited), 0},
        {"downloadEagerlyAndKeepDownloaded", v(ContentPolicy::downloadEagerlyAndKeepDownloaded), 3},
        {"notAuthenticated", v(ErrorCode::notAuthenticated), -1000},
        {"filenameCollision", v(ErrorCode::filenameCollision), -1001},
        {"syncAnchorExpired", v(ErrorCode::syncAnchorExpired), -1002},
        {"insufficientQuota", v(ErrorCode::insufficientQuota), -1003},
        {"serverUnreachable", v(ErrorCode::serverUnreachable), -1004},
        {"noSuchItem", v(ErrorCode::noSuchItem), -1005},
        {"deletionRejected", v(ErrorCode::deletionRejected), -1006},
        {"directoryNotEmpty", v(ErrorCode::directoryNotEmpty), -1007},
        {"cannotSynchronize", v(ErrorCode::cannotSynchronize), -2005},
        {"excludedFromSync", v(ErrorCode::excludedFromSync), -2010},
        {"userCancelled", v(CocoaCode::userCancelled), 3072},
        {"featureUnsupported", v(CocoaCode::featureUnsupported), 3328},
    };
    // EXPECT rather than ASSERT lets the loop go on, so one run names each row that is off.
    for (const auto& r : rows) EXPECT_EQ(r.value, r.expected) << r.name;

    // The combined set is 1 | 2 = 3. Asking for reading, writing and deleting together is asking
    // for 35, and contains must refuse it although two of the three bits are there: it needs all
    // of them, not an overlap.
    const auto rw = ItemCapabilities::allowsReading | ItemCapabilities::allowsWriting;
    EXPECT_EQ(rawValue(rw), 3u);
    EXPECT_TRUE(contains(rw, ItemCapabilities::allowsWriting));
    EXPECT_FALSE(contains(rw, ItemCapabilities::allowsDeleting));
    EXPECT_FALSE(contains(rw, rw | ItemCapabilities::allowsDeleting));
}

TEST(FileProviderStandIn, ContainersPagesRangesAndErrors) {
    EXPECT_EQ(ItemIdentifier::rootContainer().rawValue(), "NSFileProviderRootContainerItemIdentifier");
    EXPECT_EQ(ItemIdentifier::trashContainer().rawValue(), "NSFileProviderTrashContainerItemIdentifier");
    EXPECT_EQ(ItemIdentifier::workingSet().rawValue(), "NSFileProviderWorkingSetContainerItemIdentifier");
    EXPECT_TRUE(ItemIdentifier("NSFileProviderTrashContainerItemIdentifier").isTrashContainer());

    // The two first pages differ from each other and from any decimal offset.
    EXPECT_NE(Page::initialPageSortedByName(), Page::initialPageSortedByDate());
    // A page token that is a decimal offset, such as 0, must not be mistaken for a request for the
    // first page.
    EXPECT_NE(Page::initialPageSortedByName(), Page{"0"});

    // A negative length becomes 0, while a negative location is kept as given. Code that takes a
    // range must therefore still check its location.
    EXPECT_EQ(ByteRange(5, -3).length(), 0);
    EXPECT_EQ(ByteRange(-5, 3).location(), -5);
    EXPECT_EQ(ByteRange(1, 2), ByteRange(1, 2));

    // The non-existent-item error is told apart from a plain noSuchItem by what it names.
    const auto plain = Error::fileProvider(ErrorCode::noSuchItem);
    // Both errors answer to the noSuchItem code, so a caller that needs the item has to look at
    // nonExistentItemIdentifier, which is empty for the plain one.
    const auto named = Error::nonExistentItem(ItemIdentifier("n1"));
    EXPECT_TRUE(plain.is(ErrorCode::noSuchItem));
    EXPECT_TRUE(named.is(ErrorCode::noSuchItem));
    EXPECT_FALSE(plain.nonExistentItemIdentifier().has_value());
    EXPECT_EQ(named.nonExistentItemIdentifier(), ItemIdentifier("n1"));
    // A cancelled request belongs to the other code family, CocoaCode, and must not match a
    // provider code.
    EXPECT_FALSE(Error::userCancelled().is(ErrorCode::noSuchItem));
    EXPECT_TRUE(Error::userCancelled().is(CocoaCode::userCancelled));
}

TEST(FileProviderStandIn, PasteboardKeepsPlainTextUntilCleared) {
    auto& board = Pasteboard::general();
    // The board is shared, so it is cleared first to drop whatever was on it. The returned count
    // is kept for the comparison below.
    const auto before = board.clearContents();
    EXPECT_FALSE(board.string(Pasteboard::stringType).has_value());
    EXPECT_TRUE(board.setString("https://example.test/x", Pasteboard::stringType));
    EXPECT_EQ(board.string(Pasteboard::stringType), "https://example.test/x");
    // The count is exactly one higher although a string was set in between: clearing raises it,
    // setString does not.
    EXPECT_EQ(board.clearContents(), before + 1);
    EXPECT_FALSE(board.string(Pasteboard::stringType).has_value());
}

}  // namespace
}  // namespace vt::fp
