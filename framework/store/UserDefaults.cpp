#include "framework/store/UserDefaults.h"

#include <cstdlib>

#include "framework/store/JSONFile.h"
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
        // Read as the data folder's files are: a FIFO or an endless device there reads as no file.
        const auto text = JSONFile::readText(file());
        if (!text) return std::nullopt;
        const json::Json doc = json::parse(*text);
        if (!doc.is_object()) return std::nullopt;
        auto it = doc.find(std::string(key));
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace vt
