#pragma once

#include <cstdlib>
#include <string>

namespace vt::testing {

// Whether the tests run in continuous integration (CI=true), where a case that cannot be
// arranged is a failure rather than a skip.
inline bool runningInCI() {
    const char* flag = std::getenv("CI");
    return flag && (std::string(flag) == "true" || std::string(flag) == "1");
}

}  // namespace vt::testing
