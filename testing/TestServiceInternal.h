#pragma once

// What the parts of the test service share that tests need not see: the router, the fault
// injector with the request journal, and the model are in separate files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/TestService.h"

namespace vt::testing {

// One request as received, before any fault or route applies.
struct TestService::Incoming {
    JournalEntry entry;
    std::string body;        // the whole body (the journal may keep only its first bytes)
    std::string routedPath;  // the raw path after the API prefix
    bool storage = false;    // a signed storage URL rather than the API
    bool badPath = false;    // outside the prefix, or not decodable
};

namespace detail {
std::optional<std::string> percentDecode(std::string_view text);
std::vector<std::string> splitRaw(std::string_view path);
}  // namespace detail

}  // namespace vt::testing
