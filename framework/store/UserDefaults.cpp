#include "framework/store/UserDefaults.h"

#include <cstdlib>

#include "platform/fs/FileSystem.h"
#include "platform/json/Json.h"

namespace vt {

std::filesystem::path UserDefaults::file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config && config[0] == '/') {
        base = config;
    } else {
        base = fs::realHome() / ".config";
    }
    return base / "vantrel" / "defaults.json";
}

std::optional<std::string> UserDefaults::string(std::string_view key) {
    try {
        const json::Json doc = json::parse(fs::readFile(file()));
        if (!doc.is_object()) return std::nullopt;
        auto it = doc.find(std::string(key));
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace vt
