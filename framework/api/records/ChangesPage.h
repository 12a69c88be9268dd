#pragma once

#include <string_view>

#include "framework/api/records/PayloadRecords.h"

namespace vt::api {

// Decodes a page of the change feed straight from its text, without building a tree first: the
// same result as Changes::fromJson(json::parse(text)), the same DecodeError text for every fault
// (malformed or oversized document, a missing, null or wrong-kind field, the first bad node in
// order), at a fraction of the cost for a page of a thousand nodes.
Changes decodeChangesPage(std::string_view text);

}  // namespace vt::api
