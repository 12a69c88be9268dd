#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt::fp {

// A uniform type: a reverse-DNS identifier placed in a tree of conformance ("public.jpeg" is an
// image, which is data, which is an item). The known types and the file-name extensions that
// name them come from one table.
class UTType {
public:
    // A type of the table; an identifier the table lacks conforms only to itself.
    explicit UTType(std::string identifier) : identifier_(std::move(identifier)) {}

    static UTType item();
    static UTType content();
    static UTType data();
    static UTType folder();
    static UTType directory();
    static UTType symbolicLink();
    static UTType text();
    static UTType plainText();
    static UTType image();
    static UTType jpeg();
    static UTType png();
    static UTType pdf();
    static UTType movie();
    static UTType audio();
    static UTType archive();

    // The type that the file-name extension (without its dot, any letter case) names, when it
    // conforms to `supertype`; none for an extension the table does not know.
    static std::optional<UTType> fromFilenameExtension(std::string_view extension, const UTType& supertype);

    const std::string& identifier() const noexcept { return identifier_; }
    // Whether this type is `other` or lies below it.
    bool conforms(const UTType& other) const;
    // The extension files of this type usually carry, when the table gives one.
    std::optional<std::string> preferredFilenameExtension() const;

    bool operator==(const UTType&) const = default;

private:
    std::string identifier_;
};

// The platform's path-extension rule for one file name: the text after the last dot, or nothing
// when there is no dot, the dot starts the name, or the name ends with it.
std::string pathExtension(std::string_view filename);

}  // namespace vt::fp
