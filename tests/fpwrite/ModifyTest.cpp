/*
 * Sends the system's edits through the harness and checks what they leave on the test service, in
 * the mirror and in the notices. Edit collects the changes; start() lays them over the item as it
 * was held and sends that item's version as the base, and change() waits for the answer. A test
 * that needs a stale edit holds the item before altering the service. New contents replace the
 * file, become a conflict copy beside it, bring it back from the trash, or end as a recovered copy
 * when it was purged. Steps stay done when a later one fails.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/fpwrite/WriteFixture.h"

namespace vt::fpwrite {
namespace {

using testing::Fault;
using Fields = fp::ItemFields;

// The item the system hands over: what it held of the node, with the user's changes.
struct Edit {
    // An empty optional means the user left that property alone: start() fills in the held item's
    // value where the item needs one and leaves the field's bit unset.
    std::optional<ItemIdentifier> parent;
    std::optional<std::string> name;
    std::optional<std::filesystem::path> contents;
    std::optional<std::int64_t> modifiedMs;
    Fields extraFields = Fields::none;

    // The comma makes each setter assign first and then return the Edit itself, so calls chain. On
    // a temporary Edit() the reference lasts only to the end of the statement, which is why the
    // chains are written inside the call that uses them.
    Edit& to(ItemIdentifier p) { return parent = std::move(p), *this; }
    Edit& named(std::string n) { return name = std::move(n), *this; }
    Edit& with(std::filesystem::path c) { return contents = std::move(c), *this; }
    Edit& dated(std::int64_t ms) { return modifiedMs = ms, *this; }
    Edit& also(Fields f) { return extraFields = f, *this; }
};

class Modify : public WriteTest {
protected:
    // What the system holds of an item now.
    fp::ItemPtr held(const std::string& id) {
        // A snapshot for later use: tests take it before they change the service behind the
        // system's back, and its version then becomes the base of the edit.
        const auto found = harness->item(VTItem::identifier(id));
        EXPECT_FALSE(found.error.has_value());
        return found.item;
    }
    testing::SystemHarness::Pending<testing::SystemHarness::ChangeResult> start(const fp::ItemPtr& before,
                                                                                const Edit& edit) {
        auto changed = std::make_shared<fp::TemplateItem>(before->itemIdentifier(),
                                                          edit.parent.value_or(before->parentItemIdentifier()),
                                                          edit.name.value_or(before->filename()));
        changed->type = before->contentType();
        changed->modified = before->contentModificationDate();
        // The bits tell the provider what the user changed; the template is full either way.
        // Edit().named("b.txt") gives a template with the held parent and date and just the
        // filename bit, so the parent in it is not taken for a move.
        Fields fields = edit.extraFields;
        if (edit.parent) fields |= Fields::parentItemIdentifier;
        if (edit.name) fields |= Fields::filename;
        if (edit.contents) fields |= Fields::contents;
        if (edit.modifiedMs) {
            fields |= Fields::contentModificationDate;
            changed->modified = fp::Date(std::chrono::milliseconds(*edit.modifiedMs));
        }
        // The base is the version of the held item, not a new lookup, and it decides whether
        // contents replace the file or become a conflict copy.
        return harness->startModifyItem(changed, before->itemVersion(), fields, edit.contents);
    }
    testing::SystemHarness::ChangeResult change(const fp::ItemPtr& before, const Edit& edit) {
        return start(before, edit).wait();
    }
    std::string file(const std::string& name, const std::string& bytes = "first contents",
                     const ItemIdentifier& parent = ItemIdentifier::rootContainer()) {
        return idOf(createFile(parent, name, bytes));
    }
    // Another device stores new contents for the file.
    void editElsewhere(const std::string& id) {
        // Written to the service alone, so the mirror knows nothing of it until the next sync. The
        // wrapped key stays the one the file had.
        service->putContent(id, std::string(30, 'e'), 14, service->node(id)->wrappedKey.value_or(""));
    }
    // Renames, moves and date changes all arrive as PATCH, so this counts them together since the
    // journal was last cleared.
    std::size_t patches() { return service->requests("PATCH", "/v1/nodes/").size(); }
    std::size_t restores() { return requestsTo("POST", {"v1", "nodes", "*", "restore"}); }
};

TEST_F(Modify, PlaceNameAndDateChanges) {
    const auto folder = idOf(createFolder(ItemIdentifier::rootContainer(), "Box"));
    const auto id = file("a.txt");
    const auto mtime = mirror().node(id)->mtime;

    // Only ignored fields, the same name, a date within a second: nothing sent.
    service->clearJournal();
    const auto idle = change(held(id), Edit().named("a.txt").dated(mtime + 1000).also(Fields::tagData | Fields::lastUsedDate));
    ASSERT_FALSE(idle.error.has_value());
    EXPECT_EQ(idle.pending, Fields::none);
    EXPECT_FALSE(idle.shouldFetchContent);
    // An empty journal rules out a sync as well: a request with nothing to apply asks the service
    // nothing.
    EXPECT_TRUE(service->journal().empty());

    // A new date a second and a millisecond earlier is sent.
    ASSERT_FALSE(change(held(id), Edit().dated(mtime - 1001)).error.has_value());
    // The stored date is exact to the millisecond; the tolerance of a second decides only whether
    // it is sent.
    EXPECT_EQ(service->node(id)->mtime, mtime - 1001);

    // Rename.
    service->clearJournal();
    const auto renamed = change(held(id), Edit().named("b.txt"));
    ASSERT_FALSE(renamed.error.has_value());
    EXPECT_EQ(renamed.item->filename(), "b.txt");
    EXPECT_TRUE(remoteNamed("root", "b.txt").has_value());
    EXPECT_EQ(patches(), 1u);

    // Move keeping the name: the name still goes, tagged for the new folder.
    const auto moved = change(held(id), Edit().to(ItemIdentifier(folder)));
    ASSERT_FALSE(moved.error.has_value());
    EXPECT_EQ(moved.item->parentItemIdentifier().rawValue(), folder);
    EXPECT_EQ(remoteNamed(folder, "b.txt")->id, id);

    // Move, rename and a new date together: one move, then the date.
    service->clearJournal();
    const auto both = change(held(id), Edit().to(ItemIdentifier::rootContainer()).named("c.txt").dated(1'600'000'000'000));
    ASSERT_FALSE(both.error.has_value());
    EXPECT_EQ(patches(), 2u);
    EXPECT_EQ(remoteNamed("root", "c.txt")->id, id);
    EXPECT_EQ(service->node(id)->mtime, 1'600'000'000'000);
    EXPECT_EQ(both.item->filename(), "c.txt");

    // A date change on a folder is sent too; new contents for a folder are not.
    const auto folderItem = held(folder);
    ASSERT_FALSE(change(folderItem, Edit().with(localFile("x", "x")).dated(1'500'000'000'000))
                     .error.has_value());
    EXPECT_EQ(service->node(folder)->mtime, 1'500'000'000'000);
    EXPECT_EQ(uploadSessions(), 0u);
    EXPECT_TRUE(manager->signals().empty());
}

TEST_F(Modify, TrashAndPutBack) {
    const auto id = file("t.txt");
    // For the system a move to the trash is a change of parent, not a delete request, yet the node
    // ends up marked deleted on the service.
    const auto trashed = change(held(id), Edit().to(ItemIdentifier::trashContainer()));
    ASSERT_FALSE(trashed.error.has_value());
    EXPECT_TRUE(service->node(id)->deletedAt.has_value());
    EXPECT_EQ(trashed.item->parentItemIdentifier(), ItemIdentifier::trashContainer());

    // Already in the trash: no call.
    service->clearJournal();
    ASSERT_FALSE(change(held(id), Edit().to(ItemIdentifier::trashContainer())).error.has_value());
    EXPECT_TRUE(service->requests("DELETE").empty());

    // Put back under another name: one restore, no rename.
    service->clearJournal();
    const auto back = change(held(id), Edit().to(ItemIdentifier::rootContainer()).named("u.txt"));
    ASSERT_FALSE(back.error.has_value()) << back.error->what();
    EXPECT_FALSE(service->node(id)->deletedAt.has_value());
    EXPECT_EQ(remoteNamed("root", "u.txt")->id, id);
    EXPECT_EQ(restores(), 1u);
    EXPECT_EQ(patches(), 0u);
    EXPECT_TRUE(manager->signals().empty());
}

TEST_F(Modify, NewContentsOnTheCurrentVersionMakeANewVersion) {
    const auto id = file("notes.md", "old");
    const auto before = held(id);
    // 2097155 bytes: the three past a whole number of MiB show that the progress counts exact
    // bytes and is not rounded.
    const std::string bytes(2 * 1048576 + 3, 'n');
    auto pending = start(before, Edit().with(localFile("new", bytes)));
    const auto result = pending.wait();
    ASSERT_FALSE(result.error.has_value()) << result.error->what();
    EXPECT_EQ(result.item->itemIdentifier().rawValue(), id);
    EXPECT_EQ(result.item->documentSize(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_NE(result.item->itemVersion().contentVersion, before->itemVersion().contentVersion);
    EXPECT_EQ(service->node(id)->size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(pending.progress->totalUnitCount(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(pending.progress->completedUnitCount(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(service->nodes().size(), 2u);  // the root and the file: no copy
    EXPECT_TRUE(manager->signals().empty());
    EXPECT_FALSE(meta("toast").has_value());

    // One byte: progress of 1. Contents in the fields without a file: only the date step.
    auto tiny = start(held(id), Edit().with(localFile("one", "1")));
    ASSERT_FALSE(tiny.wait().error.has_value());
    EXPECT_EQ(tiny.progress->totalUnitCount(), 1);
    service->clearJournal();
    ASSERT_FALSE(change(held(id), Edit().also(Fields::contents)).error.has_value());
    EXPECT_EQ(uploadSessions(), 0u);
}

TEST_F(Modify, AnEditOfAnOldVersionBecomesAConflictCopy) {
    const auto id = file("Budget.xlsx");
    const auto stale = held(id);
    editElsewhere(id);
    const auto serviceVersion = service->node(id)->contentId;

    const auto result = change(stale, Edit().with(localFile("mine", "my edit")));
    ASSERT_FALSE(result.error.has_value()) << result.error->what();
    // The item stays the service's; the edit sits beside it.
    EXPECT_EQ(result.item->itemIdentifier().rawValue(), id);
    // The answer carries the other device's version as the item's own; the local edit lives on
    // only in the copy.
    EXPECT_EQ(result.item->itemVersion().contentVersion, *serviceVersion);
    const auto copy = remoteNamed("root", "Budget (conflicted copy from Test Mac).xlsx");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->size, 7);
    EXPECT_EQ(service->node(id)->contentId, serviceVersion);
    EXPECT_EQ(meta("toast"), "\u201c" "Budget.xlsx" "\u201d changed on another device, so your version was saved as "
                             "\u201c" "Budget (conflicted copy from Test Mac).xlsx" "\u201d.");
    EXPECT_TRUE(toastPosted());
    // The answer describes the original alone, so the signal is what leads the system to the new
    // copy.
    EXPECT_EQ(manager->signals().size(), 1u);

    // Again from the same old version: the next number, before the extension; no extension: after.
    ASSERT_FALSE(change(stale, Edit().with(localFile("mine2", "again"))).error.has_value());
    EXPECT_TRUE(remoteNamed("root", "Budget (conflicted copy from Test Mac) 2.xlsx").has_value());
    const auto notes = file("Notes");
    const auto staleNotes = held(notes);
    editElsewhere(notes);
    ASSERT_FALSE(change(staleNotes, Edit().with(localFile("n", "n"))).error.has_value());
    EXPECT_TRUE(remoteNamed("root", "Notes (conflicted copy from Test Mac)").has_value());
}

TEST_F(Modify, VersionsThatNeverConflict) {
    const auto id = file("v.txt");
    editElsewhere(id);
    for (const std::string& base : {std::string("folder"), std::string("\xc3\x28", 2)}) {
        // Built by hand because start() would send the held version as the base.
        auto changed = std::make_shared<fp::TemplateItem>(ItemIdentifier(id), ItemIdentifier::rootContainer(), "v.txt");
        const auto r = harness
                           ->startModifyItem(changed, fp::ItemVersion{base, "x"}, Fields::contents,
                                             localFile("c" + std::to_string(base.size()), "replaced"))
                           .wait();
        ASSERT_FALSE(r.error.has_value());
        EXPECT_EQ(r.item->itemIdentifier().rawValue(), id);
    }
    // The root and the file: although another device has edited it, neither base led to a conflict
    // copy. 8 is the length of "replaced", so the edit overwrote the contents.
    EXPECT_EQ(service->nodes().size(), 2u);
    EXPECT_EQ(service->node(id)->size, 8);
}

TEST_F(Modify, AnEditOfAFileTrashedElsewhereBringsItBack) {
    const auto id = file("plan.txt");
    const auto before = held(id);
    service->trashNode(id);

    const auto result = change(before, Edit().with(localFile("p", "edited plan")));
    ASSERT_FALSE(result.error.has_value()) << result.error->what();
    // The edit meets the trashed file, which is restored first and then gets the 11 bytes of
    // "edited plan".
    EXPECT_FALSE(service->node(id)->deletedAt.has_value());
    EXPECT_EQ(service->node(id)->size, 11);
    EXPECT_EQ(meta("toast"), "\u201c" "plan.txt" "\u201d was deleted on another device. Your edits brought it back.");
    EXPECT_TRUE(toastPosted());
    EXPECT_FALSE(manager->signals().empty());

    // When the upload then fails the file stays restored, and no one is told the edits came back.
    const auto other = file("other.txt");
    const auto otherBefore = held(other);
    service->trashNode(other);
    mirror().setMeta("toast", "before");
    // Only the upload fails, after the restore has gone through. The notice depends on the
    // upload's success, so the planted text has to survive.
    service->addFault("POST", "/?v1/uploads", Fault::error(403, "forbidden"), 1);
    const auto failed = change(otherBefore, Edit().with(localFile("o", "lost?")));
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_FALSE(service->node(other)->deletedAt.has_value());
    EXPECT_EQ(meta("toast"), "before");
    // toastPosted() answered true earlier in this test, so it reports what was posted since it was
    // last asked.
    EXPECT_FALSE(toastPosted());
}

TEST_F(Modify, AFailureLaterLeavesEarlierStepsDone) {
    const auto id = file("r.txt");
    // The rename comes before the contents and goes by another route, so the fault on uploads
    // leaves it alone. The file then has its new name and its old 14 bytes.
    service->addFault("POST", "/?v1/uploads", Fault::error(403, "forbidden"), 1);
    const auto failed = change(held(id), Edit().named("s.txt").with(localFile("s", "new")));
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(remoteNamed("root", "s.txt")->id, id);
    EXPECT_EQ(service->node(id)->size, static_cast<std::int64_t>(std::string("first contents").size()));
}

TEST_F(Modify, AnEditOfAFilePurgedElsewhereIsSavedAsARecoveredCopy) {
    const auto folder = idOf(createFolder(ItemIdentifier::rootContainer(), "Work"));
    const auto id = file("Plan.key", "v1", ItemIdentifier(folder));
    const auto before = held(id);
    service->trashNode(id);
    service->purgeNode(id);

    // Found purged by the sync before the upload.
    ASSERT_FALSE(toastPosted());
    auto pending = start(before, Edit().with(localFile("k", "keynote")));
    const auto result = pending.wait();
    ASSERT_TRUE(result.error.has_value());
    // The request fails although the edits are saved: this id is gone for good, and the error
    // names it so that the system can let go of the item.
    EXPECT_EQ(result.error->nonExistentItemIdentifier(), ItemIdentifier(id));
    const auto copy = remoteNamed(folder, "Plan (recovered).key");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->size, 7);
    EXPECT_EQ(meta("toast"), "\u201c" "Plan.key" "\u201d was deleted on another device, so your edits were saved as "
                             "\u201c" "Plan (recovered).key" "\u201d.");
    EXPECT_TRUE(toastPosted());
    // The error mentions only the lost id, so the signal has to lead the system to the recovered
    // copy.
    EXPECT_EQ(manager->signals().size(), 1u);
    EXPECT_FALSE(meta("lastUploadDone").has_value());

    // Already purged in the mirror: the next number. Without usable contents: only the error.
    const auto again = change(before, Edit().with(localFile("k2", "keynote 2")));
    ASSERT_TRUE(again.error.has_value());
    EXPECT_TRUE(remoteNamed(folder, "Plan (recovered) 2.key").has_value());
    service->clearJournal();
    // With the purge already in the mirror and no contents to save, the request is answered
    // without asking the service.
    const auto rename = change(before, Edit().named("Other.key"));
    EXPECT_EQ(rename.error->nonExistentItemIdentifier(), ItemIdentifier(id));
    EXPECT_TRUE(service->journal().empty());

    // The copy's upload failing is the request's failure.
    service->addFault("POST", "/?v1/uploads", Fault::error(403, "forbidden"), 1);
    const auto failed = change(before, Edit().with(localFile("k3", "x")));
    ASSERT_TRUE(failed.error.has_value());
    // Naming the id as gone here would let the system drop the item while the edits are saved
    // nowhere.
    EXPECT_FALSE(failed.error->nonExistentItemIdentifier().has_value());
}

TEST_F(Modify, ARecoveredCopyWhoseFolderIsGoneLandsInTheRoot) {
    // The folder purged too, and the mirror knows: straight into the root.
    const auto folder = idOf(createFolder(ItemIdentifier::rootContainer(), "Old"));
    const auto id = file("Notes", "v1", ItemIdentifier(folder));
    const auto before = held(id);
    service->trashNode(folder);
    service->purgeNode(folder);
    // Neither the file nor its folder is left, so the copy can't go beside the original.
    ASSERT_TRUE(change(before, Edit().with(localFile("a", "abc"))).error.has_value());
    EXPECT_TRUE(remoteNamed("root", "Notes (recovered)").has_value());

    // A folder the mirror never heard of, gone from the service too: the service refuses it as
    // a parent, and the edits go into the root instead of being lost. Only a folder that is not
    // found or gone for good sends them there.
    struct Case {
        const char* why;
        std::optional<Fault> refusal;  // the service's own answer when none
        // Also decides the error expected: the lost id when the edits were saved, the plain
        // failure otherwise.
        bool savedInRoot;
    };
    const std::vector<Case> cases = {
        {"not found: the service's own answer for a folder it does not have", std::nullopt, true},
        {"gone for good", Fault::error(410, "gone", "The folder is gone."), true},
        {"a refusal of another kind is the request's failure", Fault::error(403, "forbidden"), false},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.why);
        const std::string lostId = "lost-file-" + std::to_string(n);
        const std::string name = "Draft " + std::to_string(n);
        // Starts from the file that the first half left purged in the mirror, so the new record is
        // purged too and the edit goes straight to the recovered copy, aimed at a folder neither
        // side knows.
        LocalNode lost = *mirror().node(id);
        lost.id = lostId;
        lost.parentId = "never-seen-folder";
        lost.name = name + ".txt";
        lost.seq = mirror().maxSeq() + 1;
        mirror().upsert(lost);
        // The fault answers once, for the upload into the lost folder. After 410 the second try,
        // into the root, gets through; after 403 there is no second try.
        if (c.refusal) service->addFault("POST", "/?v1/uploads", *c.refusal, 1);
        const auto draft =
            std::make_shared<fp::TemplateItem>(ItemIdentifier(lostId), ItemIdentifier::rootContainer(), lost.name);
        const auto result =
            harness->startModifyItem(draft, fp::ItemVersion{}, Fields::contents, localFile(lostId, "draft")).wait();
        ASSERT_TRUE(result.error.has_value());
        if (c.savedInRoot) {
            EXPECT_EQ(result.error->nonExistentItemIdentifier(), ItemIdentifier(lostId));
        } else {
            EXPECT_FALSE(result.error->nonExistentItemIdentifier().has_value());
        }
        // Numbers keep the cases apart: with n = 1 the item is "Draft 1.txt" and the copy "Draft 1
        // (recovered).txt".
        EXPECT_EQ(remoteNamed("root", name + " (recovered).txt").has_value(), c.savedInRoot);
    }
}

TEST_F(Modify, ContainersAreNoItems) {
    for (const auto& container : {ItemIdentifier::trashContainer(), ItemIdentifier::workingSet()}) {
        auto changed = std::make_shared<fp::TemplateItem>(container, ItemIdentifier::rootContainer(), "x");
        const auto r = harness->startModifyItem(changed, {}, Fields::filename, std::nullopt).wait();
        ASSERT_TRUE(r.error.has_value());
        EXPECT_TRUE(r.error->is(fp::ErrorCode::noSuchItem));
        // Containers are refused as such, without naming an id as gone; an unknown id, below, is
        // named so the system can drop it.
        EXPECT_FALSE(r.error->nonExistentItemIdentifier().has_value());
    }
    auto unknown = std::make_shared<fp::TemplateItem>(ItemIdentifier("nope"), ItemIdentifier::rootContainer(), "x");
    const auto r = harness->startModifyItem(unknown, {}, Fields::filename, std::nullopt).wait();
    EXPECT_EQ(r.error->nonExistentItemIdentifier(), ItemIdentifier("nope"));
}

// Across requests: a file made here, edited on another device, then edited here from the old
// version; the folder then holds both.
TEST_F(Modify, BothEditsSurviveAcrossDevices) {
    const auto folder = idOf(createFolder(ItemIdentifier::rootContainer(), "Shared"));
    const auto id = file("todo.txt", "buy milk", ItemIdentifier(folder));
    ASSERT_EQ(mirror().children(folder).size(), 1u);
    const auto mine = held(id);

    editElsewhere(id);
    ASSERT_FALSE(change(mine, Edit().with(localFile("todo", "buy milk and eggs"))).error.has_value());

    const auto listed = mirror().children(folder);
    // The mirror lists the copy as soon as the request is answered, with no sync asked for by the
    // test.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "todo (conflicted copy from Test Mac).txt");
    EXPECT_EQ(listed[0].size, 17);
    EXPECT_EQ(listed[1].name, "todo.txt");
    EXPECT_EQ(listed[1].contentId, service->node(id)->contentId);
}

}  // namespace
}  // namespace vt::fpwrite
