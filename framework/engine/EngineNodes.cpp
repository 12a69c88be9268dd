#include "framework/engine/Engine.h"

namespace vt {

std::string Engine::numbered(const std::string& name, std::int64_t attempt) {
    if (attempt < 2) return name;
    const std::string number = std::to_string(attempt);
    // A dot that opens the name (".profile") or ends it ("memo.") does not start an extension.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return name + " " + number;
    }
    return name.substr(0, dot) + " " + number + name.substr(dot);
}

}  // namespace vt
