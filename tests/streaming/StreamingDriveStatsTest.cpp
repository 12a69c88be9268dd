/*
 * Checks how a drive turns any thrown error into one errno value, and how it works out capacity,
 * free space, use, file count and room to grow. The errno table needs no drive: it hands exception
 * pointers to a static mapping. The other tests share a fixture that puts nodes straight into the
 * mirror and an account on the session, then asks the drive for its figures. The mirror always
 * gives the file count, while the account, once set, takes over capacity and use. Growth is judged
 * against the account alone.
 */
#include <filesystem>
#include <future>
#include <system_error>

#include "framework/api/APIError.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/EngineError.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveUsage.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Clock.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

// Rows that pair a status with a code pin down the order of the checks inside the mapping, so
// reordering those checks can break a row even though each check by itself is unchanged.
TEST(StreamingDriveErrno, EveryErrorKindMapsToItsErrno) {
    struct Case {
        std::exception_ptr error;
        int expected;
        const char* why;
    };
    // The default code "x" matches no known code, so a row that gives only a status tests the
    // status alone. Rows that test a code use a status that decides nothing: 500 by itself gives
    // EIO, so EDQUOT for 500 with "quota_exceeded" can only come from the code.
    auto api = [](int status, std::string code = "x") { return std::make_exception_ptr(APIError(status, std::move(code), "m")); };
    // Holding each error as an exception_ptr lets unrelated types, even a plain int, share one
    // table.
    const Case cases[] = {
        {std::make_exception_ptr(POSIXError(EROFS)), EROFS, "a drive refusal carries its own code"},
        {std::make_exception_ptr(POSIXError(0)), EIO, "code 0 would read as success to the host"},
        {std::make_exception_ptr(EngineError::notFound("n")), ENOENT, "engine: not found"},
        {std::make_exception_ptr(EngineError::unsupported("t")), ENOTSUP, "engine: unsupported"},
        {std::make_exception_ptr(EngineError::integrity("t")), EIO, "engine: integrity"},
        {std::make_exception_ptr(EngineError::signedOut()), EACCES, "engine: signed out"},
        {std::make_exception_ptr(EngineError::locked()), EACCES, "engine: locked"},
        {std::make_exception_ptr(EngineError::notAFile()), EISDIR, "engine: not a file"},
        {std::make_exception_ptr(EngineError::cancelled()), ECANCELED, "engine: cancelled"},
        {std::make_exception_ptr(EngineError::paused()), EAGAIN, "engine: paused"},
        {std::make_exception_ptr(NetworkError::offline()), EIO, "network"},
        {api(402), ENOSPC, "payment required by status"},
        {api(200, "payment_required"), ENOSPC, "payment required by code"},
        {api(507), EDQUOT, "quota by status"},
        {api(500, "quota_exceeded"), EDQUOT, "quota by code"},
        {api(401), EACCES, "unauthorized by status"},
        {api(500, "unauthorized"), EACCES, "unauthorized by code"},
        {api(404, "conflict"), ENOENT, "404 is tested before the conflict code"},
        {api(410), ENOENT, "gone"},
        {api(409), EEXIST, "conflict by status"},
        {api(403, "conflict"), EEXIST, "the conflict code is tested before 403"},
        {api(400), EINVAL, "bad request"},
        {api(411), EINVAL, "length required"},
        {api(416), EINVAL, "range not satisfiable"},
        {api(403), EACCES, "forbidden"},
        {api(413), EFBIG, "too large"},
        {api(500), EIO, "server error"},
        {api(0), EIO, "no answer"},
        {api(404, "Conflict"), ENOENT, "codes compare case-sensitively"},
        {std::make_exception_ptr(VTCrypto::CryptoError(VTCrypto::CryptoError::Code::decryptFailed)), EIO, "crypto"},
        {std::make_exception_ptr(CancellationError()), ECANCELED, "a cancelled exchange"},
        {std::make_exception_ptr(net::TransportError(net::TransportFailure::offline, 28, "t")), EIO, "a timed-out exchange"},
        {std::make_exception_ptr(fs::FsError("open", "/x", EACCES)), EACCES, "a file error carries the system's code"},
        {std::make_exception_ptr(std::filesystem::filesystem_error("w", std::make_error_code(std::errc::no_space_on_device))), ENOSPC,
         "a standard file error carries its errno"},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::future_errc::no_state))), EIO,
         "an error code of another domain"},
        {std::make_exception_ptr(std::runtime_error("x")), EIO, "anything else"},
        {std::make_exception_ptr(42), EIO, "not even an exception object"},
    };
    for (const auto& c : cases) EXPECT_EQ(StreamingDrive::errnoFor(c.error), c.expected) << c.why;
}

// Fixture for the figures. Its helpers fill in only the fields that the statistics and the quota
// check are tested on.
class StreamingDriveStats : public StreamingTest {
protected:
    // Goes to the mirror only, so the service never hears of these files. The id doubles as the
    // name, which keeps names in the root distinct as long as ids are.
    void addFile(const std::string& id, std::int64_t size, bool live = true) {
        LocalNode n;
        n.id = id;
        n.parentId = "root";
        n.name = id;
        n.size = size;
        // Each node gets a higher sequence number than the one before, starting at 1.
        n.seq = ++seq_;
        // A set deletedAt marks the node as trashed, which must keep it out of both the byte total
        // and the count.
        if (!live) n.deletedAt = 1;
        mirror->upsert(n);
    }
    Account account(std::int64_t quota, std::int64_t used) {
        Account a;
        a.quotaBytes = quota;
        a.usedBytes = used;
        return a;
    }
    std::int64_t seq_ = 0;
};

TEST_F(StreamingDriveStats, WithoutAnAccountTheMirrorGivesTheFigures) {
    addFile("a", 1000);
    addFile("b", 1500);
    addFile("c", 2500);
    addFile("trashed", 7777, false);
    // The order is capacity, free, used, count. The live files add up to 1000 + 1500 + 2500 =
    // 5000, and free is 1'000'000'000'000 - 5000. The trashed 7777 bytes appear nowhere.
    EXPECT_EQ(drive->statistics(), (DriveStatistics{1'000'000'000'000, 999'999'995'000, 5000, 3}));
}

TEST_F(StreamingDriveStats, AnAccountGivesCapacityAndUseTheMirrorTheCount) {
    addFile("a", 1000);
    drive->session().setAccount(account(100, 150));
    // Free would be 100 - 150 = -50 and is held at 0, while the use stays at 150 instead of being
    // cut to the quota. The mirror's 1000 bytes are ignored, but its one file is counted.
    EXPECT_EQ(drive->statistics(), (DriveStatistics{100, 0, 150, 1}));
    EXPECT_EQ(drive->session().account()->usedBytes, 150);
}

TEST_F(StreamingDriveStats, FiguresAreCachedForFifteenSeconds) {
    // With the clock frozen, only the two advances below move time, so the age of the cached
    // figures is exact.
    Clock::freeze(1'800'000'000'000);
    addFile("a", 10);
    EXPECT_EQ(drive->statistics().fileCount, 1);
    addFile("b", 10);
    Clock::advance(10'000);
    EXPECT_EQ(drive->statistics().fileCount, 1) << "10 seconds later the cached count stands";
    // 10'000 + 5'000 ms is exactly 15 seconds after the first read. The read in between must not
    // renew the cache: if it did, the figures would be only 5 seconds old here and the count would
    // still be 1.
    Clock::advance(5'000);
    EXPECT_EQ(drive->statistics().fileCount, 2) << "15 seconds after the read the mirror is asked again";
}

// The quota is inclusive: 990 + 10 = 1000 fits and 990 + 11 = 1001 does not. An account already
// over its quota may still stay level or shrink, so only real growth is refused.
TEST_F(StreamingDriveStats, QuotaTest) {
    struct Case {
        // Empty means no account, and then even growth far beyond the default capacity passes.
        std::optional<std::pair<std::int64_t, std::int64_t>> account;  // quota, used
        std::int64_t growth;
        int expected;
    };
    const Case cases[] = {
        {std::nullopt, 1'000'000'000'000'000, 0}, {std::pair{1000, 990}, 10, 0}, {std::pair{1000, 990}, 11, EDQUOT},
        {std::pair{1000, 2000}, 0, 0},           {std::pair{1000, 2000}, -5, 0}, {std::pair{1000, 2000}, 1, EDQUOT},
    };
    for (const auto& c : cases) {
        // Every row sets or clears the account anew, so no row depends on the one before it.
        drive->session().setAccount(c.account ? std::optional(account(c.account->first, c.account->second)) : std::nullopt);
        EXPECT_EQ(errnoOf([&] { drive->usage().checkCanGrow(c.growth); }), c.expected) << "growth " << c.growth;
    }
}

}  // namespace
}  // namespace vt::streamingtest
