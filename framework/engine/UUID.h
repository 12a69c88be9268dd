#pragma once

#include <string>

namespace vt {

// A version 4 UUID from the secure random source, in its 36-character text form.
std::string randomUUID(bool upperCase = false);

}  // namespace vt
