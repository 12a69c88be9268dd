/*
 * Exercises the local records a drive mirror keeps beside its node tree: key/value settings, the
 * change cursor, pins, share links, resumable uploads and transfer rows. Each test writes through
 * the mirror's public calls and reads the result back, turning to raw SQL just for states those
 * calls are not used to produce, such as a NULL value or a dropped table. Time comes from a
 * process-wide clock that the fixture freezes before each test and releases afterwards, so ages,
 * expiry and newest-first order are exact. Tests that need two different moments either advance
 * that clock or put explicit times in the records.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/store/Clock.h"
#include "framework/store/DriveMirror.h"
#include "tests/mirror/MirrorTestSupport.h"

namespace vt {
namespace {

using State = TransferRecord::State;
using Kind = TransferRecord::Kind;

// Bookkeeping runs on the settable clock, frozen at a known moment.
class DriveMirrorBookkeepingTest : public testsupport::MirrorFixture {
protected:
    // Milliseconds, the unit of the ages and expiry offsets below.
    static constexpr std::int64_t now = 1'800'000'000'000;
    void SetUp() override {
        MirrorFixture::SetUp();
        Clock::freeze(now);
    }
    void TearDown() override {
        // The clock is static state, so a freeze left in place would carry over into later tests
        // in the same process.
        Clock::reset();
        MirrorFixture::TearDown();
    }
    // The one time given fills both the update and the creation field. The progress is 5 of 10
    // whatever the state, so listing and pruning results rest on state and age, not on bytes.
    TransferRecord transfer(const std::string& id, State state, std::int64_t updatedAt) {
        return {id, std::nullopt, id + ".bin", Kind::upload, 10, 5, state, std::nullopt, updatedAt, updatedAt};
    }
};

// Setting nullopt removes a key, and reading a missing key gives nullopt. The cursor is stored as
// text under the ordinary key "cursor", so the table below can plant arbitrary text through
// setMeta and check how cursor() parses it.
TEST_F(DriveMirrorBookkeepingTest, MetaAndCursor) {
    EXPECT_FALSE(mirror->meta("toast"));
    mirror->setMeta("toast", std::string("Link copied"));
    EXPECT_EQ(mirror->meta("toast"), "Link copied");
    mirror->setMeta("toast", std::string("Another"));
    EXPECT_EQ(mirror->meta("toast"), "Another");
    mirror->setMeta("toast", std::nullopt);
    EXPECT_FALSE(mirror->meta("toast"));
    // A row whose value is SQL NULL reads as an empty string, which keeps it distinct from a key
    // that has no row.
    mirror->db.run("INSERT INTO meta(key,value) VALUES('nullvalue',NULL)");
    EXPECT_EQ(mirror->meta("nullvalue"), "");

    struct Case {
        std::optional<std::string> stored;
        std::int64_t read;
    };
    // The whole text must be one decimal 64-bit integer with at most one sign; anything else reads
    // as 0. The largest value, ending in 807, is kept, while one more overflows and gives 0
    // instead of being clamped. Spaces, trailing letters, a lone sign and a hex prefix are
    // rejected outright, so "12a" does not become 12.
    for (const auto& c : std::vector<Case>{{std::nullopt, 0},
                                           {"123", 123},
                                           {"+7", 7},
                                           {"-42", -42},
                                           {"9223372036854775807", 9223372036854775807},
                                           {"9223372036854775808", 0},
                                           {"", 0},
                                           {" 12", 0},
                                           {"12 ", 0},
                                           {"12a", 0},
                                           {"+", 0},
                                           {"-", 0},
                                           {"+-3", 0},
                                           {"0x10", 0},
                                           {"1.5", 0}}) {
        mirror->setMeta("cursor", c.stored);
        EXPECT_EQ(mirror->cursor(), c.read) << c.stored.value_or("(none)");
    }
    mirror->setCursor(-5);
    EXPECT_EQ(mirror->meta("cursor"), "-5");
    EXPECT_EQ(mirror->cursor(), -5);
}

// A mirror whose file is a symbolic link is refused; a dangling link's target is never created.
TEST_F(DriveMirrorBookkeepingTest, AMirrorBehindASymbolicLinkIsRefused) {
    const auto link = dir / "linked.sqlite";
    std::filesystem::create_symlink(dir / "target.sqlite", link);
    EXPECT_THROW(DriveMirror{link}, SQLiteDB::DBError);
    // Opening a database for creation through a dangling link would normally make the target, so
    // its absence shows the refusal came before any file was made.
    EXPECT_FALSE(std::filesystem::exists(dir / "target.sqlite"));
}

TEST_F(DriveMirrorBookkeepingTest, PinsAndEffectivePins) {
    // The tree is root > A > B > C > f, with "other" directly under root. The parent of "orphan"
    // is not in the mirror.
    mirror->apply({rootNode(), folder("A", "root", "A", 2), folder("B", "A", "B", 3), folder("C", "B", "C", 4),
                   remote("f", "C", "f", 5), remote("orphan", "missing", "o", 6), remote("other", "root", "x", 7)},
                  keys);
    mirror->setPinned("A", true);
    // Pins are listed by the time they were set, newest first, so the clock must move between them
    // or the two would tie.
    Clock::advance(10);
    mirror->setPinned("other", true);
    EXPECT_EQ(mirror->pinnedIds(), (std::vector<std::string>{"other", "A"}));
    Clock::advance(10);
    mirror->setPinned("A", true);  // again: refreshed, moves to the front
    EXPECT_EQ(mirror->pinnedIds(), (std::vector<std::string>{"A", "other"}));
    EXPECT_EQ(mirror->pinnedIdSet(), (std::set<std::string>{"A", "other"}));

    EXPECT_TRUE(mirror->isPinned("A"));
    EXPECT_FALSE(mirror->isPinned("B"));
    // The answer comes from climbing the parents: f, C and B have no pin of their own, and A does.
    EXPECT_TRUE(mirror->isEffectivelyPinned("f"));  // three levels below
    EXPECT_TRUE(mirror->isEffectivelyPinned("A"));
    // A pin reaches downwards only, so a pinned child does not make its parent pinned.
    EXPECT_FALSE(mirror->isEffectivelyPinned("root"));
    EXPECT_FALSE(mirror->isEffectivelyPinned("orphan"));
    EXPECT_FALSE(mirror->isEffectivelyPinned("unknown"));

    // A chain that passes a node missing from the mirror stops there.
    mirror->setPinned("missing-parent", true);
    mirror->apply({remote("child", "gap", "c", 8)}, keys);
    EXPECT_FALSE(mirror->isEffectivelyPinned("child"));

    // Only A carried a pin, so removing it also ends the effective pin of everything below it.
    mirror->setPinned("A", false);
    EXPECT_FALSE(mirror->isEffectivelyPinned("f"));
    // A pin can be held for an id that has no node. "missing-parent" was pinned at now + 20 and
    // "other" at now + 10, hence the order.
    EXPECT_EQ(mirror->pinnedIds(), (std::vector<std::string>{"missing-parent", "other"}));
}

// Links are looked up by node, and one counts as live only while its expiry lies strictly after
// the current time or when it has none. The full listing ignores expiry.
TEST_F(DriveMirrorBookkeepingTest, ShareLinksAndExpiry) {
    mirror->saveShare({"old", "n1", "a.txt", "https://x/s/old", now - 300, std::nullopt});
    mirror->saveShare({"newer-expired", "n1", "a.txt", "https://x/s/ne", now - 200, now - 1});
    mirror->saveShare({"newest-expires-now", "n1", "a.txt", "https://x/s/nn", now - 100, now});
    mirror->saveShare({"n2-live", "n2", "b.txt", "https://x/s/n2", now - 50, now + 1});
    mirror->saveShare({"n3-expired", "n3", "c.txt", "https://x/s/n3", now - 50, now - 10});

    auto all = mirror->shares();
    ASSERT_EQ(all.size(), 5u);
    // "n2-live" and "n3-expired" were both created at now - 50, so this also fixes the tie: the
    // one saved first, which also has the lower id, leads.
    EXPECT_EQ(all.front().id, "n2-live");  // newest first
    EXPECT_EQ(all.back(), (DriveShareLink{"old", "n1", "a.txt", "https://x/s/old", now - 300, std::nullopt}));

    // Expired and expiring-this-millisecond links are skipped for an older one without expiry.
    EXPECT_EQ(mirror->shareForNode("n1")->id, "old");
    // Expiring at now + 1 leaves it live for one more millisecond.
    EXPECT_EQ(mirror->shareForNode("n2")->id, "n2-live");
    EXPECT_FALSE(mirror->shareForNode("n3"));
    EXPECT_FALSE(mirror->shareForNode("nope"));
    // The same expiry rule applies here: n3 is left out because its only link has lapsed.
    EXPECT_EQ(mirror->sharedNodeIds(), (std::set<std::string>{"n1", "n2"}));

    mirror->saveShare({"old", "n1", "renamed.txt", "https://x/s/old", now - 300, now + 1000});  // replaces
    EXPECT_EQ(mirror->shareForNode("n1")->name, "renamed.txt");
    mirror->removeShare("old");
    // Two links for n1 remain stored, but both have expired, so none is offered.
    EXPECT_FALSE(mirror->shareForNode("n1"));
    // Saving "old" again replaced its row, so five links less the one removed leaves four.
    EXPECT_EQ(mirror->shares().size(), 4u);
}

// A pending upload is found by its full local key or listed by a key prefix. Saving under an
// existing key replaces the record.
TEST_F(DriveMirrorBookkeepingTest, PendingUploads) {
    using Upload = DriveMirror::PendingUpload;
    Upload a{"new|root|a.txt|10|5", "up-1", "c1", "wk1", std::nullopt, "root", "a.txt", 10, now};
    Upload b{"n7|root|b.txt|20|6", "up-2", "c2", "wk2", std::string("n7"), "root", "b.txt", 20, now};
    Upload c{"new|root|a.txt|11|9", "up-3", "c3", "wk3", std::nullopt, "root", "a.txt", 11, now};
    for (const auto& u : {a, b, c}) mirror->savePendingUpload(u);

    EXPECT_EQ(mirror->pendingUpload(a.localKey), a);
    EXPECT_EQ(mirror->pendingUpload(b.localKey), b);
    // The single lookup needs the exact key; a leading part of it finds nothing.
    EXPECT_FALSE(mirror->pendingUpload("new|root|a.txt"));

    EXPECT_EQ(mirror->pendingUploads("").size(), 3u);
    // The closing bar ends the prefix at a whole field, so a longer name that merely starts with
    // "a.txt" would not match. The keys of a and c differ only after it.
    EXPECT_EQ(mirror->pendingUploads("new|root|a.txt|"), (std::vector<Upload>{a, c}));
    // SQLite's LIKE ignores ASCII case by default, so a lookup built on plain LIKE would fail
    // here.
    EXPECT_TRUE(mirror->pendingUploads("NEW|").empty());  // case-sensitive
    EXPECT_TRUE(mirror->pendingUploads("new|root|a.txt|10|5|more").empty());

    Upload a2 = a;
    a2.uploadId = "up-9";
    mirror->savePendingUpload(a2);
    EXPECT_EQ(mirror->pendingUpload(a.localKey)->uploadId, "up-9");
    mirror->removePendingUpload(a.localKey);
    EXPECT_FALSE(mirror->pendingUpload(a.localKey));
    // Three records less one gives two, which also shows that saving a2 added no row.
    EXPECT_EQ(mirror->pendingUploads("").size(), 2u);
}

// A second upsert with the same id overwrites the row, except for its kind and creation time.
// Empty values overwrite too: the node id "n1" is gone afterwards.
TEST_F(DriveMirrorBookkeepingTest, TransfersKeepTheirFirstKindAndCreationTime) {
    TransferRecord first{"t1", std::string("n1"), "a.bin", Kind::download, 100, 0, State::queued, std::nullopt, now - 10,
                         now - 10};
    mirror->upsertTransfer(first, false);
    TransferRecord later{"t1", std::nullopt, "b.bin", Kind::upload, 200, 150, State::failed, std::string("Disk full"),
                         now, now};
    mirror->upsertTransfer(later, false);

    auto rows = mirror->transfers(false, 10);
    ASSERT_EQ(rows.size(), 1u);
    TransferRecord expected = later;
    expected.kind = Kind::download;
    expected.createdAt = now - 10;
    EXPECT_EQ(rows.front(), expected);
}

TEST_F(DriveMirrorBookkeepingTest, TransferListingOrderAndUnknownWords) {
    mirror->upsertTransfer(transfer("queued-new", State::queued, now - 1), false);
    mirror->upsertTransfer(transfer("active-old", State::active, now - 100), false);
    mirror->upsertTransfer(transfer("done-newest", State::done, now), false);
    mirror->upsertTransfer(transfer("paused", State::paused, now - 50), false);
    mirror->upsertTransfer(transfer("waiting", State::waiting, now - 60), false);
    mirror->upsertTransfer(transfer("failed", State::failed, now - 70), false);

    auto ids = [](const std::vector<TransferRecord>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    };
    // Active transfers come first even when they are the oldest, here by 100 ms; the rest follow
    // by update time, newest first, whatever their state.
    EXPECT_EQ(ids(mirror->transfers(false, 10)),
              (std::vector<std::string>{"active-old", "done-newest", "queued-new", "paused", "waiting", "failed"}));
    // Passing true leaves out the done and failed rows.
    EXPECT_EQ(ids(mirror->transfers(true, 10)), (std::vector<std::string>{"active-old", "queued-new", "paused", "waiting"}));
    // The limit is applied after the ordering, so the old active row still makes the cut.
    EXPECT_EQ(ids(mirror->transfers(false, 2)), (std::vector<std::string>{"active-old", "done-newest"}));

    // Unknown kind and state words read as upload and queued instead of failing the listing. The
    // update time of 1 puts this row last, where back() finds it.
    mirror->db.run("INSERT INTO transfers(id,name,kind,state,updated_at,created_at) VALUES('odd','x','sideways','lost',1,1)");
    auto odd = mirror->transfers(false, 100).back();
    EXPECT_EQ(odd.id, "odd");
    EXPECT_EQ(odd.kind, Kind::upload);
    EXPECT_EQ(odd.state, State::queued);
}

TEST_F(DriveMirrorBookkeepingTest, TransferFraction) {
    struct Case {
        std::int64_t total, done;
        State state;
        double fraction;
    };
    // Without a positive total there is nothing to divide by, so the state decides: 1 when done,
    // otherwise 0. With one, 25 of 100 gives 0.25, and 150 of 100 is capped at 1.
    for (const auto& c : std::vector<Case>{{0, 0, State::done, 1.0},
                                           {0, 0, State::active, 0.0},
                                           {-5, 0, State::failed, 0.0},
                                           {100, 25, State::active, 0.25},
                                           {100, 150, State::active, 1.0},
                                           {100, 100, State::done, 1.0}}) {
        TransferRecord t = transfer("t", c.state, now);
        t.total = c.total;
        t.done = c.done;
        EXPECT_DOUBLE_EQ(t.fraction(), c.fraction) << c.total << "/" << c.done;
    }
}

TEST_F(DriveMirrorBookkeepingTest, TransferChangesAreSignalledEvenWhenTheWriteFails) {
    const auto signal = dir / "home" / ".signals" / "app.vantrel.transfers";
    // Looking also removes the signal file, so each check sees only what was posted since the one
    // before. The error code keeps remove from throwing when there is no file.
    auto posted = [&] {
        bool there = std::filesystem::exists(signal);
        std::error_code ec;
        std::filesystem::remove(signal, ec);
        return there;
    };
    // The second argument turns the signal off; left out, as in the next upsert, it signals.
    mirror->upsertTransfer(transfer("quiet", State::active, now), false);
    EXPECT_FALSE(posted());
    mirror->upsertTransfer(transfer("loud", State::active, now));
    EXPECT_TRUE(posted());
    // It signals although neither row is finished, so a signal does not prove that a row changed.
    mirror->clearFinishedTransfers();
    EXPECT_TRUE(posted());
    mirror->pruneTransfers();
    EXPECT_FALSE(posted());

    // With the table gone the following writes cannot succeed, yet the calls must neither throw
    // nor skip the signal.
    mirror->db.exec("DROP TABLE transfers;");
    mirror->upsertTransfer(transfer("lost", State::active, now));
    EXPECT_TRUE(posted());
    mirror->clearFinishedTransfers();
    EXPECT_TRUE(posted());
}

// Pruning deletes done and failed rows after about a day and turns active, queued or waiting rows
// that have been silent for about ten minutes into failed ones. The ages sit on either side of
// each limit: 23 and 25 hours, 9 and 11 minutes. Paused rows are exempt, even after 720 hours.
TEST_F(DriveMirrorBookkeepingTest, PruneAndClear) {
    const std::int64_t hour = 3'600'000, minute = 60'000;
    mirror->upsertTransfer(transfer("done-25h", State::done, now - 25 * hour), false);
    mirror->upsertTransfer(transfer("done-23h", State::done, now - 23 * hour), false);
    mirror->upsertTransfer(transfer("failed-25h", State::failed, now - 25 * hour), false);
    mirror->upsertTransfer(transfer("active-11m", State::active, now - 11 * minute), false);
    mirror->upsertTransfer(transfer("queued-11m", State::queued, now - 11 * minute), false);
    mirror->upsertTransfer(transfer("waiting-11m", State::waiting, now - 11 * minute), false);
    mirror->upsertTransfer(transfer("active-9m", State::active, now - 9 * minute), false);
    mirror->upsertTransfer(transfer("paused-30d", State::paused, now - 720 * hour), false);

    mirror->pruneTransfers();
    std::map<std::string, TransferRecord> rows;
    for (auto& r : mirror->transfers(false, 100)) rows[r.id] = r;
    EXPECT_FALSE(rows.count("done-25h"));
    EXPECT_FALSE(rows.count("failed-25h"));
    ASSERT_TRUE(rows.count("done-23h"));
    for (const char* stale : {"active-11m", "queued-11m", "waiting-11m"}) {
        // Checked first because indexing the map with a missing id would insert an empty record.
        ASSERT_TRUE(rows.count(stale)) << stale;
        EXPECT_EQ(rows[stale].state, State::failed) << stale;
        EXPECT_EQ(rows[stale].error, "Interrupted") << stale;
        // With the time kept, the row's age still counts from its last real update, not from the
        // prune.
        EXPECT_EQ(rows[stale].updatedAt, now - 11 * minute) << stale;  // update time kept
    }
    EXPECT_EQ(rows["active-9m"].state, State::active);
    EXPECT_EQ(rows["paused-30d"].state, State::paused);

    // This removes "done-23h" and also the three rows that pruning has just marked as failed.
    mirror->clearFinishedTransfers();
    std::vector<std::string> left;
    for (auto& r : mirror->transfers(false, 100)) left.push_back(r.id);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"active-9m", "paused-30d"}));
}

}  // namespace
}  // namespace vt
