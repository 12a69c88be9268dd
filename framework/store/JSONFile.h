#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/fs/FileSystem.h"
#include "platform/json/Json.h"

namespace vt {

// Reads and writes the small JSON files of the data folder. A record type provides
// `static T fromJson(const json::Json&)` (strict: throws json::DecodeError) and
// `json::Json toJson() const` (an absent optional field is left out).
struct JSONFile {
    // Largest file read; the data folder's JSON files are a few hundred bytes.
    static constexpr std::size_t maxBytes = 1024 * 1024;

    // The decoded record, or none when the file cannot be read or does not decode as T.
    template <typename T>
    static std::optional<T> read(const std::filesystem::path& file) {
        try {
            const std::optional<std::string> text = readText(file);
            if (!text) return std::nullopt;
            return T::fromJson(json::parse(*text));
        } catch (...) {
            return std::nullopt;
        }
    }

    // The file's text; none when it is missing, or (logged) when it is a symbolic link, not a
    // regular file, longer than maxBytes or unreadable.
    static std::optional<std::string> readText(const std::filesystem::path& file);

    // Writes the record pretty-printed with sorted keys, replacing the file atomically. A private
    // file is created 0600 from its first byte and marked as excluded from backup (a failure of
    // the marking is ignored). Throws the encoding or writing failure; the previous file is then
    // unchanged.
    template <typename T>
    static void write(const T& record, const std::filesystem::path& file, bool privateFile) {
        writeText(json::prettyText(record.toJson()), file, privateFile);
    }

    static void writeText(const std::string& text, const std::filesystem::path& file, bool privateFile);
};

}  // namespace vt
