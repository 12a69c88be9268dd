#pragma once

// The host program's commands that read: listings, change batches, anchors and fetches.

#include <string>
#include <vector>

#include "testing/FileProviderHarness.h"

namespace vt::host {

// list <container>: every page of the container, as one enumerator gives them.
int listContainer(testing::SystemHarness& harness, const std::vector<std::string>& args);
// changes <anchor>: one change batch from the anchor.
int changesSince(testing::SystemHarness& harness, const std::vector<std::string>& args);
// anchor: the current sync anchor.
int currentAnchor(testing::SystemHarness& harness, const std::vector<std::string>& args);
// fetch <identifier>: the whole file, materialised.
int fetchFile(testing::SystemHarness& harness, const std::vector<std::string>& args);
// fetch-range <identifier> <offset> <length>: the pieces covering the range.
int fetchRange(testing::SystemHarness& harness, const std::vector<std::string>& args);

}  // namespace vt::host
