/*
 * Checks how the drive turns names into items and back: lookup, listing, attributes, directory
 * versions and content tags. A test usually puts nodes on the fake service, calls `sync()` so that
 * the mirror database holds them, and then asks the drive, whose answers join mirror rows with the
 * local entries of a directory's overlay. Items in the drive's tree tie a host id to a node and
 * outlive single calls, so many checks compare ids from one call with those from another. Some
 * tests write to the mirror or the tree directly to reach states that plain syncing would not
 * give, taking the tree's lock where they change it.
 */
#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "framework/streaming/DriveTree.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

// Adds to the shared fixture the two set-ups these tests need beyond ordinary remote files: names
// that clash only in case, and local overlay entries made without going through `createFile`.
class StreamingNamespace : public StreamingTest {
protected:
    // The names of a listing, in its order.
    std::vector<std::string> names(std::uint64_t dir) {
        std::vector<std::string> out;
        for (const auto& e : drive->entries(dir)) out.push_back(e.name);
        return out;
    }
    // A file whose name tag is made from another text, so the service accepts two names that
    // differ only in case in one folder (as a service that compared tags differently would).
    RemoteNode remoteFileWithOwnTag(const std::string& parent, const std::string& name) {
        // The counter makes each tag text new: the first "a.txt" is tagged from "a.txt", the byte
        // 1 and "1", the next "A.txt" from its own name with "2". Only the tag is altered; the
        // sealed name is the real one, so the drive still reads the plain spelling.
        const auto tagText = name + "\x01" + std::to_string(++tagCounter_);
        return service->addFile(parent, seal(name), tag(parent, tagText), std::string(21, 'x'), 5, "d3JhcHBlZC1rZXk");
    }
    int tagCounter_ = 0;
    // A pending item of the drive in a directory's overlay.
    std::shared_ptr<StreamingDrive::Item> pendingItem(std::uint64_t id, const std::string& name, std::uint64_t dir) {
        auto made = std::make_shared<StreamingDrive::Item>(id, false, StreamingDrive::Backing::pending(), dir, name, 7, 7);
        // The overlay is shared with host calls on other threads, so it changes only under the
        // tree's lock. The lock is released on return, which leaves a moment for others to see the
        // entry before a caller removes it.
        std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
        drive->tree().addToOverlay(made, dir);
        return made;
    }
};

// Lookup has to ignore case and Unicode composition, yet give the exact spelling priority when two
// nodes differ only in case. Each row checks the node behind the answer as well as the name, since
// a right name on the wrong node would otherwise pass.
TEST_F(StreamingNamespace, LookupFindsAnyCaseAndPrefersTheExactSpelling) {
    const auto readme = remoteFile("root", "ReadMe.txt");
    const auto ete = remoteFolder("root", "été");
    const auto lower = remoteFileWithOwnTag("root", "a.txt");
    const auto upper = remoteFileWithOwnTag("root", "A.txt");
    sync();

    struct Case {
        std::string asked;
        std::string nodeId;
        std::string stored;
        const char* why;
    };
    // The third row mixes forms within one name: its first é is an e with a combining accent, its
    // last is a single code point. Matching therefore can't rely on the asked name being wholly in
    // one form.
    const Case cases[] = {
        {"README.TXT", readme.id, "ReadMe.txt", "ASCII case is ignored through the database"},
        {"ÉTÉ", ete.id, "été", "non-ASCII case needs the full folding"},
        {"e\xCC\x81t\xC3\xA9", ete.id, "été", "a decomposed spelling finds the composed name"},
        {"a.txt", lower.id, "a.txt", "of two case variants the exact one wins"},
        {"A.txt", upper.id, "A.txt", "of two case variants the exact one wins, either way"},
    };
    for (const auto& c : cases) {
        const auto found = drive->lookup(c.asked, StreamingDrive::rootID);
        EXPECT_EQ(found.name, c.stored) << c.why;
        EXPECT_EQ(drive->nodeId(found.id), c.nodeId) << c.why;
    }
    // The id follows from the node's id alone as long as no other item holds it; a later test
    // covers the case where it is taken.
    EXPECT_EQ(idOf("README.TXT"), StreamingDrive::fileID(readme.id)) << "a node without an item gets its hashed id";
    EXPECT_EQ(idOf("readme.txt"), idOf("README.TXT")) << "a second lookup returns the same item";

    const auto listed = names(StreamingDrive::rootID);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "a.txt") + std::count(listed.begin(), listed.end(), "A.txt"), 2)
        << "both case variants are listed";
    EXPECT_EQ(errnoOf([&] { drive->lookup("missing.txt", StreamingDrive::rootID); }), ENOENT);
    // Byte C3 opens a two-byte sequence, but 28 is no continuation byte, so the name is malformed.
    // That is EINVAL rather than ENOENT: such a name is refused, not searched for and missed.
    EXPECT_EQ(errnoOf([&] { drive->lookup("\xC3\x28", StreamingDrive::rootID); }), EINVAL) << "a host name that is not UTF-8";
}

// Canonically equivalent spellings are one name, whichever spelling is asked and whichever is
// stored: a new file keeps the spelling it was made with until its upload, then shows the
// service's composed one. Another case stays another name (see the rename tests).
TEST_F(StreamingNamespace, CanonicallyEquivalentSpellingsAreOneName) {
    constexpr std::uint64_t root = StreamingDrive::rootID;
    const auto composed = [](const std::string& stem) { return stem + "\xC3\xA9.txt"; };      // é as one code point
    const auto decomposed = [](const std::string& stem) { return stem + "e\xCC\x81.txt"; };  // e and a combining accent
    // The four rows cross uploaded or not with the spelling asked. Each has its own stem, so that
    // no row meets a name left by another.
    struct Case {
        const char* what;
        std::string stem;
        bool uploaded;
        bool askComposed;
    };
    // The rows not uploaded run first, while uploads are held.
    const std::vector<Case> cases = {
        {"made decomposed, not yet uploaded, asked composed", "a-caf", false, true},
        {"made decomposed, not yet uploaded, asked decomposed", "b-caf", false, false},
        {"made decomposed and uploaded, asked composed", "c-caf", true, true},
        {"made decomposed and uploaded, asked decomposed", "d-caf", true, false},
    };
    // The queue has to drain before the sync: only then does the mirror receive the uploaded node,
    // and with it the composed name the checks expect.
    const auto upload = [&] {
        uploadsOn();
        ASSERT_TRUE(drained());
        sync();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto asked = c.askComposed ? composed(c.stem) : decomposed(c.stem);
        const auto made = drive->createFile(decomposed(c.stem), root).id;
        save(made, "first");
        if (c.uploaded) upload();
        const auto stored = c.uploaded ? composed(c.stem) : decomposed(c.stem);

        EXPECT_EQ(drive->lookup(asked, root), (StreamingDrive::NamedID{made, stored}));
        // A taken name blocks files and folders alike, and in either spelling, so both kinds of
        // creation have to fail with EEXIST.
        EXPECT_EQ(errnoOf([&] { drive->createFile(asked, root); }), EEXIST);
        EXPECT_EQ(errnoOf([&] { drive->createDirectory(asked, root); }), EEXIST);

        // An editor's save: a new file renamed onto the name replaces the file, whether or not
        // the host names it. An uploaded file's saves each go up before the next.
        for (const bool hostNamesIt : {false, true}) {
            // Taken before the rename, because afterwards the same name leads to the new file. In
            // the first round this is `made`; in the second it is the file that the first round
            // renamed into place.
            const auto replaced = idOf(asked);
            const std::string contents = hostNamesIt ? "third" : "second";
            const auto saved = drive->createFile(c.stem + ".tmp", root).id;
            save(saved, contents);
            // Without an id the drive has to find the file being replaced by itself, through the
            // equivalent spelling; with one, the host has already found it.
            const std::optional<std::uint64_t> over = hostNamesIt ? std::optional(replaced) : std::nullopt;
            ASSERT_EQ(errnoOf([&] { drive->rename(saved, root, "", asked, root, over); }), 0);
            EXPECT_EQ(idOf(composed(c.stem)), saved);
            EXPECT_EQ(idOf(decomposed(c.stem)), saved);
            // The replaced item stays in the tree, marked as unlinked, so its id can still be
            // looked up here though its name now belongs to the new file.
            EXPECT_TRUE(drive->tree().item(replaced)->unlinked);
            const auto entries = drive->entries(root);
            // Counting by folded name catches a listing that shows the old and the new file side
            // by side under different spellings, which a comparison of exact names would miss.
            EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                    [&](const auto& e) { return StreamingDrive::folded(e.name) == StreamingDrive::folded(asked); }),
                      1);
            if (c.uploaded) {
                upload();
                const auto onService = remoteTexts();
                EXPECT_EQ(onService.count(decomposed(c.stem)), 0u);
                // The count is checked first because `at` throws on a missing key; this way a lost
                // upload shows up as a readable mismatch.
                EXPECT_EQ(onService.count(composed(c.stem)) ? onService.at(composed(c.stem)) : "<missing>", contents);
                EXPECT_EQ(drive->lookup(asked, root), (StreamingDrive::NamedID{saved, composed(c.stem)}));
            }
        }

        // The name passed to `remove` is the one lookup returned, which may differ from the
        // spelling asked. Afterwards neither spelling may find anything.
        const auto found = drive->lookup(asked, root);
        drive->remove(found.id, found.name, root);
        EXPECT_EQ(errnoOf([&] { drive->lookup(composed(c.stem), root); }), ENOENT);
        EXPECT_EQ(errnoOf([&] { drive->lookup(decomposed(c.stem), root); }), ENOENT);
    }
}

TEST_F(StreamingNamespace, TrashedPurgedAndUnusableNodesStayHidden) {
    remoteFile("root", "kept.txt");
    const auto trashed = remoteFile("root", "trashed.txt");
    const auto purged = remoteFile("root", "purged.txt");
    service->trashNode(trashed.id);
    service->trashNode(purged.id);
    service->purgeNode(purged.id);
    sync();
    // The mirror is shared with other processes: rows it holds are not trusted to be usable names.
    // 86 decomposed "é" make 258 bytes; composed, the same name is 172 bytes.
    std::string decomposed;
    std::string composed;
    for (int i = 0; i < 86; ++i) {
        decomposed += "e\xCC\x81";
        composed += "\xC3\xA9";
    }
    // Each row needs its own id and sequence number. The id uses the value before the increment
    // and `seq` the one after: the first row is "bad-1000000" with sequence 1000001.
    std::int64_t seq = 1'000'000;
    // The explicit length 6 keeps the bytes after the NUL; built from the bare literal, the string
    // would end at "nul" and the row would be an ordinary, usable name.
    for (const std::string& bad : std::vector<std::string>{"a/b", "..", ".", "", std::string(256, 'n'), std::string("nul\0in", 6),
                                                          std::string("\xFF\xFE"), "\xC3\x89t\xC3\xA9/x", decomposed}) {
        LocalNode row;
        row.id = "bad-" + std::to_string(seq);
        row.parentId = "root";
        row.name = bad;
        row.seq = ++seq;
        // Writing straight to the mirror goes around the sync, so what hides these rows has to be
        // the drive's own check as it reads them.
        mirror->upsert(row);
    }

    EXPECT_EQ(names(StreamingDrive::rootID), (std::vector<std::string>{"kept.txt"}));
    struct Case {
        std::string asked;
        int expected;
        const char* why;
    };
    // Length is judged on the bytes as asked, before composing: 256 bytes give ENAMETOOLONG, 255
    // are searched for and give ENOENT. So the decomposed name fails at 258 bytes, while its
    // composed form of 172 passes the limit and then misses, because the row it matches is itself
    // unusable.
    const std::vector<Case> cases = {
        {"trashed.txt", ENOENT, "in the trash"},
        {"purged.txt", ENOENT, "purged"},
        {"a/b", ENOENT, "a separator, asked as stored"},
        {"A/B", ENOENT, "a separator, asked in another case"},
        {"\xC3\xA9t\xC3\xA9/x", ENOENT, "a separator, found only by the full folding"},
        {std::string(256, 'n'), ENAMETOOLONG, "too long, asked as stored"},
        {std::string(255, 'n'), ENOENT, "too long: a shorter name is another name"},
        {std::string("nul\0in", 6), ENOENT, "a NUL, asked as stored"},
        {"nul", ENOENT, "a NUL: the part before it is another name"},
        {"", ENOENT, "empty"},
        {composed, ENOENT, "too long as stored, short enough once composed"},
        {decomposed, ENAMETOOLONG, "too long, asked decomposed as stored"},
        {"\xFF\xFE", EINVAL, "not UTF-8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errnoOf([&] { drive->lookup(c.asked, StreamingDrive::rootID); }), c.expected) << c.why;
    }
    // "." and ".." always mean the directory and its parent, never a row of that name.
    EXPECT_EQ(drive->lookup(".", StreamingDrive::rootID).id, StreamingDrive::rootID);
    EXPECT_EQ(drive->lookup("..", StreamingDrive::rootID).id, StreamingDrive::rootID);
}

TEST_F(StreamingNamespace, AttributesOfFilesAndFolders) {
    const auto folder = remoteFolder("root", "Docs");
    const auto file = remoteFile(folder.id, "report.pdf", 1234);
    sync();
    const auto folderId = idOf("Docs");
    const auto fileId = idOf("report.pdf", folderId);

    const auto f = drive->attributes(fileId);
    // The values go by position: the third is false for a file and true for the folder below, and
    // the modification time is expected twice, in the fifth and the last place.
    EXPECT_EQ(f, (DriveAttributes{fileId, folderId, false, 1234, file.mtime, file.ctime, false, file.mtime}));
    const auto d = drive->attributes(folderId);
    EXPECT_EQ(d, (DriveAttributes{folderId, StreamingDrive::rootID, true, folder.size, folder.mtime, folder.ctime, false, folder.mtime}));
    // The root has two answers for its parent: its attributes name `parentOfRootID`, while a
    // lookup of ".." in it stays at the root, as checked below.
    EXPECT_EQ(drive->attributes(StreamingDrive::rootID).parent, StreamingDrive::parentOfRootID);

    const auto listed = drive->entries(folderId);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].attributes, f) << "a listing agrees with the item's attributes";

    EXPECT_EQ(drive->lookup(".", folderId), (StreamingDrive::NamedID{folderId, "."}));
    EXPECT_EQ(drive->lookup("..", folderId), (StreamingDrive::NamedID{StreamingDrive::rootID, ".."}));
    EXPECT_EQ(drive->lookup("..", StreamingDrive::rootID), (StreamingDrive::NamedID{StreamingDrive::rootID, ".."}));
    // "." needs no search among children, yet the item still has to be a directory.
    EXPECT_EQ(errnoOf([&] { drive->lookup(".", fileId); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { drive->entries(fileId); }), ENOTDIR);
    // ESTALE means that no item has this id. An item whose node has since gone gives ENOENT
    // instead, as the next test shows.
    EXPECT_EQ(errnoOf([&] { drive->attributes(0x1234); }), ESTALE) << "an id the drive never handed out";
}

TEST_F(StreamingNamespace, ANodeDeletedElsewhereKeepsAttributesOnlyWhileOpen) {
    const auto file = remoteFile("root", "gone.txt", 9);
    sync();
    const auto id = idOf("gone.txt");
    service->trashNode(file.id);
    sync();
    // The sync took the node away, but the item is still in the tree. With nothing open on it, the
    // drive reports the file as missing.
    EXPECT_EQ(errnoOf([&] { drive->attributes(id); }), ENOENT);
    {
        // The open state is set by hand, under the lock, since the node has already gone. The size
        // is set as well because there is no row left to supply it.
        std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
        drive->tree().item(id)->openRead = true;
        drive->tree().item(id)->size = 9;
    }
    EXPECT_EQ(drive->attributes(id).size, 9) << "an open file still answers from its item";
}

// A failed read must never look like an absent name: a host told ENOENT could take the file for
// deleted. Each operation therefore has to report EIO and log the failure once, and has to work
// again when the database does.
TEST_F(StreamingNamespace, ABrokenDatabaseIsAnIOErrorNeverAMissingName) {
    const auto folder = remoteFolder("root", "Docs");
    remoteFile(folder.id, "report.pdf", 1234);
    sync();
    const auto folderId = idOf("Docs");
    const auto fileId = idOf("report.pdf", folderId);
    // A new file that exists only locally, made while the database still works, so that the rename
    // row fails on reading its target and not on its source.
    const auto draftId = drive->createFile("draft.txt", folderId).id;
    std::mutex linesLock;
    std::vector<std::string> lines;
    drive->setLog([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(linesLock);
        lines.push_back(line);
    });

    // Renaming the table makes queries that name it fail while its rows stay intact, so the same
    // data can be put back afterwards.
    mirror->db.exec("ALTER TABLE nodes RENAME TO nodes_away");
    struct Case {
        const char* operation;
        std::function<void()> run;
    };
    // The name that was never there matters as much as the known one: with the database
    // unreadable, the drive can't tell them apart and must say EIO for both.
    const Case cases[] = {
        {"lookup of a known name", [&] { drive->lookup("report.pdf", folderId); }},
        {"lookup of a name never there", [&] { drive->lookup("other.pdf", folderId); }},
        {"attributes", [&] { drive->attributes(fileId); }},
        {"entries", [&] { drive->entries(folderId); }},
        {"open", [&] { drive->open(fileId, true, false); }},
        {"read", [&] { drive->read(fileId, 0, 100); }},
        {"statistics", [&] { drive->statistics(); }},
        {"truncation of a synced file", [&] { drive->setSize(fileId, 0); }},
        {"rename of a new file onto a name", [&] { drive->rename(draftId, folderId, "draft.txt", "report.pdf", folderId, std::nullopt); }},
    };
    for (const auto& c : cases) {
        // The lock is held only for the count and released before the operation runs. The log
        // callback takes the same non-recursive mutex, so holding it across the call could
        // deadlock.
        std::size_t before = 0;
        {
            std::lock_guard<std::mutex> guard(linesLock);
            before = lines.size();
        }
        EXPECT_EQ(errnoOf(c.run), EIO) << c.operation;
        std::lock_guard<std::mutex> guard(linesLock);
        // An assertion rather than an expectation, because `lines.back()` below needs at least one
        // line.
        ASSERT_EQ(lines.size(), before + 1) << c.operation << ": one line for the failed read";
        EXPECT_NE(lines.back().find("couldn't read the drive's database"), std::string::npos) << lines.back();
    }
    EXPECT_EQ(StreamingDrive::errnoFor(SQLiteDB::DBError("disk I/O error")), EIO);

    // Nothing was taken for gone: with the table back every name and attribute answers again.
    mirror->db.exec("ALTER TABLE nodes_away RENAME TO nodes");
    EXPECT_EQ(drive->lookup("report.pdf", folderId).id, fileId);
    EXPECT_EQ(drive->attributes(fileId).size, 1234);
    // The two entries are the synced report.pdf and the local draft.txt.
    EXPECT_EQ(drive->entries(folderId).size(), 2u);
    EXPECT_EQ(drive->lookup("draft.txt", folderId).id, draftId) << "the failed rename changed nothing";
    // The callback holds references to `lines` and `linesLock`, which end with this test body
    // while the drive belongs to the fixture, so it has to be taken off first.
    drive->setLog(nullptr);
}

// An entry of a listing that can't be read fails the listing: it is never left out because its
// read failed. The entry is set up as a listing meets a new file whose upload ends while the
// folder is listed: an entry of the folder's own whose item stands for a node by the time it is
// read. That node's row is what can't be read.
TEST_F(StreamingNamespace, AnEntryThatCannotBeReadFailsItsListing) {
    const auto docs = remoteFolder("root", "Docs");
    const auto report = remoteFile(docs.id, "report.pdf", 1234);
    sync();
    // The item stands for a node inside Docs. Putting it in the root's overlay makes the root's
    // listing read it as an entry of its own, apart from the root's children in the mirror.
    const auto entry = drive->tree().item(idOf("report.pdf", idOf("Docs")));
    {
        std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
        drive->tree().addToOverlay(entry, StreamingDrive::rootID);
    }
    // Shows that the entry is listed while its row can be read, so the EIO below comes from the
    // broken row alone.
    EXPECT_EQ(names(StreamingDrive::rootID), (std::vector<std::string>{"Docs", "report.pdf"}));
    breakRows({report.id});
    EXPECT_EQ(errnoOf([&] { drive->entries(StreamingDrive::rootID); }), EIO);
    mendRows();
    // A node that is gone is another matter: its entry is simply not there.
    service->trashNode(report.id);
    sync();
    // The test never takes the entry out of the overlay; the listing leaves it out because its
    // node has gone.
    EXPECT_EQ(names(StreamingDrive::rootID), (std::vector<std::string>{"Docs"}));
}

// The version is what tells a host that a cached listing is out of date, so it has to move for
// remote and for local changes and stand still otherwise. Only equality is compared, so nothing
// here depends on versions growing.
TEST_F(StreamingNamespace, DirectoryVersionFollowsChildrenAndTheOverlay) {
    const auto folder = remoteFolder("root", "Box");
    const auto child = remoteFile(folder.id, "one.txt");
    sync();
    const auto box = idOf("Box");
    const auto v1 = drive->directoryVersion(box);
    EXPECT_EQ(drive->directoryVersion(box), v1) << "an unchanged directory keeps its version";

    remoteRename(child.id, "renamed.txt");
    sync();
    const auto v2 = drive->directoryVersion(box);
    EXPECT_NE(v2, v1) << "a changed child changes the version";

    remoteFile(folder.id, "two.txt");
    sync();
    const auto v3 = drive->directoryVersion(box);
    EXPECT_NE(v3, v2) << "a new child changes the version";

    drive->tree().bump(box);
    EXPECT_NE(drive->directoryVersion(box), v3) << "a local change of the listing changes the version";
    // An id without a directory gives a fixed version instead of an error, unlike `attributes`,
    // which fails for an unknown id.
    EXPECT_EQ(drive->directoryVersion(0xDEAD), 1u) << "an unknown directory";
}

TEST_F(StreamingNamespace, OverlayEntriesHideRemoteNamesAndSortWithThem) {
    remoteFile("root", "notes.txt");
    remoteFile("root", "b.txt");
    remoteFile("root", "d.txt");
    sync();
    const auto mine = pendingItem(drive->tree().randomID(), "NOTES.txt", StreamingDrive::rootID);
    pendingItem(drive->tree().randomID(), "C.txt", StreamingDrive::rootID);

    EXPECT_EQ(drive->lookup("notes.txt", StreamingDrive::rootID), (StreamingDrive::NamedID{mine->id, "NOTES.txt"}));
    // The order ignores case and mixes local with remote names. By plain bytes "C.txt" and
    // "NOTES.txt" would come before "b.txt", as capitals have lower codes. The remote notes.txt is
    // missing because the local name covers it in any case.
    EXPECT_EQ(names(StreamingDrive::rootID), (std::vector<std::string>{"b.txt", "C.txt", "d.txt", "NOTES.txt"}));
    EXPECT_TRUE(drive->tree().exists("c.TXT", *drive->tree().item(StreamingDrive::rootID)));

    {
        std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
        drive->tree().removeFromOverlay(*mine, StreamingDrive::rootID);
    }
    // Hiding lasts only as long as the overlay entry: the remote row was never changed, so nothing
    // has to be restored.
    EXPECT_EQ(drive->lookup("notes.txt", StreamingDrive::rootID).name, "notes.txt") << "the remote child shows again";
}

TEST_F(StreamingNamespace, ANodeWhoseHashedIdIsTakenGetsARandomIdThatSticks) {
    const auto folder = remoteFolder("root", "Taken");
    const auto file = remoteFile("root", "x.txt");
    sync();
    // Something else already holds the hashed id of the file's node.
    pendingItem(StreamingDrive::fileID(file.id), "placeholder", idOf("Taken"));

    // The first lookup finds the hashed id held by another item and has to settle on a different
    // one. From then on the node must keep it, since a host may already be using that id.
    const auto id = idOf("x.txt");
    EXPECT_NE(id, StreamingDrive::fileID(file.id));
    EXPECT_GE(id, 0x8000'0000'0000'0010ull) << "random ids have the top bit set";
    EXPECT_EQ(idOf("X.TXT"), id) << "later lookups find the same item";
    // This listing has to check whether a node already has an item; working the id out from the
    // node again would give the placeholder's.
    const auto listed = drive->entries(StreamingDrive::rootID);
    const auto entry = std::find_if(listed.begin(), listed.end(), [](const DriveEntry& e) { return e.name == "x.txt"; });
    ASSERT_NE(entry, listed.end());
    EXPECT_EQ(entry->attributes.id, id) << "a listing hands out the item's id, not the hashed one";
    (void)folder;
}

}  // namespace
}  // namespace vt::streamingtest

namespace vt::streamingtest {
namespace {

// Host threads look up, read attributes and list while the mirror takes a sync and the overlay
// changes: every answer stays consistent (one id per node) and nothing races.
TEST_F(StreamingNamespace, ConcurrentHostCallsAgreeOnIds) {
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back("f" + std::to_string(i) + ".txt");
        remoteFile("root", files.back());
    }
    sync();
    // Added after the sync, so these ten are still unknown to the mirror and arrive while the
    // other threads are reading.
    for (int i = 0; i < 10; ++i) remoteFile("root", "late" + std::to_string(i) + ".txt");

    // Each thread writes only to its own row, and the rows have their full size from the start, so
    // `seen` needs no lock.
    std::vector<std::vector<std::uint64_t>> seen(4, std::vector<std::uint64_t>(files.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < files.size(); ++i) {
                    // The offset makes the threads start on different files, so they race to make
                    // different items first. With 20 files, thread 3 at `i` = 18 asks for index 1,
                    // and each thread still covers every file once a round.
                    const auto found = drive->lookup(files[(i + t) % files.size()], StreamingDrive::rootID);
                    EXPECT_EQ(drive->attributes(found.id).id, found.id);
                    seen[t][(i + t) % files.size()] = found.id;
                }
                // Only a lower bound holds here: late files and a local entry may or may not be
                // present at this moment.
                EXPECT_GE(drive->entries(StreamingDrive::rootID).size(), files.size());
                drive->directoryVersion(StreamingDrive::rootID);
            }
        });
    }
    threads.emplace_back([&] { sync(); });
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            const auto made = pendingItem(drive->tree().randomID(), "local" + std::to_string(i), StreamingDrive::rootID);
            std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
            drive->tree().removeFromOverlay(*made, StreamingDrive::rootID);
        }
    });
    for (auto& th : threads) th.join();
    for (std::size_t t = 1; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[0]) << "every thread got the same id for each node";
    // 20 files from the first sync and 10 late ones; the local entries have all been removed by
    // the time the threads are joined.
    EXPECT_EQ(drive->entries(StreamingDrive::rootID).size(), 30u);
}

// A listing that makes items hands out ids the host may use at once, as found names, without a
// lookup of each: the same ids a lookup gives, the taken hashed id included.
TEST_F(StreamingNamespace, AListingThatMakesItemsHandsOutIdsUsableAtOnce) {
    const auto taken = remoteFile("root", "taken.txt", 7);
    remoteFile("root", "plain.txt", 9);
    remoteFolder("root", "Docs");
    sync();
    // Holds the hashed id of taken.txt, so the listing below has to give that file another id. It
    // is also an entry of the root itself, the fourth beside the two files and the folder.
    pendingItem(StreamingDrive::fileID(taken.id), "placeholder", StreamingDrive::rootID);

    const auto plain = drive->entries(StreamingDrive::rootID);
    const auto unmade = std::find_if(plain.begin(), plain.end(), [](const DriveEntry& e) { return e.name == "plain.txt"; });
    ASSERT_NE(unmade, plain.end());
    EXPECT_EQ(errnoOf([&] { drive->attributes(unmade->attributes.id); }), ESTALE) << "a plain listing makes no items";

    // With `true` the listing makes the missing items, so each id it returns can be passed to
    // `attributes` straight away.
    const auto listed = drive->entries(StreamingDrive::rootID, true);
    ASSERT_EQ(listed.size(), 4u);
    for (const auto& entry : listed) {
        EXPECT_EQ(drive->attributes(entry.attributes.id), entry.attributes) << entry.name;
        EXPECT_EQ(drive->lookup(entry.name, StreamingDrive::rootID).id, entry.attributes.id) << entry.name;
    }
    const auto again = drive->entries(StreamingDrive::rootID, true);
    ASSERT_EQ(again.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(again[i].attributes, listed[i].attributes) << "a second listing finds the same items";
}

// The tag of a file's contents stays while they do and changes with a new version from another
// device, even one of the same size and time.
TEST_F(StreamingNamespace, AContentTagChangesWithANewVersionOnly) {
    constexpr std::int64_t when = 1'700'000'000'000;
    // "first" and "other" are both 5 bytes long and carry the same time, so neither size nor time
    // can give the new version away.
    const auto first = putRemote("root", "tagged.txt", "first", std::nullopt, when);
    sync();
    const auto id = idOf("tagged.txt");
    const auto tag = drive->contentTag(id);
    EXPECT_EQ(drive->contentTag(id), tag);
    putRemote("root", "tagged.txt", "other", first.id, when);
    sync();
    // Confirms that the size really stayed the same, without which the changed tag would prove
    // less.
    EXPECT_EQ(drive->attributes(id).size, 5);
    EXPECT_NE(drive->contentTag(id), tag);
}

}  // namespace
}  // namespace vt::streamingtest
