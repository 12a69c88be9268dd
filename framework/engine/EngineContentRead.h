#pragma once

// The ranged read of stored pieces shared by content reads and downloads; not part of Engine's
// interface.

#include <cstdint>
#include <string>

#include "framework/engine/Engine.h"

namespace vt::engine_detail {

// The one ranged read of stored pieces behind whole downloads, partial downloads and the
// streaming reader: pieces first...last into buffer, under the retry rule, length checked.
void readEncryptedPieces(Engine& engine, const std::string& contentId, std::int64_t size, std::int64_t first,
                         std::int64_t last, std::string& buffer);

}  // namespace vt::engine_detail
