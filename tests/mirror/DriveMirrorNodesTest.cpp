/*
 * Runs a DriveMirror against a real SQLite file in a fixture folder and checks what it stores,
 * refuses and returns. Most tests push pages of RemoteNode rows through apply, which opens the
 * sealed names with the fixture's keys, and then read the rows back through the query methods. The
 * seq on a row decides which copy of a node survives, so the numbers in the test pages matter as
 * much as their order. Failures are provoked through the raw db handle with triggers, renamed
 * tables and dropped tables. The last tests run threads over one mirror, and then over two
 * connections to the same file.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/SchemeLabels.h"
#include "framework/store/DriveMirror.h"
#include "platform/log/Log.h"
#include "tests/mirror/MirrorTestSupport.h"

namespace vt {
namespace {

using testsupport::MirrorFixture;

// Keeps the order of the input, so comparing the result with a literal list checks the sorting of
// a query as well as its contents.
std::vector<std::string> names(const std::vector<LocalNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

// Like names, this keeps the query's order. Tests that don't care about order sort the result
// themselves before comparing.
std::vector<std::string> ids(const std::vector<LocalNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.id);
    return out;
}

using DriveMirrorOpenTest = MirrorFixture;

// Checks the file mode right after opening, then writes, closes and reopens to show that rows,
// cursor and schema come back from disk.
TEST_F(DriveMirrorOpenTest, DatabaseIsPrivateAndSchemaSurvivesReopening) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / "drive.sqlite").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions to
    // compare with owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // These writes have to come before the second stat, because they put data into the write-ahead
    // log whose mode is checked next.
    mirror->apply({rootNode(), remote("f1", "root", "a.txt", 2)}, keys);
    mirror->setCursor(9);
    // The write-ahead log holds the same data and must be just as private.
    ASSERT_EQ(::stat((dir / "drive.sqlite-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The old connection is closed first. Assigning the new mirror directly would open the second
    // connection while the first was still alive, and the reads below would not prove that the
    // data survives a close.
    mirror.reset();
    mirror = std::make_unique<DriveMirror>(dir / "drive.sqlite");
    EXPECT_EQ(mirror->node("f1")->name, "a.txt");
    EXPECT_EQ(mirror->cursor(), 9);

    // Compares the complete list, so a table or index added to the schema has to be added here
    // too. The sqlite_autoindex entries are the ones SQLite makes for primary key and unique
    // constraints. ORDER BY makes the comparison with a fixed list possible.
    auto tables = mirror->db.query("SELECT name FROM sqlite_master WHERE type IN ('table','index') ORDER BY name", {},
                                   [](const SQLiteDB::Row& r) { return r.text(0); });
    EXPECT_EQ(tables, (std::vector<std::string>{"meta", "nodes", "nodes_parent", "nodes_seq",
                                                "pins", "shares", "sqlite_autoindex_meta_1", "sqlite_autoindex_nodes_1",
                                                "sqlite_autoindex_pins_1", "sqlite_autoindex_shares_1",
                                                "sqlite_autoindex_transfers_1", "sqlite_autoindex_uploads_1",
                                                "transfers", "uploads"}));
}

// Opening doesn't create parent folders. The failure surfaces from the constructor as a DBError,
// caught by hand here because the message is checked as well as the type.
TEST_F(DriveMirrorOpenTest, MissingFolderFailsWithTheDatabaseError) {
    try {
        DriveMirror m(dir / "missing" / "drive.sqlite");
        FAIL() << "opened a database in a missing folder";
    } catch (const SQLiteDB::DBError& e) {
        // Only the start of the message is matched, since the rest depends on the folder of this
        // run. The full text is printed if the match fails.
        EXPECT_NE(std::string(e.what()).find("Can't open database at "), std::string::npos) << e.what();
    }
}

using DriveMirrorApplyTest = MirrorFixture;

// Shows how an opened name becomes a displayable one: slashes turn into colons, NUL characters are
// removed, and a result that is empty, "." or ".." becomes "Untitled".
TEST_F(DriveMirrorApplyTest, NamesFollowTheDisplayRules) {
    struct Case {
        std::string id;
        std::string sealedName;  // opened as is
        std::string expected;
    };
    // Names with NUL characters are built with an explicit length, as a plain literal would end at
    // the first NUL. The "nul-dots" case fixes the order of the steps: ".", NUL, "." becomes ".."
    // once the NUL is gone, so the dot check has to run after the removal. Three dots are an
    // ordinary name and stay.
    std::vector<Case> cases = {
        {"plain", "Report.pdf", "Report.pdf"},
        {"slash", "a/b/c", "a:b:c"},
        {"nul-inside", std::string("x\0y", 3), "xy"},
        {"empty", "", "Untitled"},
        {"dot", ".", "Untitled"},
        {"dotdot", "..", "Untitled"},
        {"only-nuls", std::string("\0\0", 2), "Untitled"},
        {"nul-dots", std::string(".\0.", 3), "Untitled"},
        {"three-dots", "...", "..."},
        {"slash-only", "/", ":"},
        {"unicode", "Caf\xC3\xA9", "Caf\xC3\xA9"},
    };
    // The root takes index 0 of the page, which is why case i is found at applied[i + 1] below.
    std::vector<RemoteNode> page{rootNode()};
    for (std::size_t i = 0; i < cases.size(); ++i) page.push_back(remote(cases[i].id, "root", cases[i].sealedName, 2 + static_cast<std::int64_t>(i)));
    auto applied = mirror->apply(page, keys);
    ASSERT_EQ(applied.size(), page.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(applied[i + 1].name, cases[i].expected) << cases[i].id;
        // The name is checked twice because apply returns the rows it built, while node reads what
        // was stored, and the two can differ when a row is refused.
        EXPECT_EQ(mirror->node(cases[i].id)->name, cases[i].expected) << cases[i].id;
    }
}

// Four ways for a name to fail: sealed under another key, not valid base64url, cut short, and
// opened correctly but not UTF-8. Each row is still stored under a placeholder made from the start
// of its id, and the good row after them keeps its own name.
TEST_F(DriveMirrorApplyTest, NamesThatDoNotOpenAreReplacedAndTheRestOfThePageIsStored) {
    KeyRing otherAccount{VTCrypto::randomKey()};
    RemoteNode foreign = remote("abcdefghijkl", "root", "x", 2);
    foreign.nameEnc = otherAccount.encryptName("secret");
    RemoteNode garbage = remote("short", "root", "x", 3);
    garbage.nameEnc = "not base64url!";
    // The id is made of two-byte characters, so a cut after eight bytes would leave four of them
    // while a cut after eight characters leaves sixteen bytes. The expected name below tells the
    // two apart.
    RemoteNode truncated = remote("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "root", "x", 4);
    truncated.nameEnc = truncated.nameEnc.substr(0, 10);
    RemoteNode badUtf8 = remote("utf8-node-id", "root", "x", 5);
    // Neither byte can occur in UTF-8. The bytes are sealed with the account's own name key and
    // label, so opening them succeeds and only the check of the text can reject the name.
    const Bytes invalidUtf8{0xFF, 0xFE};
    badUtf8.nameEnc = base64URL(VTCrypto::seal(invalidUtf8, keys.subkeys().name, SchemeLabels::name));

    auto applied = mirror->apply({rootNode(), foreign, garbage, truncated, badUtf8, remote("ok", "root", "fine", 6)}, keys);
    ASSERT_EQ(applied.size(), 6u);
    EXPECT_EQ(mirror->node("abcdefghijkl")->name, "Unreadable item abcdefgh");
    EXPECT_EQ(mirror->node("short")->name, "Unreadable item short");
    // Eight characters, never a split one.
    EXPECT_EQ(applied[3].name, "Unreadable item \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(mirror->node("utf8-node-id")->name, "Unreadable item utf8-nod");
    EXPECT_EQ(mirror->node("ok")->name, "fine");
    // The four unreadable rows and the good one all count as children, so a bad name doesn't hide
    // an item from its folder.
    EXPECT_EQ(mirror->childCount("root"), 5);
}

// The fixed name is used for the row with the id "root" even if its sealed name can't be opened or
// it carries a parent, and for a row with another id that has no parent. The sealed name "My Top"
// is ignored.
TEST_F(DriveMirrorApplyTest, TheRootIsAlwaysCalledVantrel) {
    RemoteNode root = rootNode();
    root.nameEnc = "garbage";
    RemoteNode rootWithParent = root;
    rootWithParent.parentId = "elsewhere";
    // The row has to be newer than the first root row, which has seq 1, for the stored copy to be
    // replaced.
    rootWithParent.seq = 2;
    RemoteNode orphanTop = remote("top", std::nullopt, "My Top", 3, true);

    mirror->apply({root}, keys);
    EXPECT_EQ(mirror->node("root")->name, "Vantrel");
    auto applied = mirror->apply({rootWithParent, orphanTop}, keys);
    EXPECT_EQ(applied[0].name, "Vantrel");
    EXPECT_EQ(mirror->node("top")->name, "Vantrel");
}

// Sets each number to a distinct value so that two swapped fields can't go unnoticed. The parent
// "root" was not applied here, so a row is accepted before its parent is known.
TEST_F(DriveMirrorApplyTest, FieldsAreCopiedAndPieceSizeIsDropped) {
    RemoteNode f = remote("f", "root", "a.bin", 7);
    f.size = 5;
    f.encSize = 33;
    f.version = 4;
    // A negative time must pass through unchanged rather than be clamped or read as missing.
    f.mtime = -12;
    f.ctime = 9;
    f.deletedAt = 77;
    auto applied = mirror->apply({f}, keys);
    LocalNode expected{"f", "root", false, "a.bin", f.nameTag, 5, 33, "c-f", "wk-f", 4, -12, 9, 77, false, 7};
    EXPECT_EQ(applied.front(), expected);
    // Comparing whole nodes covers the round trip through the database as well as the copy that
    // apply returned.
    EXPECT_EQ(mirror->node("f"), expected);
    EXPECT_TRUE(expected.isDeleted());
    EXPECT_FALSE(expected.isRoot());
}

// The rule is that an incoming row replaces the stored one if its seq is equal or larger. It holds
// between pages, within a page, and for upsert.
TEST_F(DriveMirrorApplyTest, AnOlderRowNeverOverwritesANewerOne) {
    mirror->apply({rootNode(), remote("f", "root", "v5", 5)}, keys);

    // Older: kept out, but still returned as built.
    auto applied = mirror->apply({remote("f", "root", "v3", 3)}, keys);
    EXPECT_EQ(applied.front().name, "v3");
    // The result of apply is therefore not proof of what the mirror holds. Code that needs the
    // current row has to read it back.
    EXPECT_EQ(mirror->node("f")->name, "v5");
    EXPECT_EQ(mirror->node("f")->seq, 5);

    // Equal: replaces.
    mirror->apply({remote("f", "root", "v5-again", 5)}, keys);
    EXPECT_EQ(mirror->node("f")->name, "v5-again");

    // Out of order within one page: the newest wins whatever its place.
    mirror->apply({remote("g", "root", "g9", 9), remote("g", "root", "g8", 8), remote("f", "root", "f4", 4),
                   remote("f", "root", "f6", 6)},
                  keys);
    // Here g8 loses to g9, which came just before it in the same page. For f, seq 4 loses to the
    // stored 5, and 6 then replaces it.
    EXPECT_EQ(mirror->node("g")->name, "g9");
    EXPECT_EQ(mirror->node("f")->name, "f6");
    EXPECT_EQ(mirror->maxSeq(), 9);

    // A single upsert keeps the same guard.
    LocalNode stale = *mirror->node("g");
    stale.name = "stale";
    stale.seq = 1;
    mirror->upsert(stale);
    EXPECT_EQ(mirror->node("g")->name, "g9");
}

// Follows a file through a move, the trash and a purge. None of these has a call of its own: each
// is a row with the same id, a higher seq and changed fields.
TEST_F(DriveMirrorApplyTest, MovesTrashAndPurgeArriveAsNewerRows) {
    mirror->apply({rootNode(), folder("A", "root", "A", 2), folder("B", "root", "B", 3), remote("f", "A", "f.txt", 4),
                   remote("g", "A", "g.txt", 5)},
                  keys);
    EXPECT_EQ(ids(mirror->children("A")), (std::vector<std::string>{"f", "g"}));

    // Move f to B and rename it.
    mirror->apply({remote("f", "B", "moved.txt", 6)}, keys);
    // Since a node is one row, the new parent takes f out of A in the same write that puts it into
    // B.
    EXPECT_EQ(ids(mirror->children("A")), (std::vector<std::string>{"g"}));
    EXPECT_EQ(names(mirror->children("B")), (std::vector<std::string>{"moved.txt"}));
    // Paths start below the root, so the root's own name does not appear.
    EXPECT_EQ(mirror->path("f"), "B/moved.txt");

    // Trash folder A with g (same moment), and f earlier by itself.
    RemoteNode trashedF = remote("f", "B", "moved.txt", 7);
    trashedF.deletedAt = 100;
    RemoteNode trashedA = folder("A", "root", "A", 8);
    trashedA.deletedAt = 200;
    RemoteNode trashedG = remote("g", "A", "g.txt", 9);
    trashedG.deletedAt = 200;
    mirror->apply({trashedF, trashedA, trashedG}, keys);
    // By default a listing leaves out trashed children. Passing true brings them back, which is
    // how g is still found under A.
    EXPECT_TRUE(mirror->children("A").empty());
    EXPECT_EQ(ids(mirror->children("A", true)), (std::vector<std::string>{"g"}));
    // A trash root is a trashed item that did not go along with its parent. g shares the time 200
    // with its folder A and is covered by it, while f has the time 100 and lies in the live folder
    // B, so it stands by itself.
    EXPECT_EQ(ids(mirror->trashRoots()), (std::vector<std::string>{"A", "f"}));
    EXPECT_TRUE(mirror->isTrashRoot(*mirror->node("A")));
    EXPECT_FALSE(mirror->isTrashRoot(*mirror->node("g")));
    EXPECT_TRUE(mirror->isTrashRoot(*mirror->node("f")));
    EXPECT_FALSE(mirror->isTrashRoot(*mirror->node("B")));
    // The root is not counted, and A, f and g are in the trash.
    EXPECT_EQ(mirror->liveCount(), 1);  // B

    // Purge g: a tombstone that stays as a row and reaches the change batch.
    RemoteNode purgedG = trashedG;
    purgedG.purged = true;
    // The purge needs a seq above the 9 already stored for g, or it would be refused as stale.
    purgedG.seq = 10;
    mirror->apply({purgedG}, keys);
    // Purged rows stay out of listings even when trashed ones are asked for, but reading by id
    // still returns them.
    EXPECT_TRUE(mirror->children("A", true).empty());
    ASSERT_TRUE(mirror->node("g"));
    EXPECT_TRUE(mirror->node("g")->purged);
    // The bound is exclusive: seq 7 (f) is left out, while A at 8 and g at 10 are returned. g
    // appears once, as its row with seq 9 was replaced. Asking from 10, the largest seq, gives
    // nothing.
    EXPECT_EQ(ids(mirror->changed(7)), (std::vector<std::string>{"A", "g"}));
    EXPECT_EQ(ids(mirror->changed(10)), std::vector<std::string>{});
    EXPECT_EQ(mirror->maxSeq(), 10);
    // Lookup by content id finds neither the purged g nor the trashed f, although both rows still
    // exist.
    EXPECT_FALSE(mirror->nodeByContentId("c-g"));
    EXPECT_FALSE(mirror->nodeByContentId("c-f"));
}

// A page is one unit: if one row is refused, the rows written before it are undone too.
TEST_F(DriveMirrorApplyTest, AFailedPageLeavesNothingBehind) {
    mirror->apply({rootNode()}, keys);
    // The trigger lets "first" and "second" be inserted and aborts on "third", so there is
    // something to roll back when the error is raised.
    mirror->db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.id='third' BEGIN SELECT RAISE(ABORT,'refused'); END;");
    EXPECT_THROW(mirror->apply({remote("first", "root", "1", 2), remote("second", "root", "2", 3),
                                remote("third", "root", "3", 4), remote("fourth", "root", "4", 5)},
                               keys),
                 SQLiteDB::DBError);
    EXPECT_FALSE(mirror->node("first"));
    EXPECT_FALSE(mirror->node("second"));
    // Seq 1 is the root from the earlier page. A higher value would mean that part of the failed
    // page had stayed.
    EXPECT_EQ(mirror->maxSeq(), 1);

    // The connection stays usable, and the next page goes in whole.
    mirror->db.exec("DROP TRIGGER refuse;");
    mirror->apply({remote("first", "root", "1", 2), remote("third", "root", "3", 4)}, keys);
    EXPECT_EQ(mirror->childCount("root"), 2);
}

// A page of the change feed is opened in parts on worker tasks while earlier parts are written:
// the outcome must be what one pass in input order gives, whichever parts the rows fall in.
TEST_F(DriveMirrorApplyTest, ALargePageComesBackInInputOrderWithTheNewerRowWinning) {
    // With the root at index 0, page[i] holds node n(i-1) until it is replaced. That is why index
    // 1200 belongs to n1199 and index 777 to "name 776".
    std::vector<RemoteNode> page{rootNode()};
    for (int i = 0; i < 1500; ++i) page.push_back(remote("n" + std::to_string(i), "root", "name " + std::to_string(i), 10 + i));
    // The same id early and late in the page, newer first and older first.
    page[10] = remote("dup-a", "root", "newer", 5000);
    page[1400] = remote("dup-a", "root", "older", 4000);
    page[20] = remote("dup-b", "root", "older", 4000);
    page[1300] = remote("dup-b", "root", "newer", 5000);
    // Equal sequence numbers: the later row in the page is the one kept.
    page[30] = remote("dup-c", "root", "first", 6000);
    page[1450] = remote("dup-c", "root", "second", 6000);
    // The bad name falls deep inside the page, so the placeholder is also checked away from the
    // first rows.
    page[1200].nameEnc = "not base64url!";

    const auto applied = mirror->apply(page, keys);
    ASSERT_EQ(applied.size(), page.size());
    // Each input row has its own result at the same index, including rows that lost to a newer
    // copy. Callers can match the two lists by position.
    for (std::size_t i = 0; i < page.size(); ++i) {
        ASSERT_EQ(applied[i].id, page[i].id) << i;
        ASSERT_EQ(applied[i].seq, page[i].seq) << i;
    }
    // This is the losing copy of dup-a: it is returned as built, while the stored row below
    // carries the name "newer".
    EXPECT_EQ(applied[1400].name, "older");
    EXPECT_EQ(applied[1200].name, "Unreadable item n1199");
    EXPECT_EQ(applied[777].name, "name 776");
    EXPECT_EQ(mirror->node("dup-a")->name, "newer");
    EXPECT_EQ(mirror->node("dup-b")->name, "newer");
    EXPECT_EQ(mirror->node("dup-c")->name, "second");
    EXPECT_EQ(mirror->node("n1199")->name, "Unreadable item n1199");
    EXPECT_EQ(mirror->node("n1498")->name, "name 1498");
    // Six of the 1500 numbered rows were overwritten by three ids used twice, so 1500 - 6 + 3 =
    // 1497 children remain.
    EXPECT_EQ(mirror->childCount("root"), 1500 - 3);
}

// Row 990 of 1000 fails, when a large part of the page may already have been written. Everything
// has to be undone, not just the part that holds the failing row.
TEST_F(DriveMirrorApplyTest, AFailureLateInALargePageLeavesNothingBehind) {
    mirror->apply({rootNode()}, keys);
    std::vector<RemoteNode> page;
    for (int i = 0; i < 1000; ++i) page.push_back(remote("n" + std::to_string(i), "root", "f", 2 + i));
    mirror->db.exec("CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.id='n990' BEGIN SELECT RAISE(ABORT,'refused'); END;");
    EXPECT_THROW(mirror->apply(page, keys), SQLiteDB::DBError);
    // The root is not included in this count, so zero means that none of the page's rows stayed.
    EXPECT_EQ(mirror->liveCount(), 0);
    EXPECT_EQ(mirror->maxSeq(), 1);

    mirror->db.exec("DROP TRIGGER refuse;");
    EXPECT_EQ(mirror->apply(page, keys).size(), page.size());
    EXPECT_EQ(mirror->liveCount(), 1000);
}

using DriveMirrorQueryTest = MirrorFixture;

// Checks sorting, counting and paging on one folder with 3000 live files and one trashed one.
TEST_F(DriveMirrorQueryTest, ListingsOfAFolderWithManyChildren) {
    std::vector<RemoteNode> page{rootNode(), folder("big", "root", "Big", 2)};
    const int count = 3000;
    for (int i = 0; i < count; ++i) {
        // Alternate the letter case so the order must ignore it.
        std::string name = (i % 2 ? "File " : "file ") + std::to_string(100000 + i);
        page.push_back(remote("n" + std::to_string(i), "big", name, 3 + i));
    }
    // Its name would sort to the front of the listing if it were included, and its seq lies above
    // those of the other rows, which end at 3002.
    RemoteNode trashed = remote("trashed", "big", "file 0", 5000);
    trashed.deletedAt = 1;
    page.push_back(trashed);
    mirror->apply(page, keys);

    auto kids = mirror->children("big");
    ASSERT_EQ(kids.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(std::is_sorted(kids.begin(), kids.end(), [](const LocalNode& a, const LocalNode& b) {
        std::string x = a.name, y = b.name;
        std::transform(x.begin(), x.end(), x.begin(), ::tolower);
        std::transform(y.begin(), y.end(), y.begin(), ::tolower);
        return x < y;
    }));
    EXPECT_EQ(mirror->childCount("big"), count);
    EXPECT_EQ(mirror->children("big", true).size(), static_cast<std::size_t>(count + 1));
    // The extra one is the folder "big" itself. Folders count as live nodes here but not in
    // fileCount below.
    EXPECT_EQ(mirror->liveCount(), count + 1);
    EXPECT_EQ(mirror->fileCount(), count);
    // The fixture's files are 100 bytes each. The trashed file adds nothing to the sum.
    EXPECT_EQ(mirror->totalLiveBytes(), 100 * count);
    EXPECT_EQ(mirror->allLive().size(), static_cast<std::size_t>(count + 1));

    // Paging by id covers every live node once.
    std::vector<std::string> paged;
    // The 3001 live nodes make four pages of 700 and a fifth of 201. The sixth comes back empty
    // and ends the loop, so an offset past the end must give an empty list, not an error.
    for (std::int64_t offset = 0;; offset += 700) {
        auto page2 = mirror->allLive(700, offset);
        if (page2.empty()) break;
        for (auto& n : page2) paged.push_back(n.id);
    }
    EXPECT_EQ(paged.size(), static_cast<std::size_t>(count + 1));
    // Paging by offset needs a fixed order between calls, or rows could be repeated or skipped
    // from one page to the next.
    EXPECT_TRUE(std::is_sorted(paged.begin(), paged.end()));
    EXPECT_EQ(std::find(paged.begin(), paged.end(), "root"), paged.end());
}

// Looking up a child by name treats composed and decomposed forms as equal and ignores case beyond
// ASCII, but an accent still counts.
TEST_F(DriveMirrorQueryTest, ChildByNameIgnoresCompositionAndCase) {
    const std::string decomposed = "Cafe\xCC\x81.TXT";  // e + combining acute
    mirror->apply({rootNode(), remote("c", "root", decomposed, 2), remote("d", "root", "Other", 3)}, keys);
    struct Case {
        std::string asked;
        std::optional<std::string> found;
    };
    // The stored name has a plain e followed by a combining accent. The single characters \xC3\xA9
    // and \xC3\x89 both find it, the same name without the accent does not, and an empty name
    // finds nothing.
    for (const auto& c : std::vector<Case>{{"caf\xC3\xA9.txt", "c"},
                                           {"CAF\xC3\x89.txt", "c"},
                                           {decomposed, "c"},
                                           {"other", "d"},
                                           {"cafe.txt", std::nullopt},
                                           {"", std::nullopt}}) {
        auto hit = mirror->child("root", c.asked);
        EXPECT_EQ(hit ? std::optional<std::string>(hit->id) : std::nullopt, c.found) << c.asked;
    }
    // A newer row puts "Other" into the trash, after which its name no longer finds it.
    RemoteNode trashed = remote("d", "root", "Other", 4);
    trashed.deletedAt = 5;
    mirror->apply({trashed}, keys);
    EXPECT_FALSE(mirror->child("root", "other"));
}

// One set of rows serves all the queries below: a live folder f, a folder tf trashed at 50, a
// child trashed with it at 50, a child trashed earlier at 40, and a purged row.
TEST_F(DriveMirrorQueryTest, FrontEndQueriesSeeTheRowsAsTheyAreNow) {
    RemoteNode trashedFolder = folder("tf", "root", "Trashed", 4);
    trashedFolder.deletedAt = 50;
    RemoteNode withIt = remote("with", "tf", "with", 5);  // trashed together with its folder
    withIt.deletedAt = 50;
    RemoteNode before = remote("before", "tf", "before", 6);  // trashed on its own, earlier
    before.deletedAt = 40;
    RemoteNode gone = remote("gone", "root", "gone", 7);
    gone.purged = true;
    mirror->apply({rootNode(), folder("f", "root", "F", 2), remote("a", "f", "Readme.TXT", 3), trashedFolder,
                   withIt, before, gone, remote("b", "f", "readme.txt", 8), remote("e", "f", "ÃtÃ©", 9)},
                  keys);

    const auto namesOf = [](std::vector<DriveMirror::ChildName> list) {
        std::vector<std::string> out;
        for (auto& c : list) out.push_back(c.id + ":" + c.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    // The second argument selects the state of the children: without a value the live ones, with a
    // time those trashed at exactly that moment. For tf and 50 that gives "with" but not "before",
    // which has the time 40.
    EXPECT_EQ(namesOf(mirror->childNames("f", std::nullopt)),
              (std::vector<std::string>{"a:Readme.TXT", "b:readme.txt", "e:ÃtÃ©"}));
    EXPECT_EQ(namesOf(mirror->childNames("tf", 50)), (std::vector<std::string>{"with:with"}));
    EXPECT_EQ(namesOf(mirror->childNames("root", std::nullopt)), (std::vector<std::string>{"f:F"}))
        << "neither the trashed folder nor the purged row";

    const auto sorted = [](std::vector<LocalNode> list) {
        auto out = ids(list);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Mixes children of both folders, a folder, and an id that doesn't exist. Ids that don't fit a
    // query are left out of its result without an error.
    const std::vector<std::string> asked{"a", "with", "before", "tf", "nowhere", "b"};
    EXPECT_EQ(sorted(mirror->childrenAmong("f", std::nullopt, asked)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(sorted(mirror->childrenAmong("tf", 50, asked)), (std::vector<std::string>{"with"}));
    // "before" counts because its time 40 differs from its folder's 50. "with" shares the 50 and
    // belongs to tf, while a and b are not in the trash at all.
    EXPECT_EQ(sorted(mirror->trashRootsAmong(asked)), (std::vector<std::string>{"before", "tf"}));
    EXPECT_TRUE(mirror->trashRootsAmong({}).empty());

    // The database folds ASCII letters only; other letters are the caller's to fold.
    EXPECT_EQ(sorted(mirror->childrenNamed("f", "README.txt")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(mirror->childrenNamed("f", "Ã©tÃ©").empty());
    EXPECT_TRUE(mirror->childrenNamed("tf", "with").empty()) << "trashed children are not found by name";

    const auto summary = mirror->childrenSummary("tf");
    // The largest seq is taken over trashed children too (5 and 6), so it changes when a child is
    // trashed. The live count leaves them out.
    EXPECT_EQ(summary.maxSeq, 6);
    EXPECT_EQ(summary.liveCount, 0);
    EXPECT_EQ(mirror->childrenSummary("f").liveCount, 3);
    // An unknown folder gives zeros rather than an error, so this result alone can't tell it from
    // an empty folder.
    EXPECT_EQ(mirror->childrenSummary("nowhere").maxSeq, 0);

    // Continues after the given id in id order. The live folder f would come next, so its absence
    // shows that the 2 limits the result.
    EXPECT_EQ(ids(mirror->liveAfter("a", 2)), (std::vector<std::string>{"b", "e"}));

    const auto facts = mirror->itemFacts("f");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->childCount, 3);
    EXPECT_FALSE(facts->trashRoot);
    EXPECT_TRUE(mirror->itemFacts("tf")->trashRoot);
    // The same rule as for trashRootsAmong: trashed together with its folder, so not a root of its
    // own.
    EXPECT_FALSE(mirror->itemFacts("with")->trashRoot);
    EXPECT_TRUE(mirror->itemFacts("gone")->node.purged) << "purged rows are still read";
    EXPECT_FALSE(mirror->itemFacts("nowhere"));
}

// A new mirror has no index on names. It appears on the first request, and a second request also
// reports success.
TEST_F(DriveMirrorOpenTest, TheNameIndexIsMadeOnlyWhenAskedFor) {
    const auto indexes = [&] {
        return mirror->db.query("SELECT name FROM sqlite_master WHERE name='nodes_parent_name'", {},
                                [](const SQLiteDB::Row& r) { return r.text(0); });
    };
    EXPECT_TRUE(indexes().empty()) << "syncs of a mirror nobody looks names up in don't pay for it";
    EXPECT_TRUE(mirror->ensureNameIndex());
    EXPECT_TRUE(mirror->ensureNameIndex()) << "asking again is harmless";
    // Checks the stored statement and not just the index's existence, because the collation
    // matters: SQLite can use the index for a comparison that ignores case only if it was built
    // with NOCASE.
    EXPECT_EQ(mirror->db.query("SELECT sql FROM sqlite_master WHERE name='nodes_parent_name'", {},
                               [](const SQLiteDB::Row& r) { return r.text(0); }),
              std::vector<std::string>{"CREATE INDEX nodes_parent_name ON nodes(parent_id, name COLLATE NOCASE)"});
}

// Builds a tree deeper than the 256 names a path may hold, to check that descendants goes to the
// bottom while path stops at its limit.
TEST_F(DriveMirrorQueryTest, DeepTreesForDescendantsAndPaths) {
    // A chain of 300 folders, each with one file.
    std::vector<RemoteNode> page{rootNode()};
    std::string parent = "root";
    std::int64_t seq = 2;
    for (int depth = 0; depth < 300; ++depth) {
        std::string id = "d" + std::to_string(depth);
        page.push_back(folder(id, parent, "level" + std::to_string(depth), seq++));
        page.push_back(remote("f" + std::to_string(depth), id, "file" + std::to_string(depth), seq++));
        parent = id;
    }
    // A trashed subtree below d0 is not visited.
    RemoteNode gone = folder("gone", "d0", "gone", seq++);
    gone.deletedAt = 1;
    page.push_back(gone);
    page.push_back(remote("under-gone", "gone", "x", seq++));
    mirror->apply(page, keys);

    auto below = mirror->descendants("d0");
    // That is the folders d1 to d299 and the files f0 to f299: 299 + 300 = 599. The starting
    // folder is not part of its own result.
    EXPECT_EQ(below.size(), 299u * 2 + 1);  // every lower folder and file, plus d0's own file
    auto has = [&](const std::string& id) {
        return std::any_of(below.begin(), below.end(), [&](const LocalNode& n) { return n.id == id; });
    };
    EXPECT_TRUE(has("f0"));
    EXPECT_TRUE(has("f299"));
    EXPECT_FALSE(has("d0"));
    EXPECT_FALSE(has("gone"));
    EXPECT_FALSE(has("under-gone"));
    EXPECT_TRUE(mirror->descendants("f5").empty());

    EXPECT_EQ(mirror->path("f1"), "level0/level1/file1");
    // The root and an unknown id both give an empty path, so an empty string doesn't prove that a
    // node exists.
    EXPECT_EQ(mirror->path("root"), "");
    EXPECT_EQ(mirror->path("nowhere"), "");
    // Deeper than 256 levels: the lowest 256 names.
    std::string deep = mirror->path("f299");
    // The full path has 301 names, level0 to level299 and the file. The lowest 256 are the file
    // and 255 folders, so the path starts at level45 (299 - 45 + 1 = 255) and has 255 separators.
    EXPECT_EQ(std::count(deep.begin(), deep.end(), '/'), 255);
    EXPECT_EQ(deep.substr(deep.size() - 16), "level299/file299");
    EXPECT_EQ(deep.substr(0, 9), "level45/l");
}

// Rows can name each other as parents, so walks in either direction need a way to end.
TEST_F(DriveMirrorQueryTest, ParentCyclesTerminate) {
    // Rows of different ages: A was moved under B, and B under A, and neither move was seen whole.
    mirror->apply({rootNode(), folder("A", "B", "A", 2), folder("B", "A", "B", 3), remote("fa", "A", "fa", 4),
                   remote("fb", "B", "fb", 5), folder("self", "self", "Self", 6)},
                  keys);
    auto fromA = mirror->descendants("A");
    std::vector<std::string> got = ids(fromA);
    std::sort(got.begin(), got.end());
    // B leads back to A, yet A is not listed as its own descendant and nothing appears twice. For
    // the same reason, the folder that is its own parent has no descendants.
    EXPECT_EQ(got, (std::vector<std::string>{"B", "fa", "fb"}));
    EXPECT_TRUE(mirror->descendants("self").empty());

    std::string p = mirror->path("fa");
    // Going up from fa alternates between A and B without reaching a root, so only the limit of
    // 256 names ends the path.
    EXPECT_EQ(std::count(p.begin(), p.end(), '/'), 255);
    // With nothing pinned, the search for a pinned ancestor has to go round the loop and still
    // give up. Pinning B then reaches fa through its parent A.
    EXPECT_FALSE(mirror->isEffectivelyPinned("fa"));
    mirror->setPinned("B", true);
    EXPECT_TRUE(mirror->isEffectivelyPinned("fa"));
}

// Percent signs are dropped from the query, while an underscore still matches any single
// character. Case is ignored, and folders are found as well as files.
TEST_F(DriveMirrorQueryTest, SearchIgnoresPercentAndKeepsTheSingleCharacterWildcard) {
    mirror->apply({rootNode(), remote("a", "root", "holiday.MOV", 2), remote("b", "root", "50% off.pdf", 3),
                   remote("c", "root", "photo_1.jpg", 4), remote("d", "root", "photoX1.jpg", 5),
                   remote("e", "root", "notes", 6), folder("f", "root", "Holiday folder", 7)},
                  keys);
    struct Case {
        std::string query;
        std::vector<std::string> ids;  // newest modification first
    };
    // "50%" searches for "50", and "%" alone becomes an empty query that matches each live item
    // except the root. "photo_1" also finds photoX1.jpg because the underscore stands for the X.
    for (const auto& c : std::vector<Case>{{"holiday", {"f", "a"}},
                                           {"50%", {"b"}},
                                           {"%", {"f", "e", "d", "c", "b", "a"}},
                                           {"photo_1", {"d", "c"}},
                                           {"nothing", {}}}) {
        EXPECT_EQ(ids(mirror->search(c.query, 50)), c.ids) << c.query;
    }
    EXPECT_EQ(mirror->search("", 2).size(), 2u);
}

// The kind follows the last extension, whatever its case: "MOV" is a video, and "archive.tar.gz"
// counts as other. Folders add nothing even if their name looks like a video's, nor do trashed
// files.
TEST_F(DriveMirrorQueryTest, BytesByKindCountsLiveFilesOnly) {
    // Kinds without files are missing from the map rather than present with zero, so callers have
    // to handle an absent key.
    EXPECT_TRUE(mirror->bytesByKind().empty());
    RemoteNode trashedVideo = remote("t", "root", "old.mp4", 8);
    trashedVideo.deletedAt = 1;
    mirror->apply({rootNode(), remote("a", "root", "holiday.MOV", 2), remote("b", "root", "50% off.pdf", 3),
                   remote("c", "root", "photo_1.jpg", 4), remote("d", "root", "photoX1.jpg", 5),
                   remote("e", "root", "archive.tar.gz", 6), folder("f", "root", "Folder.mov", 7), trashedVideo},
                  keys);
    EXPECT_EQ(mirror->bytesByKind(),
              (std::map<std::string, std::int64_t>{{"video", 100}, {"document", 100}, {"photo", 200}, {"other", 100}}));
}

// Puts something into each store first, so that each check for emptiness below has data that must
// have been removed.
TEST_F(DriveMirrorQueryTest, ResetEmptiesEverythingAndRecordsTheAccount) {
    mirror->apply({rootNode(), remote("f", "root", "f", 2)}, keys);
    mirror->setCursor(42);
    mirror->setPinned("f", true);
    mirror->saveShare({"s", "f", "f", "https://x/s", 1, std::nullopt});
    mirror->savePendingUpload({"k", "u", "c", "w", std::nullopt, "root", "f", 1, 1, std::nullopt});
    mirror->upsertTransfer({"t", std::nullopt, "f", TransferRecord::Kind::upload, 1, 0, TransferRecord::State::active,
                            std::nullopt, 1, 1},
                           false);

    // The account is written as part of the reset, so it is there afterwards although the other
    // meta values, such as the cursor, are gone.
    mirror->reset(std::string("acct-2"));
    EXPECT_FALSE(mirror->node("f"));
    EXPECT_EQ(mirror->cursor(), 0);
    EXPECT_EQ(mirror->meta("accountId"), "acct-2");
    EXPECT_EQ(mirror->recordedAccount(), "acct-2");
    EXPECT_TRUE(mirror->pinnedIds().empty());
    EXPECT_TRUE(mirror->shares().empty());
    EXPECT_TRUE(mirror->pendingUploads("").empty());
    EXPECT_TRUE(mirror->transfers(false, 10).empty());

    // Without an account the old one is removed too, and recordedAccount then gives no value
    // instead of throwing.
    mirror->reset(std::nullopt);
    EXPECT_FALSE(mirror->meta("accountId"));
    EXPECT_FALSE(mirror->recordedAccount());
}

// Clearing and recording the account have to succeed or fail together. Otherwise a failure could
// leave an emptied mirror still marked with the old account.
TEST_F(DriveMirrorQueryTest, ResetThatCannotRecordTheAccountChangesNothing) {
    mirror->apply({rootNode(), remote("f", "root", "f", 2)}, keys);
    // Must run before the trigger exists, as the trigger refuses any insert of this key.
    mirror->setMeta("accountId", std::string("acct-1"));
    mirror->db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key='accountId' BEGIN SELECT RAISE(ABORT,'refused'); END;");
    EXPECT_THROW(mirror->reset(std::string("acct-2")), SQLiteDB::DBError);
    EXPECT_TRUE(mirror->node("f"));
    EXPECT_EQ(mirror->meta("accountId"), "acct-1");
}

// A failed read of nodes has to throw. An empty answer would look like a deleted item or an empty
// folder to the caller.
TEST_F(DriveMirrorQueryTest, NodeReadsOfABrokenDatabaseFailInsteadOfFindingNothing) {
    mirror->apply({rootNode(), remote("f", "root", "f", 2)}, keys);
    // Renaming makes the queries fail while keeping the rows, so the table can be put back at the
    // end and read again.
    mirror->db.exec("ALTER TABLE nodes RENAME TO nodes_away");
    struct Read {
        const char* name;
        // Results are thrown away, as only the exception counts. The name is printed on failure to
        // show which read was at fault.
        std::function<void()> run;
    };
    const std::vector<std::string> someIds{"f"};
    const Read reads[] = {
        {"node", [&] { mirror->node("f"); }},
        {"nodeByContentId", [&] { mirror->nodeByContentId("c-f"); }},
        {"children", [&] { mirror->children("root"); }},
        {"child", [&] { mirror->child("root", "f"); }},
        {"childCount", [&] { mirror->childCount("root"); }},
        {"liveCount", [&] { mirror->liveCount(); }},
        {"allLive", [&] { mirror->allLive(); }},
        {"allLive paged", [&] { mirror->allLive(10, 0); }},
        {"maxSeq", [&] { mirror->maxSeq(); }},
        {"changed", [&] { mirror->changed(0); }},
        {"trashRoots", [&] { mirror->trashRoots(); }},
        {"descendants", [&] { mirror->descendants("root"); }},
        {"path", [&] { mirror->path("f"); }},
        {"totalLiveBytes", [&] { mirror->totalLiveBytes(); }},
        {"fileCount", [&] { mirror->fileCount(); }},
        {"bytesByKind", [&] { mirror->bytesByKind(); }},
        {"search", [&] { mirror->search("f", 5); }},
        {"itemFacts", [&] { mirror->itemFacts("f"); }},
        {"liveAfter", [&] { mirror->liveAfter("a", 5); }},
        {"childNames", [&] { mirror->childNames("root", std::nullopt); }},
        {"childrenAmong", [&] { mirror->childrenAmong("root", std::nullopt, someIds); }},
        {"trashRootsAmong", [&] { mirror->trashRootsAmong(someIds); }},
        {"childrenNamed", [&] { mirror->childrenNamed("root", "f"); }},
        {"childrenSummary", [&] { mirror->childrenSummary("root"); }},
    };
    for (const auto& read : reads) EXPECT_THROW(read.run(), SQLiteDB::DBError) << read.name;
    // Writing nodes raises as it always did.
    EXPECT_THROW(mirror->apply({remote("g", "root", "g", 3)}, keys), SQLiteDB::DBError);

    // Nothing was remembered as missing: the repaired table is read again.
    mirror->db.exec("ALTER TABLE nodes_away RENAME TO nodes");
    // Both reads failed just before on the same object, so a cached miss from then would show up
    // here.
    EXPECT_EQ(mirror->node("f")->name, "f");
    EXPECT_EQ(mirror->path("f"), "f");
}

// Meta, pins, shares, uploads and transfers are treated as less vital than nodes: a failed call
// throws nothing, a read gives its empty value, and the log gets one line per kind for a run of
// failures.
TEST_F(DriveMirrorQueryTest, BookkeepingIgnoresItsFailuresAndLogsEachRunOnce) {
    mirror->apply({rootNode(), remote("f", "root", "f", 2)}, keys);
    const DriveShareLink share{"s", "f", "f", "l", 1, std::nullopt};
    const DriveMirror::PendingUpload upload{"k", "u", "c", "w", std::nullopt, "root", "f", 1, 1, std::nullopt};
    const TransferRecord transfer{"t", std::nullopt, "f", TransferRecord::Kind::upload, 1, 0,
                                  TransferRecord::State::active, std::nullopt, 1, 1};
    // Every bookkeeping call once, with what each gives when its table is gone.
    const auto everyCall = [&] {
        EXPECT_NO_THROW(mirror->setMeta("k", std::string("v")));
        EXPECT_NO_THROW(mirror->setCursor(5));
        EXPECT_FALSE(mirror->meta("k"));
        EXPECT_EQ(mirror->cursor(), 0);
        EXPECT_NO_THROW(mirror->setPinned("f", true));
        EXPECT_FALSE(mirror->isPinned("f"));
        EXPECT_FALSE(mirror->isEffectivelyPinned("f"));
        EXPECT_TRUE(mirror->pinnedIdSet().empty());
        EXPECT_NO_THROW(mirror->saveShare(share));
        EXPECT_FALSE(mirror->shareForNode("f"));
        EXPECT_TRUE(mirror->sharedNodeIds().empty());
        EXPECT_NO_THROW(mirror->removeShare("s"));
        EXPECT_NO_THROW(mirror->savePendingUpload(upload));
        EXPECT_FALSE(mirror->pendingUpload("k"));
        EXPECT_TRUE(mirror->pendingUploads("").empty());
        EXPECT_NO_THROW(mirror->removePendingUpload("k"));
        EXPECT_NO_THROW(mirror->upsertTransfer(transfer, false));
        EXPECT_TRUE(mirror->transfers(false, 5).empty());
        EXPECT_NO_THROW(mirror->pruneTransfers());
        EXPECT_NO_THROW(mirror->clearFinishedTransfers());
    };
    // Dropping the tables also loses their rows, so the next round has to fill them again.
    const auto breakTables = [&] {
        mirror->db.exec("DROP TABLE meta; DROP TABLE pins; DROP TABLE shares; DROP TABLE uploads; DROP TABLE transfers;");
    };
    // Other parts of the program may log during the capture. Filtering by category keeps their
    // lines out of the count.
    const auto storeLines = [](const LogCapture& capture) {
        std::vector<std::string> lines;
        for (const auto& r : capture.records()) {
            if (r.category == "store") lines.push_back(r.message);
        }
        return lines;
    };
    // One line per kind of call for a run of failures, however many calls fail in it.
    const std::vector<std::string> kinds{"meta read",           "meta write",           "pin read",
                                         "pin write",           "share link read",      "share link write",
                                         "pending upload read", "pending upload write", "transfer read",
                                         "transfer write"};
    const auto expectOneLinePerKind = [&](const std::vector<std::string>& lines) {
        // The total is checked along with the single line per kind, so a line of an unexpected
        // kind fails the test as well.
        EXPECT_EQ(lines.size(), kinds.size());
        for (const auto& kind : kinds) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) {
                                        return l.find("ignoring a failed " + kind + " of") != std::string::npos;
                                    }),
                      1)
                << kind;
        }
    };

    // The second round expects all ten lines again, so what was logged in the first must not
    // silence a new run of failures.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Calls that succeed end any earlier run of failures.
        mirror = std::make_unique<DriveMirror>(dir / "drive.sqlite");
        // Opening the mirror again has recreated the tables dropped in the round before, as these
        // writes and reads need them to succeed.
        mirror->setPinned("f", true);
        EXPECT_TRUE(mirror->isEffectivelyPinned("f"));
        mirror->setMeta("k", std::string("v"));
        EXPECT_EQ(mirror->meta("k"), "v");
        mirror->saveShare(share);
        EXPECT_TRUE(mirror->shareForNode("f"));
        mirror->savePendingUpload(upload);
        EXPECT_TRUE(mirror->pendingUpload("k"));
        mirror->upsertTransfer(transfer, false);
        EXPECT_EQ(mirror->transfers(false, 5).size(), 1u);

        // Capturing starts after the successful calls and before the tables go, so the lines
        // counted belong to this round's failures alone.
        LogCapture capture;
        breakTables();
        everyCall();
        everyCall();
        expectOneLinePerKind(storeLines(capture));
        // The one meta read that must not fail quietly: an unreadable account is no account.
        EXPECT_THROW(mirror->recordedAccount(), SQLiteDB::DBError);
    }
    // The node table is untouched by all this.
    EXPECT_EQ(mirror->node("f")->name, "f");
}

// One thread reads while another applies pages to the same mirror, to show that a page becomes
// visible in one step.
TEST_F(DriveMirrorQueryTest, PagesAppliedWhileOthersReadAreSeenWhole) {
    mirror->apply({rootNode()}, keys);
    std::atomic<bool> stop{false};
    // The reader only counts what it sees, and the main thread checks the total after joining it.
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // Every page holds 50 children of one folder: a reader sees none or all of them.
            auto count = mirror->childCount("root");
            if (count % 50 != 0) partial.fetch_add(1);
        }
    });
    for (int p = 0; p < 20; ++p) {
        std::vector<RemoteNode> page;
        for (int i = 0; i < 50; ++i) {
            int k = p * 50 + i;
            // Seq numbers keep rising across pages and ids don't repeat, so each page adds exactly
            // 50 children and a partial page shows up as a remainder.
            page.push_back(remote("n" + std::to_string(k), "root", "n" + std::to_string(k), 2 + k));
        }
        mirror->apply(page, keys);
    }
    // The flag has to be set before the join, because the reader loops until it sees it.
    stop = true;
    reader.join();
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(mirror->childCount("root"), 1000);
}

TEST_F(DriveMirrorQueryTest, TwoConnectionsRacingKeepTheNewestRowOfEveryNode) {
    // A sync on one connection and single-node writes on another (or another process) interleave
    // freely; whichever lands last, every node ends at its largest sequence number.
    mirror->apply({rootNode()}, keys);
    // A second connection to the same file, so the two writers share no state inside one object
    // and meet only in the database.
    DriveMirror other(dir / "drive.sqlite");
    const int nodes = 40, versions = 30;
    // Each writer takes the versions of one parity, from newest to oldest. After its first page,
    // everything a writer sends is older than what it has already stored, so nearly each write
    // tests the guard.
    auto writer = [&](DriveMirror& m, int parity) {
        for (int v = versions - 1; v >= 0; --v) {
            if (v % 2 != parity) continue;
            std::vector<RemoteNode> page;
            for (int k = 0; k < nodes; ++k) {
                page.push_back(remote("n" + std::to_string(k), "root", "v" + std::to_string(v), 10 + v));
            }
            m.apply(page, keys);
        }
    };
    // std::thread copies its arguments, so std::ref is needed to hand the mirrors over by
    // reference.
    std::thread a(writer, std::ref(*mirror), 0);
    std::thread b(writer, std::ref(other), 1);
    a.join();
    b.join();
    for (int k = 0; k < nodes; ++k) {
        auto n = mirror->node("n" + std::to_string(k));
        ASSERT_TRUE(n);
        // The largest version is 29, sent by the odd writer with seq 39. The name is checked too,
        // since seq and name have to come from the same row.
        EXPECT_EQ(n->seq, 10 + versions - 1);
        EXPECT_EQ(n->name, "v" + std::to_string(versions - 1));
    }
}

}  // namespace
}  // namespace vt
