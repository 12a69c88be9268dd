/*
 * Lets a scoped enum act as a bit mask while each kind of option stays a type of its own. An enum
 * opts in by specialising IsOptionSet, which makes it satisfy OptionSet and so opens the operators
 * and contains() to it; these work on the number that rawValue() returns. The specialisation must
 * come after the enum and before the first operator used on it.
 */
#pragma once

#include <cstdint>
#include <type_traits>

namespace vt::fp {

// Bit sets of the framework. Each is an enum class whose members are bits; the operators below
// combine and test them.
template <typename E>
struct IsOptionSet : std::false_type {};

// Without this constraint the templates below would accept any type, and two ErrorCode values
// could be joined with |.
template <typename E>
concept OptionSet = IsOptionSet<E>::value;

template <OptionSet E>
constexpr std::uint64_t rawValue(E set) noexcept {
    return static_cast<std::uint64_t>(set);
}
template <OptionSet E>
constexpr E operator|(E a, E b) noexcept {
    return static_cast<E>(rawValue(a) | rawValue(b));
}
// The result is still an E, which does not convert to bool, so a test needs contains() or a
// comparison with none.
template <OptionSet E>
constexpr E operator&(E a, E b) noexcept {
    return static_cast<E>(rawValue(a) & rawValue(b));
}
template <OptionSet E>
constexpr E& operator|=(E& a, E b) noexcept {
    return a = a | b;
}
// Whether every bit of `member` is in `set`.
template <OptionSet E>
constexpr bool contains(E set, E member) noexcept {
    // Comparing with member, not with zero, demands all of its bits: set 1 tested for member 3
    // leaves 1, so the answer is false. A member of none is in any set.
    return (rawValue(set) & rawValue(member)) == rawValue(member);
}

enum class ItemCapabilities : std::uint64_t {
    none = 0,
    allowsReading = 1,
    allowsWriting = 2,
    allowsReparenting = 4,
    allowsRenaming = 8,
    allowsTrashing = 16,
    allowsDeleting = 32,
    allowsEvicting = 64,
    allowsExcludingFromSync = 128,
    // Folders read these two as the first two bits.
    allowsContentEnumerating = allowsReading,
    allowsAddingSubItems = allowsWriting,
};
template <>
struct IsOptionSet<ItemCapabilities> : std::true_type {};

enum class FileSystemFlags : std::uint64_t {
    none = 0,
    userExecutable = 1,
    userReadable = 2,
    userWritable = 4,
    hidden = 8,
    pathExtensionHidden = 16,
};
template <>
struct IsOptionSet<FileSystemFlags> : std::true_type {};

enum class ItemFields : std::uint64_t {
    none = 0,
    contents = 1,
    filename = 2,
    parentItemIdentifier = 4,
    lastUsedDate = 8,
    tagData = 16,
    favoriteRank = 32,
    creationDate = 64,
    contentModificationDate = 128,
    fileSystemFlags = 256,
    extendedAttributes = 512,
    typeAndCreator = 1024,
};
template <>
struct IsOptionSet<ItemFields> : std::true_type {};

enum class CreateItemOptions : std::uint64_t {
    none = 0,
    mayAlreadyExist = 1,
    deletionConflicted = 2,
};
template <>
struct IsOptionSet<CreateItemOptions> : std::true_type {};

enum class DeleteItemOptions : std::uint64_t {
    none = 0,
    recursive = 1,
};
template <>
struct IsOptionSet<DeleteItemOptions> : std::true_type {};

enum class ModifyItemOptions : std::uint64_t {
    none = 0,
    mayAlreadyExist = 1,
};
template <>
struct IsOptionSet<ModifyItemOptions> : std::true_type {};

enum class FetchContentsOptions : std::uint64_t {
    none = 0,
    strictVersioning = 1,
};
template <>
struct IsOptionSet<FetchContentsOptions> : std::true_type {};

enum class MaterializationFlags : std::uint64_t {
    none = 0,
    knownSparseRanges = 1,
};
template <>
struct IsOptionSet<MaterializationFlags> : std::true_type {};

// How eagerly the system keeps an item's contents on disk.
enum class ContentPolicy : std::int64_t {
    // Consecutive numbers, not bits: 3 is a policy of its own, not 1 | 2.
    inherited = 0,
    downloadLazily = 1,
    downloadLazilyAndEvictOnRemoteUpdate = 2,
    downloadEagerlyAndKeepDownloaded = 3,
};

}  // namespace vt::fp
