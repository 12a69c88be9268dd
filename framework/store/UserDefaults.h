#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// The user's own settings for the product, a small JSON object in
// $XDG_CONFIG_HOME/vantrel/defaults.json (or ~/.config/vantrel/defaults.json when
// XDG_CONFIG_HOME is unset or not absolute). Read only, as JSONFile reads: a missing or malformed
// file has no values, nor has anything but a regular file of at most JSONFile::maxBytes (a
// symbolic link is not followed).
struct UserDefaults {
    static std::filesystem::path file();
    // The string stored under the key; none when absent or not a string.
    static std::optional<std::string> string(std::string_view key);
};

}  // namespace vt
