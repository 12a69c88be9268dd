#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// A file's category for display, from its name's extension.
class FileKind {
public:
    enum Kind { video, photo, audio, document, other };

    constexpr FileKind(Kind kind = other) : kind_(kind) {}
    constexpr operator Kind() const { return kind_; }

    // Every kind, in order.
    static const std::array<FileKind, 5>& allCases();
    // The kind of a file name: its last extension, case ignored; none or an unknown one is other.
    static FileKind of(std::string_view name);
    // The kind stored as the given word, or none for any other text.
    static std::optional<FileKind> fromRawValue(std::string_view raw);

    // The stored word: "video", "photo", "audio", "document", "other".
    std::string rawValue() const;
    static std::string rawValue(FileKind kind) { return kind.rawValue(); }
    // The display label: "Video", "Photos", "Audio", "Documents", "Other".
    std::string label() const;

private:
    Kind kind_;
};

}  // namespace vt
