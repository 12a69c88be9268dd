#pragma once

#include <string_view>

namespace vt {

// The one rule for URLs the client takes from settings or from the service's answers: an
// absolute http or https URL (scheme in any letter case) with a non-empty host, and no byte a
// request line cannot carry (controls, space, DEL) nor one a URL may not hold unescaped.
bool isWebURL(std::string_view text);

}  // namespace vt
