#pragma once

// Small pieces shared by the provider's creation and modification.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/fileprovider/FileProvider.h"

namespace vt::provider_detail {

// The file's size as the file system records it; 0 when it can't be read.
inline std::int64_t fileSize(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

// A date as milliseconds since 1970, cut toward zero.
inline std::optional<std::int64_t> milliseconds(const std::optional<fp::Date>& date) {
    if (!date) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
}

}  // namespace vt::provider_detail
