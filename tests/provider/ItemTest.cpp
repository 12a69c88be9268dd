/*
 * Checks how a node of the mirror turns into the item shown to the system: identifiers, parent,
 * type, versions, dates and flags. The fixture keeps a mirror of its own in a temporary folder;
 * tests write rows with put, setPinned and share, then call build to get an item and compare its
 * properties. The two large tables are run for three ways of building an item, so that these can't
 * drift apart. Smaller tests cover the translation of ids, the parent used for containers, and the
 * file types derived from names. No service or extension takes part.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/provider/VTItem.h"
#include "framework/provider/VTProvider.h"
#include "framework/store/DriveMirror.h"
#include "platform/tasks/Clock.h"
#include "tests/provider/ProviderTestSupport.h"

namespace vt::providertest {
namespace {

using fp::ItemIdentifier;

constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";
constexpr const char* kTrash = "NSFileProviderTrashContainerItemIdentifier";
constexpr const char* kWorkingSet = "NSFileProviderWorkingSetContainerItemIdentifier";

// The translation isn't one to one: the system's root identifier and the plain text "root" both
// lead to the node "root", while the way back gives only the system's identifier.
TEST(ItemIdentifiers, NodeIdsAndIdentifiersTranslateBothWays) {
    EXPECT_EQ(VTItem::identifier("root").rawValue(), kRoot);
    EXPECT_EQ(VTItem::identifier("n1").rawValue(), "n1");
    EXPECT_EQ(VTItem::identifier("Root").rawValue(), "Root");  // exact text only

    struct Row {
        std::string identifier;
        std::optional<std::string> nodeId;
    };
    // The trash and the working set have no node behind them, hence the empty results. An id that
    // isn't special comes back unchanged.
    const std::vector<Row> rows = {
        {kRoot, "root"}, {kTrash, std::nullopt}, {kWorkingSet, std::nullopt}, {"n1", "n1"}, {"root", "root"},
    };
    for (const auto& r : rows) EXPECT_EQ(VTItem::nodeId(ItemIdentifier(r.identifier)), r.nodeId) << r.identifier;

    // These strings are fixed here as literals on purpose: a changed constant must fail the test,
    // because the identifiers are known outside this code as well.
    EXPECT_EQ(VTActions::keep, "app.vantrel.action.keep");
    EXPECT_EQ(VTActions::unkeep, "app.vantrel.action.unkeep");
    EXPECT_EQ(VTActions::share, "app.vantrel.action.share");
    EXPECT_EQ(VTActions::unshare, "app.vantrel.action.unshare");
    EXPECT_EQ(VTActions::request, "app.vantrel.action.request");
}

// A mirror of its own, filled row by row.
class Items : public ::testing::Test {
protected:
    // The root row comes first because the tests hang their nodes below it. It has no parent and
    // the revision 1, which shows up later in its version "1-0-0".
    void SetUp() override {
        mirror->upsert(row("root", std::nullopt, true, "Vantrel", 1));
    }
    // A test may freeze the clock, which is shared by the whole process; without the reset the
    // frozen time would leak into later tests.
    void TearDown() override { Clock::reset(); }

    // Returns the node so that a test can build it inline and still use its id afterwards.
    LocalNode put(LocalNode node) {
        mirror->upsert(node);
        return node;
    }
    // The three ways an item is built: per-item reads, a page's context and the one-statement
    // read. All must agree.
    enum class Way { withoutContext, withContext, oneStatement };
    // A new way of building must be added here as well as to the enum, or the tables below will
    // not cover it.
    static constexpr Way allWays[] = {Way::withoutContext, Way::withContext, Way::oneStatement};
    static const char* name(Way way) {
        switch (way) {
            case Way::withoutContext: return " without context";
            case Way::withContext: return " with context";
            case Way::oneStatement: return " read in one statement";
        }
        // Not reached for the values of the enum; it gives the function a result on the path after
        // the switch.
        return "";
    }

    // The id must already have a row in the mirror, since the node read here is dereferenced for
    // two of the three ways.
    std::shared_ptr<VTItem> build(const std::string& id, Way way = Way::withoutContext) {
        auto node = mirror->node(id);
        EXPECT_TRUE(node.has_value()) << id;
        switch (way) {
            case Way::withContext: {
                // The context lives only until this block returns, so an item may use it while it
                // is being built but must not hold on to it.
                VTItem::Context context(*mirror);
                return std::make_shared<VTItem>(*node, *mirror, &context);
            }
            case Way::oneStatement: {
                // Goes by the id alone and reads the node itself; the node fetched above serves
                // only as a check here.
                auto item = VTItem::read(*mirror, id);
                EXPECT_TRUE(item.has_value()) << id;
                return std::make_shared<VTItem>(std::move(*item));
            }
            case Way::withoutContext: break;
        }
        return std::make_shared<VTItem>(*node, *mirror);
    }
    // Saves a link whose id comes from the node's, "s-shared" for the node "shared" for example.
    // An empty expiresAt stands for a link without an end.
    void share(const std::string& nodeId, std::optional<std::int64_t> expiresAt) {
        DriveShareLink link;
        link.id = "s-" + nodeId;
        link.nodeId = nodeId;
        link.name = "name";
        link.link = "https://share.example/s/x#k=y";
        link.createdAt = 1;
        link.expiresAt = expiresAt;
        mirror->saveShare(link);
    }

    // Declared before the mirror, whose database file lies in it. Members are destroyed in reverse
    // order, so the mirror goes first and the folder after it.
    testing::TempFolder folder{"vt-items"};
    std::shared_ptr<DriveMirror> mirror = std::make_shared<DriveMirror>(folder.path() / "drive.sqlite");
};

// One expected item, filled by position. The size is empty for folders and the child count is
// empty for files, as opposed to zero: an empty folder has a child count of 0.
struct Expected {
    std::string id;
    std::string identifier;
    std::string parent;
    std::string filename;
    std::string contentType;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> children;
    std::uint64_t capabilities;
    std::uint64_t flags;
    std::int64_t policy;
    std::string contentVersion;
    // Three numbers joined by dashes: the node's revision, then 1 if it is pinned, then 1 if it
    // has a valid link. Revision 42 with a pin gives "42-1-0".
    std::string metadataVersion;
    bool pinned;
    bool shared;
    bool isFolder;
};

TEST_F(Items, EveryPropertyOfEveryKindOfNode) {
    const std::int64_t now = 1'800'000'000'000;
    // Whether a link has expired depends on the current time, so the clock is held still to make
    // the row with now - 1 expired by exactly one millisecond.
    Clock::freeze(now);
    put(row("docs", "root", true, "Documents", 5));
    put(row("a", "docs", false, "a.txt", 6));
    put(row("b", "docs", false, "B.JPG", 7));
    auto gone = row("gone", "docs", false, "gone.txt", 8);
    gone.deletedAt = 10;  // trashed: not counted among the folder's children
    put(gone);
    put(row("pinned", "root", false, "Song.mp3", 42));
    mirror->setPinned("pinned", true);
    put(row("shared", "root", false, "report.pdf", 43));
    share("shared", std::nullopt);
    put(row("expired", "root", false, "old.pdf", 44));
    share("expired", now - 1);
    put(row("sfolder", "root", true, "Shared folder", 45));
    share("sfolder", std::nullopt);  // a folder never reports a link
    // Has no parent id. It is shown below the root but isn't counted among the root's children.
    auto orphan = row("orphan", std::nullopt, false, "noext", 46);
    orphan.contentId.reset();  // a file without contents
    put(orphan);
    put(row("dot", "root", false, "ends.", 47));
    put(row("hidden", "root", false, ".bashrc", 48));
    put(row("unknown", "root", false, "blob.qqq", 49));

    // The full capability value shared by the ordinary rows; only the root has less, namely 3.
    const std::uint64_t all = 63;
    // The root's 8 children are docs, pinned, shared, expired, sfolder, dot, hidden and unknown.
    // docs has 2, a and b, because the trashed one is left out. The orphan has no content id, so
    // its content version is "folder" although it is a file. A pin turns the content policy from 0
    // to 3, and folders have the flags 7 where files have 6.
    const std::vector<Expected> rows = {
        {"root", kRoot, kRoot, "Vantrel", "public.folder", std::nullopt, 8, 3, 7, 0, "folder", "1-0-0", false, false, true},
        {"docs", "docs", kRoot, "Documents", "public.folder", std::nullopt, 2, all, 7, 0, "folder", "5-0-0", false, false, true},
        {"a", "a", "docs", "a.txt", "public.plain-text", 10, std::nullopt, all, 6, 0, "c-a", "6-0-0", false, false, false},
        {"b", "b", "docs", "B.JPG", "public.jpeg", 10, std::nullopt, all, 6, 0, "c-b", "7-0-0", false, false, false},
        {"pinned", "pinned", kRoot, "Song.mp3", "public.mp3", 10, std::nullopt, all, 6, 3, "c-pinned", "42-1-0", true, false, false},
        {"shared", "shared", kRoot, "report.pdf", "com.adobe.pdf", 10, std::nullopt, all, 6, 0, "c-shared", "43-0-1", false, true, false},
        {"expired", "expired", kRoot, "old.pdf", "com.adobe.pdf", 10, std::nullopt, all, 6, 0, "c-expired", "44-0-0", false, false, false},
        {"sfolder", "sfolder", kRoot, "Shared folder", "public.folder", std::nullopt, 0, all, 7, 0, "folder", "45-0-0", false, false, true},
        {"orphan", "orphan", kRoot, "noext", "public.data", 10, std::nullopt, all, 6, 0, "folder", "46-0-0", false, false, false},
        {"dot", "dot", kRoot, "ends.", "public.data", 10, std::nullopt, all, 6, 0, "c-dot", "47-0-0", false, false, false},
        {"hidden", "hidden", kRoot, ".bashrc", "public.data", 10, std::nullopt, all, 6, 0, "c-hidden", "48-0-0", false, false, false},
        {"unknown", "unknown", kRoot, "blob.qqq", "public.data", 10, std::nullopt, all, 6, 0, "c-unknown", "49-0-0", false, false, false},
    };
    for (const Way way : allWays) {
        for (const auto& e : rows) {
            // The names of the ways begin with a space, so a failure reads like "docs with
            // context".
            SCOPED_TRACE(e.id + name(way));
            const auto item = build(e.id, way);
            EXPECT_EQ(item->itemIdentifier().rawValue(), e.identifier);
            EXPECT_EQ(item->parentItemIdentifier().rawValue(), e.parent);
            EXPECT_EQ(item->filename(), e.filename);
            ASSERT_TRUE(item->contentType().has_value());
            EXPECT_EQ(item->contentType()->identifier(), e.contentType);
            EXPECT_EQ(item->documentSize(), e.size);
            EXPECT_EQ(item->childItemCount(), e.children);
            EXPECT_EQ(fp::rawValue(item->capabilities()), e.capabilities);
            EXPECT_EQ(fp::rawValue(item->fileSystemFlags()), e.flags);
            EXPECT_EQ(static_cast<std::int64_t>(item->contentPolicy()), e.policy);
            EXPECT_EQ(item->itemVersion().contentVersion, e.contentVersion);
            EXPECT_EQ(item->itemVersion().metadataVersion, e.metadataVersion);
            EXPECT_TRUE(item->isUploaded());
            EXPECT_FALSE(item->isUploading());
            const auto info = item->userInfo();
            // The exact size also catches an extra key that the three lookups below would not
            // notice.
            ASSERT_EQ(info.size(), 3u);
            EXPECT_EQ(std::get<bool>(info.at("pinned")), e.pinned);
            EXPECT_EQ(std::get<bool>(info.at("shared")), e.shared);
            EXPECT_EQ(std::get<bool>(info.at("isFolder")), e.isFolder);
        }
    }
}

// A trashed node is the root of its own piece of trash unless its parent was trashed at the same
// moment. tf and tf-child share the time 1000, so the child stays inside its folder; tf-earlier
// has 900 and therefore stands in the trash by itself.
TEST_F(Items, TrashRootsShowInTheTrashAndTheirTrashedContentsStayInside) {
    put(row("live", "root", true, "Live", 2));
    auto trashed = row("tf", "root", true, "Trashed folder", 3);
    trashed.deletedAt = 1000;
    put(trashed);
    auto together = row("tf-child", "tf", false, "inside.txt", 4);
    together.deletedAt = 1000;  // trashed in the same operation
    put(together);
    auto earlier = row("tf-earlier", "tf", false, "earlier.txt", 5);
    earlier.deletedAt = 900;  // trashed on its own before the folder
    put(earlier);
    auto underLive = row("child-of-live", "live", false, "x.txt", 6);
    underLive.deletedAt = 1200;
    put(underLive);
    // The parent isn't in the mirror, so there is no time to compare with and the node counts as a
    // trash root.
    auto lostParent = row("lost", "missing-folder", false, "y.txt", 7);
    lostParent.deletedAt = 1300;
    put(lostParent);
    auto noParent = row("noparent", std::nullopt, false, "z.txt", 8);
    noParent.deletedAt = 1400;
    put(noParent);
    // Without a parent but not trashed, so it belongs below the root. This separates a missing
    // parent from being in the trash.
    put(row("live-no-parent", std::nullopt, false, "w.txt", 9));

    struct Row {
        std::string id;
        bool trashRoot;
        std::string parent;
    };
    const std::vector<Row> rows = {
        {"tf", true, kTrash},
        {"tf-child", false, "tf"},
        {"tf-earlier", true, kTrash},
        {"child-of-live", true, kTrash},
        {"lost", true, kTrash},
        {"noparent", true, kTrash},
        {"live-no-parent", false, kRoot},
        {"live", false, kRoot},
    };
    for (const Way way : allWays) {
        for (const auto& r : rows) {
            const auto item = build(r.id, way);
            EXPECT_EQ(item->isTrashRoot(), r.trashRoot) << r.id << name(way);
            EXPECT_EQ(item->parentItemIdentifier().rawValue(), r.parent) << r.id << name(way);
        }
        // A trashed folder counts only its live children.
        EXPECT_EQ(build("tf", way)->childItemCount(), 0);
    }
    // An absent row is an empty result here and not an exception.
    EXPECT_FALSE(VTItem::read(*mirror, "never-there").has_value());
}

// Covers the epoch itself, values below one second and a time before 1970, where a wrong
// conversion through seconds would lose or shift the milliseconds.
TEST_F(Items, DatesAreTheMillisecondTimesOfTheNode) {
    struct Row {
        std::int64_t ms;
    };
    const std::vector<Row> rows = {{0}, {1}, {999}, {1'700'000'000'123}, {-1500}};
    int n = 0;
    for (const auto& r : rows) {
        auto node = row("d" + std::to_string(n++), "root", false, "d.txt");
        node.mtime = r.ms;
        // The offset of 7 tells the two dates apart, so swapped fields would be noticed: a node
        // changed at -1500 was created at -1493.
        node.ctime = r.ms + 7;
        put(node);
        const auto item = build(node.id);
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        EXPECT_EQ(duration_cast<milliseconds>(item->contentModificationDate()->time_since_epoch()).count(), r.ms);
        EXPECT_EQ(duration_cast<milliseconds>(item->creationDate()->time_since_epoch()).count(), r.ms + 7);
    }
}

// The content version must stay the same, because a changed one would tell the system that the
// file's contents are different. The three reads also use three ways of building, so the versions
// have to agree between them.
TEST_F(Items, PinningAndSharingChangeOnlyTheMetadataVersion) {
    put(row("f", "root", false, "f.txt", 9));
    const auto before = build("f")->itemVersion();
    // Changes the middle number only: "9-0-0" becomes "9-1-0", and the link added next makes it
    // "9-1-1". The revision 9 stays as it was.
    mirror->setPinned("f", true);
    const auto pinned = build("f", Way::oneStatement)->itemVersion();
    share("f", std::nullopt);
    const auto both = build("f", Way::withContext)->itemVersion();
    EXPECT_EQ(before.contentVersion, "c-f");
    EXPECT_EQ(pinned.contentVersion, "c-f");
    EXPECT_EQ(both.contentVersion, "c-f");
    EXPECT_EQ(before.metadataVersion, "9-0-0");
    EXPECT_EQ(pinned.metadataVersion, "9-1-0");
    EXPECT_EQ(both.metadataVersion, "9-1-1");
}

// New items need a node as their parent. The working set isn't a folder and falls back to the
// root, while the trash is refused with an error.
TEST_F(Items, ParentNodeIdOfEachKindOfContainer) {
    VTProvider provider(mirror);
    EXPECT_EQ(provider.parentNodeId(ItemIdentifier::rootContainer()), "root");
    EXPECT_EQ(provider.parentNodeId(ItemIdentifier::workingSet()), "root");
    EXPECT_EQ(provider.parentNodeId(ItemIdentifier("docs")), "docs");
    try {
        provider.parentNodeId(ItemIdentifier::trashContainer());
        // Reached only if the call returned, since the trash has to end in the exception below.
        ADD_FAILURE() << "the trash gave a parent";
    } catch (const fp::Error& e) {
        EXPECT_TRUE(e.is(fp::ErrorCode::cannotSynchronize));
        EXPECT_TRUE(e.userInfo().empty());
    }
}

TEST(ContentTypes, FromFileNamesAndConformance) {
    struct Row {
        std::string name;
        std::string extension;
    };
    // Only the part after the last dot counts, so "a.tar.gz" gives "gz". A name that starts with
    // its only dot or ends with a dot has no extension, which is why ".bashrc" and "ends." appear
    // as plain data in the item table.
    const std::vector<Row> extensions = {
        {"a.txt", "txt"}, {"a.tar.gz", "gz"}, {"noext", ""}, {"ends.", ""}, {".bashrc", ""}, {"dir/x.pdf", "pdf"},
    };
    for (const auto& r : extensions) EXPECT_EQ(fp::pathExtension(r.name), r.extension) << r.name;

    EXPECT_TRUE(fp::UTType::jpeg().conforms(fp::UTType::image()));
    EXPECT_TRUE(fp::UTType::jpeg().conforms(fp::UTType::data()));
    EXPECT_TRUE(fp::UTType::folder().conforms(fp::UTType::directory()));
    // Folders and data are separate branches; code that asks for data must not be handed a folder.
    EXPECT_FALSE(fp::UTType::folder().conforms(fp::UTType::data()));
    EXPECT_FALSE(fp::UTType::symbolicLink().conforms(fp::UTType::folder()));
    // A type that isn't known still conforms to itself.
    EXPECT_TRUE(fp::UTType("com.example.custom").conforms(fp::UTType("com.example.custom")));
    // The extension is matched without regard to case, unlike the excluded names of the provider.
    EXPECT_EQ(fp::UTType::fromFilenameExtension("PNG", fp::UTType::data()), fp::UTType::png());
    // The second argument limits the result: PNG is known but isn't text, so nothing comes back,
    // just as for the unknown extension in the next check.
    EXPECT_EQ(fp::UTType::fromFilenameExtension("png", fp::UTType::text()), std::nullopt);
    EXPECT_EQ(fp::UTType::fromFilenameExtension("qqq", fp::UTType::data()), std::nullopt);
    EXPECT_EQ(fp::UTType::png().preferredFilenameExtension(), "png");
}

}  // namespace
}  // namespace vt::providertest
