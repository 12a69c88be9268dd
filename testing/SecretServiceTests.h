#pragma once

// Whether tests may use the session's Secret Service. scripts/with-keyring.sh exports
// VT_SECRET_SERVICE_AVAILABLE=1 once the daemon answers with its default collection unlocked.
// Elsewhere the tests that need it skip; in CI (CI=true) a missing or locked Secret Service fails
// them instead, so a broken keyring set-up can never leave the run green with those tests unrun.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/RunningInCI.h"

namespace vt::testing {

inline bool secretServiceAvailable() {
    const char* flag = std::getenv("VT_SECRET_SERVICE_AVAILABLE");
    return flag && std::string(flag) == "1";
}

inline constexpr const char* noSecretServiceText =
    "no unlocked Secret Service in this session (run under scripts/with-keyring.sh)";

}  // namespace vt::testing

// Ends the current test when the Secret Service is not there: a skip, or a failure in CI.
#define VT_REQUIRE_SECRET_SERVICE()                                                    \
    do {                                                                               \
        if (!::vt::testing::secretServiceAvailable()) {                                \
            if (::vt::testing::runningInCI()) FAIL() << ::vt::testing::noSecretServiceText; \
            GTEST_SKIP() << ::vt::testing::noSecretServiceText;                        \
        }                                                                              \
    } while (false)
