#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vt::fp {

// The system's name for an item: opaque text. Three containers have fixed texts of the system's
// own; every other identifier is whatever the extension handed out.
class ItemIdentifier {
public:
    static constexpr std::string_view rootContainerText = "NSFileProviderRootContainerItemIdentifier";
    static constexpr std::string_view trashContainerText = "NSFileProviderTrashContainerItemIdentifier";
    static constexpr std::string_view workingSetText = "NSFileProviderWorkingSetContainerItemIdentifier";

    explicit ItemIdentifier(std::string rawValue) : raw_(std::move(rawValue)) {}

    static ItemIdentifier rootContainer() { return ItemIdentifier(std::string(rootContainerText)); }
    static ItemIdentifier trashContainer() { return ItemIdentifier(std::string(trashContainerText)); }
    static ItemIdentifier workingSet() { return ItemIdentifier(std::string(workingSetText)); }

    const std::string& rawValue() const noexcept { return raw_; }
    bool isRootContainer() const noexcept { return raw_ == rootContainerText; }
    bool isTrashContainer() const noexcept { return raw_ == trashContainerText; }
    bool isWorkingSet() const noexcept { return raw_ == workingSetText; }

    bool operator==(const ItemIdentifier&) const = default;
    auto operator<=>(const ItemIdentifier&) const = default;

private:
    std::string raw_;
};

// An item's two versions, each opaque bytes: the contents' and the metadata's.
struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;

    bool operator==(const ItemVersion&) const = default;
};

// A span of bytes in a file. The length is never negative: a negative one is stored as 0.
class ByteRange {
public:
    constexpr ByteRange() = default;
    constexpr ByteRange(std::int64_t location, std::int64_t length)
        : location_(location), length_(length < 0 ? 0 : length) {}

    constexpr std::int64_t location() const noexcept { return location_; }
    constexpr std::int64_t length() const noexcept { return length_; }
    constexpr bool operator==(const ByteRange&) const = default;

private:
    std::int64_t location_ = 0;
    std::int64_t length_ = 0;
};

// A domain: one place the extension serves, named by the system.
struct Domain {
    std::string identifier;
    std::string displayName;
};

// The system's description of who asked; carried through and never looked at.
struct Request {};

// A listing position handed back and forth with the system: opaque bytes.
struct Page {
    std::string bytes;

    // The system's first pages; both start a listing from the top.
    static Page initialPageSortedByName();
    static Page initialPageSortedByDate();

    bool operator==(const Page&) const = default;
};

// A point in the change history handed back and forth with the system: opaque bytes.
struct SyncAnchor {
    std::string bytes;
    bool operator==(const SyncAnchor&) const = default;
};

}  // namespace vt::fp

template <>
struct std::hash<vt::fp::ItemIdentifier> {
    std::size_t operator()(const vt::fp::ItemIdentifier& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue());
    }
};
