/*
 * Checks two static decisions of the provider: which error the system receives for a raised
 * failure, and which file names are kept out of syncing. The error test runs a table in which a
 * row holds a factory for an exception, the domain and code expected after mapping, and sometimes
 * an item identifier. Its loop raises, maps and compares, and looks closer at failures that fall
 * into the app's own domain, where the original must survive inside the mapped error. The name
 * test is a plain table of names and verdicts. No mirror, service or extension object is built
 * here.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/api/APIError.h"
#include "framework/engine/EngineError.h"
#include "framework/provider/VTProvider.h"
#include "framework/store/SQLiteDB.h"
#include "platform/net/HttpSession.h"

namespace vt {
namespace {

constexpr const char* kFP = "NSFileProviderErrorDomain";
constexpr const char* kCocoa = "NSCocoaErrorDomain";
constexpr const char* kBridged = "app.vantrel.error";

// The rows fill these fields by position, so their order matters. Leaving out the last value makes
// the loop demand that the mapped error names no item.
struct Case {
    const char* name;
    std::function<std::exception_ptr()> raise;
    std::string domain;
    std::int64_t code;
    // The non-existent-item error names this item; absent for every other outcome.
    std::optional<std::string> nonExistentItem = std::nullopt;
};

// Keeps the error's concrete type E in the closure, so the exception made later is of that very
// type and nothing is sliced to a base class. The table can then hold unrelated exception types
// side by side.
template <typename E>
std::function<std::exception_ptr()> raising(E e) {
    return [e] { return std::make_exception_ptr(e); };
}

TEST(FpError, EveryFailureKindReachesTheSystemAsTheRightError) {
    // The mixed rows pin the precedence. A 404 with code "conflict" gives -1005, not the -1001 of
    // a conflict, so the status wins there. A 500 with "conflict" gives -1001, not the -1004 of a
    // plain 500, so the code is looked at before the general server failure. The "root" row shows
    // that a node id is translated to the system's identifier on its way out.
    const std::vector<Case> cases = {
        // The system's own errors pass unchanged, user info included.
        {"excluded", raising(fp::Error::fileProvider(fp::ErrorCode::excludedFromSync)), kFP, -2010},
        {"non-existent", raising(fp::Error::nonExistentItem(fp::ItemIdentifier("n7"))), kFP, -1005, "n7"},
        {"feature unsupported", raising(fp::Error::featureUnsupported()), kCocoa, 3328},
        // The engine's.
        {"engine notFound", raising(EngineError::notFound("n42")), kFP, -1005, "n42"},
        {"engine notFound root", raising(EngineError::notFound("root")), kFP, -1005,
         "NSFileProviderRootContainerItemIdentifier"},
        {"engine signedOut", raising(EngineError::signedOut()), kFP, -1000},
        {"engine locked", raising(EngineError::locked()), kFP, -1000},
        {"engine cancelled", raising(EngineError::cancelled()), kCocoa, 3072},
        {"engine integrity", raising(EngineError::integrity("This file has no key.")), kBridged, 1},
        {"engine unsupported", raising(EngineError::unsupported("nope")), kBridged, 1},
        {"engine notAFile", raising(EngineError::notAFile()), kBridged, 1},
        {"engine paused", raising(EngineError::paused()), kBridged, 1},
        // The network and the task's own cancellation.
        {"network", raising(NetworkError::offline()), kFP, -1004},
        {"task cancelled", raising(CancellationError()), kCocoa, 3072},
        // The service's answers, status before code where both speak.
        {"401", raising(APIError(401, "http_401", "m")), kFP, -1000},
        {"code unauthorized", raising(APIError(400, "unauthorized", "m")), kFP, -1000},
        {"507", raising(APIError(507, "http_507", "m")), kFP, -1003},
        {"code quota", raising(APIError(400, "quota_exceeded", "m")), kFP, -1003},
        {"402", raising(APIError(402, "http_402", "m")), kFP, -1003},
        {"code payment", raising(APIError(400, "payment_required", "m")), kFP, -1003},
        {"404 with conflict code", raising(APIError(404, "conflict", "m")), kFP, -1005},
        {"410", raising(APIError(410, "gone", "m")), kFP, -1005},
        {"409", raising(APIError(409, "http_409", "m")), kFP, -1001},
        {"500 with conflict code", raising(APIError(500, "conflict", "m")), kFP, -1001},
        {"503", raising(APIError(503, "http_503", "m")), kFP, -1004},
        {"500", raising(APIError(500, "http_500", "m")), kFP, -1004},
        {"429", raising(APIError(429, "http_429", "m")), kFP, -1004},
        {"400", raising(APIError(400, "bad_request", "m")), kFP, -2005},
        {"no status", raising(APIError(0, "http_0", "m")), kFP, -2005},
        // Everything else is handed over as raised.
        {"transport", raising(net::TransportError(net::TransportFailure::secureConnection, 60, "tls")), kBridged, 1},
        {"database", raising(SQLiteDB::DBError("disk I/O error")), kBridged, 1},
        {"other", raising(std::runtime_error("boom")), kBridged, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a variable because the same exception is mapped here and rethrown further down
        // to compare the texts.
        const auto raised = c.raise();
        const fp::Error mapped = VTProvider::fpError(raised);
        EXPECT_EQ(mapped.domain(), c.domain);
        EXPECT_EQ(mapped.code(), c.code);
        if (c.nonExistentItem) {
            ASSERT_TRUE(mapped.nonExistentItemIdentifier().has_value());
            EXPECT_EQ(mapped.nonExistentItemIdentifier()->rawValue(), *c.nonExistentItem);
        } else {
            EXPECT_FALSE(mapped.nonExistentItemIdentifier().has_value());
            // Bridged errors are left out because they carry the original failure; the others must
            // add nothing to the user info.
            if (mapped.domain() != kBridged) {
                EXPECT_TRUE(mapped.userInfo().empty());
            }
        }
        if (c.domain == kBridged) {
            // The system sees the failure as it was: same text, the original kept.
            ASSERT_TRUE(mapped.underlying() != nullptr);
            // An exception_ptr can't be read directly; rethrowing it is the way to get at its
            // text.
            try {
                std::rethrow_exception(raised);
            } catch (const std::exception& e) {
                EXPECT_STREQ(mapped.what(), e.what());
            }
        }
    }
}

// Bridging must keep the concrete type as well as the text, so that code inside the app can still
// ask an engine error for its kind after the mapping.
TEST(FpError, BridgedEngineErrorsKeepTheirKind) {
    const auto mapped = VTProvider::fpError(std::make_exception_ptr(EngineError::integrity("This file has no key.")));
    const auto* engine = mapped.underlyingAs<EngineError>();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->kind(), EngineError::Kind::integrity);
    EXPECT_STREQ(mapped.what(), "This file has no key.");
}

// Names are compared exactly and with case: ".localized" is excluded, ".Localized" is not. "._"
// counts as a prefix and ".icloud" as a suffix, even when nothing else is in the name, and the
// 300-character rows show that length doesn't change the verdict.
TEST(ExcludedNames, OnlyTheFileBrowsersOwnFilesAreNeverSynced) {
    struct Row {
        std::string name;
        bool excluded;
    };
    // "Icon" is excluded only with exactly one carriage return after it. The explicit lengths
    // count that character: 5 for the excluded name, 6 for the one with two returns.
    const std::vector<Row> rows = {
        {".DS_Store", true},
        {".DS_Store2", false},
        {".DS_Storex.txt", false},
        {"._", true},
        {"._report.pdf", true},
        {"._" + std::string(300, 'a'), true},
        {"_.report", false},
        {".localized", true},
        {".Localized", false},
        {".localized.txt", false},
        {"movie.icloud", true},
        {".icloud", true},
        {std::string(300, 'b') + ".icloud", true},
        {"movie.ICLOUD", false},
        {"movie.icloud.txt", false},
        {std::string("Icon\r", 5), true},
        {"Icon", false},
        {std::string("Icon\r\r", 6), false},
        {std::string("icon\r", 5), false},
        {"Report.pdf", false},
        {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(VTProvider::isExcluded(r.name), r.excluded) << "name: " << r.name;
}

}  // namespace
}  // namespace vt
