#pragma once

#include <string_view>

namespace vt {

// Names that are never synced: Finder's and the cloud placeholders' bookkeeping files (".DS_Store",
// "._" resource forks, ".localized", "*.icloud" placeholders, the folder-icon file "Icon\r").
// Exact, case-sensitive comparison on the name as given. Every front end asks this one rule.
bool isExcludedFromSync(std::string_view name);

}  // namespace vt
